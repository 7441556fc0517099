// The coded body of a run reading an archive: the level's predictor and the body reader the level
// chooses, once for the run.
//
// At level 0 the segment stream is read back raw (RawDecoder); at levels 1 to 9 it is decoded bit
// by bit (ArithmeticDecoder). visit() hands the chosen reader to the caller's code, so a loop
// over a file's bytes is compiled for each reader and runs without asking which it has.
//
// Easy to get wrong: what counts as truncated differs. A raw body is short as soon as one read
// meets its end; the arithmetic decoder reads up to three bytes past the end of a complete body.
// The predictor is built at level 0 too, as BodyEncoder builds it (body_encoder.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <utility>
#include <variant>

#include "coder/arithmetic_decoder.h"
#include "coder/raw_decoder.h"
#include "common/resource_meter.h"
#include "predictor/bit_predictor.h"

namespace tulvo {

// Predictor is constructible from (ResourceMeter&, level) and is what BasicArithmeticDecoder
// needs.
template <class Predictor>
class BasicBodyDecoder {
 public:
  using Arithmetic = BasicArithmeticDecoder<Predictor>;

  // The body starts at archive's position (not owned) and, when bodyLength is not negative, ends
  // bodyLength bytes later (what follows reads as the archive's end). The predictor is built for
  // the level (0..9) with its tables counted in meter; at levels 1 to 9 the first four body bytes
  // are read now.
  BasicBodyDecoder(ResourceMeter& meter, std::int32_t level, std::FILE* archive, std::int64_t bodyLength = -1)
      : predictor_(meter, level), level_(level), reader_(std::in_place_index<0>, archive, bodyLength) {
    if (level > 0) reader_.template emplace<1>(predictor_, archive, bodyLength);
  }

  BasicBodyDecoder(const BasicBodyDecoder&) = delete;
  BasicBodyDecoder& operator=(const BasicBodyDecoder&) = delete;

  // code(reader) with the level's reader, a RawDecoder& or an Arithmetic&; both take
  // decodeByte() (0..255; -1 only from a raw reader at the end of the body), truncated() and
  // bytesReadPastEnd(). Returns what code returns.
  template <class Code>
  decltype(auto) visit(Code&& code) {
    return std::visit(std::forward<Code>(code), reader_);
  }

  // True once decoding has needed more of the body than the archive holds.
  bool truncated() const {
    return std::visit([](const auto& reader) { return reader.truncated(); }, reader_);
  }
  std::int64_t bytesReadPastEnd() const {
    return std::visit([](const auto& reader) { return reader.bytesReadPastEnd(); }, reader_);
  }

  Predictor& predictor() { return predictor_; }
  const Predictor& predictor() const { return predictor_; }
  std::int32_t level() const { return level_; }

 private:
  Predictor predictor_;  // first member: the reader refers to it
  std::int32_t level_;
  std::variant<RawDecoder, Arithmetic> reader_;  // RawDecoder at level 0 only
};

using BodyDecoder = BasicBodyDecoder<BitPredictor>;

}  // namespace tulvo
