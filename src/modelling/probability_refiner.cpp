#include "modelling/probability_refiner.h"

namespace tulvo {

ProbabilityRefiner::ProbabilityRefiner(std::int32_t contextCount) : contextCount_(contextCount), cells_(contextCount * 33) {
  std::uint16_t* cells = cells_.data();
  for (std::int32_t c = 0; c < contextCount_; ++c) {
    for (std::int32_t j = 0; j < 33; ++j) cells[c * 33 + j] = static_cast<std::uint16_t>(16 * logistic((j - 16) * 128));
  }
}

}  // namespace tulvo
