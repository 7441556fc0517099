// SignalWatch: how a run ends when it is asked to stop by SIGINT, SIGTERM or SIGHUP.
//
// While a SignalWatch lives, those signals no longer end the process at once: their handler only
// records the signal. The run looks at interruptSignal() at every 4096 bytes it codes or decodes,
// between files and before it gives a new archive its name, and ends there as at a fatal error,
// so that the unwinding that handles every failure removes the temporary archive or the partly
// written file. The entry point then exits with 128 + the signal's number. A signal that was
// ignored when the run started (nohup, a background job) stays ignored.
//
// A second signal ends the process at once, for a run stuck where it does not look (a write to a
// terminal nobody reads): the handler first removes the file registered through CleanupPath
// (the temporary archive, or the file being extracted) and then ends the process by the signal,
// whose status the shell shows as 128 + N. The same signal again within kRepeatWindowMs of the
// first is no second request but the first delivered twice (timeout signals its child and then
// the child's process group; a terminal's ^C reaches the whole group): it is ignored.
//
// Easy to get wrong: the handler may run between any two instructions of the run, so all it does
// is read the clock, store into volatile sig_atomic_t variables, unlink one path and give the
// signal its default action and raise it again, all async-signal-safe. Its state is the
// program's one exception to "no mutable globals": the recorded signal with its time, and the
// cleanup path. The watched signals are blocked while the handler runs, so two handlers never
// interleave. The handlers are installed without SA_RESTART, so a read of the console that
// waits (the pause at the end of a run) returns at the signal instead of waiting on.
#pragma once

#include <fcntl.h>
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

// The one file the handler removes when a second signal ends the process at once: the owner of a
// temporary file registers it as soon as the file exists and clears it once the file has its
// final name or is removed (remove first, then clear: the handler's unlink of a name already gone
// does nothing). One path at a time, kept in a fixed buffer that the handler may read at any
// moment; set() and clear() are called by the run's own thread only.
class CleanupPath {
 public:
  // The longest path that can be registered, its NUL included.
  static constexpr std::size_t kCapacity = 4096;

  // Registers path, relative to the directory open as directory (AT_FDCWD: the working
  // directory), in place of any path registered before. Returns false, registering nothing,
  // when the path does not fit.
  static bool set(const char* path, int directory = AT_FDCWD);
  // Registers nothing.
  static void clear();
  // The path registered now, or null (for tests).
  static const char* registered();
};

// A repeat of the first signal within this many milliseconds of it is ignored.
inline constexpr long kRepeatWindowMs = 1000;

// The first signal recorded while a SignalWatch lives, or 0.
int interruptSignal();

// When a signal was recorded: reports "name: interrupted by signal N (description)" on stderr
// and ends the run (fatalError).
void endRunIfInterrupted(const char* name);

// "interrupted by signal N (description)" for the report of a run that ends at the signal.
void describeInterruption(int signal, char* text, std::size_t size);

}  // namespace tulvo
