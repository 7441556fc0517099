// ProbabilityRefiner: corrects a probability by a piecewise-linear curve (33 control points over
// the stretched domain) learned per small context.
//
// Cell j of a context stands for the stretched value (j - 16) * 128 and holds a probability in
// units of 1/65536. refine() first moves both cells it interpolated between last time toward
// the coded bit at rate 1/128 (rounding toward minus infinity; a bit of 1 aims at 65662 so
// that a cell driven by ones ends exactly at 65535), then interpolates the new input. Cells never
// leave 0..65535.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/prefetch.h"
#include "common/tracked_array.h"
#include "modelling/fixed_point.h"
#include "modelling/modelling_session.h"

namespace tulvo {

class ProbabilityRefiner {
 public:
  ProbabilityRefiner(ModellingSession& session, std::int32_t contextCount);  // identity curves, lastIndex 0
  // The same, learning the bit that codedBit holds instead of the session's (a refiner that runs
  // behind the session's state, on a thread of its own; see LogisticMixer).
  ProbabilityRefiner(ModellingSession& session, const std::int32_t& codedBit, std::int32_t contextCount);

  // Trains the two cells used last time with the coded bit, then interpolates p (0..4095)
  // in context c (0..contextCount-1). Exactly once per coded bit per instance.
  std::int32_t refine(std::int32_t p, std::int32_t c) {
    std::uint16_t* cells = cells_.data();
    const std::int32_t g = *codedBit_ * 65662;
    std::int32_t v = cells[lastIndex_];
    cells[lastIndex_] = static_cast<std::uint16_t>(v + ((g - v) >> 7));
    v = cells[lastIndex_ + 1];
    cells[lastIndex_ + 1] = static_cast<std::uint16_t>(v + ((g - v) >> 7));
    TULVO_CHECK(p >= 0 && p < 4096 && c >= 0 && c < contextCount_);
    const std::int32_t s = logit(p);
    const std::int32_t w = s & 127;
    lastIndex_ = ((s + 2048) >> 7) + c * 33;
    return (cells[lastIndex_] * (128 - w) + cells[lastIndex_ + 1] * w) >> 11;
  }

  // Prefetches the 33 cells (66 bytes, at most two cache lines) of context c, for an owner that
  // knows the context before the probability. Changes nothing.
  void prefetchContext(std::int32_t c) const {
    const std::uint16_t* row = cells_.data() + static_cast<std::size_t>(c) * 33u;
    prefetchLine(row);
    prefetchLine(row + 32);
  }

  // Cell j of context c, for inspection and tests.
  std::uint16_t& cell(std::int32_t c, std::int32_t j) {
    TULVO_CHECK(c >= 0 && c < contextCount_ && j >= 0 && j < 33);
    return cells_.data()[c * 33 + j];
  }

 private:
  const std::int32_t* codedBit_;  // the bit the cells used last learn
  std::int32_t lastIndex_ = 0;  // lower cell of the last interpolation; both cells lie in one context
  std::int32_t contextCount_;
  TrackedArray<std::uint16_t> cells_;  // contextCount * 33
};

}  // namespace tulvo
