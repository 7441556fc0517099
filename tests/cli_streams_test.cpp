// Which stream each message goes to: whatever reports a failure is on stderr, with its text
// unchanged, so that `tulvo ... > log` keeps errors visible; progress, per-file and summary lines
// stay on stdout.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_harness.h"

namespace tulvo::testing {
namespace {

namespace fs = std::filesystem;

// Texts of failure messages; none of them may ever reach stdout.
const char* const kFailureTexts[] = {"not found, skipping", "not a tulvo file", "header corrupted", "Nothing to compress",
                                     "Out of memory",       "unknown option",    "cannot be combined", "already exists",
                                     "Extract, compare, check, list:"};

struct StreamCase {
  const char* name;
  std::vector<StoredFile> files;  // put into the test's directory first
  std::vector<std::string> arguments;
  int expectedExit;
  std::string expectedErr;  // all of stderr
  // All of stdout, up to the summary's "Time" line when there is one; "{archive size}" stands for
  // the size of the archive written (its trailer holds the owner's ids, which vary), "{ratio}"
  // its ratio and bits per byte for 3 bytes of input.
  std::string expectedOut;
};

class CliStreams : public CliTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(CliStreams, FailuresOnStderrTheRestOnStdout) {
  const StreamCase& c = GetParam();
  for (const StoredFile& file : c.files) put(file.name, file.content);
  const CliResult result = run(c.arguments);
  EXPECT_EQ(result.exitCode, c.expectedExit) << result.out << result.err;
  EXPECT_EQ(result.err, c.expectedErr);
  std::string expectedOut = c.expectedOut;
  const std::string placeholder = "{archive size}";
  if (const std::size_t at = expectedOut.find(placeholder); at != std::string::npos) {
    expectedOut.replace(at, placeholder.size(), std::to_string(get("arc.tulvo").size()));
  }
  if (const std::size_t at = expectedOut.find("{ratio}"); at != std::string::npos) {
    const double size = static_cast<double>(get("arc.tulvo").size());
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "%.3f, %.3f", 3.0 / size, 8.0 * size / 3.0);
    expectedOut.replace(at, 7, ratio);
  }
  EXPECT_EQ(result.out.substr(0, result.out.find("Time ")), expectedOut);
  for (const char* text : kFailureTexts) EXPECT_EQ(result.out.find(text), std::string::npos) << text;
}

const std::string kCorruptHeader("tulvo -0\r\n0a\r\n\x1A", 15);

INSTANTIATE_TEST_SUITE_P(
    Cases, CliStreams,
    ::testing::Values(
        StreamCase{"invalidOption", {{"a", "1"}}, {"-x", "a", "b"}, 2, "unknown option -x (levels are -0 to -9; put -- before a file name that begins with -)\n", ""},
        StreamCase{"nothingToCompress",
                   {},
                   {"-0", "gone"},
                   2,
                   "gone: not found, skipping...\nNothing to compress\n\n",
                   ""},
        // One missing input among others: reported on stderr, the others archived on stdout's lines.
        StreamCase{"oneInputMissing",
                   {{"f", "abc"}},
                   {"-0", "arc", "f", "gone"},
                   1,
                   "gone: not found, skipping...\n",
                   "Creating archive arc.tulvo with 1 file(s)...\nf 3 -> 8\n3 -> {archive size} bytes (ratio {ratio} bits per byte)\n"},
        StreamCase{"notAnArchive", {{"x.tulvo", "plain text"}}, {"-d", "x.tulvo"}, 2, "x.tulvo: not a tulvo file\n", ""},
        StreamCase{"headerCorrupted",
                   {{"x.tulvo", kCorruptHeader}},
                   {"-d", "x.tulvo"},
                   2,
                   "x.tulvo: header corrupted at 15\n",
                   ""},
        StreamCase{"unknownLongOption", {}, {"--lsit", "x"}, 2, "unknown option --lsit (the long options are --help --version --test --list --force --quiet --verbose --stdout --name --follow-links --no-dedup --threads)\n", ""}),
    [](const ::testing::TestParamInfo<StreamCase>& param) { return std::string(param.param.name); });

TEST_F(CliTest, UsageGoesToStderrAfterAUsageErrorAndToStdoutWhenAskedFor) {
  const CliResult error = run({"-5"});
  EXPECT_EQ(error.exitCode, 2);
  EXPECT_EQ(error.out, "");
  const CliResult asked = run({"--help"});
  EXPECT_EQ(asked.exitCode, 0);
  EXPECT_EQ(asked.err, "");
  // The same text either way.
  EXPECT_EQ(error.err, asked.out);
}

TEST_F(CliTest, ExtractionFailuresNameTheFileOnStderrWhileItsLineStaysOnStdout) {
  put("arc.tulvo", level0Archive({{"blocker/f", "first"}, {"g", "second"}}));
  put("out/blocker", "a file where a directory would be needed");
  const CliResult result = run({"-d", "arc.tulvo", "out"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out.substr(0, result.out.find("Time ")),
            "Extracting 2 file(s) from arc.tulvo -0\n"
            "arc.tulvo: archive carries no checksums; its files cannot be verified\n"
            "Skipping out/blocker/f 5 -> not extracted\n"
            "Extracting out/g 6 -> done\n");
  EXPECT_EQ(result.err.rfind("out/blocker/f: ", 0), 0u) << result.err;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one report: " << result.err;
  EXPECT_TRUE(fs::exists(at("out/g")));
}

}  // namespace
}  // namespace tulvo::testing
