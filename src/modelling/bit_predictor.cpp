#include "modelling/bit_predictor.h"

#include "modelling/model_state.h"

namespace tulvo {

// Placeholder until the model set exists: the state advances and every bit is coded at 1/2.
class PredictorModels {};

BitPredictor::BitPredictor() = default;
BitPredictor::~BitPredictor() = default;

void BitPredictor::update() { modelState.advanceBit(); }

}  // namespace tulvo
