// SignalWatch: how a run ends when it is asked to stop by SIGINT, SIGTERM or SIGHUP.
//
// While a SignalWatch lives, those signals no longer end the process at once: their handler only
// records the signal. The run looks at interruptSignal() at every 4096 bytes it codes or decodes,
// between files and before it gives a new archive its name, and ends there as at a fatal error,
// so that the unwinding that handles every failure removes the temporary archive or the partly
// written file. The entry point then exits with 128 + the signal's number. A signal that was
// ignored when the run started (nohup, a background job) stays ignored.
//
// Easy to get wrong: the handler may run between any two instructions of the run, so all it does
// is store into one volatile sig_atomic_t, or, at a second signal, give that signal its default
// action and raise it again (both async-signal-safe), which ends a run that is stuck where it
// does not look. The handlers are installed without SA_RESTART, so a read of the console that
// waits (the pause at the end of a run) returns at the signal instead of waiting on.
#pragma once

#include <signal.h>

#include <cstddef>

namespace tulvo {

class SignalWatch {
 public:
  // Installs the handlers; no signal is recorded yet.
  SignalWatch();
  // Restores the dispositions found and forgets the recorded signal.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  static constexpr int kWatched = 3;
  struct sigaction previous_[kWatched];
  bool installed_[kWatched] = {};
  // SIGXFSZ is ignored while the watch lives: see the constructor.
  struct sigaction previousFileSizeAction_;
  bool fileSizeSignalIgnored_ = false;
};

// The first signal recorded while a SignalWatch lives, or 0.
int interruptSignal();

// When a signal was recorded: reports "name: interrupted by signal N (description)" on stderr
// and ends the run (fatalError).
void endRunIfInterrupted(const char* name);

// "interrupted by signal N (description)" for the report of a run that ends at the signal.
void describeInterruption(int signal, char* text, std::size_t size);

}  // namespace tulvo
