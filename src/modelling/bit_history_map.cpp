/*
 * Seeds a new map's entries from each state's bit counts, so lookups lean with the history before
 * any learning.
 */
#include "modelling/bit_history_map.h"

#include "modelling/history_state_table.h"

namespace tulvo {

void fillInitialHistoryProbabilities(std::uint16_t* probabilities) {
  for (std::int32_t s = 0; s < 256; ++s) {
    std::int32_t a = oneCount(s);
    std::int32_t b = zeroCount(s);
    if (b == 0) a *= 64;
    if (a == 0) b *= 64;
    // Without any bits this gives 32768, one half; three ones alone weigh 192 and give 65198.
    probabilities[s] = static_cast<std::uint16_t>((a * 65536 + 65536) / (a + b + 2));
  }
}

BitHistoryMap::BitHistoryMap(ModellingSession& session) : state_(session.state), probabilities_(session.meter, 256) { fillInitialHistoryProbabilities(probabilities_.data()); }

}  // namespace tulvo
