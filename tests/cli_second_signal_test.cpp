// A signal delivered twice, and a second signal for a run that did not stop at the first.
//
// timeout and a terminal's ^C deliver one request twice (to the process and to its group): the
// repeat within a moment is the first request, and the run stops as at one signal, reporting
// where and removing its temporary archive. A run stuck where it does not look at the signal
// (here: writing its progress to a terminal nobody reads) ends at a second signal, later or of
// another kind, and its temporary archive goes with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/cli_harness.h"

namespace tulvo::testing {
namespace {

// Level 1 takes over a second on this input.
constexpr std::size_t kInputSize = 600000;

// The state letter of a process in /proc ('R', 'S', 'Z', ...), or '?' when it is gone.
char processState(pid_t process) {
  std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// Whether the signal waits, not yet handled, for the process (its bit in SigPnd or ShdPnd of
// /proc/PID/status); false when the process is gone.
bool signalPending(pid_t process, int signal) {
  std::ifstream status("/proc/" + std::to_string(process) + "/status");
  const unsigned long long bit = 1ull << (signal - 1);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if ((std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
    }
  }
  return false;
}

std::int64_t sizeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

// Waits until the run waits on its terminal: the first of the temporaries (names in directory)
// stops growing while the process sleeps. False when it never does.
bool waitUntilStuck(pid_t child, const std::string& directory, const std::function<std::vector<std::string>()>& temporaries) {
  std::int64_t last = -2;
  return waitUntil([&] {
    const std::vector<std::string> temporary = temporaries();
    if (temporary.empty()) return false;
    const std::int64_t size = sizeOf(directory + "/" + temporary[0]);
    const bool still = size == last && processState(child) == 'S';
    last = size;
    ::usleep(200000);
    return still;
  });
}

struct DoubleCase {
  const char* name;
  int delayMicroseconds;  // between the two deliveries
};

class DoubleDelivery : public CliTest, public ::testing::WithParamInterface<DoubleCase> {};

TEST_P(DoubleDelivery, IsOneRequestThatCleansUp) {
  put("big", randomBytes(kInputSize, 31));
  put("arc.tulvo", "an older archive");
  CliOptions options;
  bool signalled = false;
  options.duringRun = [&](pid_t child) {
    waitUntil([&] { return !temporaryArchivesIn(dir_).empty(); });
    ::usleep(100000);
    signalled = ::kill(child, SIGINT) == 0;
    if (GetParam().delayMicroseconds > 0) ::usleep(static_cast<useconds_t>(GetParam().delayMicroseconds));
    ::kill(child, SIGINT);
  };
  const CliResult result = run({"-1", "--force", "arc", "big"}, options);
  ASSERT_TRUE(signalled);
  EXPECT_EQ(result.exitCode, 128 + SIGINT) << result.out << result.err;
  // The run stopped at its own check, not by the repeat: it says where.
  EXPECT_EQ(result.err, "arc.tulvo: interrupted by signal 2 (" + std::string(::strsignal(SIGINT)) + ")\n");
  EXPECT_EQ(temporaryArchivesIn(dir_), std::vector<std::string>{});
  EXPECT_EQ(get("arc.tulvo"), "an older archive");
}

INSTANTIATE_TEST_SUITE_P(Cases, DoubleDelivery,
                         ::testing::Values(DoubleCase{"backToBack", 0}, DoubleCase{"fiveMsApart", 5000},
                                           DoubleCase{"fiftyMsApart", 50000}),
                         [](const ::testing::TestParamInfo<DoubleCase>& param) { return std::string(param.param.name); });

struct SecondSignalCase {
  const char* name;
  int first;
  int second;
};

class StuckRun : public CliTest, public ::testing::WithParamInterface<SecondSignalCase> {};

// A signal interrupts the terminal write the run waits in. When that write had written nothing
// yet, it fails, the run goes on to its next check of the signal and stops there as at any first
// signal; when it had written part, the rest is written in a new wait and the run stays stuck.
// Which of the two happens is a matter of timing, so an attempt that stopped at the first signal
// is checked as such a stop and the scenario tried again, until a run stays stuck through it.
constexpr int kStuckAttempts = 5;

TEST_P(StuckRun, SecondSignalEndsItAndRemovesTheTemporaryArchive) {
  const SecondSignalCase& c = GetParam();
  if (!pseudoTerminalAvailable()) FAIL() << "the stuck run needs a pseudo-terminal";
  // Enough counters to fill any terminal's buffer many times: the progress write blocks.
  put("big", std::string(std::size_t{24} << 20, 'z'));
  const std::string stoppedAtFirst =
      "arc.tulvo: interrupted by signal " + std::to_string(c.first) + " (" + std::string(::strsignal(c.first)) + ")\n";
  bool stuckThroughFirst = false;
  for (int attempt = 0; attempt < kStuckAttempts && !stuckThroughFirst; ++attempt) {
    CliOptions options;
    options.terminalColumns = 100;
    bool stuck = false;
    bool aliveAfterRepeat = false;
    options.duringRun = [&](pid_t child) {
      // The terminal is not read until this returns: the run fills it and waits in a write.
      waitUntil([&] { return !temporaryArchivesIn(dir_).empty(); });
      stuck = waitUntilStuck(child, dir_, [&] { return temporaryArchivesIn(dir_); });
      // The same signal again at once is the first delivered twice: ignored. The repeat is sent
      // as soon as the first has been handled (no longer pending), not after a sleep: two
      // signals still pending together would merge into one, and a sleep that a loaded machine
      // stretches past the 1 s window from the first handler would make the repeat a real second
      // request. Polling every 10 ms, the repeat follows the first's handler within a few
      // scheduling delays, far inside the window.
      ::kill(child, c.first);
      waitUntil([&] { return !signalPending(child, c.first); });
      ::kill(child, c.first);
      waitUntil([&] { return !signalPending(child, c.first); });
      // A repeat taken for a second request ends the process as its handler returns.
      ::usleep(300000);
      aliveAfterRepeat = processState(child) == 'S' || processState(child) == 'R';
      if (!aliveAfterRepeat) return;
      // Well past the window, which began at the first handler.
      ::usleep(1500000);
      ::kill(child, c.second);
    };
    const CliResult result = run({"-0", "arc", "big"}, options);
    ASSERT_TRUE(stuck) << "the run never waited on its terminal";
    EXPECT_EQ(temporaryArchivesIn(dir_), std::vector<std::string>{});
    EXPECT_FALSE(fileExists(at("arc.tulvo")));
    if (aliveAfterRepeat) {
      stuckThroughFirst = true;
      EXPECT_EQ(result.exitCode, 128 + c.second) << result.err;
    } else {
      // Gone after the repeat: only as a run that stopped at its own check of the first signal,
      // never ended by the repeat as by a second request.
      ASSERT_EQ(result.err, stoppedAtFirst) << "attempt " << attempt;
      ASSERT_EQ(result.exitCode, 128 + c.first);
    }
  }
  EXPECT_TRUE(stuckThroughFirst) << "no attempt stayed stuck through the first signal";
}

INSTANTIATE_TEST_SUITE_P(Cases, StuckRun,
                         ::testing::Values(SecondSignalCase{"intThenTerm", SIGINT, SIGTERM},
                                           SecondSignalCase{"intThenIntLater", SIGINT, SIGINT},
                                           SecondSignalCase{"termThenHup", SIGTERM, SIGHUP}),
                         [](const ::testing::TestParamInfo<SecondSignalCase>& param) { return std::string(param.param.name); });


// The same for an extraction stuck on its terminal: the second signal removes the extracted
// file's temporary, and nothing stands under the stored name.
TEST_F(CliTest, SecondSignalDuringExtractionRemovesTheFilesTemporary) {
  if (!pseudoTerminalAvailable()) FAIL() << "the stuck run needs a pseudo-terminal";
  put("big", std::string(std::size_t{24} << 20, 'z'));
  ASSERT_EQ(run({"-0", "arc", "big"}).exitCode, 0);
  const std::string stoppedAtFirst = ": interrupted by signal " + std::to_string(SIGTERM) + " (" + std::string(::strsignal(SIGTERM)) + ")\n";
  bool stuckThroughFirst = false;
  // As for the archive above: an attempt that stopped at the first signal is tried again.
  for (int attempt = 0; attempt < kStuckAttempts && !stuckThroughFirst; ++attempt) {
    CliOptions options;
    options.terminalColumns = 100;
    bool stuck = false;
    bool aliveAfterFirst = false;
    options.duringRun = [&](pid_t child) {
      waitUntil([&] { return !temporariesOf(at("out"), "big").empty(); });
      stuck = waitUntilStuck(child, at("out"), [&] { return temporariesOf(at("out"), "big"); });
      ::kill(child, SIGTERM);
      ::usleep(300000);
      aliveAfterFirst = processState(child) == 'S' || processState(child) == 'R';
      if (!aliveAfterFirst) return;
      ::usleep(1200000);
      ::kill(child, SIGINT);
    };
    const CliResult result = run({"-d", "arc.tulvo", "out"}, options);
    ASSERT_TRUE(stuck) << "the run never waited on its terminal";
    EXPECT_EQ(temporaryArchivesIn(at("out")), std::vector<std::string>{});
    EXPECT_FALSE(fileExists(at("out/big")));
    if (aliveAfterFirst) {
      stuckThroughFirst = true;
      EXPECT_EQ(result.exitCode, 128 + SIGINT) << result.err;
    } else {
      ASSERT_TRUE(result.err.size() > stoppedAtFirst.size() &&
                  result.err.compare(result.err.size() - stoppedAtFirst.size(), stoppedAtFirst.size(), stoppedAtFirst) == 0)
          << "attempt " << attempt << ": " << result.err;
      ASSERT_EQ(result.exitCode, 128 + SIGTERM);
    }
  }
  EXPECT_TRUE(stuckThroughFirst) << "no attempt stayed stuck through the first signal";
}

}  // namespace
}  // namespace tulvo::testing
