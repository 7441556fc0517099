// ProbabilityRefiner: corrects a probability by a piecewise-linear curve (33 control points over
// the stretched domain) learned per small context.
#pragma once

#include <cstdint>

#include "frontend/tracked_array.h"

namespace tulvo {

class ProbabilityRefiner {
 public:
  explicit ProbabilityRefiner(std::int32_t contextCount);  // identity curves, lastIndex 0

  // Trains the two cells used last time with modelState.codedBit, then interpolates p (0..4095)
  // in context c (0..contextCount-1). Exactly once per coded bit per instance.
  std::int32_t refine(std::int32_t p, std::int32_t c);

 private:
  std::int32_t lastIndex_ = 0;
  std::int32_t contextCount_;
  TrackedArray<std::uint16_t> cells_;  // contextCount * 33
};

}  // namespace tulvo
