// The JPEG model's predictions, through the harness (the model, a small mixer and the real
// arithmetic coder): the scan data of baseline images is coded well below its size, a repeated
// image is recognised by the hashed coefficient contexts, and decoding reproduces every byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/digest.h"
#include "support/jpeg_harness.h"

namespace tulvo {
namespace {

using jpegtest::framed;
using jpegtest::markerOffset;
using jpegtest::readFixture;
using jpegtest::runJpegModel;

// Bytes of the framed stream before the entropy-coded data (segment header and JPEG header);
// outside the scan the harness has no model, so these cost about a byte each.
std::size_t headerBytes(const std::vector<std::uint8_t>& jpeg) {
  const std::size_t sos = static_cast<std::size_t>(markerOffset(jpeg, 0xDA));
  return 5 + sos + 2 + jpeg[sos + 2] * 256u + jpeg[sos + 3];
}

class JpegModelCompression : public ::testing::TestWithParam<std::tuple<const char*, std::int32_t>> {};

// The first image of a run, with every table fresh: its scan costs at most 85% of its size.
// The same image again costs far less: the coefficient contexts remember it.
TEST_P(JpegModelCompression, ScanDataShrinksAndARepeatIsRecognised) {
  const auto [name, level] = GetParam();
  const std::vector<std::uint8_t> jpeg = readFixture(name);
  const std::vector<std::uint8_t> once = framed(jpeg);
  std::vector<std::uint8_t> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());

  bool decoded = false;
  const jpegtest::JpegRun first = runJpegModel(once, level, &decoded);
  EXPECT_TRUE(decoded);
  const jpegtest::JpegRun both = runJpegModel(twice, level, &decoded);
  EXPECT_TRUE(decoded);
  EXPECT_EQ(both.output, first.output + first.output);

  const std::size_t header = headerBytes(jpeg);
  const std::size_t scan = once.size() - header;
  const std::size_t firstScanCost = first.archive.size() - header;
  EXPECT_LT(firstScanCost * 100, scan * 85) << "scan " << scan << " coded in " << firstScanCost;
  const std::size_t secondCost = both.archive.size() - first.archive.size();
  EXPECT_LT(secondCost, header + firstScanCost / 2) << "repeat coded in " << secondCost;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, JpegModelCompression,
                         ::testing::Combine(::testing::Values("colour420.jpg", "colour444.jpg", "restart.jpg"),
                                            ::testing::Values(1, 5)));

// All fixtures in one stream, as one run codes several files: the model carries on from image
// to image (and across the damaged ones) and decoding still agrees bit for bit.
TEST(JpegModel, OneRunOverEveryFixtureDecodesExactly) {
  const char* names[] = {"colour420.jpg",   "bad_huffman.jpg",        "colour444.jpg", "garbage_after_soi.jpg",
                         "grey.jpg",        "bad_quant_select.jpg",   "restart.jpg",   "progressive.jpg",
                         "truncated.jpg",   "bad_huffman_length.jpg", "exif_thumbnail.jpg", "merged_tables.jpg"};
  std::vector<std::uint8_t> stream;
  for (const char* name : names) {
    const std::vector<std::uint8_t> part = framed(readFixture(name));
    stream.insert(stream.end(), part.begin(), part.end());
  }
  bool decoded = false;
  const jpegtest::JpegRun run = runJpegModel(stream, 2, &decoded);
  EXPECT_TRUE(decoded);
  EXPECT_LT(run.archive.size(), stream.size());
  for (const jpegtest::JpegBitRecord& r : run.records) {
    ASSERT_GE(r.input, -2047);
    ASSERT_LE(r.input, 2047);
    if (r.inputs == 1) {
      ASSERT_EQ(r.result, 1);
    }
  }
}

// Pins every result and input of the model over three images in one run (a 4:2:0 image, one
// with restart markers, and a grey one that reuses the first image's tables), so any change to
// the tracker, the neighbour predictions, the contexts, the tables or the learning order shows
// here. Such a change alters every archive that holds a JPEG image; refresh the value only on
// purpose, saying why.
TEST(JpegModel, InputsArePinned) {
  std::vector<std::uint8_t> stream;
  for (const char* name : {"colour420.jpg", "restart.jpg", "grey.jpg"}) {
    const std::vector<std::uint8_t> part = framed(readFixture(name));
    stream.insert(stream.end(), part.begin(), part.end());
  }
  const jpegtest::JpegRun run = runJpegModel(stream, 1);
  EXPECT_EQ(run.output, "JPEG 96x64 JPEG 96x64 JPEG 80x56 ");
  testing::Digest digest;
  for (const jpegtest::JpegBitRecord& r : run.records) {
    digest.addWord(static_cast<std::uint32_t>(r.result));
    digest.addWord(static_cast<std::uint32_t>(r.inputs));
    digest.addWord(static_cast<std::uint32_t>(r.input));
  }
  EXPECT_EQ(digest.value(), 0x884ECED2E297CF23ull);
}

}  // namespace
}  // namespace tulvo
