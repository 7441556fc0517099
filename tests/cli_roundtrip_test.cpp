// Round trips through the program at level 0: real trees, binary and empty files, odd names,
// multi-chunk files; then comparison of the extracted files with the archive, and the exact bytes
// of a small archive.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/archive_format.h"
#include "support/cli_harness.h"

namespace tulvo::testing {
namespace {

namespace fs = std::filesystem;

class CliRoundTrip : public CliTest {
 protected:
  // Archives the tree `name` at level 0, extracts it into out/ and checks both runs and the files.
  void roundTrip(const std::string& name) {
    const CliResult created = run({"-0", name});
    ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
    ASSERT_TRUE(fileExists(at(name + ".tulvo")));
    const CliResult extracted = run({"-d", name + ".tulvo", "out"});
    ASSERT_EQ(extracted.exitCode, 0) << extracted.out << extracted.err;
    EXPECT_EQ(extracted.out.find("Comparing"), std::string::npos);
    EXPECT_EQ(compareTrees(at(name), at("out/" + name)), "");
    // A second extraction finds every file and compares it.
    const CliResult compared = run({"-d", name + ".tulvo", "out"});
    EXPECT_EQ(compared.exitCode, 0) << compared.out << compared.err;
    EXPECT_EQ(compared.out.find("Extracting out"), std::string::npos);
    EXPECT_NE(compared.out.find("identical\n"), std::string::npos);
  }
};

TEST_F(CliRoundTrip, SourceTreeWithBinaryEmptyAndNestedFiles) {
  copyTree(std::string(TULVO_SOURCE_DIR) + "/src", at("tree"));
  put("tree/empty", "");
  put("tree/deep/er/still/empty-too", "");
  put("tree/deep/random.bin", randomBytes(300000, 7));
  put("tree/deep/zeros.bin", std::string(70000, '\0'));
  put("tree/deep/ff.bin", std::string(5000, '\xff'));
  fs::create_directories(at("tree/empty-dir"));  // adds no entry, so it is not restored
  roundTrip("tree");
}

TEST_F(CliRoundTrip, OddFileNames) {
  put("odd/with space.txt", "space");
  put("odd/-leading-dash", "dash");
  put("odd/\xc3\xa4\xc3\xb6\xc3\xbc-utf8-\xe2\x82\xac.txt", "utf-8");
  put("odd/#hash;semi'quote\"", "punctuation");
  put("odd/.hidden", "hidden");
  roundTrip("odd");
}

// The program's own test fixtures hold JPEG images and other binaries that the segment scanner
// cuts apart: they must come back byte for byte.
TEST_F(CliRoundTrip, SegmentedContent) {
  const std::string fixtures = std::string(TULVO_SOURCE_DIR) + "/tests/fixtures";
  if (!fs::is_directory(fixtures)) GTEST_SKIP() << "no fixtures";
  copyTree(fixtures, at("fixtures"));
  if (fs::exists("/bin/ls")) fs::copy_file("/bin/ls", at("fixtures/ls-binary"));
  roundTrip("fixtures");
}

TEST_F(CliRoundTrip, FileOfTwoChunksIsTwoPlainSegments) {
  // 5 MiB at level 0: chunks of 4 MiB and 1 MiB. Written to a file, the line has no counters
  // (cli_progress_test counts them on a terminal).
  const std::string content = randomBytes(5u << 20, 3);
  put("big", content);
  const CliResult created = run({"-0", "big"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(created.out.find('\b'), std::string::npos);
  // Two plain segments: 5 header bytes each.
  EXPECT_EQ(created.out.substr(0, 60), "Creating archive big.tulvo with 1 file(s)...\nbig 5242880 -> ");
  // The archive holds the 24-byte header with its 5-byte marker, the 5242890-byte body and the
  // trailer of one file.
  const std::size_t trailerSize = trailerOf(get("big.tulvo")).size();
  EXPECT_NE(created.out.find("\nbig 5242880 -> 5242890\n5242880 -> " + std::to_string(5242914 + 5 + trailerSize) + " bytes (ratio "),
            std::string::npos)
      << created.out;
  fs::rename(at("big"), at("original"));
  const CliResult extracted = run({"big.tulvo"});
  ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
  EXPECT_EQ(get("big"), content);
}

// "R, B" as the summary line gives them for input bytes and archive bytes.
std::string ratioText(std::size_t input, std::size_t archive) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f, %.3f", static_cast<double>(input) / static_cast<double>(archive),
                8.0 * static_cast<double>(archive) / static_cast<double>(input));
  return text;
}

TEST_F(CliRoundTrip, ExampleArchiveBytes) {
  put("a", "xyz");
  put("b/c", "");
  const CliResult created = run({"-0", "a", "b"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(created.out,
            "Creating archive a.tulvo with 2 file(s)...\n"
            "a 3 -> 8\n"
            "b/c 0 -> 0\n"
            "3 -> " + std::to_string(get("a.tulvo").size()) + " bytes (ratio " + ratioText(3, get("a.tulvo").size()) +
                " bits per byte)\n" + created.out.substr(created.out.find("Time ")));
  // Our archive: the plain format's bytes with the trailer marker on the first line, then the
  // trailer of two files.
  const std::string expected = std::string("tulvo -0\r\n3\ta\r\n0\tb/c\r\n\x1A", 23) + std::string("\0\0\0\0\3xyz", 8);
  EXPECT_EQ(plainFormatArchive(get("a.tulvo")), expected);
  EXPECT_EQ(get("a.tulvo").substr(0, 15), "tulvo -0 xxh3\r\n");
  // The trailer (version 3, frontend_trailer_test spells it out): the pad, the version, and
  // two header files and the directory b as its one other entry.
  const std::string trailer = trailerOf(get("a.tulvo"));
  ASSERT_GE(trailer.size(), 7u);
  EXPECT_EQ(trailer.substr(0, 7), std::string("\xFF\xFF\xFF\xFF\x03\x02\x01", 7));
  // The summary line gives the time and the peak of the memory meter.
  EXPECT_NE(created.out.find(" bytes of memory\n"), std::string::npos);
  // A modelled level writes the same header with its own digit.
  fs::remove(at("a.tulvo"));
  ASSERT_EQ(run({"-5", "a", "b"}).exitCode, 0);
  EXPECT_EQ(plainFormatArchive(get("a.tulvo")).substr(0, 23), std::string("tulvo -5\r\n3\ta\r\n0\tb/c\r\n\x1A", 23));
}

TEST_F(CliRoundTrip, ExtractionMessagesAndCreatedDirectories) {
  put("src/b/c/d", "deep");
  ASSERT_EQ(run({"-0", "arc", "src"}).exitCode, 0);
  const CliResult extracted = run({"-d", "arc.tulvo", "out/x"});
  ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
  const std::string expectedStart =
      "Extracting 1 file(s) from arc.tulvo -0\n"
      "Created directory out\n"
      "Created directory out/x\n"
      "Created directory out/x/src\n"
      "Created directory out/x/src/b\n"
      "Created directory out/x/src/b/c\n"
      "Extracting out/x/src/b/c/d 4 -> done\n";
  EXPECT_EQ(extracted.out.substr(0, expectedStart.size()), expectedStart);
  EXPECT_EQ(get("out/x/src/b/c/d"), "deep");
}

struct CompareCase {
  const char* name;
  std::string onDisk;  // the file found where the archived one would be extracted
  const char* expectedLine;
  int expectedExit;
};

class CliCompare : public CliTest, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(CliCompare, ReportsHowTheFileOnDiskRelatesToTheArchive) {
  const CompareCase& c = GetParam();
  put("f", "hello world");
  ASSERT_EQ(run({"-0", "f"}).exitCode, 0);
  put("f", c.onDisk);
  const CliResult compared = run({"-d", "f.tulvo"});
  EXPECT_EQ(compared.exitCode, c.expectedExit) << compared.out;
  EXPECT_NE(compared.out.find(c.expectedLine), std::string::npos) << compared.out;
  EXPECT_EQ(get("f"), c.onDisk);  // comparing never writes
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliCompare,
    ::testing::Values(CompareCase{"identical", "hello world", "Comparing ./f 11 -> identical\n", 0},
                      CompareCase{"differs", "hello World", "Comparing ./f 11 -> differ at 6: file=87 archive=119\n", 1},
                      CompareCase{"longer", "hello world!", "Comparing ./f 11 -> file is longer\n", 1},
                      CompareCase{"shorter", "hello", "Comparing ./f 11 -> differ at 5: file=-1 archive=32\n", 1},
                      CompareCase{"empty", "", "Comparing ./f 11 -> differ at 0: file=-1 archive=104\n", 1}),
    [](const ::testing::TestParamInfo<CompareCase>& param) { return std::string(param.param.name); });

TEST_F(CliRoundTrip, DifferenceInOneFileStillComparesTheNext) {
  put("d/one", "aaaa");
  put("d/two", "bbbb");
  ASSERT_EQ(run({"-0", "d"}).exitCode, 0);
  put("d/one", "aXaa");
  fs::remove(at("d/two"));
  const CliResult result = run({"-d", "d.tulvo"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.out.find("differ at 1: file=88 archive=97\n"), std::string::npos);
  EXPECT_EQ(get("d/two"), "bbbb");
}

}  // namespace
}  // namespace tulvo::testing

namespace tulvo::testing {
namespace {

class CliModelledRoundTrip : public CliTest, public ::testing::WithParamInterface<const char*> {};

// The modelled levels through the program: a small mixed tree goes in, comes back, compares.
TEST_P(CliModelledRoundTrip, SmallTree) {
  const std::string option = GetParam();
  put("t/readme", readFile(std::string(TULVO_SOURCE_DIR) + "/README.md"));
  put("t/code.cpp", readFile(std::string(TULVO_SOURCE_DIR) + "/src/frontend/file_flow.cpp"));
  put("t/random", randomBytes(5000, 11));
  put("t/empty", "");
  const CliResult created = run({option, "t"});
  ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
  EXPECT_EQ(get("t.tulvo").substr(0, 15), "tulvo " + option + " xxh3\r\n");
  const CliResult extracted = run({"-d", "t.tulvo", "out"});
  ASSERT_EQ(extracted.exitCode, 0) << extracted.out << extracted.err;
  EXPECT_NE(extracted.out.find("Extracting 4 file(s) from t.tulvo " + option + "\n"), std::string::npos);
  EXPECT_EQ(compareTrees(at("t"), at("out/t")), "");
  const CliResult compared = run({"-d", "t.tulvo", "out"});
  EXPECT_EQ(compared.exitCode, 0) << compared.out;
}

INSTANTIATE_TEST_SUITE_P(Levels, CliModelledRoundTrip, ::testing::Values("-1", "-5"));

TEST_F(CliTest, ModelledArchiveOfEmptyFilesHasAOneByteBody) {
  put("e", "");
  ASSERT_EQ(run({"-3", "e"}).exitCode, 0);
  EXPECT_EQ(plainFormatArchive(get("e.tulvo")), std::string("tulvo -3\r\n0\te\r\n\x1A\0", 17));
}

}  // namespace
}  // namespace tulvo::testing
