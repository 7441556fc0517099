// BitPredictor: what the arithmetic coder asks before each bit and tells after it.
//
// probability() is the chance, in 1/4096, that the next bit is 1. update(bit) stores the bit just
// coded in the modelling state, advances it, runs every model in the fixed order of mixModels()
// and refines the mixed probability.
//
// The predictor owns the coding session: the modelling state, the random source and, created on
// the first update, the models. Every coder builds its own predictor, so every coder starts from
// a fresh, independent model; the program builds one coder per run, which is one continuous
// model for the whole run.
#pragma once

#include <cstdint>
#include <memory>

#include "common/resource_meter.h"
#include "modelling/mixer_inputs.h"
#include "modelling/modelling_session.h"
#include "predictor/prediction_record.h"

namespace tulvo {

class PredictorModels;

class BitPredictor {
 public:
  // A session at the level (0..9) whose tables are counted in meter. The history is sized now;
  // the models on the first update (never at level 0, where nothing is modelled).
  BitPredictor(ResourceMeter& meter, std::int32_t level) : BitPredictor(meter, level, 0) {}
  // The same with the byte count starting at startPosition instead of 0 (the history still
  // zero-filled, as in a fresh session): how tests reach the 2^31 wrap of the count without
  // coding 2 GiB first. The program always starts at 0. With TableSize::kCompact, the small
  // tables of a fuzz target's session.
  BitPredictor(ResourceMeter& meter, std::int32_t level, std::int32_t startPosition,
               ModelState::TableSize tableSize = ModelState::TableSize::kForLevel);
  ~BitPredictor();
  BitPredictor(const BitPredictor&) = delete;
  BitPredictor& operator=(const BitPredictor&) = delete;

  std::int32_t probability() const { return probability_; }
  // Stores the coded bit (0 or 1), advances the state, then prepares the probability of the next
  // bit: the three stages below one after the other, on the predictor's own record.
  void update(std::int32_t bit);

  // The stages of update() for a driver that runs them on several threads (prediction_pipeline.h),
  // each on records of its own; the predictor's own probability and record are then not used.
  // advance() is the first stage: it stores the bit, advances the state (creating the models on
  // the first bit) and makes record for the next bit. finish() is the second stage (the deferred
  // map passes). mix() is the third: the probability of the bit after the one record was made
  // after; learn() gives the mixing stage that bit once it is known, before the next mix().
  // Level 0 models nothing: no stage may run there.
  void advance(std::int32_t bit, PredictionRecord& record);
  // Between the first and the second stage where the banks' serial passes run apart
  // (runStagesApart(true)): the passes advance() left in the record.
  static void pass(PredictionRecord& record) { record.bits.runSerialPasses(); }
  static void finish(PredictionRecord& record) { record.bits.runMapPasses(); }
  std::int32_t mix(PredictionRecord& record);
  void learn(const PredictionRecord& record, std::int32_t bit);
  // A record for the stages, counted in the session's meter.
  std::unique_ptr<PredictionRecord> newRecord();
  // The same with its inputs and state arrays in storage that the caller keeps: recordInputs()
  // and recordStates() entries, the states zero-filled.
  std::unique_ptr<PredictionRecord> newRecord(std::int16_t* inputStorage, std::int16_t* stateStorage);
  // The same made at place (sizeof(PredictionRecord) bytes, aligned for it), which the caller
  // keeps; the caller destroys the record before it frees place.
  PredictionRecord* newRecordAt(void* place, std::int16_t* inputStorage, std::int16_t* stateStorage);
  static constexpr std::int32_t recordInputs() { return kRecordInputCapacity + MixerInputs::kScratchInputs; }
  static constexpr std::int32_t recordStates() { return 2 * kRecordStateCapacity; }
  // Declares that the stages run on several threads (before the first advance()), the banks'
  // serial passes on a thread of their own if serialPassesApart (pass() then runs them).
  void runStagesApart(bool serialPassesApart = false);

  // Tells the session how many bytes the run will code (ModellingSession::expectedBytes); takes
  // effect only before the first update, when the models and their tables are created.
  void expectInputBytes(std::int64_t bytes) { session_.expectedBytes = bytes; }
  // Where the models' large tables have their pages faulted in ahead, or null (page_populator.h);
  // set before the models are made, by an owner that outlives them or sets null again first.
  void populatePagesWith(PagePopulator* populator) { session_.pagePopulator = populator; }
  const ModellingSession& session() const { return session_; }
  // Where the models' notes go (standard output unless a reader holds them).
  ModelNotes& notes() { return session_.notes; }
  // The models, or null before the first update.
  const PredictorModels* models() const { return models_.get(); }
  // The inputs and selections of the last bit update() made, or null before the first update.
  const MixerInputs* lastInputs() const { return record_ != nullptr ? &record_->bits.inputs : nullptr; }

  // The bytes the meter counts for a predictor at the level (0..9) once every model that all
  // inputs run through is created: the history, the general bank, the run tables, the mixer,
  // the repeat predictor, at levels 4 and above the larger model set, the final refinement and
  // update()'s record. The JPEG, image and x86 models, created only for such data, are not
  // included, nor the rings of a pipeline (prediction_pipeline.h: about 1 MB). This is the
  // figure the summary line shows for plain data, and what a run is checked against before it
  // allocates anything. Computed, not measured: levels 1 to 3 and 4 to 9 each double the same
  // tables per level (predictor_models.h lists them), so each band is a fixed part and a part
  // shifted by the level. A test builds the predictor at levels 0 to 5 and compares the meter.
  static std::int64_t memoryBytes(std::int32_t level);

 private:
  static constexpr std::int32_t kRecordInputCapacity = 800;  // PredictorModels::kMixerInputs (asserted)
  static constexpr std::int32_t kRecordStateCapacity = 256;  // PredictorModels::kRecordStates (asserted)

  ModellingSession session_;
  std::int32_t probability_ = 2048;  // 0..4095
  bool stagesApart_ = false;         // runStagesApart() was called
  std::unique_ptr<PredictorModels> models_;
  std::unique_ptr<PredictionRecord> record_;  // update()'s record, made with the models
};

}  // namespace tulvo
