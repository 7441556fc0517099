// Byte-boundary step of the record model: spacing detection and adoption, column contexts.
#include "models/stride_context_model.h"

namespace tulvo {

StrideContextModel::StrideContextModel(ModellingSession& session)
    : state_(session.state),
      ownMaps_(session.bankMaps == nullptr ? std::make_unique<BankMapGroup>(session, kBanks * kContextsPerBank) : nullptr),
      bank1_(session, 32768, kContextsPerBank, mapsFor(session)),
      bank2_(session, 16384, kContextsPerBank, mapsFor(session)),
      bank3_(session, 65536, kContextsPerBank, mapsFor(session)),
      bank4_(session, std::uint32_t{1} << (16 + session.state.tableLevel), kContextsPerBank, mapsFor(session)),
      occurrences_(session.meter, 4 * 256),
      pairPositions_(session.meter, 65536) {
  // Nothing reads the banks' counts.
  for (HashedContextBank* bank : {&bank1_, &bank2_, &bank3_, &bank4_}) bank->stopCounting();
}

std::uint32_t StrideContextModel::distanceMeasure(std::uint32_t d) {
  if (d > 0xFFFFFFu) return static_cast<std::uint32_t>(fixedLog2(static_cast<std::int32_t>(d >> 16))) + 256u;
  if (d > 0xFFFFu) return static_cast<std::uint32_t>(fixedLog2(static_cast<std::int32_t>(d >> 8))) + 128u;
  return static_cast<std::uint32_t>(fixedLog2(static_cast<std::int32_t>(d)));
}

namespace {

// count + 1 modulo 2^32: a count that matches the adopted length is never reset.
std::int32_t countUp(std::int32_t count) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u); }

}  // namespace

void StrideContextModel::confirmSpacing(std::int32_t r) {
  if (r == candidates_[0]) {
    counts_[0] = countUp(counts_[0]);
  } else if (r == candidates_[1]) {
    counts_[1] = countUp(counts_[1]);
  } else if (counts_[0] > counts_[1]) {
    candidates_[1] = r;
    counts_[1] = 1;
  } else {
    candidates_[0] = r;  // a tie replaces candidate 1
    counts_[0] = 1;
  }
}

void StrideContextModel::setByteContexts() {
  const ModelState& s = state_;
  const std::uint32_t w = s.lastFourBytes;
  const std::uint32_t c1 = w & 0xFFu;
  const std::uint32_t c2 = (w >> 8) & 0xFFu;
  const std::uint32_t pair = w & 0xFFFFu;
  const std::uint32_t position = static_cast<std::uint32_t>(s.bytePosition);
  std::int32_t* occ = occurrences_.data();
  const std::uint32_t last1 = static_cast<std::uint32_t>(occ[c1]);
  const std::uint32_t last2 = static_cast<std::uint32_t>(occ[256 + c1]);
  const std::uint32_t last3 = static_cast<std::uint32_t>(occ[512 + c1]);
  const std::uint32_t last4 = static_cast<std::uint32_t>(occ[768 + c1]);

  // 1. Five occurrences of c1 at equal spacing (seven for short spacings), the newest being the
  // byte just completed. The differences wrap; the spacing is read as signed.
  const std::uint32_t spacing = position - last1;
  const std::int32_t r = static_cast<std::int32_t>(spacing);
  if (r > 1 && last1 - last2 == spacing && last2 - last3 == spacing && last3 - last4 == spacing &&
      (r > kShortSpacing || (s.historyAt(position - (5u * spacing + 1u)) == c1 &&
                             s.historyAt(position - (6u * spacing + 1u)) == c1))) {
    confirmSpacing(r);
  }

  // 2. Adoption, tested on every byte.
  if (counts_[0] > kAdoptAfter && recordLength_ != candidates_[0]) {
    recordLength_ = candidates_[0];
    counts_[0] = counts_[1] = 0;
  }
  if (counts_[1] > kAdoptAfter && recordLength_ != candidates_[1]) {
    recordLength_ = candidates_[1];
    counts_[0] = counts_[1] = 0;
  }

  // 3. Record contexts. The column is the unsigned remainder, 0..L-1 on both sides of the 2^31
  // wrap of the byte count.
  const std::uint32_t length = static_cast<std::uint32_t>(recordLength_);
  const std::uint32_t col = position % length;
  const std::uint32_t a1 = s.historyAt(position - length);
  const std::uint32_t a2 = s.historyAt(position - 2u * length);
  const std::uint32_t d1 = spacing;
  const std::uint32_t d1Capped = d1 < 256u ? d1 : 255u;
  const std::uint32_t dp = position - static_cast<std::uint32_t>(pairPositions_.data()[pair]);
  const std::uint32_t gp = distanceMeasure(dp) >> 2;

  std::uint32_t (&v)[kBanks][kContextsPerBank] = contextValues_;
  v[0][0] = (c1 * 256u) | (d1Capped / 4u);
  v[0][1] = (pair * 512u) | gp;
  v[0][2] = length | (a1 * 1024u) | (a2 * 262144u);
  v[1][0] = (length * 256u) | pair;
  v[1][1] = c2 | (length * 65536u);
  v[1][2] = (length * 256u) | c1;
  v[2][0] = (c1 * 256u) | d1Capped;
  v[2][1] = (c1 * 131072u) | (c2 * 512u) | gp;
  v[2][2] = (c1 * 256u) | a1;
  v[3][0] = length | (a1 * 1024u) | (col * 262144u);
  v[3][1] = (c1 * 1024u) | length | (col * 262144u);
  v[3][2] = col | (length * 4096u);
  HashedContextBank* banks[kBanks] = {&bank1_, &bank2_, &bank3_, &bank4_};
  for (std::int32_t b = 0; b < kBanks; ++b) {
    for (std::int32_t slot = 0; slot < kContextsPerBank; ++slot) banks[b]->setContext(v[b][slot]);
  }

  // 5. Enter the byte just completed.
  occ[768 + c1] = occ[512 + c1];
  occ[512 + c1] = occ[256 + c1];
  occ[256 + c1] = occ[c1];
  occ[c1] = s.bytePosition;
  pairPositions_.data()[pair] = s.bytePosition;
}

}  // namespace tulvo
