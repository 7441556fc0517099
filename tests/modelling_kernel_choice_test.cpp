// The choice of vector kernels: the pick from a kernel table by level, the processor checks, and
// the developer override TULVO_KERNELS as the program takes it (every set the processor runs
// gives the same archive; an unknown or unsupported set is refused before anything is written).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "modelling/kernel_choice.h"
#include "support/cli_harness.h"

namespace tulvo {
namespace {

struct FakeKernelSet {
  const char* name;
  KernelLevel level;
};

TEST(KernelChoice, WidestEntryNotWiderThanTheLevel) {
  // A table without an SSE2 entry (as the map pass's) runs scalar under sse2, and one without an
  // AVX-512 entry its AVX2 entry under avx512.
  const FakeKernelSet gapped[] = {{"scalar", KernelLevel::kScalar}, {"avx2", KernelLevel::kAvx2}};
  const FakeKernelSet full[] = {{"scalar", KernelLevel::kScalar},
                                {"sse2", KernelLevel::kSse2},
                                {"avx2", KernelLevel::kAvx2},
                                {"avx512", KernelLevel::kAvx512}};
  const struct {
    KernelLevel level;
    const char* gapped;
    const char* full;
  } cases[] = {
      {KernelLevel::kScalar, "scalar", "scalar"},
      {KernelLevel::kSse2, "scalar", "sse2"},
      {KernelLevel::kAvx2, "avx2", "avx2"},
      {KernelLevel::kAvx512, "avx2", "avx512"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(chooseKernels(gapped, 2, c.level).name, c.gapped) << kernelLevelName(c.level);
    EXPECT_STREQ(chooseKernels(full, 4, c.level).name, c.full) << kernelLevelName(c.level);
    EXPECT_STREQ(chooseKernels(full, 1, c.level).name, "scalar");
  }
}

TEST(KernelChoice, SupportedLevelsAreNestedUpToTheWidest) {
  const KernelLevel widest = widestKernelLevel();
  EXPECT_TRUE(kernelLevelSupported(KernelLevel::kScalar));
#if defined(__x86_64__)
  EXPECT_TRUE(kernelLevelSupported(KernelLevel::kSse2));
#endif
  for (const KernelLevel level : {KernelLevel::kScalar, KernelLevel::kSse2, KernelLevel::kAvx2, KernelLevel::kAvx512}) {
    EXPECT_EQ(kernelLevelSupported(level), level <= widest) << kernelLevelName(level);
  }
  // This process's choice: the override's set when one is given and supported, else the widest.
  const char* value = std::getenv("TULVO_KERNELS");
  if (value == nullptr || kernelOverrideProblem() != nullptr) {
    EXPECT_EQ(chosenKernelLevel(), widest);
  } else {
    EXPECT_STREQ(kernelLevelName(chosenKernelLevel()), value);
  }
}

// Runs the program with TULVO_KERNELS set to value (unset for null) in the child only.
class KernelOverride : public testing::CliTest {
 protected:
  testing::CliResult runWith(const char* value, const std::vector<std::string>& arguments) {
    const char* saved = std::getenv("TULVO_KERNELS");
    const std::string kept = saved == nullptr ? "" : saved;
    if (value == nullptr) {
      ::unsetenv("TULVO_KERNELS");
    } else {
      ::setenv("TULVO_KERNELS", value, 1);
    }
    testing::CliResult result = run(arguments);
    if (saved == nullptr) {
      ::unsetenv("TULVO_KERNELS");
    } else {
      ::setenv("TULVO_KERNELS", kept.c_str(), 1);
    }
    return result;
  }
};

TEST_F(KernelOverride, EverySupportedSetGivesTheSameArchiveAndTheOthersAreRefused) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the kernel choice test\n";
  put("in/text.txt", text);
  ASSERT_EQ(::system(("touch -d '2020-01-01 00:00:00 UTC' " + at("in/text.txt")).c_str()), 0);
  const testing::CliResult reference = runWith(nullptr, {"-5", "reference", "in/text.txt"});
  ASSERT_EQ(reference.exitCode, 0) << reference.err;
  const std::string expected = get("reference.tulvo");
  for (const KernelLevel level : {KernelLevel::kScalar, KernelLevel::kSse2, KernelLevel::kAvx2, KernelLevel::kAvx512}) {
    const std::string name = kernelLevelName(level);
    const testing::CliResult created = runWith(name.c_str(), {"-5", name, "in/text.txt"});
    if (!kernelLevelSupported(level)) {
      EXPECT_EQ(created.exitCode, 2) << name;
      EXPECT_NE(created.err.find("TULVO_KERNELS=" + name + ": this processor does not support"), std::string::npos) << created.err;
      EXPECT_FALSE(testing::fileExists(at(name + ".tulvo"))) << name;
      continue;
    }
    ASSERT_EQ(created.exitCode, 0) << name << ": " << created.err;
    EXPECT_TRUE(get(name + ".tulvo") == expected) << name << " wrote a different archive";
    const testing::CliResult extracted = runWith(name.c_str(), {"-d", name + ".tulvo", "out-" + name});
    ASSERT_EQ(extracted.exitCode, 0) << name << ": " << extracted.err;
    EXPECT_TRUE(get("out-" + name + "/text.txt") == text) << name;
  }
}

TEST_F(KernelOverride, UnknownNamesAreRefusedBeforeAnythingRuns) {
  put("a.txt", "some text\n");
  for (const char* value : {"", "AVX2", "avx", "avx512f", "scalar ", "sse2,avx2", "\x1b[31mred"}) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-5", "out", "a.txt"},
                                                      std::vector<std::string>{"--version"}}) {
      const testing::CliResult result = runWith(value, arguments);
      EXPECT_EQ(result.exitCode, 2) << '"' << value << '"';
      EXPECT_EQ(result.err, "TULVO_KERNELS names no kernel set: it takes scalar, sse2, avx2 or avx512\n") << '"' << value << '"';
      EXPECT_EQ(result.out, "");
    }
  }
  EXPECT_FALSE(testing::fileExists(at("out.tulvo")));
}

}  // namespace
}  // namespace tulvo
