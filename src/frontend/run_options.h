// RunOptions: what the leading arguments of the command line ask for, the table of long options,
// and the operands that follow them.
//
// Reads: the argument vector. Gives: the level, the mode, the long options given, and where the
// operands (archive, files, output directory, names) start and how many there are; and how many
// threads a compression runs (compressionThreads).
//
// The options come first, in any order, and end at the first argument that is not one:
//   - "--" and a name from kLongOptions ("--force"); an option that takes a value takes it as
//     "--name=NAME" or as the next argument ("--name NAME"), whatever it begins with; a count
//     ("--threads 2") is decimal digits alone, 1 to the row's limit;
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

#include "predictor/prediction_pipeline.h"

namespace tulvo {

inline constexpr std::int32_t kDefaultLevel = 5;

// The most threads --threads accepts. Above kPipelineStages a count changes nothing, but a script
// written for a larger machine still runs.
inline constexpr std::int32_t kMaxThreads = 64;
// The most stages the compression pipeline has, and so the most threads a compression keeps busy:
// the default thread count is the machine's, capped here. A larger count given with --threads is
// passed on as it is and runs these many.
inline constexpr std::int32_t kPipelineStages = PredictionPipeline::kMostThreads;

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
  std::int32_t threads = 0;            // --threads N: 1..kMaxThreads, or 0 when not given
  bool anyOption = false;              // some option was given
  int firstOperand = 1;                // index in the argument vector of the first operand
  int operandCount = 0;                // operands from firstOperand on, compacted
};

// One long option: its name without the leading "--" and what it fills in RunOptions: the flag it
// sets, the text that it points at its value, or the count it reads from its value (decimal digits
// alone, 1 to countLimit). Exactly one of flag, value and count is set. A mode option (--test,
// --list) counts against the one mode of a run. A new long option is one more row.
struct LongOption {
  const char* name;
  bool RunOptions::*flag;
  const char* RunOptions::*value;
  std::int32_t RunOptions::*count;
  std::int32_t countLimit;
  bool mode;
};

constexpr LongOption flagOption(const char* name, bool RunOptions::*flag) { return {name, flag, nullptr, nullptr, 0, false}; }
constexpr LongOption modeOption(const char* name, bool RunOptions::*flag) { return {name, flag, nullptr, nullptr, 0, true}; }
constexpr LongOption valueOption(const char* name, const char* RunOptions::*value) {
  return {name, nullptr, value, nullptr, 0, false};
}
constexpr LongOption countOption(const char* name, std::int32_t RunOptions::*count, std::int32_t limit) {
  return {name, nullptr, nullptr, count, limit, false};
}

inline constexpr LongOption kLongOptions[] = {
    flagOption("help", &RunOptions::help),
    flagOption("version", &RunOptions::version),
    modeOption("test", &RunOptions::test),
    modeOption("list", &RunOptions::list),
    flagOption("force", &RunOptions::force),
    flagOption("quiet", &RunOptions::quiet),
    flagOption("verbose", &RunOptions::verbose),
    flagOption("stdout", &RunOptions::toStdout),
    valueOption("name", &RunOptions::storedName),
    flagOption("follow-links", &RunOptions::followLinks),
    flagOption("no-dedup", &RunOptions::noDedup),
    countOption("threads", &RunOptions::threads, kMaxThreads),
};

// Reads the options of an argument vector (element 0 is the program name) and compacts its
// operands. An unknown or misplaced option, or an option without its value, is reported on
// stderr and ends the run (fatalError).
RunOptions readRunOptions(int argc, char** argv);

// How many threads the run's compression may use: the count given with --threads, else the
// machine's hardware threads (at least 1) up to kPipelineStages. The archive is the same for every
// count; reading an archive always runs on one thread and never asks.
std::int32_t compressionThreads(const RunOptions& options);

// "tulvo" and the version, one line.
void printVersion();

}  // namespace tulvo
