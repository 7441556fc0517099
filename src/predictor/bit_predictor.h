// BitPredictor: what the arithmetic coder asks before each bit and tells after it.
//
// probability() is the chance, in 1/4096, that the next bit is 1. update() is called right after
// the coder stored a bit in modelState.codedBit: it advances the modelling state, runs every model
// in the fixed order of mixModels() and refines the mixed probability.
//
// PredictorModels holds everything the prediction is made from: the predictor's own order-n
// contexts (a hashed bank of nine contexts and three run tables), the mixer, the framing
// countdown, every model object and the final refinement. Each BitPredictor owns one, created on
// its first update and sized from modelState.level, so every coder starts from fresh models. The
// program builds one coder per run, so this is the same as one set of models for the whole run
// (the archives do not change); owning them per coder lets tests run many independent round trips
// in one process.
//
// Easy to get wrong: the order in which inputs are appended and weight sets selected is the coded
// format. Compressor and decompressor run the same sequence; a change anywhere in it makes every
// archive at levels 1 to 9 unreadable.
#pragma once

#include <cstdint>
#include <memory>

#include "modelling/bucket_table.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/logistic_mixer.h"

namespace tulvo {

class JpegModel;
class RepeatPredictor;
class ImageModel;
class GappedContextModel;
class SeparatorDistanceModel;
class PeriodicBitModel;
class StrideContextModel;
class LexicalContextModel;
class SuccessorHistoryModel;
class CloningMarkovModel;
class InstructionContextModel;
class FinalRefinement;

class PredictorModels {
 public:
  // Mixer shape; the weight-set blocks of the general path fill 3080 of the 3088 sets.
  static constexpr std::int32_t kMixerInputs = 800;
  static constexpr std::int32_t kWeightSets = 3088;
  static constexpr std::int32_t kSelectors = 7;
  static constexpr std::int32_t kInitialWeight = 128;
  static constexpr std::int32_t kGeneralContexts = 9;

  // Creates, in this order, the general bank, run tables 1 to 3 and the mixer, sized from
  // modelState.level. The models are created later, on the first bit that needs each.
  PredictorModels();
  ~PredictorModels();
  PredictorModels(const PredictorModels&) = delete;
  PredictorModels& operator=(const PredictorModels&) = delete;

  // The per-bit driver, run after modelState has advanced: follows the framing, lets every model
  // append its inputs in the fixed order, selects the weight sets and returns the mixed 12-bit
  // probability.
  std::int32_t mixModels();
  // The final refinement of the mixed probability (its refiners are created on the first call).
  std::int32_t refine(std::int32_t p);

  // Read-only views for tests and diagnostics.
  std::int32_t segmentKind() const { return segmentKind_; }
  std::int32_t segmentBytesLeft() const { return segmentBytesLeft_; }
  std::int32_t imageBitPhase() const { return imageBitPhase_; }
  std::uint32_t orderHash(std::int32_t i) const { return orderHashes_[i]; }
  // The mixer after the last mixModels(): its inputCount() is the padded count of this bit's
  // inputs, selectedCount() the number of weight sets selected.
  const LogisticMixer& mixer() const { return mixer_; }
  const RepeatPredictor* repeatPredictor() const { return repeat_.get(); }
  const ImageModel* imageModel() const { return image_.get(); }
  bool largerModelSetCreated() const { return gapped_ != nullptr; }
  bool instructionModelCreated() const { return instruction_ != nullptr; }

 private:
  void followFraming();
  void updateByteContexts();
  std::int32_t contributeGeneral(std::int32_t lengthLog);
  void selectGeneralWeightSets(std::int32_t known, std::int32_t lengthLog);

  // Bit histories of the order-0..6, 8 and 14 contexts: 2 MiB x 2^level.
  HashedContextBank generalBank_;
  // Long-context run tables for orders 7, 10 and 12: 16384 x 2^level elements of 4 bytes. A
  // payload is (run count, last byte that followed); the count is also the element's priority.
  BucketTable runTables_[3];
  // The payload each run table found last; valid for the life of the table (find() returns a
  // pointer into the table's fixed storage).
  std::uint8_t* runRecords_[3];
  LogisticMixer mixer_;

  // orderHashes_[i] hashes the last i bytes coded in the general path; entry 0 stays 0.
  std::uint32_t orderHashes_[16] = {};
  // Kind of the segment being coded (2: executable) and the countdown through the framing: it
  // reaches -1 exactly when a kind byte completes and -5 when the four length bytes have.
  std::int32_t segmentKind_ = 0;
  std::int32_t segmentBytesLeft_ = 0;
  // 0..23 while the image path codes; advances only on image-path bits.
  std::int32_t imageBitPhase_ = 0;

  std::unique_ptr<JpegModel> jpeg_;
  std::unique_ptr<RepeatPredictor> repeat_;
  std::unique_ptr<ImageModel> image_;
  std::unique_ptr<GappedContextModel> gapped_;
  std::unique_ptr<SeparatorDistanceModel> separator_;
  std::unique_ptr<PeriodicBitModel> periodic_;
  std::unique_ptr<StrideContextModel> stride_;
  std::unique_ptr<LexicalContextModel> lexical_;
  std::unique_ptr<SuccessorHistoryModel> successor_;
  std::unique_ptr<CloningMarkovModel> cloning_;
  std::unique_ptr<InstructionContextModel> instruction_;
  std::unique_ptr<FinalRefinement> refinement_;
};

class BitPredictor {
 public:
  BitPredictor();
  ~BitPredictor();
  BitPredictor(const BitPredictor&) = delete;
  BitPredictor& operator=(const BitPredictor&) = delete;

  std::int32_t probability() const { return probability_; }
  // Advances modelState with codedBit, then prepares the probability of the next bit.
  void update();

  // The models, or null before the first update (and always at level 0, where nothing is modelled).
  const PredictorModels* models() const { return models_.get(); }

 private:
  std::int32_t probability_ = 2048;  // 0..4095
  std::unique_ptr<PredictorModels> models_;
};

}  // namespace tulvo
