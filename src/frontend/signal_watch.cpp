// The signal handler, its installation and the reports of an interrupted run.
#include "frontend/signal_watch.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/fatal_error.h"
#include "frontend/quoted_name.h"

namespace tulvo {

namespace {

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The program's one mutable global, because a signal handler can reach nothing but globals and
// may do no more than store into a volatile sig_atomic_t. Written by the handler and by
// SignalWatch (0 outside a watch), read through interruptSignal().
volatile std::sig_atomic_t recordedSignal = 0;

void recordSignal(int signal) {
  if (recordedSignal != 0) {
    // The run has not stopped since the first signal: this one ends the process its own way.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  recordedSignal = signal;
}

}  // namespace

SignalWatch::SignalWatch() {
  static_assert(sizeof kWatchedSignals / sizeof kWatchedSignals[0] == kWatched);
  recordedSignal = 0;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = recordSignal;
  sigemptyset(&action.sa_mask);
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
