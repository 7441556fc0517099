#include "modelling/bank_map_group.h"

#include "common/fatal_error.h"
#include "modelling/bit_history_map.h"

namespace tulvo {

BankMapGroup::BankMapGroup(ModellingSession& session, std::int32_t capacity)
    : capacity_(capacity),
      probabilities_(session.meter, 256 * bankMapBlocks(capacity) + kBankMapPadding),
      lastIndices_(session.meter, bankMapBlocks(capacity)),
      lastEntries_(session.meter, bankMapBlocks(capacity)),
      maps_{probabilities_.data(), lastIndices_.data(), lastEntries_.data(), nullptr, nullptr, &bankInputTables(), 7, 2},
      mapPass_(activeBankMapKernels().mapPass) {
  // Every map, also those of the padding contexts that the map pass reads but never writes.
  for (std::int32_t i = 0; i < bankMapBlocks(capacity); ++i) {
    std::uint16_t* map = probabilities_.data() + 256 * i;
    fillInitialHistoryProbabilities(map);
    lastIndices_.data()[i] = 256 * i;
    lastEntries_.data()[i] = map[0];
  }
}

std::int32_t BankMapGroup::reserve(std::int32_t contexts) {
  if (contexts < 0 || contexts > capacity_ - reserved_) fatalError("Bank map group capacity exceeded");
  lastFirst_ = reserved_;
  reserved_ += contexts;
  return lastFirst_;
}

}  // namespace tulvo
