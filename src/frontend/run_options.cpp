// The option parser: long options from the table, short options, "--", and the operands.
#include "frontend/run_options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/fatal_error.h"
#include "frontend/quoted_name.h"

#ifndef TULVO_VERSION
#error "TULVO_VERSION (the project's version) comes from the build"
#endif

namespace tulvo {

namespace {

// What an option was given as, for the messages about it: "-5", "-d", "--test".
struct ModeState {
  const char* given = nullptr;  // the argument that set the run's mode, or null
  bool reads = false;           // that mode reads an archive (-d, --test, --list)
};

[[noreturn]] void refuse(const char* format, const char* first, const char* second = "") {
  std::fflush(stdout);
  std::fprintf(stderr, format, QuotedName(first).c_str(), QuotedName(second).c_str());
  std::fputc('\n', stderr);
  fatalError();
}

[[noreturn]] void unknownOption(const char* argument) {
  std::fflush(stdout);
  std::fprintf(stderr, "unknown option %s (levels are -0 to -9; put -- before a file name that begins with -)\n",
               QuotedName(argument).c_str());
  fatalError();
}

[[noreturn]] void unknownLongOption(const char* argument) {
  std::fflush(stdout);
  std::fprintf(stderr, "unknown option %s (the long options are", QuotedName(argument).c_str());
  for (const LongOption& option : kLongOptions) std::fprintf(stderr, " --%s", option.name);
  std::fprintf(stderr, ")\n");
  fatalError();
}

// Records the mode option's argument; refuses a second one, and a level after a reading mode.
void takeMode(ModeState& mode, const char* argument, bool reads) {
  if (mode.given != nullptr) {
    if (!reads && mode.reads) refuse("%s after %s: an archive is read at the level it was made with", argument, mode.given);
    refuse("%s and %s cannot be combined (a run takes one of -0 to -9, -d, --test, --list)", mode.given, argument);
  }
  mode.given = argument;
  mode.reads = reads;
}

// The count a count option's value gives: decimal digits and nothing else (no sign, no space),
// 1 to the option's limit. Anything else ends the run.
std::int32_t readCount(const LongOption& option, const char* text) {
  std::int32_t count = 0;
  const char* digit = text;
  // Stops once past the limit, so that a long run of digits cannot overflow.
  for (; *digit >= '0' && *digit <= '9' && count <= option.countLimit; ++digit) count = count * 10 + (*digit - '0');
  if (*digit != '\0' || digit == text || count < 1 || count > option.countLimit) {
    std::fflush(stdout);
    std::fprintf(stderr, "invalid --%s value '%s' (give a count of %s from 1 to %d)\n", option.name, QuotedName(text).c_str(),
                 option.name, static_cast<int>(option.countLimit));
    fatalError();
  }
  return count;
}

// Reads the long option at argv[k]; advances k past its value when the value is the next argument.
void readLongOption(RunOptions& options, ModeState& mode, int argc, char** argv, int& k) {
  const char* argument = argv[k];
  const char* name = argument + 2;
  const char* equals = std::strchr(name, '=');
  const std::size_t nameLength = equals != nullptr ? static_cast<std::size_t>(equals - name) : std::strlen(name);
  const LongOption* found = nullptr;
  for (const LongOption& option : kLongOptions) {
    if (std::strlen(option.name) == nameLength && std::strncmp(option.name, name, nameLength) == 0) found = &option;
  }
  if (found == nullptr) unknownLongOption(argument);
  if (found->value != nullptr || found->count != nullptr) {
    const char* text = nullptr;
    if (equals != nullptr) {
      text = equals + 1;
    } else if (k + 1 < argc) {
      text = argv[++k];
    } else {
      refuse("%s needs a value (%s=VALUE, or the value as the next argument)", argument, argument);
    }
    if (found->value != nullptr) {
      options.*(found->value) = text;
    } else {
      options.*(found->count) = readCount(*found, text);
    }
    return;
  }
  if (equals != nullptr) refuse("%s: option --%s takes no value", argument, found->name);
  if (found->mode) takeMode(mode, argument, true);
  options.*(found->flag) = true;
}

void readShortOption(RunOptions& options, ModeState& mode, const char* argument) {
  const char letter = argument[1];
  if (letter >= '0' && letter <= '9') {
    takeMode(mode, argument, false);
    options.level = letter - '0';
    options.levelGiven = true;
    return;
  }
  switch (letter) {
    case 'd':
      takeMode(mode, argument, true);
      options.extract = true;
      return;
    case 'h':
      options.help = true;
      return;
    case 'V':
      options.version = true;
      return;
    case 'q':
      options.quiet = true;
      return;
    case 'v':
      options.verbose = true;
      return;
    default:
      unknownOption(argument);
  }
}

}  // namespace

RunOptions readRunOptions(int argc, char** argv) {
  RunOptions options;
  ModeState mode;
  bool ended = false;  // a "--" has ended the options
  int k = 1;
  for (; k < argc; ++k) {
    const char* argument = argv[k];
    if (std::strcmp(argument, "--") == 0) {
      options.anyOption = true;
      ended = true;
      ++k;
      break;
    }
    if (argument[0] != '-' || argument[1] == '\0') break;  // an operand, "-" included
    options.anyOption = true;
    if (argument[1] == '-') {
      readLongOption(options, mode, argc, argv, k);
    } else if (argument[2] != '\0') {
      unknownOption(argument);
    } else {
      readShortOption(options, mode, argument);
    }
  }
  if (options.quiet && options.verbose) fatalError("--quiet and --verbose cannot be combined");
  options.firstOperand = k;
  int kept = k;
  for (int i = k; i < argc; ++i) {
    char* operand = argv[i];
    if (!ended && std::strcmp(operand, "--") == 0) {
      ended = true;
      continue;
    }
    if (!ended && options.extract && kept - k == 1 && std::strcmp(operand, "--stdout") == 0) {
      options.toStdout = true;
      continue;
    }
    argv[kept++] = operand;
  }
  options.operandCount = kept - k;
  return options;
}

std::int32_t compressionThreads(const RunOptions& options) {
  if (options.threads > 0) return options.threads;
  const auto machine = static_cast<std::int32_t>(std::min<unsigned>(std::thread::hardware_concurrency(), kPipelineStages));
  return std::max<std::int32_t>(machine, 1);
}

void printVersion() { std::printf("tulvo %s\n", TULVO_VERSION); }

}  // namespace tulvo
