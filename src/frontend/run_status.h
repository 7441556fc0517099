// The outcome of one run, as the exit status reports it.
//
// Every routine that gives up on one file (skipped, not extracted, differing, unreadable, shrunk,
// grown, refused name) records it here and the run goes on; a fatal error ends the run at once.
// The entry point owns the run's status, passes it to every routine that can record a failure,
// and turns it into the exit status:
//   0  everything asked was done (every file archived, extracted or found identical)
//   1  the run completed, but at least one file failed, differed or was skipped
//   2  the run ended early: usage, invalid option, fatal error, unreadable or damaged archive
//   128 + N  the run was stopped by signal N (SIGINT, SIGTERM or SIGHUP; signal_watch.h)
#pragma once

namespace tulvo {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFileFailed = 1;
inline constexpr int kExitFatal = 2;
inline constexpr int kExitSignalBase = 128;

struct RunStatus {
  bool fileFailed = false;       // some file was not handled as asked
  int problemsReported = 0;      // stderr reports made while the input list was built

  // A file-level failure that has already been reported.
  void noteFailure() {
    fileFailed = true;
    ++problemsReported;
  }
};

}  // namespace tulvo
