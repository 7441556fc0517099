#include "predictor/final_refinement.h"

namespace tulvo {

FinalRefinement::FinalRefinement(ModellingSession& session)
    : state_(session.state),
      partialByteRefiner_(session, 256),
      byteRefiner_(session, 65536),
      pairRefiner_(session, 65536),
      tripleRefiner_(session, 65536),
      chainedByteRefiner_(session, 65536),
      chainedPairRefiner_(session, 65536),
      chainedTripleRefiner_(session, 65536) {}

}  // namespace tulvo
