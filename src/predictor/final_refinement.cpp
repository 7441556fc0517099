#include "predictor/final_refinement.h"

namespace tulvo {

FinalRefinement::FinalRefinement()
    : partialByteRefiner_(256),
      byteRefiner_(65536),
      pairRefiner_(65536),
      tripleRefiner_(65536),
      chainedByteRefiner_(65536),
      chainedPairRefiner_(65536),
      chainedTripleRefiner_(65536) {}

}  // namespace tulvo
