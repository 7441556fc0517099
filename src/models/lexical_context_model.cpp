// Byte-boundary step of the word model: word and letter hashes, line starts, column contexts.
#include "models/lexical_context_model.h"


namespace tulvo {

LexicalContextModel::LexicalContextModel(ModellingSession& session)
    : state_(session.state), bank_(session, std::uint32_t{1} << (20 + session.state.tableLevel), kBankContexts, session.bankMaps) {
  bank_.stopCounting();  // nothing reads the count
}

void LexicalContextModel::setByteContexts() {
  const ModelState& s = state_;
  const std::uint32_t coded = s.byteBack(1);
  std::uint32_t c = coded;
  if (c >= 'A' && c <= 'Z') c += 32;

  std::uint32_t* w = wordHashes_;
  if ((c >= 'a' && c <= 'z') || c >= 128) {
    w[0] = w[0] * 8416u + c;
    letterHash_ = letterHash_ * 15952u + c;
  } else if (w[0] != 0) {
    // The first non-letter after a word ages the word history; further non-letters change nothing.
    w[5] = w[4] * 23u;
    w[4] = w[3] * 19u;
    w[3] = w[2] * 17u;
    w[2] = w[1] * 13u;
    w[1] = w[0] * 11u;
    w[0] = 0;
  }

  const std::uint32_t position = static_cast<std::uint32_t>(s.bytePosition);
  if (coded == 10) {
    previousLineStart_ = lineStart_;
    lineStart_ = static_cast<std::int32_t>(position - 1u);
  }
  // The column is a distance: unsigned, so it stays correct across the 2^31 wrap of bytePosition
  // and saturates at 255 however far back the line feed lies.
  std::uint32_t col = position - static_cast<std::uint32_t>(lineStart_);
  if (col >= 256) col = 255;
  const std::uint32_t above = s.historyAt(static_cast<std::uint32_t>(previousLineStart_) + col);
  const std::uint32_t h = w[0] * 271u + coded;

  std::uint32_t* v = contextValues_;
  v[0] = h;
  v[1] = w[0];
  v[2] = h + w[1];
  v[3] = w[1] * 31u + w[0];
  v[4] = h + w[1] + w[2] * 29u;
  v[5] = letterHash_ & 0xFFFFFFu;
  v[6] = letterHash_ & 0xFFFFFu;
  v[7] = h + w[2];
  v[8] = h + w[3];
  v[9] = h + w[4];
  v[10] = h + w[5];
  v[11] = (std::uint32_t{s.byteBack(5)} << 16) + (std::uint32_t{s.byteBack(3)} << 8) + coded;
  v[12] = (std::uint32_t{s.byteBack(6)} << 16) + (std::uint32_t{s.byteBack(4)} << 8) + s.byteBack(2);
  v[13] = h + w[1] + w[3];
  v[14] = h + w[2] + w[3];
  v[15] = (col << 16) + (coded << 8) + above;
  v[16] = (coded << 8) + above;
  v[17] = (col << 8) + coded;
  v[18] = col;
  for (std::int32_t slot = 0; slot < kContextsPerByte; ++slot) bank_.setContext(v[slot]);
}

}  // namespace tulvo
