// The processor checks and the reading of TULVO_KERNELS.
#include "modelling/kernel_choice.h"

#include <cstdlib>
#include <cstring>

namespace tulvo {

namespace {

// Indexed by the numeric value of KernelLevel, so the order must match the enum:
// readKernelOverride() casts the index of the matching name back to a level, and kernelLevelName()
// goes the other way.
constexpr const char* kLevelNames[] = {"scalar", "sse2", "avx2", "avx512"};
constexpr std::int32_t kLevelCount = 4;

// The variable's reading: the level it names, or why it is refused.
struct KernelOverride {
  bool present = false;
  KernelLevel level = KernelLevel::kScalar;
  const char* problem = nullptr;
};

// An unset variable leaves present false and problem null. The comparison is exact, case included,
// so "AVX2" is refused as an unknown name.
KernelOverride readKernelOverride() {
  KernelOverride result;
  const char* value = std::getenv("TULVO_KERNELS");
  if (value == nullptr) return result;
  result.present = true;
  for (std::int32_t i = 0; i < kLevelCount; ++i) {
    if (std::strcmp(value, kLevelNames[i]) == 0) {
      result.level = static_cast<KernelLevel>(i);
      if (!kernelLevelSupported(result.level)) {
        // Indexed by level. The scalar slot is null because kernelLevelSupported() accepts scalar
        // on every processor, so this branch never reads it.
        static constexpr const char* kUnsupported[] = {
            nullptr, "TULVO_KERNELS=sse2: this processor does not support SSE2",
            "TULVO_KERNELS=avx2: this processor does not support AVX2",
            "TULVO_KERNELS=avx512: this processor does not support AVX-512 (F, BW, DQ and VL)"};
        result.problem = kUnsupported[i];
      }
      return result;
    }
  }
  result.problem = "TULVO_KERNELS names no kernel set: it takes scalar, sse2, avx2 or avx512";
  return result;
}

const KernelOverride& kernelOverride() {
  // The static is initialised once, on the first call, so later changes to the environment have no
  // effect.
  static const KernelOverride reading = readKernelOverride();
  return reading;
}

}  // namespace

const char* kernelLevelName(KernelLevel level) { return kLevelNames[static_cast<std::int32_t>(level)]; }

bool kernelLevelSupported(KernelLevel level) {
  switch (level) {
    case KernelLevel::kScalar: return true;
#if defined(__x86_64__)
    case KernelLevel::kSse2: return true;  // part of every x86-64 processor
    case KernelLevel::kAvx2:
      // Fills the data that __builtin_cpu_supports() reads, which matters if a static initialiser
      // gets here before the runtime has done so. Repeating it is harmless.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case KernelLevel::kAvx512:
      // The checks include the operating system's saving of the wide registers.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
#endif
    // On other processors the wider cases are compiled out and end here, leaving scalar alone.
    default: return false;
  }
}

KernelLevel widestKernelLevel() {
  KernelLevel widest = KernelLevel::kScalar;
  for (std::int32_t i = 0; i < kLevelCount; ++i) {
    // Levels are tried in ascending order, so the last supported one wins.
    if (kernelLevelSupported(static_cast<KernelLevel>(i))) widest = static_cast<KernelLevel>(i);
  }
  return widest;
}

KernelLevel chosenKernelLevel() {
  static const KernelLevel chosen = [] {
    const KernelOverride& reading = kernelOverride();
    // A refused override falls back to the widest supported level, so an unsupported one is never
    // returned.
    return reading.present && reading.problem == nullptr ? reading.level : widestKernelLevel();
  }();
  return chosen;
}

const char* kernelOverrideProblem() { return kernelOverride().problem; }

}  // namespace tulvo
