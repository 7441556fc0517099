// Pictures through the program: BMP and TIFF files archived at levels 1, 5 and 9, extracted
// into a fresh directory and compared byte for byte, then compared again in place. The model's
// messages appear both when the archive is made and when it is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_harness.h"
#include "support/image_harness.h"
#include "support/test_data.h"

namespace tulvo {
namespace {

std::uint8_t rampPixel(std::int32_t x, std::int32_t y, std::int32_t c) {
  return static_cast<std::uint8_t>((x * 3 + y * 2) * (c + 1));
}

struct Picture {
  std::string name;
  std::vector<std::uint8_t> bytes;
  const char* message;  // what the image model prints for it
};

std::vector<Picture> pictures() {
  std::vector<Picture> list;
  list.push_back({"photo.bmp", testing::readBytes(TULVO_SOURCE_DIR "/tests/fixtures/image/photo_128x96.bmp"), "BMP 128x96 "});
  list.push_back({"odd_width.bmp", testing::makeBmp(37, 30, rampPixel), "BMP 40x30 "});
  // Top-down pictures are announced but get no region.
  list.push_back({"top_down.bmp", testing::makeBmp(16, -12, rampPixel), "BMP 16x-12 "});
  std::vector<std::uint8_t> gray(60 * 50), rgb(45 * 40 * 3);
  for (std::size_t i = 0; i < gray.size(); ++i) gray[i] = rampPixel(static_cast<std::int32_t>(i % 60), static_cast<std::int32_t>(i / 60), 0);
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    rgb[i] = rampPixel(static_cast<std::int32_t>(i / 3 % 45), static_cast<std::int32_t>(i / 135), static_cast<std::int32_t>(i % 3));
  }
  list.push_back({"gray.tif", testing::makeTiff(testing::tiffEntries(60, 50, 1, 256), 256, gray), "TIFF 60x50x1 "});
  list.push_back({"rgb.tif", testing::makeTiff(testing::tiffEntries(45, 40, 3, 256), 256, rgb), "TIFF 45x40x3 "});
  return list;
}

class ImageRoundTrip : public ::testing::TestWithParam<int> {};

// The program prints a model's note on a line of its own, without the blank that separates the
// notes of one pass in process.
std::string noteLine(std::string message) {
  while (!message.empty() && message.back() == ' ') message.pop_back();
  return "\n" + message + "\n";
}

TEST_P(ImageRoundTrip, PicturesExtractAndCompareIdentical) {
  const int level = GetParam();
  const testing::TempDirectory scratch("image");
  const std::string& dir = scratch.path();
  const std::vector<Picture> list = pictures();
  std::vector<std::string> arguments = {"-" + std::to_string(level), dir + "/pictures"};
  std::size_t total = 0;
  for (const Picture& p : list) {
    testing::writeBytes(dir + "/" + p.name, p.bytes);
    arguments.push_back(dir + "/" + p.name);
    total += p.bytes.size();
  }
  testing::CliResult run = testing::runTulvoBinary(arguments);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  for (const Picture& p : list) EXPECT_NE(run.out.find(noteLine(p.message)), std::string::npos) << p.message << " in " << run.out;
  // Pictures code to well under half their size.
  const std::vector<std::uint8_t> archive = testing::readBytes(dir + "/pictures.tulvo");
  EXPECT_LT(archive.size(), total / 2);

  run = testing::runTulvoBinary({"-d", dir + "/pictures.tulvo", dir + "/out"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  for (const Picture& p : list) {
    EXPECT_NE(run.out.find(noteLine(p.message)), std::string::npos) << p.message << " in " << run.out;
    EXPECT_TRUE(testing::readBytes(dir + "/out/" + p.name) == p.bytes) << p.name;
  }
  run = testing::runTulvoBinary({"-d", dir + "/pictures.tulvo", dir + "/out"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  std::size_t identical = 0;
  for (std::size_t at = run.out.find("identical"); at != std::string::npos; at = run.out.find("identical", at + 1)) ++identical;
  EXPECT_EQ(identical, list.size()) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Levels, ImageRoundTrip, ::testing::Values(1, 5, 9),
                         [](const ::testing::TestParamInfo<int>& level) { return "Level" + std::to_string(level.param); });

}  // namespace
}  // namespace tulvo
