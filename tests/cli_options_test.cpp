// The command line: options and mode, the usage text, the pause step, archive names, output
// directories and refused stored names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/archive_format.h"
#include "support/cli_harness.h"

namespace tulvo::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kPausePrompt[] = "\nClose this window or press ENTER to continue...\n";

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

using CliOptionsTest = CliTest;

// The usage after its first line, as --help prints it (cli_help_test pins the text).
std::string usageBody() {
  const std::string help = runTulvoBinary({"--help"}).out;
  return help.substr(help.find('\n') + 1);
}

TEST_F(CliOptionsTest, UsageWithoutArgumentsPausesAndFails) {
  const CliResult result = run({});
  EXPECT_EQ(result.exitCode, 2);
  // The usage after a usage error is on stderr; the pause prompt stays on stdout.
  const std::string usage = result.err.substr(result.err.find('\n') + 1);
  EXPECT_EQ(usage, usageBody());
  EXPECT_EQ(result.out, kPausePrompt);
}

TEST_F(CliOptionsTest, UsageAfterAnOptionAloneDoesNotPause) {
  const CliResult result = run({"-5"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_TRUE(endsWith(result.err, usageBody())) << result.err;
  EXPECT_EQ(result.out, "");
}

TEST_F(CliOptionsTest, InvalidOption) {
  const CliResult alone = run({"-x"});
  EXPECT_EQ(alone.exitCode, 2);
  EXPECT_EQ(alone.err, "Valid options are -0 through -9 or -d\n\n");
  EXPECT_EQ(alone.out, kPausePrompt);
  put("a", "1");
  put("b", "2");
  const CliResult withFiles = run({"-x", "a", "b"});
  EXPECT_EQ(withFiles.exitCode, 2);
  EXPECT_EQ(withFiles.err, "Valid options are -0 through -9 or -d\n\n");
  EXPECT_EQ(withFiles.out, "");
  EXPECT_FALSE(fileExists(at("a.tulvo")));
}

TEST_F(CliOptionsTest, PauseReadsOneCharacterAfterASingleArgument) {
  put("a.tulvo", level0Archive({{"x", "data"}}));
  CliOptions options;
  options.input = "\nmore input";
  const CliResult result = run({"a.tulvo"}, options);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(endsWith(result.out, kPausePrompt)) << result.out;
  EXPECT_EQ(get("x"), "data");
}

TEST_F(CliOptionsTest, ArgumentOfAnotherShapeIsAFileName) {
  put("-12", "twelve");
  put("a", "a");
  const CliResult result = run({"-0", "-12", "a"});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(plainFormatArchive(get("-12.tulvo")), level0Archive({{"-12", "twelve"}, {"a", "a"}}));
  // As the first argument it is no option either.
  const CliResult first = run({"-12", "a"});
  EXPECT_EQ(first.err.find("Valid options"), std::string::npos);
}

TEST_F(CliOptionsTest, ArchiveSuffixSelectsExtractionWhateverItsCase) {
  put("a.TULVO", level0Archive({{"x", "upper"}}));
  EXPECT_EQ(run({"a.TULVO"}).exitCode, 0);
  EXPECT_EQ(get("x"), "upper");
  put("b.TuLvO", level0Archive({{"y", "mixed"}}));
  EXPECT_EQ(run({"-5", "b.TuLvO"}).exitCode, 0);
  EXPECT_EQ(get("y"), "mixed");
}

TEST_F(CliOptionsTest, ALevelOptionDoesNotChangeTheStoredLevel) {
  put("a.tulvo", level0Archive({{"x", "stored"}}));
  const CliResult result = run({"-9", "a.tulvo"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out.rfind("Extracting 1 file(s) from a.tulvo -0\n", 0), 0u) << result.out;
  EXPECT_EQ(get("x"), "stored");
}

TEST_F(CliOptionsTest, DashDExtractsWhateverTheName) {
  put("plain-name", level0Archive({{"x", "via -d"}}));
  EXPECT_EQ(run({"-d", "plain-name"}).exitCode, 0);
  EXPECT_EQ(get("x"), "via -d");
}

TEST_F(CliOptionsTest, SixCharacterSuffixAloneIsAFileToCompress) {
  put(".tulvo", "not an archive name");
  const CliResult result = run({"-0", ".tulvo"});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(plainFormatArchive(get(".tulvo.tulvo")), level0Archive({{".tulvo", "not an archive name"}}));
}

TEST_F(CliOptionsTest, FirstArgumentThatNamesNothingOnlyNamesTheArchive) {
  put("f1", "one");
  put("f2", "two");
  const CliResult result = run({"-0", "arc", "f1", "f2"});
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err.find("not found"), std::string::npos);
  EXPECT_EQ(plainFormatArchive(get("arc.tulvo")), level0Archive({{"f1", "one"}, {"f2", "two"}}));
  put("arc", "first");
  ASSERT_EQ(run({"-0", "arc", "f1"}).exitCode, 0);
  EXPECT_EQ(plainFormatArchive(get("arc.tulvo")), level0Archive({{"arc", "first"}, {"f1", "one"}}));
}

TEST_F(CliOptionsTest, MissingInputs) {
  put("f1", "one");
  const CliResult later = run({"-0", "arc", "f1", "nothing-here"});
  EXPECT_EQ(later.exitCode, 1);
  EXPECT_EQ(later.err, "nothing-here: not found, skipping...\n");
  EXPECT_EQ(plainFormatArchive(get("arc.tulvo")), level0Archive({{"f1", "one"}}));

  const CliResult only = run({"-0", "nothing-here"});
  EXPECT_EQ(only.exitCode, 2);
  EXPECT_EQ(only.err, "nothing-here: not found, skipping...\nNothing to compress\n\n");
  EXPECT_EQ(only.out, "");
  EXPECT_FALSE(fileExists(at("nothing-here.tulvo")));
}

TEST_F(CliOptionsTest, ArgumentWithTrailingSlashNamesTheArchiveAsTyped) {
  put("dir/a", "A");
  put("dir/sub/b", "B");
  const CliResult result = run({"-0", "dir/"});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  const std::string archive = get("dir/.tulvo");
  EXPECT_NE(archive.find("1\tdir/a\r\n"), std::string::npos);
  EXPECT_NE(archive.find("1\tdir/sub/b\r\n"), std::string::npos);
}

TEST_F(CliOptionsTest, StoredNamesDropTheArgumentsParentDirectory) {
  put("x/y/z.txt", "zed");
  put("x/y/tree/t", "tee");
  ASSERT_EQ(run({"-0", "x/y/z.txt", at("x/y/tree")}).exitCode, 0);
  EXPECT_EQ(plainFormatArchive(get("x/y/z.txt.tulvo")), level0Archive({{"z.txt", "zed"}, {"tree/t", "tee"}}));
}

struct DirectoryCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* archivePath;  // where the archive is put
  const char* expectedLine;
  const char* extractedPath;
};

class CliOutputDirectory : public CliTest, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(CliOutputDirectory, ExtractsBesideTheArchiveOrIntoTheGivenDirectory) {
  const DirectoryCase& c = GetParam();
  put(c.archivePath, level0Archive({{"f", "content"}}));
  const CliResult result = run(c.arguments);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find(c.expectedLine), std::string::npos) << result.out;
  EXPECT_EQ(get(c.extractedPath), "content");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliOutputDirectory,
    ::testing::Values(DirectoryCase{"sub", {"sub/arc.tulvo"}, "sub/arc.tulvo", "Extracting sub/f 7 -> done", "sub/f"},
                      DirectoryCase{"here", {"arc.tulvo"}, "arc.tulvo", "Extracting ./f 7 -> done", "f"},
                      DirectoryCase{"backslash", {"-d", "sub\\arc"}, "sub\\arc", "Extracting sub/f 7 -> done", "sub/f"},
                      DirectoryCase{"second", {"arc.tulvo", "out"}, "arc.tulvo", "Extracting out/f 7 -> done", "out/f"},
                      DirectoryCase{"deep", {"a/b/arc.tulvo", "a"}, "a/b/arc.tulvo", "Extracting a/f 7 -> done", "a/f"}),
    [](const ::testing::TestParamInfo<DirectoryCase>& param) { return std::string(param.param.name); });

TEST_F(CliOptionsTest, RefusedStoredNamesAreSkippedAndLaterFilesStillExtracted) {
  const std::vector<std::string> refused{"../x", "/abs", "C:drive", "", "a/../b", "..", "a\\..\\b", "a/.."};
  std::vector<StoredFile> files;
  for (const std::string& name : refused) files.push_back({name, "bad:" + name});
  files.push_back({"good", "kept"});
  fs::create_directories(at("out"));
  put("arc.tulvo", level0Archive(files));
  const CliResult result = run({"-d", "arc.tulvo", "out"});
  EXPECT_EQ(result.exitCode, 1);
  for (const std::string& name : refused) {
    EXPECT_NE(result.out.find("Skipping out/" + name + " " + std::to_string(4 + name.size()) + " -> not extracted\n"),
              std::string::npos)
        << name << "\n" << result.out;
  }
  EXPECT_EQ(get("out/good"), "kept");
  EXPECT_FALSE(fileExists(at("x")));
  EXPECT_FALSE(fileExists(at("b")));
  EXPECT_FALSE(fileExists(at("out/b")));
  EXPECT_NE(result.err.find("not written"), std::string::npos);
}

TEST_F(CliOptionsTest, NamesThatLookOddButStayInsideAreWritten) {
  put("arc.tulvo", level0Archive({{"..x", "1"}, {"x..", "2"}, {"a/.../b", "3"}, {"-dash", "4"}}));
  fs::create_directories(at("out"));
  const CliResult result = run({"-d", "arc.tulvo", "out"});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(get("out/..x"), "1");
  EXPECT_EQ(get("out/x.."), "2");
  EXPECT_EQ(get("out/a/.../b"), "3");
  EXPECT_EQ(get("out/-dash"), "4");
}

}  // namespace
}  // namespace tulvo::testing
