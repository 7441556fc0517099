// The byte-boundary step of the repeat predictor: rolling hash, candidate lookup and the backward
// count of a new match.
#include "models/repeat_predictor.h"

#include "common/repeating_fill.h"

namespace tulvo {

namespace {

std::int32_t tableSizeForLevel(std::int32_t level) { return std::int32_t{1} << (16 + level); }

}  // namespace

RepeatPredictor::RepeatPredictor(ModellingSession& session)
    : state_(session.state),
      positions_(session.meter, tableSizeForLevel(session.state.tableLevel)),
      hashMask_(static_cast<std::uint32_t>(tableSizeForLevel(session.state.tableLevel)) - 1u),
      probabilities_(session.meter, 65536) {
  session.backTable(positions_.data(), static_cast<std::size_t>(positions_.size()) * sizeof(std::int32_t),
                    ModellingSession::TableUse::kScattered);
  std::uint16_t* table = probabilities_.data();
  fillRepeating(table, 65536, std::uint16_t{32768});
}

void RepeatPredictor::byteBoundary() {
  const ModelState& s = state_;
  const std::uint32_t position = static_cast<std::uint32_t>(s.bytePosition);

  // 7976 = 8 * 997: a byte leaves the index after ceil((16 + level) / 3) further bytes.
  hash_ = (hash_ * 7976u + static_cast<std::uint32_t>(s.byteBack(1)) + 1u) & hashMask_;

  if (length_ > 0) {
    // Extend without comparing: the per-bit step verifies the byte just completed.
    pointer_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(pointer_) + 1u);
    ++length_;
  } else {
    pointer_ = positions_.data()[hash_];
    const std::uint32_t candidate = static_cast<std::uint32_t>(pointer_);
    // A candidate N or more bytes back has been overwritten in the ring buffer.
    const std::int32_t distance = static_cast<std::int32_t>(position - candidate);
    if (pointer_ != 0 && distance < static_cast<std::int32_t>(s.historySize())) {
      while (length_ <= kMaxLength - 1 &&
             s.historyAt(candidate - static_cast<std::uint32_t>(length_) - 1u) ==
                 s.historyAt(position - static_cast<std::uint32_t>(length_) - 1u)) {
        ++length_;
      }
    }
  }
  positions_.data()[hash_] = s.bytePosition;
  reportedLength_ = length_;
  rowBase_ = (position * 256u) & 65280u;
}

}  // namespace tulvo
