/*
 * Settles the table level, then sizes the history ring from it; tableLevel must stay declared
 * before history_ and historyMask_, which read it.
 */
#include "modelling/model_state.h"

namespace tulvo {

ModelState::ModelState(ResourceMeter& meter, std::int32_t sessionLevel, TableSize tableSize)
    : level(sessionLevel),
      compactTables(tableSize == TableSize::kCompact),
      tableLevel(compactTables ? 0 : sessionLevel),
      history_(meter, std::int32_t{1} << (19 + tableLevel)),
      historyMask_((std::uint32_t{1} << (19 + tableLevel)) - 1u) {}

}  // namespace tulvo
