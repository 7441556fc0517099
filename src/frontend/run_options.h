// RunOptions: what the leading arguments of the command line ask for, the table of long options,
// and the operands that follow them.
//
// Reads: the argument vector. Gives: the level, the mode, the long options given, and where the
// operands (archive, files, output directory, names) start and how many there are.
//
// The options come first, in any order, and end at the first argument that is not one:
//   - "--" and a name from kLongOptions ("--force"); an option that takes a value takes it as
//     "--name=NAME" or as the next argument ("--name NAME");
//   - "--", which ends the options, so that an operand may begin with '-' ("tulvo -5 -- -notes");
//   - a short option of exactly two characters: '-' and a digit (the level), 'd' (extract),
//     'h' (help), 'V' (version), 'q' (quiet) or 'v' (verbose);
//   - "-" alone is an operand (standard input or output).
// Any other argument that begins with '-' before the first operand is refused: it is far more
// likely another tool's option ("-19", "-T4") than a file name. So is a second mode option (a
// level, -d, --test, --list: one run does one thing) and a level after -d, --test or --list (an
// archive is read at its own level).
//
// Among the operands, the first "--" (unless one already ended the options) is dropped, so that
// "--" may stand before the archive name or anywhere before a file; every operand after it is
// taken as it is. With -d, an operand "--stdout" right after the archive (before any "--") is the
// option --stdout. The operands are compacted in the argument vector, without the ones dropped.
//
// Easy to get wrong: "-" alone is an operand, never an option; and only the first "--" is special,
// so "tulvo -0 -- -- x" archives the files "--" and "x".
#pragma once

#include <cstdint>

namespace tulvo {

inline constexpr std::int32_t kDefaultLevel = 5;

struct RunOptions {
  std::int32_t level = kDefaultLevel;  // -0 .. -9
  bool levelGiven = false;             // a level option was read: the run creates an archive
  bool extract = false;                // -d
  bool help = false;                   // --help, -h: the usage on stdout, nothing else
  bool version = false;                // --version, -V: "tulvo" and the version on stdout
  bool test = false;                   // --test ARCHIVE: decode and verify every file, write nothing
  bool list = false;                   // --list ARCHIVE: the stored files, without decoding
  bool force = false;                  // --force: replace an existing archive (or extracted file)
  bool quiet = false;                  // --quiet, -q: print only errors
  bool verbose = false;                // --verbose, -v: each file's time too
  bool toStdout = false;               // --stdout: extracted bytes to standard output
  const char* storedName = nullptr;    // --name NAME: the stored name of standard input
  bool followLinks = false;            // --follow-links: archive what symbolic links point to
  bool noDedup = false;                // --no-dedup: code every file, identical ones too
  bool anyOption = false;              // some option was given
  int firstOperand = 1;                // index in the argument vector of the first operand
  int operandCount = 0;                // operands from firstOperand on, compacted
};

// One long option: its name without the leading "--" and either the flag of RunOptions it sets
// or the text it fills with its value. A mode option (--test, --list) counts against the one mode
// of a run. A new long option is one more row.
struct LongOption {
  const char* name;
  bool RunOptions::*flag;
  const char* RunOptions::*value;
  bool mode;
};

inline constexpr LongOption kLongOptions[] = {
    {"help", &RunOptions::help, nullptr, false},       {"version", &RunOptions::version, nullptr, false},
    {"test", &RunOptions::test, nullptr, true},        {"list", &RunOptions::list, nullptr, true},
    {"force", &RunOptions::force, nullptr, false},     {"quiet", &RunOptions::quiet, nullptr, false},
    {"verbose", &RunOptions::verbose, nullptr, false}, {"stdout", &RunOptions::toStdout, nullptr, false},
    {"name", nullptr, &RunOptions::storedName, false},
    {"follow-links", &RunOptions::followLinks, nullptr, false},
    {"no-dedup", &RunOptions::noDedup, nullptr, false},
};

// Reads the options of an argument vector (element 0 is the program name) and compacts its
// operands. An unknown or misplaced option, or an option without its value, is reported on
// stderr and ends the run (fatalError).
RunOptions readRunOptions(int argc, char** argv);

// "tulvo" and the version, one line.
void printVersion();

}  // namespace tulvo
