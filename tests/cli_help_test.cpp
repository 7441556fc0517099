// The long options and the end of the options: --help and --version, an unknown long option, and
// "--", after which every argument is an operand however it begins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/run_options.h"
#include "predictor/bit_predictor.h"
#include "support/archive_format.h"
#include "support/cli_harness.h"

namespace tulvo::testing {
namespace {

using CliHelp = CliTest;

constexpr char kUsageAfterBanner[] =
    "\n"
    "Create an archive:\n"
    "  tulvo -LEVEL FILE             compress FILE into FILE.tulvo\n"
    "  tulvo -LEVEL ARCHIVE FILES... create ARCHIVE.tulvo from files and trees\n"
    "                                (ARCHIVE itself when it ends in .tulvo)\n"
    "  tulvo FILE                    the same at level 5\n"
    "An existing archive is kept: the run is refused unless --force is given.\n"
    "\n"
    "Extract, compare, check, list:\n"
    "  tulvo -d ARCHIVE [DIR [NAMES...]]\n"
    "                                extract into DIR (default: beside the archive);\n"
    "                                files that exist are compared; NAMES select\n"
    "  tulvo ARCHIVE.tulvo           extract beside the archive\n"
    "  tulvo --test ARCHIVE          decode and verify every file, write nothing\n"
    "  tulvo --list ARCHIVE          level, checksums, each file's size, time, name\n"
    "\n"
    "Pipes (\"-\"; standard input is spooled to a temporary file first):\n"
    "  tulvo -LEVEL ARCHIVE -        archive standard input, stored as \"stdin\"\n"
    "                                (--name NAME stores it as NAME)\n"
    "  tulvo -LEVEL - FILES...       write the archive to standard output\n"
    "  tulvo -d ARCHIVE --stdout [NAMES...]\n"
    "                                the files' bytes to standard output, each\n"
    "                                checked before it is written\n"
    "  tulvo -d - [DIR]              read the archive from standard input\n"
    "\n"
    "Levels and their memory (MB of 2^20 bytes), the same to compress and extract:\n"
    "  -0 store (0.5 MB)  -1 38 MB  -2 44 MB  -3 57 MB  -4 128 MB\n"
    "  -5 224 MB (the default)  -6 416 MB  -7 800 MB  -8 1568 MB  -9 3104 MB\n"
    "-1 to -3 are several times faster; -5 is the sweet spot; -6 to -9 help only\n"
    "inputs much larger than -5's tables, by about 1% at most.\n"
    "\n"
    "Options, in any order before the archive name:\n"
    "  --force        replace an existing archive; with -d, replace existing files\n"
    "                 (each once it is checked) instead of comparing them\n"
    "  -q, --quiet    print only errors\n"
    "  -v, --verbose  also print each file's time\n"
    "  --name NAME    the stored name of standard input (also --name=NAME)\n"
    "  --follow-links archive what symbolic links point to, not the links\n"
    "  --no-dedup     code every file, also one identical to another\n"
    "  --threads N    how many cores a compression may use (default: the machine's,\n"
    "                 up to 4); the archive is the same for every count; reading\n"
    "                 always uses one\n"
    "  -h, --help     this text;  -V, --version  the version\n"
    "  --             end of the options: later arguments that begin with - are\n"
    "                 names (tulvo -5 arc -- -notes)\n"
    "\n"
    "With a single argument and both standard input and output on a terminal (as a\n"
    "desktop's \"open with\" gives), tulvo waits for ENTER before it exits.\n"
    "To view the contents: more < archive.tulvo\n";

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
  // Every line fits a terminal of 80 columns.
  for (std::size_t start = 0, end; (end = usage.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LT(end - start, 80u) << usage.substr(start, end - start);
  }
  for (const LongOption& option : kLongOptions) {
    EXPECT_NE(usage.find(std::string("--") + option.name), std::string::npos) << option.name;
  }
}

TEST_F(CliHelp, UsageGivesEachLevelsMemoryAsTheMemoryCheckDoes) {
  // The figure of the check before a run (MB of 2^20 bytes, rounded up), which is the meter's for
  // plain data: one figure per level, the same in the README and the manual page.
  const std::string usage = run({"--help"}).out;
  EXPECT_NE(usage.find("-0 store (0.5 MB)"), std::string::npos) << usage;
  EXPECT_EQ(BitPredictor::memoryBytes(0), std::int64_t{1} << 19);
  for (std::int32_t level = 1; level <= 9; ++level) {
    const std::int64_t megabytes = (BitPredictor::memoryBytes(level) + (std::int64_t{1} << 20) - 1) >> 20;
    const std::string figure = "-" + std::to_string(level) + " " + std::to_string(megabytes) + " MB";
    EXPECT_NE(usage.find(figure), std::string::npos) << figure << "\n" << usage;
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
  for (const char* option : {"--frobnicate", "---help", "--HELP", "--hel", "--forced"}) {
    const CliResult result = run({option, "f"});
    EXPECT_EQ(result.exitCode, 2) << option;
    EXPECT_EQ(result.err, std::string("unknown option ") + option +
                              " (the long options are --help --version --test --list --force --quiet --verbose --stdout --name --follow-links --no-dedup --threads)\n");
    EXPECT_EQ(result.out, "") << option;
    EXPECT_FALSE(fileExists(at("f.tulvo"))) << option;
  }
  // Typed, not dropped on the icon: an unknown long option alone does not wait for ENTER either.
  EXPECT_EQ(run({"--frobnicate"}).out, "");
}

TEST_F(CliHelp, ValuesOfLongOptions) {
  // A flag takes no value; --name takes one, after '=' or as the next argument.
  put("f", "data");
  const CliResult flag = run({"--help=yes", "f"});
  EXPECT_EQ(flag.exitCode, 2);
  EXPECT_EQ(flag.err, "--help=yes: option --help takes no value\n");
  const CliResult missing = run({"-0", "--name"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err, "--name needs a value (--name=VALUE, or the value as the next argument)\n");
  // --name without a file read from standard input is refused, whichever way the value came.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-0", "--name=x", "f"}, {"-0", "--name", "x", "f"}, {"--name", "x", "-0", "f"}}) {
    const CliResult result = run(arguments);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "--name names a file read from standard input (-); none is given\n");
    EXPECT_FALSE(fileExists(at("f.tulvo")));
  }
}

TEST_F(CliHelp, TestAndListTakeOneArchiveAndNotBoth) {
  put("a.tulvo", level0Archive({{"f", "data"}}));
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--list", "a.tulvo", "b"}, {"--test"}}) {
    const CliResult result = run(arguments);
    EXPECT_EQ(result.exitCode, 2) << arguments.size();
    EXPECT_EQ(result.err.rfind("Usage: tulvo --", 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // They are modes: with each other or with -d, the run is refused (cli_options_test has the rest).
  const CliResult both = run({"--test", "--list", "a.tulvo"});
  EXPECT_EQ(both.exitCode, 2);
  EXPECT_EQ(both.err, "--test and --list cannot be combined (a run takes one of -0 to -9, -d, --test, --list)\n");
  EXPECT_EQ(run({"-d", "--list", "a.tulvo"}).exitCode, 2);
  EXPECT_EQ(run({"--list", "a.tulvo"}).exitCode, 0);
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
        // After the archive name, as the README shows it: the first "--" ends the options there.
        OperandCase{"afterTheArchive", {"-0", "arc", "--", "--help"}, {"--help"}, "arc.tulvo", {{"--help", "--help"}}},
        OperandCase{"beforeALaterFile", {"-0", "arc", "x", "--", "-5"}, {"x", "-5"}, "arc.tulvo", {{"x", "x"}, {"-5", "-5"}}},
        // A second "--" is a name like any other.
        OperandCase{"secondEndAfterTheArchive", {"-0", "arc", "--", "--"}, {"--"}, "arc.tulvo", {{"--", "--"}}},
        // After the "--" that ended the options, a name that begins with '-' names the archive.
        OperandCase{"dashNameAfterTheEnd", {"-0", "--", "-x", "x"}, {"-x", "x"}, "-x.tulvo", {{"-x", "-x"}, {"x", "x"}}}),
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
  EXPECT_NE((nothing.out + nothing.err).find("Extract, compare, check, list:"), std::string::npos);
}

}  // namespace
}  // namespace tulvo::testing
