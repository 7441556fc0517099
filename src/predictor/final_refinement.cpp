/*
 * Sets up the refiners from the session's table size: one context count sizes six of them and also
 * gives the mask that keeps their contexts in range.
 */
#include "predictor/final_refinement.h"

namespace tulvo {

namespace {

// Contexts of the six larger refiners: 65536, or 4096 in a compact session.
std::int32_t largeRefinerContexts(const ModelState& state) { return state.compactTables ? 4096 : 65536; }

}  // namespace

// The mask is the count less one, which works because both counts are powers of two: with 4096, c1
// = 65 and pb = 3 give 16643 & 4095 = 259.
FinalRefinement::FinalRefinement(ModellingSession& session, const std::int32_t& codedBit)
    : state_(session.state),
      contextMask_(static_cast<std::uint32_t>(largeRefinerContexts(session.state)) - 1u),
      partialByteRefiner_(session, codedBit, 256),
      byteRefiner_(session, codedBit, largeRefinerContexts(session.state)),
      pairRefiner_(session, codedBit, largeRefinerContexts(session.state)),
      tripleRefiner_(session, codedBit, largeRefinerContexts(session.state)),
      chainedByteRefiner_(session, codedBit, largeRefinerContexts(session.state)),
      chainedPairRefiner_(session, codedBit, largeRefinerContexts(session.state)),
      chainedTripleRefiner_(session, codedBit, largeRefinerContexts(session.state)) {}

}  // namespace tulvo
