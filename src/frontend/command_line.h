// The run: options and mode, creating an archive, reading one, the summary lines and the pause.
//
// A run either creates an archive from the files and trees named on the command line (the first
// of which also names the archive, plus ".tulvo" unless a level option is given and it already
// ends so) or reads one back, extracting every listed file or comparing it with the file of that
// name that exists (or, with --force, replacing it; with --stdout, writing the bytes to standard
// output). The options come first (run_options.h). "-" is standard input as a file to archive or
// as the archive to read (spooled to an unnamed temporary file first, input_spool.h) and standard
// output as the archive to create (piped_archive.h); wherever standard output carries data the
// run's own lines go to standard error. The run waits for ENTER at its end only for a single
// argument without options, with standard input and output both on a terminal.
//
// Easy to get wrong: a new archive is written under a temporary name in its own directory and
// renamed to the archive's name only once its body is complete, flushed and closed, and without
// --force only where nothing stands under that name (an existing archive is refused before
// anything is read); nothing half-written ever stands under the archive's name.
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
