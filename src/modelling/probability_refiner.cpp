/*
 * Sets up the curves that refine() later bends, each starting as the identity so an untrained
 * refiner roughly returns its input.
 */
#include "modelling/probability_refiner.h"

#include <algorithm>

#include "common/huge_pages.h"

namespace tulvo {

ProbabilityRefiner::ProbabilityRefiner(ModellingSession& session, std::int32_t contextCount)
    : ProbabilityRefiner(session, session.state.codedBit, contextCount) {}

// Only the address of codedBit is kept, so that integer must outlive the refiner.
ProbabilityRefiner::ProbabilityRefiner(ModellingSession& session, const std::int32_t& codedBit, std::int32_t contextCount)
    : codedBit_(&codedBit), contextCount_(contextCount), cells_(session.meter, contextCount * 33) {
  // Every context starts on the same identity curve: compute its 33 cells once and copy them.
  std::uint16_t identity[33];
  // Inputs run from -2048 (j = 0) to 2048 (j = 32); the factor 16 is undone by refine()'s shift of
  // 11, whose other 7 bits remove the weights' sum of 128.
  for (std::int32_t j = 0; j < 33; ++j) identity[j] = static_cast<std::uint16_t>(16 * logistic((j - 16) * 128));
  std::uint16_t* cells = cells_.data();
  adviseHugePages(cells, static_cast<std::size_t>(contextCount_) * 33u * sizeof(std::uint16_t));
  for (std::int32_t c = 0; c < contextCount_; ++c) std::copy(identity, identity + 33, cells + static_cast<std::size_t>(c) * 33u);
}

}  // namespace tulvo
