// The run: options and mode, creating an archive, reading one, the summary lines and the pause.
//
// A run either creates an archive from the files and trees named on the command line (the first
// of which also names the archive, plus ".tulvo") or reads one back, extracting every listed file
// or comparing it with the file of that name that exists. The options come first (run_options.h):
// one optional option of exactly two characters, -0 to -9 (the level) or -d (extract), the long
// options --help and --version, and "--" to end them. A single argument makes the run wait for
// ENTER at the end.
//
// Easy to get wrong: a new archive is written under a temporary name in its own directory and
// renamed over the archive's name only once its body is complete, flushed and closed; nothing
// half-written ever stands under the archive's name.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tulvo {

// Runs the program on its argument vector (element 0 is the program name) and returns the exit
// status (see run_status.h). Owns everything the run holds: its meter, its status, the archive
// and the coder.
int runTulvo(int argc, char** argv);

// Prints the usage text with defaultLevel as its "%d": on stdout when it was asked for (--help),
// on stderr after a usage error.
void printUsage(std::FILE* stream, std::int32_t defaultLevel);

// True when the argument names an archive to read: longer than six characters and ending in
// ".tulvo", ASCII letters compared without regard to case.
bool namesArchive(const char* argument);

}  // namespace tulvo
