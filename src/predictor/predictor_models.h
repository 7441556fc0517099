// PredictorModels: everything one prediction is made from, run in the fixed order of mixModels().
//
// Every model in mixing order, with the mixer inputs it appends per bit and its memory (L is the
// level; sizes of the tables it creates, created on the first bit that needs the model):
//
//   model                     inputs per bit            memory
//   constant                  1                         -
//   JPEG model                1 in a scan               9 B x 2^(16+L) + 5.1 MB (rings, mixer, refiners)
//   repeat predictor          3                         256 KiB x 2^L + 128 KiB
//   image model               54 in an image            256 KiB x 2^L + 896 KiB
//   general bank (orders)     54                        2 MiB x 2^L
//   run tables (7, 10, 12)    3                         192 KiB x 2^L
//   -- levels 4 and above, general path only --
//   gapped contexts           240                       128 KiB x 2^L
//   separator distances       18                        64 KiB x 2^L
//   periodic bits             3                         66 KB
//   records                   72                        64 KiB x 2^L + 372 KiB
//   words and lines           114                       1 MiB x 2^L
//   successors                36                        64 KiB x 2^L + 129 KiB
//   Markov graph              2                         1.5 MiB x 2^L
//   x86 code (in code only)   72                        64 KiB x 2^L
//
// Besides the models: the history (512 KiB x 2^L), the mixer's weights (800 x 3088 x 2 bytes) and
// the final refinement (25,969,152 bytes).
//
// Easy to get wrong: the order in which inputs are appended and weight sets selected is the coded
// format. Compressor and decompressor run the same sequence; a change anywhere in it makes every
// archive at levels 1 to 9 unreadable.
#pragma once

#include <cstdint>
#include <memory>

#include "common/segment_kind.h"
#include "image/image_model.h"
#include "image/jpeg_model.h"
#include "modelling/bucket_table.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/logistic_mixer.h"
#include "modelling/modelling_session.h"
#include "models/cloning_markov_model.h"
#include "models/gapped_context_model.h"
#include "models/instruction_context_model.h"
#include "models/lexical_context_model.h"
#include "models/periodic_bit_model.h"
#include "models/repeat_predictor.h"
#include "models/separator_distance_model.h"
#include "models/stride_context_model.h"
#include "models/successor_history_model.h"
#include "predictor/final_refinement.h"
#include "predictor/prediction_record.h"

namespace tulvo {

// The mixer's weight sets, as blocks of consecutive sets: each selection picks one set inside the
// next block of its path, and the blocks of a path lie one after another from set 0. The three
// paths share the sets on purpose, and which sets they share is part of the archive format: the
// JPEG path's second block (8 + partial byte) is the general path's first block (8 + last byte)
// from set 8 on, and the image path's blocks overlap both. Set 1 (JPEG) and set 2 (image) are
// the paths' own first selections; the general path never selects sets 0..7.
namespace weight_sets {

inline constexpr std::int32_t kGeneralBlocks[] = {264, 256, 256, 256, 256, 256, 1536};
inline constexpr std::int32_t kJpegBlocks[] = {8, 256, 256};
inline constexpr std::int32_t kImageBlocks[] = {8, 24, 32, 256};

template <std::size_t N>
constexpr std::int32_t total(const std::int32_t (&blocks)[N]) {
  std::int32_t sum = 0;
  for (const std::int32_t b : blocks) sum += b;
  return sum;
}

}  // namespace weight_sets

// Mixer inputs per bit of every model that can run on one general-path bit, in mixing order. The
// JPEG path adds no model after the JPEG model, and the image path none after the image model;
// a hostile image header can leave the image model's inputs on the general path, so they count.
struct ModelInputs {
  const char* model;
  std::int32_t inputsPerBit;
};
inline constexpr ModelInputs kGeneralPathInputs[] = {
    {"constant", 1},
    {"repeat predictor", RepeatPredictor::kInputsPerBit},
    {"image model", ImageModel::kInputsPerBit},
    {"general bank", HashedContextBank::kInputsPerContext * 9},
    {"run tables", 3},
    {"gapped contexts", GappedContextModel::kInputsPerBit},
    {"separator distances", SeparatorDistanceModel::kInputsPerBit},
    {"periodic bits", PeriodicBitModel::kInputsPerBit},
    {"records", StrideContextModel::kInputsPerBit},
    {"words and lines", LexicalContextModel::kInputsPerBit},
    {"successors", SuccessorHistoryModel::kInputsPerBit},
    {"Markov graph", CloningMarkovModel::kInputsPerBit},
    {"x86 code", InstructionContextModel::kInputsPerBit},
};

constexpr std::int32_t mostGeneralPathInputs() {
  std::int32_t sum = 0;
  for (const ModelInputs& m : kGeneralPathInputs) sum += m.inputsPerBit;
  return sum;
}

class PredictorModels {
 public:
  // Mixer shape.
  static constexpr std::int32_t kMixerInputs = 800;
  static constexpr std::int32_t kWeightSets = 3088;
  static constexpr std::int32_t kSelectors = 7;
  static constexpr std::int32_t kInitialWeight = 128;
  static constexpr std::int32_t kGeneralContexts = 9;
  // The contexts of the banks that share one map pass per bit (bank_map_group.h): the general
  // bank's and, from level 4, those of the gapped, separator, record, word, successor and x86
  // models, in the order the banks are made and contribute.
  static constexpr std::int32_t kSharedMapContexts = kGeneralContexts + GappedContextModel::kBankContexts + SeparatorDistanceModel::kContexts +
                                                     StrideContextModel::kBanks * StrideContextModel::kContextsPerBank +
                                                     LexicalContextModel::kBankContexts + SuccessorHistoryModel::kContexts +
                                                     InstructionContextModel::kContexts;
  // Bank contexts one bit's record holds, in whole blocks of eight: those of the shared map pass
  // (101) and a block more, 112, or the image model's 16.
  static constexpr std::int32_t kRecordStates = 256;
  static_assert(bankMapBlocks(kSharedMapContexts + kBankMapBlock) <= kRecordStates);

  static_assert(weight_sets::total(weight_sets::kGeneralBlocks) <= kWeightSets);
  static_assert(weight_sets::total(weight_sets::kJpegBlocks) <= kWeightSets);
  static_assert(weight_sets::total(weight_sets::kImageBlocks) <= kWeightSets);
  static_assert(sizeof weight_sets::kGeneralBlocks / sizeof(std::int32_t) <= kSelectors);
  static_assert(mostGeneralPathInputs() <= kMixerInputs, "every bit's inputs fit the mixer");

  // Creates, in this order, the general bank, run tables 1 to 3 and the mixer, sized from the
  // session's level. The models are created later, on the first bit that needs each.
  explicit PredictorModels(ModellingSession& session);
  ~PredictorModels();
  PredictorModels(const PredictorModels&) = delete;
  PredictorModels& operator=(const PredictorModels&) = delete;

  // The per-bit work in three stages (bit_record.h), each touching only its own members:
  // makeRecord() runs after the state has advanced: it follows the framing, lets every model
  // append its inputs in the fixed order (the banks' map passes deferred), selects the weight
  // sets and makes the refinement's contexts. The record's bits.runMapPasses() is the second
  // stage. mixRecord() mixes and refines the finished record and returns the 12-bit probability
  // of the next bit; once that bit is known (coded or decoded), learnRecord() trains the sets the
  // record selected with it, before the next record is mixed. The stages may run on three
  // threads on three records at once: nothing in makeRecord() reads the mixer or the refinement.
  void makeRecord(PredictionRecord& record);
  std::int32_t mixRecord(PredictionRecord& record);
  void learnRecord(const PredictionRecord& record, std::int32_t bit);
  // With stages on several threads, the refinement's cells are fetched by the mixing stage
  // instead of the first (which on one thread fetches them while the models work).
  void prefetchRefinementWhenMixing() {
    prefetchRefinement_ = false;
    mixingPrefetchesRefinement_ = true;
  }

  // Read-only views for tests and diagnostics.
  std::int32_t segmentKind() const { return segmentKind_; }
  std::int32_t segmentBytesLeft() const { return segmentBytesLeft_; }
  std::int32_t imageBitPhase() const { return imageBitPhase_; }
  std::uint32_t orderHash(std::int32_t i) const { return orderHashes_[i]; }
  // The mixer, whose final stage holds the last mixed bit's first-stage outputs.
  const LogisticMixer& mixer() const { return mixer_; }
  const RepeatPredictor* repeatPredictor() const { return repeat_.get(); }
  const ImageModel* imageModel() const { return image_.get(); }
  bool largerModelSetCreated() const { return gapped_ != nullptr; }
  bool instructionModelCreated() const { return instruction_ != nullptr; }

 private:
  // Creates a model on the first bit that needs it; it then lives as long as the predictor.
  template <typename Model>
  [[gnu::always_inline]] Model& created(std::unique_ptr<Model>& model) {
    if (model == nullptr) create(model);
    return *model;
  }
  template <typename Model>
  [[gnu::noinline]] void create(std::unique_ptr<Model>& model);

  void followFraming();
  void updateByteContexts();
  void updateRuns();
  void contributeGeneral(BitRecord& record, std::int32_t lengthLog);
  // The count of known contexts comes from the record (BitRecord::selectWeightSetPlusKnown).
  void selectGeneralWeightSets(BitRecord& record, std::int32_t lengthLog);
  void createRefinement();

  ModellingSession& session_;
  const ModelState& state_;
  // The maps of the general bank and of the models' banks (from level 4), which the session
  // hands to them.
  BankMapGroup bankMaps_;
  // Bit histories of the order-0..6, 8 and 14 contexts: 2 MiB x 2^level.
  HashedContextBank generalBank_;
  // Long-context run tables for orders 7, 10 and 12: 16384 x 2^level elements of 4 bytes. A
  // payload is (run count, last byte that followed); the count is also the element's priority.
  BucketTable runTables_[3];
  // The payload each run table found last; valid for the life of the table (find() returns a
  // pointer into the table's fixed storage).
  std::uint8_t* runRecords_[3];
  bool prefetchRefinement_ = true;  // the first stage fetches the refinement's cells and the weight sets (one thread)
  std::int32_t lastInputCount_ = 0;  // the inputs of the record made last (how much of a set to fetch)
  // The mixing stage's own copy of the bit its mixer and refinement learn: the session's state
  // may be ahead of it when the stages run on several threads.
  // The mixing stage's members lie on cache lines of their own: it may run on another core.
  alignas(64) std::int32_t mixingBit_ = 0;
  bool mixingPrefetchesRefinement_ = false;  // !prefetchRefinement_, on the mixing stage's line
  LogisticMixer mixer_;

  // orderHashes_[i] hashes the last i bytes coded in the general path; entry 0 stays 0.
  alignas(64) std::uint32_t orderHashes_[16] = {};
  // Kind of the segment being coded and the countdown through the framing: it reaches -1 exactly
  // when a kind byte completes and -5 when the four length bytes have.
  std::int32_t segmentKind_ = kPlain;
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

}  // namespace tulvo
