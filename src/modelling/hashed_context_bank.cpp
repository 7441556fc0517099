#include "modelling/hashed_context_bank.h"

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
    : HashedContextBank(session, memoryBytes, contextLimit, nullptr) {}

HashedContextBank::HashedContextBank(ModellingSession& session, std::uint32_t memoryBytes, std::int32_t contextLimit,
                                     BankMapGroup& group)
    : HashedContextBank(session, memoryBytes, contextLimit, &group) {}

HashedContextBank::HashedContextBank(ModellingSession& session, std::uint32_t memoryBytes, std::int32_t contextLimit,
                                     BankMapGroup* group)
    : state_(session.state),
      random_(session.random),
      contextLimit_(contextLimit),
      bucketMask_(memoryBytes / 64u - 1u),
      buckets_(session.meter, checkedBucketCount(memoryBytes, contextLimit)),
      references_(session.meter, contextLimit),
      mapProbabilities_(session.meter, group != nullptr ? 0 : 256 * bankMapBlocks(contextLimit) + kBankMapPadding),
      mapLastIndices_(session.meter, group != nullptr ? 0 : bankMapBlocks(contextLimit)),
      mapLastEntries_(session.meter, group != nullptr ? 0 : bankMapBlocks(contextLimit)),
      inputTables_(&bankInputTables()),
      maps_{mapProbabilities_.data(), mapLastIndices_.data(), mapLastEntries_.data(), nullptr, nullptr, inputTables_},
      mapPass_(activeBankMapKernels().mapPass),
      group_(group),
      groupFirst_(group != nullptr ? group->reserve(contextLimit) : 0) {
  session.backTable(buckets_.data(), static_cast<std::size_t>(memoryBytes), ModellingSession::TableUse::kScattered);
  // Every reference starts in slot 0 of bucket 0, so the first learning steps act there.
  std::uint8_t* first = buckets_.data()[0].slot(0);
  for (std::int32_t i = 0; i < contextLimit_; ++i) {
    ContextReference& reference = references_.data()[i];
    reference.state = first;
    reference.slot = first;
    reference.run = first + 3;
  }
  // Every map, also those of the padding contexts that the map pass reads but never writes (a
  // group fills its own).
  for (std::int32_t i = 0; group == nullptr && i < bankMapBlocks(contextLimit_); ++i) {
    std::uint16_t* map = mapProbabilities_.data() + 256 * i;
    fillInitialHistoryProbabilities(map);
    mapLastIndices_.data()[i] = 256 * i;
    mapLastEntries_.data()[i] = map[0];
  }
}

HashedContextBank::~HashedContextBank() = default;

}  // namespace tulvo
