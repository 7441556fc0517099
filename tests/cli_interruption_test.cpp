// A run stopped by SIGINT, SIGTERM or SIGHUP: it exits with 128 + the signal, says where it
// stopped, and leaves neither a temporary archive nor a partly extracted file; an older archive
// and a file being compared stay as they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_harness.h"

namespace tulvo::testing {
namespace {

namespace fs = std::filesystem;

enum class Stage { kCreate, kExtract, kCompare };

struct InterruptCase {
  const char* name;
  Stage stage;
  int signal;
};

class CliInterrupted : public CliTest, public ::testing::WithParamInterface<InterruptCase> {};

// Level 1 takes about two seconds on this input either way, far longer than it takes to see the
// run inside its file and signal it.
constexpr std::size_t kInputSize = 600000;

TEST_P(CliInterrupted, ExitsWith128PlusTheSignalAndLeavesNothingHalfWritten) {
  const InterruptCase& c = GetParam();
  const std::string input = randomBytes(kInputSize, 21);
  put("big", input);
  if (c.stage == Stage::kCreate) {
    put("arc.tulvo", "an older archive");
  } else {
    ASSERT_EQ(run({"-1", "arc", "big"}).exitCode, 0);
    fs::create_directories(at("out"));
    if (c.stage == Stage::kCompare) put("out/big", input);
  }
  CliOptions options;
  bool signalled = false;
  options.duringRun = [&](pid_t child) {
    // As soon as the run is inside its file: the temporary archive or the extracted file's
    // temporary stands, or (comparing, nothing to see) a moment after the start, which is still early in
    // the decoding. The signal must land during the run: a run that ends first fails the test.
    if (c.stage == Stage::kCreate) {
      waitUntil([&] { return !temporaryArchivesIn(dir_).empty(); });
    } else if (c.stage == Stage::kExtract) {
      waitUntil([&] { return !temporariesOf(at("out"), "big").empty(); });
    } else {
      ::usleep(300000);
    }
    signalled = ::kill(child, c.signal) == 0;
  };
  const std::vector<std::string> arguments =
      c.stage == Stage::kCreate ? std::vector<std::string>{"-1", "--force", "arc", "big"} : std::vector<std::string>{"-d", "arc.tulvo", "out"};
  const CliResult result = run(arguments, options);
  ASSERT_TRUE(signalled);
  EXPECT_EQ(result.exitCode, 128 + c.signal) << result.out << result.err;
  const std::string stopped = c.stage == Stage::kCreate ? "arc.tulvo" : "out/big";
  EXPECT_EQ(result.err, stopped + ": interrupted by signal " + std::to_string(c.signal) + " (" + ::strsignal(c.signal) + ")\n");
  EXPECT_EQ(result.out.substr(result.out.size() - 7), "failed\n") << result.out;
  EXPECT_EQ(temporaryArchivesIn(dir_), std::vector<std::string>{});
  if (c.stage != Stage::kCreate) {
    EXPECT_EQ(temporaryArchivesIn(at("out")), std::vector<std::string>{});
  }
  switch (c.stage) {
    case Stage::kCreate:
      EXPECT_EQ(get("arc.tulvo"), "an older archive");
      break;
    case Stage::kExtract:
      EXPECT_FALSE(fileExists(at("out/big")));
      break;
    case Stage::kCompare:
      EXPECT_EQ(get("out/big"), input);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliInterrupted,
                         ::testing::Values(InterruptCase{"createSigint", Stage::kCreate, SIGINT},
                                           InterruptCase{"createSigterm", Stage::kCreate, SIGTERM},
                                           InterruptCase{"createSighup", Stage::kCreate, SIGHUP},
                                           InterruptCase{"extractSigint", Stage::kExtract, SIGINT},
                                           InterruptCase{"extractSigterm", Stage::kExtract, SIGTERM},
                                           InterruptCase{"extractSighup", Stage::kExtract, SIGHUP},
                                           InterruptCase{"compareSigint", Stage::kCompare, SIGINT}),
                         [](const ::testing::TestParamInfo<InterruptCase>& param) { return std::string(param.param.name); });

TEST_F(CliTest, InterruptedRunDoesNotWaitForEnter) {
  // A single argument makes a run wait for ENTER at its end; one stopped by a signal does not.
  put("f", randomBytes(kInputSize, 22));
  CliOptions options;
  options.duringRun = [&](pid_t child) {
    waitUntil([&] { return !temporaryArchivesIn(dir_).empty(); });
    ::kill(child, SIGTERM);
  };
  const CliResult result = run({"f"}, options);
  EXPECT_EQ(result.exitCode, 128 + SIGTERM) << result.out << result.err;
  EXPECT_EQ(result.out.find("press ENTER"), std::string::npos) << result.out;
  EXPECT_FALSE(fileExists(at("f.tulvo")));
  EXPECT_EQ(temporaryArchivesIn(dir_), std::vector<std::string>{});
}

}  // namespace
}  // namespace tulvo::testing
