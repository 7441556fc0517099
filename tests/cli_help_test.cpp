// The long options and the end of the options: --help and --version, an unknown long option, and
// "--", after which every argument is an operand however it begins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/run_options.h"
#include "support/archive_format.h"
#include "support/cli_harness.h"

namespace tulvo::testing {
namespace {

using CliHelp = CliTest;

constexpr char kUsageAfterBanner[] =
    "\n"
    "To compress or extract, drop a file or folder on the tulvo icon.\n"
    "The output will be put in the same folder as the input.\n"
    "\n"
    "Or from a command window: To compress:\n"
    "  tulvo -level file               (compresses to file.tulvo)\n"
    "  tulvo -level archive files...   (creates archive.tulvo)\n"
    "  tulvo file                      (level -5, pause when done)\n"
    "level: -0 = store, -1 -2 -3 = faster (uses 35, 48, 59 MB)\n"
    "-4 -5 -6 -7 -8 = smaller (uses 133, 233, 435, 837, 1643 MB)\n"
    "You may also compress directories: symbolic links are stored as links,\n"
    "and a file identical to an earlier one as its copy.\n"
    "  --follow-links                   (store what links point to instead)\n"
    "  --no-dedup                       (code every file, identical ones too)\n"
    "\n"
    "To extract or compare:\n"
    "  tulvo -d dir1/archive.tulvo      (extract to dir1)\n"
    "  tulvo -d dir1/archive.tulvo dir2 (extract to dir2)\n"
    "  tulvo -d archive.tulvo dir2 names... (only these files and directories)\n"
    "  tulvo archive.tulvo              (extract, pause when done)\n"
    "\n"
    "To check or list:\n"
    "  tulvo --test archive.tulvo       (decode and verify every file, write nothing)\n"
    "  tulvo --list archive.tulvo       (size, time and name of every file)\n"
    "\n"
    "To view contents: more < archive.tulvo\n"
    "Also: --help, --version; -- ends the options.\n"
    "\n";

TEST_F(CliHelp, HelpPrintsTheUsageOnStdoutAndSucceedsWithoutPausing) {
  // Whatever follows --help is not read: no file is archived and nothing waits for ENTER.
  put("f", "data");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, {"--help", "f"}, {"-0", "--help", "f"}}) {
    const CliResult result = run(arguments);
    EXPECT_EQ(result.exitCode, 0) << arguments.size();
    EXPECT_EQ(result.err, "");
    ASSERT_NE(result.out.find('\n'), std::string::npos);
    EXPECT_EQ(result.out.substr(result.out.find('\n') + 1), kUsageAfterBanner) << result.out;
    EXPECT_FALSE(fileExists(at("f.tulvo")));
  }
}

TEST_F(CliHelp, UsageNamesEveryLongOption) {
  const std::string usage = run({"--help"}).out;
  for (const LongOption& option : kLongOptions) {
    EXPECT_NE(usage.find(std::string("--") + option.name), std::string::npos) << option.name;
  }
}

TEST_F(CliHelp, VersionPrintsTheProjectVersion) {
  const CliResult result = run({"--version"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, std::string("tulvo ") + TULVO_VERSION + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_NE(std::string(TULVO_VERSION).find('.'), std::string::npos) << "a version of the form major.minor.patch";
}

TEST_F(CliHelp, UnknownLongOptionIsNamedOnStderrAndEndsTheRun) {
  put("f", "data");
  for (const char* option : {"--frobnicate", "---help", "--HELP", "--help=yes", "--hel"}) {
    const CliResult result = run({option, "f"});
    EXPECT_EQ(result.exitCode, 2) << option;
    EXPECT_NE(result.err.find(std::string("Unknown option ") + option + ";"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--help --version"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "") << option;
    EXPECT_FALSE(fileExists(at("f.tulvo"))) << option;
  }
  // Typed, not dropped on the icon: an unknown long option alone does not wait for ENTER either.
  EXPECT_EQ(run({"--frobnicate"}).out, "");
}

TEST_F(CliHelp, TestAndListTakeOneArchiveAndNotBoth) {
  put("a.tulvo", level0Archive({{"f", "data"}}));
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--test", "--list", "a.tulvo"}, {"--list", "a.tulvo", "b"}, {"--test"}}) {
    const CliResult result = run(arguments);
    EXPECT_EQ(result.exitCode, 2) << arguments.size();
    EXPECT_EQ(result.err.rfind("Usage: tulvo --", 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // In any order with the other options.
  EXPECT_EQ(run({"-d", "--list", "a.tulvo"}).exitCode, 0);
}

struct OperandCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> files;  // created with their own name as content
  const char* archive;             // the archive the run writes
  std::vector<StoredFile> stored;  // what it holds, at level 0
};

class CliEndOfOptions : public CliTest, public ::testing::WithParamInterface<OperandCase> {};

TEST_P(CliEndOfOptions, ArgumentsAfterTheEndAreOperands) {
  const OperandCase& c = GetParam();
  for (const std::string& file : c.files) put(file, file);
  const CliResult result = run(c.arguments);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(plainFormatArchive(get(c.archive)), level0Archive(c.stored));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliEndOfOptions,
    ::testing::Values(
        OperandCase{"helpAsAFile", {"-0", "--", "--help"}, {"--help"}, "--help.tulvo", {{"--help", "--help"}}},
        OperandCase{"listAsAFile", {"-0", "--", "--list"}, {"--list"}, "--list.tulvo", {{"--list", "--list"}}},
        OperandCase{"levelAsAFile", {"-0", "--", "-5", "x"}, {"-5", "x"}, "-5.tulvo", {{"-5", "-5"}, {"x", "x"}}},
        OperandCase{"doubleDashAsAFile", {"-0", "--", "--", "x"}, {"--", "x"}, "--.tulvo", {{"--", "--"}, {"x", "x"}}},
        // A second two-character option is an operand, as it always was.
        OperandCase{"secondShortOption", {"-0", "-d", "x"}, {"-d", "x"}, "-d.tulvo", {{"-d", "-d"}, {"x", "x"}}},
        OperandCase{"dashAlone", {"-0", "-", "x"}, {"-", "x"}, "-.tulvo", {{"-", "-"}, {"x", "x"}}}),
    [](const ::testing::TestParamInfo<OperandCase>& param) { return std::string(param.param.name); });

TEST_F(CliHelp, EndOfOptionsAlsoReachesAnArchiveWhoseNameBeginsWithADash) {
  put("--x.tulvo", level0Archive({{"inside", "extracted"}}));
  const CliResult result = run({"-d", "--", "--x.tulvo"});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(get("inside"), "extracted");
  // With nothing after the end of the options the run has no operand: the usage, and no pause.
  const CliResult nothing = run({"--"});
  EXPECT_EQ(nothing.exitCode, 2);
  EXPECT_EQ((nothing.out + nothing.err).find("ENTER to continue"), std::string::npos);
  EXPECT_NE((nothing.out + nothing.err).find("To extract or compare:"), std::string::npos);
}

}  // namespace
}  // namespace tulvo::testing
