#include "modelling/bank_map_group.h"

#include "common/fatal_error.h"
#include "modelling/bit_history_map.h"

namespace tulvo {

namespace {

// Contexts of the arrays: a pass may start at any context and reads whole blocks of eight from
// there, so one block more than the capacity's.
std::int32_t arrayContexts(std::int32_t capacity) { return bankMapBlocks(capacity) + kBankMapBlock; }

}  // namespace

BankMapGroup::BankMapGroup(ModellingSession& session, std::int32_t capacity)
    : capacity_(capacity),
      probabilities_(session.meter, 256 * arrayContexts(capacity) + kBankMapPadding),
      lastIndices_(session.meter, arrayContexts(capacity)),
      lastEntries_(session.meter, arrayContexts(capacity)),
      maps_{probabilities_.data(), lastIndices_.data(), lastEntries_.data(), nullptr, nullptr, &bankInputTables(), 7, 2},
      mapPass_(activeBankMapKernels().mapPass) {
  // Every map, also those of the padding contexts that the map pass reads but never writes.
  for (std::int32_t i = 0; i < arrayContexts(capacity); ++i) {
    std::uint16_t* map = probabilities_.data() + 256 * i;
    fillInitialHistoryProbabilities(map);
    lastIndices_.data()[i] = 256 * i;
    lastEntries_.data()[i] = map[0];
  }
}

std::int32_t BankMapGroup::reserve(std::int32_t contexts) {
  if (contexts < 0 || contexts > capacity_ - reserved_) fatalError("Bank map group capacity exceeded");
  const std::int32_t first = reserved_;
  reserved_ += contexts;
  return first;
}

}  // namespace tulvo
