#include "modelling/hashed_context_bank.h"

#include "common/huge_pages.h"

namespace tulvo {

namespace {

// The bucket count, checked before anything is allocated: the memory is a power of two of at
// least one bucket, and the per-context arrays (256 map entries each) stay within 32-bit sizes.
std::int32_t checkedBucketCount(std::uint32_t memoryBytes, std::int32_t contextLimit) {
  if (memoryBytes < 64u || (memoryBytes & (memoryBytes - 1u)) != 0u) fatalError("Bank size must be a power of two of at least 64 bytes");
  if (contextLimit < 0 || contextLimit > (INT32_MAX >> 9)) fatalError("Bank context limit out of range");
  return static_cast<std::int32_t>(memoryBytes / 64u);
}

}  // namespace

HashedContextBank::HashedContextBank(ModellingSession& session, std::uint32_t memoryBytes, std::int32_t contextLimit)
    : state_(session.state),
      random_(session.random),
      contextLimit_(contextLimit),
      bucketMask_(memoryBytes / 64u - 1u),
      buckets_(session.meter, checkedBucketCount(memoryBytes, contextLimit)),
      references_(session.meter, contextLimit),
      newStates_(session.meter, bankMapBlocks(contextLimit)),
      runInputs_(session.meter, bankMapBlocks(contextLimit)),
      mapProbabilities_(session.meter, 256 * bankMapBlocks(contextLimit) + 2),
      mapLastIndices_(session.meter, bankMapBlocks(contextLimit)),
      mapLastEntries_(session.meter, bankMapBlocks(contextLimit)),
      inputTables_(&bankInputTables()),
      mapPass_(activeBankMapKernels().mapPass) {
  adviseHugePages(buckets_.data(), static_cast<std::size_t>(memoryBytes));
  // Every reference starts in slot 0 of bucket 0, so the first learning steps act there.
  std::uint8_t* first = buckets_.data()[0].slot(0);
  for (std::int32_t i = 0; i < contextLimit_; ++i) {
    ContextReference& reference = references_.data()[i];
    reference.state = first;
    reference.slot = first;
    reference.run = first + 3;
  }
  // Every map, also those of the padding contexts that the map pass reads but never writes.
  for (std::int32_t i = 0; i < bankMapBlocks(contextLimit_); ++i) {
    std::uint16_t* map = mapProbabilities_.data() + 256 * i;
    fillInitialHistoryProbabilities(map);
    mapLastIndices_.data()[i] = 256 * i;
    mapLastEntries_.data()[i] = map[0];
  }
}

HashedContextBank::~HashedContextBank() = default;

void HashedContextBank::startByte(ContextReference& reference) {
  const std::uint32_t h = reference.hash;
  std::uint8_t* first = findSlot(h, static_cast<std::uint32_t>(state_.partialByte));
  reference.slot = reference.state = first;

  // Second occurrence: the context was followed once, by b. Write b's path into its second and
  // third slots as single-bit histories (state 1 one zero, state 2 one one), so that bits 5..0
  // predict confidently at once.
  if (first[3] == 2) {
    const std::uint32_t b = first[4];
    const std::uint32_t extended = b + 256u;
    // Both buckets are fetched before either is read, so their misses overlap.
    prefetchBucket(h + (extended >> 6));
    prefetchBucket(h + (extended >> 3));
    std::uint8_t* t = findSlot(h, extended >> 6);
    const std::uint32_t b5 = (b >> 5) & 1u, b4 = (b >> 4) & 1u, b3 = (b >> 3) & 1u;
    t[0] = static_cast<std::uint8_t>(b5 + 1u);
    t[1 + b5] = static_cast<std::uint8_t>(b4 + 1u);
    t[3 + 2 * b5 + b4] = static_cast<std::uint8_t>(b3 + 1u);
    std::uint8_t* u = findSlot(h, extended >> 3);
    const std::uint32_t b2 = (b >> 2) & 1u, b1 = (b >> 1) & 1u, b0 = b & 1u;
    u[0] = static_cast<std::uint8_t>(b2 + 1u);
    u[1 + b2] = static_cast<std::uint8_t>(b1 + 1u);
    u[3 + 2 * b2 + b1] = static_cast<std::uint8_t>(b0 + 1u);
    first[6] = 0;
  }

  // Run update of the previous byte's first slot, through the reference kept from then.
  std::uint8_t* run = reference.run;
  const std::uint8_t x = state_.byteBack(1);
  if (run[0] == 0) {
    run[0] = 2;
    run[1] = x;
  } else if (run[1] != x) {
    run[0] = 1;
    run[1] = x;
  } else if (run[0] <= 253) {
    run[0] = static_cast<std::uint8_t>(run[0] + 2);
  } else if (run[0] == 255) {
    run[0] = 128;
  }  // 254 stays
  reference.run = first + 3;
}

}  // namespace tulvo
