// The option parser: long options from the table, "--", and the one two-character option.
#include "frontend/run_options.h"

#include <cstdio>
#include <cstring>

#include "common/fatal_error.h"
#include "frontend/quoted_name.h"

#ifndef TULVO_VERSION
#error "TULVO_VERSION (the project's version) comes from the build"
#endif

namespace tulvo {

namespace {

const LongOption* findLongOption(const char* name) {
  for (const LongOption& option : kLongOptions) {
    if (std::strcmp(option.name, name) == 0) return &option;
  }
  return nullptr;
}

[[noreturn]] void unknownLongOption(const char* argument) {
  std::fflush(stdout);
  std::fprintf(stderr, "Unknown option %s; the long options are", QuotedName(argument).c_str());
  for (const LongOption& option : kLongOptions) std::fprintf(stderr, " --%s", option.name);
  std::fprintf(stderr, "\n");
  fatalError();
}

}  // namespace

RunOptions readRunOptions(int argc, char** argv, bool& pauseOnError) {
  RunOptions options;
  // A single argument pauses, unless it is a long option or "--": typed, never dropped on the icon.
  const bool single = argc <= 2;
  pauseOnError = single && !(argc == 2 && std::strncmp(argv[1], "--", 2) == 0);
  options.pause = pauseOnError;
  bool twoCharacterOptionRead = false;
  int k = 1;
  for (; k < argc; ++k) {
    const char* argument = argv[k];
    if (std::strncmp(argument, "--", 2) == 0) {
      options.pause = false;
      if (argument[2] == '\0') {
        ++k;
        break;
      }
      const LongOption* option = findLongOption(argument + 2);
      if (option == nullptr) unknownLongOption(argument);
      options.*(option->flag) = true;
      continue;
    }
    if (twoCharacterOptionRead || argument[0] != '-' || std::strlen(argument) != 2) break;
    const char letter = argument[1];
    if (letter >= '0' && letter <= '9') {
      options.level = letter - '0';
    } else if (letter == 'd') {
      options.extract = true;
    } else {
      fatalError("Valid options are -0 through -9 or -d\n");
    }
    twoCharacterOptionRead = true;
    options.pause = false;
  }
  options.firstOperand = k;
  return options;
}

void printVersion() { std::printf("tulvo %s\n", TULVO_VERSION); }

}  // namespace tulvo
