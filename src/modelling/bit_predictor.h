// BitPredictor: what the arithmetic coder asks before each bit and tells after it.
//
// probability() is the chance, in 1/4096, that the next bit is 1. update() is called right after
// the coder stored a bit in modelState.codedBit: it advances the modelling state, runs every model
// in the fixed order of the predictor and refines the mixed probability.
#pragma once

#include <cstdint>
#include <memory>

namespace tulvo {

class PredictorModels;  // every model object of the run, created on the first update

class BitPredictor {
 public:
  BitPredictor();
  ~BitPredictor();
  BitPredictor(const BitPredictor&) = delete;
  BitPredictor& operator=(const BitPredictor&) = delete;

  std::int32_t probability() const { return probability_; }
  void update();

 private:
  std::int32_t probability_ = 2048;
  std::unique_ptr<PredictorModels> models_;
};

}  // namespace tulvo
