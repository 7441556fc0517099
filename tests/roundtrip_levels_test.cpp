// Round trips through the tulvo binary at every modelling level: a tree of real and synthetic
// files (text, an executable, a JPEG, random bytes, records, an empty file, nested directories)
// is archived, extracted elsewhere and compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/checksum.h"
#include "support/archive_format.h"
#include "support/cli_harness.h"
#include "support/roundtrip_harness.h"
#include "support/test_data.h"

namespace tulvo {
namespace {

using testing::Bytes;
using testing::TempDirectory;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::uint64_t treeBytes(const std::vector<std::pair<std::string, Bytes>>& tree) {
  std::uint64_t total = 0;
  for (const auto& entry : tree) total += entry.second.size();
  return total;
}

// Runs the program inside the scratch directory.
testing::CliResult runIn(const TempDirectory& scratch, const std::vector<std::string>& arguments) {
  testing::CliOptions options;
  options.workingDirectory = scratch.path();
  return testing::runTulvoBinary(arguments, options);
}

// Archives `name` (a file or directory inside the scratch directory) at the level, extracts it
// into out/ and expects the same tree. Returns the archive.
Bytes archiveAndExtract(const TempDirectory& scratch, const std::string& name, int level) {
  testing::CliResult run = runIn(scratch, {"-" + std::to_string(level), name});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const Bytes archive = testing::readBytes(scratch / (name + ".tulvo"));
  EXPECT_FALSE(archive.empty()) << run.out << run.err;
  run = runIn(scratch, {"-d", name + ".tulvo", "out"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(roundtrip::treeContents(scratch / ("out/" + name)), roundtrip::treeContents(scratch / name)) << run.out << run.err;
  return archive;
}

// The mixed tree: about 90 KB, so all levels together stay quick even in a sanitizer build.
void writeMixedTree(const std::string& root) {
  testing::writeBytes(root + "/text/sources.txt", roundtrip::projectSources(24 * 1024));
  testing::writeBytes(root + "/text/words.txt", roundtrip::wordText(6 * 1024, 3));
  testing::writeBytes(root + "/bin/program", roundtrip::installedExecutable(32 * 1024));
  testing::writeBytes(root + "/bin/calls.bin", roundtrip::callPatternCode(8 * 1024, 9));
  testing::writeBytes(root + "/photo.jpg", roundtrip::baselineJpeg(64, 48));
  testing::writeBytes(root + "/noise.bin", testing::bytesOf(testing::randomBytes(4 * 1024, 21)));
  testing::writeBytes(root + "/empty.txt", {});
  testing::writeBytes(root + "/deep/a/b/records.dat", roundtrip::recordTable(8 * 1024));
  testing::writeBytes(root + "/deep/a/empty.dat", {});
}

class RoundTripLevels : public ::testing::TestWithParam<int> {};

TEST_P(RoundTripLevels, MixedTreeRestoresExactly) {
  TempDirectory scratch("levels");
  writeMixedTree(scratch / "tree");
  const auto input = roundtrip::treeContents(scratch / "tree");
  ASSERT_GT(treeBytes(input), 80000u);
  const Bytes archive = archiveAndExtract(scratch, "tree", GetParam());
  ASSERT_FALSE(archive.empty());
  EXPECT_EQ(archive[7], '0' + GetParam());
  EXPECT_LT(archive.size(), treeBytes(input) * 3 / 4);
}

INSTANTIATE_TEST_SUITE_P(AllModellingLevels, RoundTripLevels, ::testing::Range(1, 9));

// Level 9 needs several GB of (mostly untouched) tables: one small file only.
TEST(RoundTripLevels, LevelNineOnASmallText) {
  TempDirectory scratch("level9");
  testing::writeBytes(scratch / "notes.txt", roundtrip::projectSources(16 * 1024));
  const Bytes archive = archiveAndExtract(scratch, "notes.txt", 9);
  EXPECT_LT(archive.size(), 16u * 1024u / 2u);
}

// No bit is coded for empty files: the body is the flush byte alone, 0x00.
TEST(RoundTripLevels, ArchiveOfEmptyFilesHasAOneByteBody) {
  for (int level : {1, 5, 9}) {
    SCOPED_TRACE(level);
    TempDirectory scratch("empty");
    testing::writeBytes(scratch / "hollow/a.txt", {});
    testing::writeBytes(scratch / "hollow/sub/b.txt", {});
    const Bytes ours = archiveAndExtract(scratch, "hollow", level);
    const std::string plain = testing::plainFormatArchive(std::string(ours.begin(), ours.end()));
    const Bytes archive(plain.begin(), plain.end());
    ASSERT_GE(archive.size(), 2u);
    EXPECT_EQ(archive[archive.size() - 2], 0x1A);
    EXPECT_EQ(archive.back(), 0x00);
    EXPECT_EQ(std::count(archive.begin(), archive.end(), 0x1A), 1);
  }
}

// A damaged body decodes into wrong bytes (arbitrary segment headers, JPEG and image headers
// included) that every model must survive; the program ends normally. The trailer's body and
// trailer checksums are recomputed over the damaged bytes, so that the archive is not refused
// before decoding: the models really run on the damaged body, and the run ends in the file with a
// fault found while decoding it (a checksum mismatch, a framing that does not end with the file,
// or a body that runs out), never with a wrong file left.
void storeBigEndian64At(Bytes& bytes, std::size_t at, std::uint64_t value) {
  for (int k = 0; k < 8; ++k) bytes[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(value >> (56 - 8 * k));
}

TEST(RoundTripLevels, DamagedBodyIsDecodedWithoutCrashing) {
  for (int level : {2, 4}) {
    SCOPED_TRACE(level);
    TempDirectory scratch("damaged");
    const Bytes original = concat({roundtrip::wordText(3000, 5), roundtrip::baselineJpeg(32, 32), roundtrip::callPatternCode(6000, 3)});
    testing::writeBytes(scratch / "data.bin", original);
    const testing::CliResult made = runIn(scratch, {"-" + std::to_string(level), "data.bin"});
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    Bytes archive = testing::readBytes(scratch / "data.bin.tulvo");
    const std::size_t body = static_cast<std::size_t>(std::find(archive.begin(), archive.end(), 0x1A) - archive.begin()) + 1;
    // The trailer's length stands in the 4 bytes before its 8-byte magic.
    ASSERT_GT(archive.size(), body + 12);
    std::size_t trailerLength = 0;
    for (std::size_t k = archive.size() - 12; k < archive.size() - 8; ++k) trailerLength = trailerLength << 8 | archive[k];
    ASSERT_LT(body + 64 + trailerLength, archive.size());
    const std::size_t trailer = archive.size() - trailerLength;
    // Version 3's tail: body and member lengths, header, body, contents and trailer checksums,
    // length, magic.
    const std::size_t tail = archive.size() - 60;
    for (std::size_t i = body + 16; i < trailer; i += 97) archive[i] ^= 0x5A;
    storeBigEndian64At(archive, tail + 24, Checksum64::of(archive.data() + body, trailer - body));
    storeBigEndian64At(archive, tail + 40, Checksum64::of(archive.data() + trailer, tail + 40 - trailer));
    testing::writeBytes(scratch / "data.bin.tulvo", archive);
    const testing::CliResult extracted = runIn(scratch, {"-d", "data.bin.tulvo", "out"});
    // Killed by a signal, the program would show 128 + its number.
    EXPECT_TRUE(extracted.exitCode >= 0 && extracted.exitCode < 128)
        << "the program must end normally, not " << extracted.exitCode << ":\n"
        << extracted.out.substr(0, 2000) << extracted.err.substr(0, 2000);
    EXPECT_EQ(extracted.exitCode, 2) << extracted.out << extracted.err;
    // Accepted by the trailer and decoded: the file's line was begun, and its decoding failed.
    EXPECT_NE(extracted.out.find("Extracting out/data.bin "), std::string::npos) << extracted.out;
    EXPECT_EQ(extracted.err.rfind("out/data.bin: ", 0), 0u) << extracted.err;
    EXPECT_EQ(extracted.err.find("archive truncated or damaged"), std::string::npos) << extracted.err;
    EXPECT_FALSE(testing::fileExists(scratch / "out/data.bin"));
  }
}

// Several inputs in one run share one continuous model across file boundaries.
TEST(RoundTripLevels, SeveralArgumentsInOneArchive) {
  TempDirectory scratch("arguments");
  testing::writeBytes(scratch / "one.txt", roundtrip::wordText(5000, 1));
  testing::writeBytes(scratch / "two.bin", roundtrip::callPatternCode(9000, 3));
  testing::writeBytes(scratch / "dir/three.txt", roundtrip::wordText(5000, 1));
  ASSERT_EQ(runIn(scratch, {"-2", "bundle", "one.txt", "two.bin", "dir"}).exitCode, 0);
  const testing::CliResult extracted = runIn(scratch, {"-d", "bundle.tulvo", "out"});
  ASSERT_EQ(extracted.exitCode, 0) << extracted.out << extracted.err;
  for (const char* name : {"one.txt", "two.bin", "dir/three.txt"}) {
    EXPECT_EQ(testing::readBytes(scratch / ("out/" + std::string(name))), testing::readBytes(scratch / name)) << name;
  }
  // The third file repeats the first, which the model still remembers.
  const Bytes archive = testing::readBytes(scratch / "bundle.tulvo");
  EXPECT_LT(archive.size(), 9000u);
}

}  // namespace
}  // namespace tulvo
