#include "predictor/bit_predictor.h"

#include <new>

#include "predictor/predictor_models.h"

namespace tulvo {

BitPredictor::BitPredictor(ResourceMeter& meter, std::int32_t level, std::int32_t startPosition,
                           ModelState::TableSize tableSize)
    : session_(meter, level, tableSize) {
  session_.state.bytePosition = startPosition;
}
BitPredictor::~BitPredictor() = default;

void BitPredictor::update(std::int32_t bit) {
  session_.state.advanceBit(bit);
  if (models_ == nullptr) {
    try {
      models_ = std::make_unique<PredictorModels>(session_);
    } catch (const std::bad_alloc&) {
      fatalError("Out of memory");
    }
  }
  const std::int32_t mixed = models_->mixModels();
  probability_ = models_->refine(mixed);
}

}  // namespace tulvo
