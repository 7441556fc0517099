#include "predictor/bit_predictor.h"

#include <new>

#include "predictor/predictor_models.h"

static_assert(tulvo::PredictorModels::kMixerInputs == 800 && tulvo::PredictorModels::kRecordStates == 256,
              "the record sizes of BitPredictor follow the models");

namespace tulvo {

BitPredictor::BitPredictor(ResourceMeter& meter, std::int32_t level, std::int32_t startPosition,
                           ModelState::TableSize tableSize)
    : session_(meter, level, tableSize) {
  session_.state.bytePosition = startPosition;
}
BitPredictor::~BitPredictor() = default;

std::int64_t BitPredictor::memoryBytes(std::int32_t level) {
  // Level 0 models nothing: the history of 2^19 bytes only.
  if (level <= 0) return std::int64_t{1} << 19;
  // Per level: the history, the general bank, the run tables and the repeat predictor's
  // tables, plus from level 4 the larger model set's banks and the Markov graph. Fixed: the
  // mixer's weights, the final refinement and the models' tables that do not grow with the level.
  constexpr std::int64_t kSmallFixed = 32640652;
  constexpr std::int64_t kSmallPerLevel = 3342336;
  constexpr std::int64_t kFullFixed = 33271116;
  constexpr std::int64_t kFullPerLevel = 6291456;
  return level < 4 ? kSmallFixed + (kSmallPerLevel << level) : kFullFixed + (kFullPerLevel << level);
}

void BitPredictor::advance(std::int32_t bit, PredictionRecord& record) {
  session_.state.advanceBit(bit);
  if (models_ == nullptr) {
    try {
      models_ = std::make_unique<PredictorModels>(session_);
    } catch (const std::bad_alloc&) {
      fatalError("Out of memory");
    }
    if (stagesApart_) models_->prefetchRefinementWhenMixing();
  }
  models_->makeRecord(record);
}

std::int32_t BitPredictor::mix(PredictionRecord& record) { return models_->mixRecord(record); }

void BitPredictor::learn(const PredictionRecord& record, std::int32_t bit) { models_->learnRecord(record, bit); }

std::unique_ptr<PredictionRecord> BitPredictor::newRecord() {
  try {
    return std::make_unique<PredictionRecord>(session_.meter, PredictorModels::kMixerInputs, PredictorModels::kSelectors,
                                              PredictorModels::kRecordStates);
  } catch (const std::bad_alloc&) {
    fatalError("Out of memory");
  }
}

std::unique_ptr<PredictionRecord> BitPredictor::newRecord(std::int16_t* inputStorage, std::int16_t* stateStorage) {
  try {
    return std::make_unique<PredictionRecord>(session_.meter, inputStorage, kRecordInputCapacity, PredictorModels::kSelectors,
                                              stateStorage, kRecordStateCapacity);
  } catch (const std::bad_alloc&) {
    fatalError("Out of memory");
  }
}

PredictionRecord* BitPredictor::newRecordAt(void* place, std::int16_t* inputStorage, std::int16_t* stateStorage) {
  try {
    return new (place) PredictionRecord(session_.meter, inputStorage, kRecordInputCapacity, PredictorModels::kSelectors, stateStorage,
                                        kRecordStateCapacity);
  } catch (const std::bad_alloc&) {
    fatalError("Out of memory");
  }
}

void BitPredictor::runStagesApart(bool serialPassesApart) {
  stagesApart_ = true;
  // The banks take it when they are made, with the models.
  if (models_ == nullptr) session_.serialPassesApart = serialPassesApart;
  if (models_ != nullptr) models_->prefetchRefinementWhenMixing();
}

void BitPredictor::update(std::int32_t bit) {
  // The mixing stage learns the bit first: the last record is then free for the next one.
  if (record_ != nullptr) {
    learn(*record_, bit);
  } else {
    record_ = newRecord();
  }
  advance(bit, *record_);
  finish(*record_);
  probability_ = mix(*record_);
}

}  // namespace tulvo
