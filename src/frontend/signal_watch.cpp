// The signal handler, its installation and the reports of an interrupted run.
#include "frontend/signal_watch.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/fatal_error.h"
#include "frontend/quoted_name.h"

namespace tulvo {

namespace {

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The signal handler's state, the program's one exception to "no mutable globals": a handler can
// reach nothing but globals. Written by the handler and by SignalWatch (0 outside a watch), read
// through interruptSignal().
volatile std::sig_atomic_t recordedSignal = 0;
// When the recorded signal came (CLOCK_MONOTONIC), written by the handler before recordedSignal.
volatile std::sig_atomic_t recordedSeconds = 0;
volatile std::sig_atomic_t recordedNanoseconds = 0;

// The cleanup path (CleanupPath): the handler reads cleanupPath and cleanupDirectory only while
// cleanupArmed is 1, and set()/clear() write them only while it is 0. Both run on the run's one
// thread, so a compiler fence orders the stores as the handler sees them.
char cleanupPath[CleanupPath::kCapacity];
volatile std::sig_atomic_t cleanupDirectory = AT_FDCWD;
volatile std::sig_atomic_t cleanupArmed = 0;

bool repeatsTheFirst(int signal, const struct timespec& now) {
  if (signal != recordedSignal) return false;
  const long long elapsedMs = (static_cast<long long>(now.tv_sec) - recordedSeconds) * 1000 +
                              (static_cast<long long>(now.tv_nsec) - recordedNanoseconds) / 1000000;
  return elapsedMs >= 0 && elapsedMs < kRepeatWindowMs;
}

void recordSignal(int signal) {
  const int savedError = errno;
  struct timespec now = {0, 0};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  if (recordedSignal == 0) {
    recordedSeconds = static_cast<std::sig_atomic_t>(now.tv_sec);
    recordedNanoseconds = static_cast<std::sig_atomic_t>(now.tv_nsec);
    recordedSignal = signal;
    errno = savedError;
    return;
  }
  if (repeatsTheFirst(signal, now)) {
    errno = savedError;
    return;
  }
  // The run has not stopped since the first signal: this one ends the process its own way, with
  // the temporary file removed first. The signal is blocked while its handler runs, so the raise
  // takes effect as the handler returns.
  if (cleanupArmed != 0) ::unlinkat(cleanupDirectory, cleanupPath, 0);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

SignalWatch::SignalWatch() {
  static_assert(sizeof kWatchedSignals / sizeof kWatchedSignals[0] == kWatched);
  recordedSignal = 0;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = recordSignal;
  sigemptyset(&action.sa_mask);
  for (const int watched : kWatchedSignals) sigaddset(&action.sa_mask, watched);
  action.sa_flags = 0;  // no SA_RESTART: see the header
  for (int k = 0; k < kWatched; ++k) {
    if (::sigaction(kWatchedSignals[k], nullptr, &previous_[k]) != 0 || previous_[k].sa_handler == SIG_IGN) continue;
    installed_[k] = ::sigaction(kWatchedSignals[k], &action, nullptr) == 0;
  }
  // Past the file-size limit a write then fails with EFBIG and is reported like a full disk (the
  // temporary archive removed), instead of the signal ending the process and leaving it behind.
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  fileSizeSignalIgnored_ = ::sigaction(SIGXFSZ, &ignore, &previousFileSizeAction_) == 0;
}

SignalWatch::~SignalWatch() {
  for (int k = 0; k < kWatched; ++k) {
    if (installed_[k]) ::sigaction(kWatchedSignals[k], &previous_[k], nullptr);
  }
  if (fileSizeSignalIgnored_) ::sigaction(SIGXFSZ, &previousFileSizeAction_, nullptr);
  recordedSignal = 0;
}

int interruptSignal() { return recordedSignal; }

bool CleanupPath::set(const char* path, int directory) {
  cleanupArmed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const std::size_t length = std::strlen(path);
  if (length >= kCapacity) return false;
  std::memcpy(cleanupPath, path, length + 1);
  cleanupDirectory = directory;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  cleanupArmed = 1;
  return true;
}

void CleanupPath::clear() {
  cleanupArmed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

const char* CleanupPath::registered() { return cleanupArmed != 0 ? cleanupPath : nullptr; }

void describeInterruption(int signal, char* text, std::size_t size) {
  const char* description = ::strsignal(signal);
  std::snprintf(text, size, "interrupted by signal %d (%s)", signal, description != nullptr ? description : "unknown");
}

void endRunIfInterrupted(const char* name) {
  const int signal = interruptSignal();
  if (signal == 0) return;
  char reason[96];
  describeInterruption(signal, reason, sizeof reason);
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", QuotedName(name).c_str(), reason);
  fatalError();
}

}  // namespace tulvo
