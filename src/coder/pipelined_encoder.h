// The arithmetic encoder of levels 1 to 9 with the predictor's stages on several threads.
//
// It codes exactly the bits, with exactly the probabilities and splits, of ArithmeticEncoder
// (arithmetic_encoder.h): bytes go to the prediction pipeline (prediction_pipeline.h) as they
// come, where the models run ahead on them, and this thread codes each bit once the pipeline has
// its probability, learns it, and shifts the settled bytes out to the archive. So the archive is
// the same for every thread count.
//
// Easy to get wrong: coding lags behind encodeByte() by up to the pipeline's byte ring, so what
// has reached the archive is only complete after drain(), which a caller needs before it measures
// the archive (a file's coded size) or shows the models' notes of a file; flush() drains too.
#pragma once

#include <cstdint>
#include <cstdio>

#include "coder/arithmetic_split.h"
#include "common/byte_io.h"
#include "common/model_notes.h"
#include "predictor/bit_predictor.h"
#include "predictor/prediction_pipeline.h"

namespace tulvo {

class PipelinedArithmeticEncoder {
 public:
  // Codes into archive (not owned), which stands at the start of the coded body, with the
  // predictor (not owned, nothing coded with it yet, level 1 or more) run on threads (2 to 4,
  // as many as start can start) that hand work forward every handoffBytes bytes.
  PipelinedArithmeticEncoder(BitPredictor& predictor, std::FILE* archive, std::int32_t threads,
                             std::int32_t handoffBytes = PredictionPipeline::kDefaultHandoffBytes,
                             const PredictionPipeline::ThreadStarter& start = PredictionPipeline::startThread)
      : pipeline_(predictor, threads, handoffBytes, start), archive_(archive) {}

  PipelinedArithmeticEncoder(const PipelinedArithmeticEncoder&) = delete;
  PipelinedArithmeticEncoder& operator=(const PipelinedArithmeticEncoder&) = delete;

  // Codes the low 8 bits of value, most significant first (once the pipeline has their
  // probabilities).
  void encodeByte(int value) {
    while (!pipeline_.roomForByte()) codeNextByte();
    pipeline_.push(static_cast<std::uint8_t>(value));
  }

  // Codes every byte given so far, and lets the models' notes about them out.
  void drain() {
    while (pipeline_.codedBytes() < pipeline_.pushed()) codeNextByte();
    pipeline_.drain();
  }

  // Ends the coded body with one byte, the top of rangeLow, as ArithmeticEncoder does.
  void flush() {
    drain();
    writeByte(archive_, static_cast<int>(rangeLow_ >> 24));
  }

  ModelNotes& notes() { return pipeline_.notes(); }

  // Whether the pipeline runs. False when not even the first stage's thread could start: this
  // encoder then cannot code, and has written nothing and left the predictor as it was given,
  // for a single-threaded encoder to use instead.
  bool running() const { return pipeline_.running(); }

 private:
  // The bits of the oldest byte not yet coded, as ArithmeticEncoder::encodeBit codes them: the
  // split, the narrowed interval, the learning step, the settled bytes.
  void codeNextByte() {
    const std::uint32_t value = pipeline_.byteAt(pipeline_.codedBytes());
    for (int k = 7; k >= 0; --k) {
      const std::int32_t bit = static_cast<std::int32_t>((value >> k) & 1u);
      const std::uint64_t g = bitIndex_++;
      const std::int32_t p = g == 0 ? 2048 : pipeline_.probability(g);
      const std::uint32_t split = arithmeticSplit(rangeLow_, rangeHigh_, p);
      const std::uint32_t one = 0u - static_cast<std::uint32_t>(bit);  // all ones for a 1
      rangeHigh_ = (split & one) | (rangeHigh_ & ~one);
      rangeLow_ = (rangeLow_ & one) | ((split + 1u) & ~one);
      if (g != 0) pipeline_.coded(g, bit);
      while (((rangeLow_ ^ rangeHigh_) & 0xFF000000u) == 0) {
        writeByte(archive_, static_cast<int>(rangeHigh_ >> 24));
        rangeLow_ <<= 8;
        rangeHigh_ = (rangeHigh_ << 8) | 255u;
      }
    }
    pipeline_.byteCoded();
  }

  PredictionPipeline pipeline_;
  std::FILE* archive_;  // not owned
  std::uint64_t bitIndex_ = 0;  // global number of the next bit to code
  // rangeLow <= rangeHigh, and their top bytes differ after every coded bit.
  std::uint32_t rangeLow_ = 0;
  std::uint32_t rangeHigh_ = 0xFFFFFFFFu;
};

}  // namespace tulvo
