// RunOptions: what the leading arguments of the command line ask for, and the table of long
// options.
//
// Reads: the argument vector. Gives: the level, the mode, the long options given, whether the run
// pauses at its end, and where the operands (files, archive, directory) start.
//
// The options come first, in any order, and end at the first argument that is not one:
//   - a long option, "--" and a name from kLongOptions ("--help");
//   - "--", which ends the options, so that an operand may begin with '-' ("tulvo -- --help");
//   - at most one two-character option: '-' and a digit (the level) or 'd' (extract). Any other
//     second character is an error; an argument of any other shape ("-12", or a second
//     two-character option) is an operand.
// Every option read clears the pause. An unknown long option is reported on stderr, naming it.
//
// Easy to get wrong: a two-character option is exactly two characters, so "--" is never one, and
// the pause depends on the argument count (a single operand is what dropping a file on the
// program's icon gives), not on what the operand is.
#pragma once

#include <cstdint>

namespace tulvo {

inline constexpr std::int32_t kDefaultLevel = 5;

struct RunOptions {
  std::int32_t level = kDefaultLevel;  // -0 .. -9
  bool extract = false;                // -d
  bool help = false;                   // --help: the usage on stdout, nothing else
  bool version = false;                // --version: "tulvo" and the version on stdout
  bool test = false;                   // --test ARCHIVE: decode and verify every file, write nothing
  bool list = false;                   // --list ARCHIVE: the stored files, without decoding
  bool followLinks = false;            // --follow-links: archive what symbolic links point to
  bool noDedup = false;                // --no-dedup: code every file, identical ones too
  // Wait for ENTER at the end: the program got a single argument and it was no option.
  bool pause = false;
  int firstOperand = 1;  // index in the argument vector of the first argument that is not an option
};

// One long option: its name without the leading "--" and the flag of RunOptions it sets. A new
// long option is a new flag and one more row.
struct LongOption {
  const char* name;
  bool RunOptions::*flag;
};

inline constexpr LongOption kLongOptions[] = {
    {"help", &RunOptions::help},
    {"version", &RunOptions::version},
    {"test", &RunOptions::test},
    {"list", &RunOptions::list},
    {"follow-links", &RunOptions::followLinks},
    {"no-dedup", &RunOptions::noDedup},
};

// Reads the options of an argument vector (element 0 is the program name). An invalid
// two-character option or an unknown long option ends the run (fatalError); pauseOnError, set
// before anything is read, tells the caller whether such an end still pauses.
RunOptions readRunOptions(int argc, char** argv, bool& pauseOnError);

// "tulvo" and the version, one line.
void printVersion();

}  // namespace tulvo
