// Construction of the direct probability tables; the per-bit steps are inline in the header.
#include "modelling/direct_probability_table.h"

#include "common/repeating_fill.h"

namespace tulvo {

DirectProbabilityTable::DirectProbabilityTable(ResourceMeter& meter, std::int32_t size)
    : entries_(meter, size), baseMask_(static_cast<std::uint32_t>(size) - 256u) {
  if (size < 256 || (size & (size - 1)) != 0) fatalError("DirectProbabilityTable size must be a power of two >= 256");
  std::uint16_t* e = entries_.data();
  fillRepeating(e, size, std::uint16_t{32768});
}

}  // namespace tulvo
