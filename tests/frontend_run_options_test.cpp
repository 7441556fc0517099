// The thread count of a compression: what --threads reads into the options, and the count a run
// passes to the compressor with and without it. (The refused values and the archives every count
// writes are tested through the program in cli_options_test.)
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "frontend/run_options.h"

namespace tulvo {
namespace {

RunOptions optionsOf(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "tulvo");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  return readRunOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(CompressionThreads, AGivenCountIsPassedOnAsItIs) {
  // Both forms, before and after the level; the last one given counts. A count above the
  // pipeline's stages is passed on too (the pipeline runs no more threads than it has stages).
  struct Case {
    std::vector<std::string> arguments;
    std::int32_t threads;
  };
  for (const Case& c : std::vector<Case>{{{"--threads", "1", "-5", "arc", "f"}, 1},
                                         {{"-5", "--threads=2", "arc", "f"}, 2},
                                         {{"--threads=3", "-d", "arc.tulvo"}, 3},
                                         {{"--threads", "9", "--threads", "64", "f"}, 64},
                                         {{"--threads=010", "f"}, 10}}) {
    const RunOptions options = optionsOf(c.arguments);
    EXPECT_EQ(options.threads, c.threads) << c.arguments[0] << " " << c.arguments[1];
    EXPECT_EQ(compressionThreads(options), c.threads) << c.arguments[0] << " " << c.arguments[1];
  }
}

TEST(CompressionThreads, WithoutACountTheMachinesUpToTheStageCount) {
  const RunOptions options = optionsOf({"-5", "arc", "f"});
  EXPECT_EQ(options.threads, 0);
  // hardware_concurrency() may answer 0 (not known): one thread then.
  const auto machine = static_cast<std::int32_t>(std::thread::hardware_concurrency());
  EXPECT_EQ(compressionThreads(options), std::clamp<std::int32_t>(machine, 1, kPipelineStages));
  EXPECT_GE(compressionThreads(options), 1);
  EXPECT_LE(compressionThreads(options), kPipelineStages);
}

}  // namespace
}  // namespace tulvo
