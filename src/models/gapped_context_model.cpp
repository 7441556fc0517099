// Byte-boundary step of the gapped-context model: masked bytes, pairs across gaps, the match
// length, the known-context count and the character-class history.
#include "models/gapped_context_model.h"

namespace tulvo {

// Only odd bytes are classified: the space and 'b' are even, the carriage return odd.
static_assert(kCharacterClassTable[' '] == 0 && kCharacterClassTable['b'] == 0 && kCharacterClassTable['a'] == 1 &&
              kCharacterClassTable['!'] == 2 && kCharacterClassTable['\r'] == 3 && kCharacterClassTable['1'] == 4);

namespace {

std::uint32_t pair(std::uint32_t a, std::uint32_t b) { return a * 256u + b; }

}  // namespace

GappedContextModel::GappedContextModel(ModellingSession& session)
    : state_(session.state), bank_(session, std::uint32_t{1} << (17 + session.state.tableLevel), kBankContexts, session.bankMaps) {
  bank_.stopCounting();  // nothing reads the count
}

void GappedContextModel::makeByteContexts(std::int32_t lengthLog) {
  const ModelState& s = state_;
  const std::uint32_t w = s.lastFourBytes;
  const std::uint32_t length = static_cast<std::uint32_t>(lengthLog);
  std::uint32_t back[11];  // back[k] = byteBack(k) for k = 1..10
  for (std::int32_t k = 1; k <= 10; ++k) back[k] = s.byteBack(k);

  std::uint32_t* v = contextValues_;
  // Masked bytes; the slot number is added so that equal masked values differ between slots.
  v[0] = (w & 0x00F0F0F0u) + 0u;
  v[1] = (w & 0xF0F0F0F0u) + 1u;
  v[2] = (w & 0x00F8F8F8u) + 2u;
  v[3] = (w & 0xF8F8F8F8u) + 3u;
  v[4] = (w & 0x00E0E0E0u) + 4u;
  v[5] = (w & 0xE0E0E0E0u) + 5u;
  v[6] = (w & 0x00F0F0FFu) + 6u;
  v[7] = length;
  v[9] = w & 0x00FF00FFu;
  v[10] = w & 0xFF0000FFu;
  v[11] = pair(back[5], back[1]);
  v[12] = pair(back[6], back[1]);
  v[13] = pair(back[6], back[3]);
  v[14] = pair(back[8], back[4]);
  for (std::int32_t k = 1; k <= 7; ++k) {
    std::uint32_t* t = v + 15 + 3 * (k - 1);
    t[0] = pair(back[k + 1], back[k + 2]);
    t[1] = pair(back[k + 1], back[k + 3]);
    t[2] = pair(back[k], length);
  }
  classHistory_ = classHistory_ * 8u + static_cast<std::uint32_t>(characterClass(static_cast<std::uint8_t>(back[1])));
  const std::uint32_t h = classHistory_;
  v[36] = h;
  v[37] = h * 256u + back[1];
  v[38] = h * 131072u + pair(back[2], back[3]);
  v[39] = (h & 0x1FFu) + (w & 0xF0F0F0F0u) * 512u;
}

void GappedContextModel::beginByte(std::int32_t lengthLog) {
  makeByteContexts(lengthLog);
  for (std::int32_t slot = 0; slot < kContextsPerByte; ++slot) {
    if (slot != kKnownSlot) bank_.prefetchContextAt(contextValues_[slot], slot);
  }
  byteBegun_ = true;
}

void GappedContextModel::setByteContexts(std::int32_t known) {
  contextValues_[kKnownSlot] = static_cast<std::uint32_t>(known);
  for (std::int32_t slot = 0; slot < kContextsPerByte; ++slot) {
    if (slot == kKnownSlot) {
      bank_.setKnownContext(known);
    } else {
      bank_.setContext(contextValues_[slot]);
    }
  }
}

}  // namespace tulvo
