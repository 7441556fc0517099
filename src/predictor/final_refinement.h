// FinalRefinement: the last step of every prediction. Seven probability refiners correct the
// mixer's probability in short contexts (the partial byte alone, with the last byte, with hashes
// of the last two and three bytes), in two chains: refiners 2..4 refine the mixer's output,
// refiners 5..7 refine refiner 1's. The coder's probability is the average of the two chains'
// averages, so the unrefined mixer output and each refiner carry one eighth of the weight.
//
// Reads partialByte and byteBack(1..3) after this bit's state update. Easy to get wrong: every
// refiner learns on the cells it used for the previous bit, so refine() must run exactly once per
// coded bit; the refiners are created in the order 1..7 (the memory meter follows creation).
#pragma once

#include <cstdint>

#include "modelling/context_hash.h"
#include "modelling/modelling_session.h"
#include "modelling/probability_refiner.h"

namespace tulvo {

class FinalRefinement {
 public:
  // The contexts of one bit, made from the state after the bit's state update.
  struct Contexts {
    std::int32_t partialByte;    // pb
    std::int32_t byteContext;    // 256 * c1 + pb
    std::int32_t pairContext;    // (combineHash(c1, c2) & 65535) ^ pb
    std::int32_t tripleContext;  // (combineHash(c1, c2, c3) & 65535) ^ pb
  };

  // One refiner of 256 contexts and six of 65536: 25,969,152 bytes of cells (six of 4096 in a
  // compact session, whose contexts keep their low 12 bits).
  explicit FinalRefinement(ModellingSession& session) : FinalRefinement(session, session.state.codedBit) {}
  // The same, learning the bit that codedBit holds instead of the session's: a refinement that
  // runs behind the session's state, with the contexts made when the bit's inputs were.
  FinalRefinement(ModellingSession& session, const std::int32_t& codedBit);

  // This bit's contexts, from the session's state. The three larger contexts are reduced by
  // contextMask_: 65535 (no change) or 4095.
  Contexts contexts() const {
    const ModelState& s = state_;
    const std::int32_t pb = s.partialByte;
    const std::uint32_t c1 = s.byteBack(1);
    const std::uint32_t c2 = s.byteBack(2);
    const std::uint32_t c3 = s.byteBack(3);
    const std::uint32_t mask = contextMask_;
    const std::uint32_t upb = static_cast<std::uint32_t>(pb);
    return {pb, static_cast<std::int32_t>((c1 * 256u + upb) & mask), static_cast<std::int32_t>((combineHash(c1, c2) & mask) ^ upb),
            static_cast<std::int32_t>((combineHash(c1, c2, c3) & mask) ^ upb)};
  }

  // Prefetches the cells that refine() will read in contexts x; the owner calls it before mixing
  // so that the misses overlap that work. Forced inline: out of line, the compiler sees a const
  // function without effects (prefetches count as none) and drops the call.
  [[gnu::always_inline]] void prefetch(const Contexts& x) const {
    byteRefiner_.prefetchContext(x.byteContext);
    pairRefiner_.prefetchContext(x.pairContext);
    tripleRefiner_.prefetchContext(x.tripleContext);
    chainedByteRefiner_.prefetchContext(x.byteContext);
    chainedPairRefiner_.prefetchContext(x.pairContext);
    chainedTripleRefiner_.prefetchContext(x.tripleContext);
  }
  [[gnu::always_inline]] void prefetch() const { prefetch(contexts()); }

  // p: the mixer's 12-bit probability. Returns the coder's probability for the next bit, 0..4095.
  std::int32_t refine(std::int32_t p, const Contexts& x) {
    const std::int32_t a1 = partialByteRefiner_.refine(p, x.partialByte);
    const std::int32_t a2 = byteRefiner_.refine(p, x.byteContext);
    const std::int32_t a3 = pairRefiner_.refine(p, x.pairContext);
    const std::int32_t a4 = tripleRefiner_.refine(p, x.tripleContext);
    const std::int32_t a5 = chainedByteRefiner_.refine(a1, x.byteContext);
    const std::int32_t a6 = chainedPairRefiner_.refine(a1, x.pairContext);
    const std::int32_t a7 = chainedTripleRefiner_.refine(a1, x.tripleContext);
    const std::int32_t first = (p + a2 + a3 + a4 + 2) >> 2;
    const std::int32_t second = (a1 + a5 + a6 + a7 + 2) >> 2;
    return (first + second + 1) >> 1;
  }
  std::int32_t refine(std::int32_t p) { return refine(p, contexts()); }

 private:
  const ModelState& state_;
  const std::uint32_t contextMask_;          // 65535, or 4095 in a compact session
  // Declaration order is creation order. The refiners, which learn on every bit, start on a
  // cache line of their own: the two fields above are what contexts() reads, and a pipeline
  // calls it on another core than refine().
  alignas(64) ProbabilityRefiner partialByteRefiner_;  // 256 contexts: pb
  ProbabilityRefiner byteRefiner_;           // 256 * c1 + pb
  ProbabilityRefiner pairRefiner_;           // (combineHash(c1, c2) & 65535) ^ pb
  ProbabilityRefiner tripleRefiner_;         // (combineHash(c1, c2, c3) & 65535) ^ pb
  ProbabilityRefiner chainedByteRefiner_;    // as byteRefiner_, refining partialByteRefiner_'s output
  ProbabilityRefiner chainedPairRefiner_;    // as pairRefiner_, likewise
  ProbabilityRefiner chainedTripleRefiner_;  // as tripleRefiner_, likewise
};

}  // namespace tulvo
