// Byte-boundary step of the indirect model: store the follower, look up what follows now.
#include "models/successor_history_model.h"

namespace tulvo {

SuccessorHistoryModel::SuccessorHistoryModel(ModellingSession& session)
    : state_(session.state),
      bank_(session, std::uint32_t{1} << (16 + session.state.tableLevel), kContexts, session.bankMaps),
      byteFollowers_(session.meter, 256),
      pairFollowers_(session.meter, 65536) {
  bank_.stopCounting();  // nothing reads the count
}

void SuccessorHistoryModel::setByteContexts() {
  const std::uint32_t w = state_.lastFourBytes;
  const std::uint32_t c1 = w & 0xFFu;
  const std::uint32_t c2 = (w >> 8) & 0xFFu;
  std::uint32_t* bytes = byteFollowers_.data();
  std::uint16_t* pairs = pairFollowers_.data();

  // The last byte followed the byte c2 and the pair ending in c2.
  bytes[c2] = (bytes[c2] << 8) | c1;
  const std::uint32_t before = (w >> 8) & 0xFFFFu;
  pairs[before] = static_cast<std::uint16_t>((static_cast<std::uint32_t>(pairs[before]) << 8) | c1);

  const std::uint32_t f = (bytes[c1] << 8) | c1;
  const std::uint32_t g = (static_cast<std::uint32_t>(pairs[w & 0xFFFFu]) << 16) | (w & 0xFFFFu);
  std::uint32_t* v = contextValues_;
  v[0] = f & 0xFFFFu;
  v[1] = f & 0xFFFFFFu;
  v[2] = f;
  v[3] = f & 0xFF00u;
  v[4] = g & 0xFFFFFFu;
  v[5] = g;
  for (std::int32_t slot = 0; slot < kContexts; ++slot) bank_.setContext(v[slot]);
}

}  // namespace tulvo
