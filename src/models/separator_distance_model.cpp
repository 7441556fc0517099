// Byte-boundary step of the separator-distance model.
#include "models/separator_distance_model.h"

namespace tulvo {

SeparatorDistanceModel::SeparatorDistanceModel(ModellingSession& session)
    : state_(session.state), bank_(session, std::uint32_t{1} << (16 + session.state.tableLevel), kContexts, session.bankMaps) {
  bank_.stopCounting();  // nothing reads the count
}

void SeparatorDistanceModel::setByteContexts() {
  const ModelState& s = state_;
  const std::uint32_t c = s.byteBack(1);
  const std::uint32_t position = static_cast<std::uint32_t>(s.bytePosition);
  const auto mark = [&](std::int32_t separator) {
    positions_[separator] = position;
    saturated_[separator] = false;
  };
  if (c == 0) mark(kNul);
  else if (c == 32) mark(kSpace);
  if (c == 255 || c == 13 || c == 10) mark(kLineEnd);

  for (std::int32_t i = 0; i < kContexts; ++i) {
    // The saturation flag keeps the cap once reached: without it a distance of 2^32 or more
    // (only possible across the wrap of the byte count) would read as a small one again.
    const std::uint32_t d = position - positions_[i];
    if (saturated_[i] || d >= 256) {
      saturated_[i] = true;
      distances_[i] = 255;
    } else {
      distances_[i] = d;
    }
  }
  contextValues_[0] = c * 256u + distances_[kNul];
  contextValues_[1] = c * 256u + distances_[kSpace];
  contextValues_[2] = (c * 256u + 234567u) | distances_[kLineEnd];
  for (std::int32_t slot = 0; slot < kContexts; ++slot) bank_.setContext(contextValues_[slot]);
}

}  // namespace tulvo
