// PredictionRecord: one bit's work between the predictor's stages: the models' record (inputs,
// selections, deferred map passes; bit_record.h) and the final refinement's contexts, which the
// stage that owns the modelling state makes, so that the mixing stage needs no state of its own.
//
// Easy to get wrong: a record made after the state learned bit t serves the prediction of bit
// t + 1; its bits.codedBit is bit t, which the mixer and the refinement learn when they take it.
#pragma once

#include <cstdint>

#include "common/resource_meter.h"
#include "modelling/bit_record.h"
#include "predictor/final_refinement.h"

namespace tulvo {

struct PredictionRecord {
  // Room for inputCapacity mixer inputs, selectors selections and stateCapacity bank contexts.
  PredictionRecord(ResourceMeter& meter, std::int32_t inputCapacity, std::int32_t selectors, std::int32_t stateCapacity)
      : bits(meter, inputCapacity, selectors, stateCapacity) {}
  // The same with the inputs and the state arrays in the owner's storage (see BitRecord).
  PredictionRecord(ResourceMeter& meter, std::int16_t* inputStorage, std::int32_t inputCapacity, std::int32_t selectors,
                   std::int16_t* stateStorage, std::int32_t stateCapacity)
      : bits(meter, inputStorage, inputCapacity, selectors, stateStorage, stateCapacity) {}

  BitRecord bits;
  FinalRefinement::Contexts refinement{};
};

}  // namespace tulvo
