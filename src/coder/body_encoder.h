// The coded body of a run being created: the level's predictor and the body writer the level
// chooses, once for the run.
//
// At level 0 the segment stream goes to the archive raw (RawEncoder); at levels 1 to 9 it is coded
// bit by bit (ArithmeticEncoder, or PipelinedArithmeticEncoder when the predictor's stages may use
// several threads: the same archive). visit() hands the chosen writer to the caller's code, so a
// loop over a chunk's bytes is compiled for each writer and runs without asking which it has.
//
// Easy to get wrong: the predictor is built at level 0 too, although nothing consults it there. It
// then holds only its history, which is what the level's memory figure (the memory check, the
// summary line, the usage text) counts, and the model notes are watched through it at every level.
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <utility>
#include <variant>

#include "coder/arithmetic_encoder.h"
#include "coder/pipelined_encoder.h"
#include "coder/raw_encoder.h"
#include "common/resource_meter.h"
#include "predictor/bit_predictor.h"

namespace tulvo {

// Predictor is constructible from (ResourceMeter&, level) and is what BasicArithmeticEncoder
// needs.
template <class Predictor>
class BasicBodyEncoder {
 public:
  using Arithmetic = BasicArithmeticEncoder<Predictor>;

  // The body starts at archive's position (not owned); the predictor is built for the level
  // (0..9) with its tables counted in meter. With threads above 1 (levels 1 to 9, BitPredictor
  // only) the predictor's stages run on that many threads, handing work forward every
  // handoffBytes bytes; on fewer when the system refuses some (start starts them), and on this
  // thread alone when it refuses every one: the same body either way, and nothing said.
  BasicBodyEncoder(ResourceMeter& meter, std::int32_t level, std::FILE* archive, std::int32_t threads = 1,
                   std::int32_t handoffBytes = PredictionPipeline::kDefaultHandoffBytes,
                   const PredictionPipeline::ThreadStarter& start = PredictionPipeline::startThread)
      : predictor_(meter, level), level_(level), writer_(std::in_place_index<0>, archive) {
    if (level <= 0) return;
    if constexpr (std::is_same_v<Predictor, BitPredictor>) {
      if (threads > 1 && writer_.template emplace<2>(predictor_, archive, threads, handoffBytes, start).running()) return;
    }
    // The single-threaded encoder; one that replaces a pipeline that could not start finds the
    // predictor as that left it, untouched.
    writer_.template emplace<1>(predictor_, archive);
  }

  BasicBodyEncoder(const BasicBodyEncoder&) = delete;
  BasicBodyEncoder& operator=(const BasicBodyEncoder&) = delete;

  // code(writer) with the level's writer, a RawEncoder& or an Arithmetic&; both take
  // encodeByte(int value) and flush(). Returns what code returns.
  template <class Code>
  decltype(auto) visit(Code&& code) {
    return std::visit(std::forward<Code>(code), writer_);
  }

  // Ends the body: the arithmetic encoder's flush byte, nothing at level 0.
  void flush() {
    visit([](auto& writer) { writer.flush(); });
  }
  // Makes every byte given so far reach the archive and the models' notes about them come out
  // (only the pipelined writer lags behind).
  void drain() {
    visit([](auto& writer) {
      if constexpr (requires { writer.drain(); }) writer.drain();
    });
  }
  // Where the models' notes come out on this thread.
  ModelNotes& notes() {
    if (auto* pipelined = std::get_if<2>(&writer_)) return pipelined->notes();
    return predictor_.notes();
  }

  Predictor& predictor() { return predictor_; }
  const Predictor& predictor() const { return predictor_; }
  std::int32_t level() const { return level_; }

 private:
  Predictor predictor_;  // first member: the writer refers to it
  std::int32_t level_;
  std::variant<RawEncoder, Arithmetic, PipelinedArithmeticEncoder> writer_;  // RawEncoder at level 0 only
};

using BodyEncoder = BasicBodyEncoder<BitPredictor>;

}  // namespace tulvo
