// fatalError: the one way a run gives up on a run-time failure (a file that cannot be written, an
// allocation that fails, an archive that cannot be read). It unwinds to the entry point, which
// prints the message and ends the run with the fatal exit status; every tracked array on the way
// is released by its destructor.
//
// Programmer errors (an index out of range, a broken invariant) are not fatal errors: they are
// TULVO_CHECK failures (debug_check.h), compiled out of release builds.
#pragma once

namespace tulvo {

// The fatal error carried to the entry point. message is a constant text or null (when the
// routine that gave up has printed its own report).
struct FatalError {
  const char* message;
};

[[noreturn]] inline void fatalError(const char* message = nullptr) { throw FatalError{message}; }

}  // namespace tulvo
