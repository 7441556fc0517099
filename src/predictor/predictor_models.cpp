// The per-bit driver: framing countdown, the models in their fixed order, the predictor's own
// order-n contexts, the weight-set selections of the three paths.
#include "predictor/predictor_models.h"

#include <new>

#include "common/big_endian.h"
#include "common/segment_kind.h"
#include "modelling/fixed_point.h"

namespace tulvo {

namespace {

std::uint32_t generalBankBytes(std::int32_t level) { return (std::uint32_t{2} << 20) << level; }
std::int32_t runTableElements(std::int32_t level) { return std::int32_t{16384} << level; }

// Run record (count, last byte) of a run table: a new or broken run restarts at 1, a repeat counts
// up to 255 and stays there.
void updateRun(std::uint8_t* record, std::uint8_t lastByte) {
  if (record[0] == 0 || record[1] != lastByte) {
    record[0] = 1;
    record[1] = lastByte;
  } else if (record[0] != 255) {
    ++record[0];
  }
}

}  // namespace

// The tables inside a model report a failed allocation through fatalError; the object
// allocations themselves are reported the same way, so the run ends with "Out of memory" instead
// of terminating.
template <typename Model>
void PredictorModels::create(std::unique_ptr<Model>& model) {
  try {
    model = std::make_unique<Model>(session_);
  } catch (const std::bad_alloc&) {
    fatalError("Out of memory");
  }
}

PredictorModels::PredictorModels(ModellingSession& session)
    : session_(session),
      state_(session.state),
      bankMaps_(session, session.state.level >= 4 ? kSharedMapContexts : kGeneralContexts),
      generalBank_(session, generalBankBytes(session.state.tableLevel), kGeneralContexts, bankMaps_),
      runTables_{BucketTable(session.meter, 4, runTableElements(session.state.tableLevel)),
                 BucketTable(session.meter, 4, runTableElements(session.state.tableLevel)),
                 BucketTable(session.meter, 4, runTableElements(session.state.tableLevel))},
      mixer_(session, mixingBit_, kMixerInputs, kWeightSets, kSelectors, kInitialWeight) {
  session.bankMaps = &bankMaps_;
  for (std::int32_t i = 0; i < 3; ++i) {
    BucketTable& table = runTables_[i];
    session.backTable(table.storage(), table.storageBytes(), ModellingSession::TableUse::kScattered);
    runRecords_[i] = table.find(0);
  }
}

PredictorModels::~PredictorModels() { session_.bankMaps = nullptr; }

// The refinement learns the bit the mixing stage holds, which may run behind the state.
void PredictorModels::createRefinement() {
  try {
    refinement_ = std::make_unique<FinalRefinement>(session_, mixingBit_);
  } catch (const std::bad_alloc&) {
    fatalError("Out of memory");
  }
}

// Called at each byte boundary. The countdown is kept in unsigned arithmetic: a length with its
// top bit set (never written by the framing) must not make the decrement overflow.
void PredictorModels::followFraming() {
  const ModelState& s = state_;
  segmentBytesLeft_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(segmentBytesLeft_) - 1u);
  if (segmentBytesLeft_ == -1) {
    segmentKind_ = s.byteBack(1);
  } else if (segmentBytesLeft_ == -5) {
    const std::uint8_t lengthBytes[4] = {s.byteBack(4), s.byteBack(3), s.byteBack(2), s.byteBack(1)};
    std::uint32_t length = loadBigEndian32(lengthBytes);
    if (segmentKind_ == kExecutable) length += kExecutablePayloadHeaderBytes;
    segmentBytesLeft_ = static_cast<std::int32_t>(length);
  }
}

void PredictorModels::makeRecord(PredictionRecord& record) {
  const ModelState& s = state_;
  const std::int32_t bp = s.bitPosition;
  const std::int32_t pb = s.partialByte;
  BitRecord& bits = record.bits;
  bits.begin(s.codedBit);
  if (bp == 0) followFraming();
  // The refiners' cells are known now; on one thread, fetch them while the models and the mixer
  // work (prefetchRefinement_ is true exactly when the stages run in turn on one thread).
  if (refinement_ == nullptr) createRefinement();
  record.refinement = refinement_->contexts();
  if (prefetchRefinement_) refinement_->prefetch(record.refinement);

  bits.addInput(256);
  const std::int32_t jpeg = created(jpeg_).contribute(bits);
  const std::int32_t length = created(repeat_).contribute(bits);
  const std::int32_t lengthLog = fixedLog2(length & 65535);
  const std::int32_t rowDistance = created(image_).contribute(bits);

  if (jpeg != 0) {
    using weight_sets::kJpegBlocks;
    bits.selectWeightSet(1, kJpegBlocks[0]);
    bits.selectWeightSet(pb, kJpegBlocks[1]);
    bits.selectWeightSet(s.byteBack(1), kJpegBlocks[2]);
  } else if (rowDistance > 0) {
    using weight_sets::kImageBlocks;
    imageBitPhase_ = imageBitPhase_ + 1 == kImageBlocks[1] ? 0 : imageBitPhase_ + 1;
    bits.selectWeightSet(2, kImageBlocks[0]);
    bits.selectWeightSet(imageBitPhase_, kImageBlocks[1]);
    bits.selectWeightSet((s.byteBack(rowDistance) + s.byteBack(3)) >> 4, kImageBlocks[2]);
    bits.selectWeightSet(pb, kImageBlocks[3]);
  } else {
    contributeGeneral(bits, lengthLog);
  }
  // The zeros the mixer reads up to a multiple of 8, made here so that the mixing stage only
  // reads the record (the map passes left for later never write past their own inputs).
  bits.inputs.pad();
  // On one thread the selected weight sets are fetched while the map passes and the models'
  // deferred steps work: now on the JPEG and image paths, on the general path as soon as the
  // selection is known (contributeGeneral).
  if (prefetchRefinement_ && (jpeg != 0 || rowDistance > 0)) mixer_.prefetchSelected(bits.inputs, bits.inputs.count());
  lastInputCount_ = bits.inputs.count();
}

std::int32_t PredictorModels::mixRecord(PredictionRecord& record) {
  mixingBit_ = record.bits.codedBit;
  record.bits.completeSelection();
  if (mixingPrefetchesRefinement_) refinement_->prefetch(record.refinement);
  // On one thread makeRecord() fetched the sets (prefetchRefinement_ is set exactly then).
  const std::int32_t p = mixer_.mix(record.bits.inputs, prefetchRefinement_);
  return refinement_->refine(p, record.refinement);
}

void PredictorModels::learnRecord(const PredictionRecord& record, std::int32_t bit) {
  mixingBit_ = bit;
  mixer_.learn(record.bits.inputs);
}

// The order-n hashes advance only on bytes of the general path; the run records of the bank and
// of the run tables then take the byte completed last, wherever it was coded. The run tables'
// buckets are only fetched here; updateRuns() uses them after the bank's first pass of the byte.
void PredictorModels::updateByteContexts() {
  const ModelState& s = state_;
  const std::uint8_t c1 = s.byteBack(1);
  for (std::int32_t i = 15; i >= 1; --i) orderHashes_[i] = orderHashes_[i - 1] * 257u + c1 + 1u;
  runTables_[0].prefetch(orderHashes_[7]);
  runTables_[1].prefetch(orderHashes_[10]);
  runTables_[2].prefetch(orderHashes_[12]);
  for (std::int32_t i = 0; i <= 6; ++i) generalBank_.setContext(orderHashes_[i]);
  generalBank_.setContext(orderHashes_[8]);
  generalBank_.setContext(orderHashes_[14]);
}

// Each run table's last record learns the byte completed last, then the table looks up the new
// byte's record. Nothing else touches the run tables, so this may come anywhere in the bit.
void PredictorModels::updateRuns() {
  const std::uint8_t c1 = state_.byteBack(1);
  updateRun(runRecords_[0], c1);
  runRecords_[0] = runTables_[0].find(orderHashes_[7]);
  updateRun(runRecords_[1], c1);
  runRecords_[1] = runTables_[1].find(orderHashes_[10]);
  updateRun(runRecords_[2], c1);
  runRecords_[2] = runTables_[2].find(orderHashes_[12]);
}

void PredictorModels::contributeGeneral(BitRecord& record, std::int32_t lengthLog) {
  const ModelState& s = state_;
  const std::int32_t bp = s.bitPosition;
  if (bp == 0) {
    updateByteContexts();
    // Every bank's contexts of the new byte before any bank's first lookup, so that all their
    // bit-0 buckets are fetched at once, while the work below goes on. The models are created in
    // the order of their contributions below.
    if (s.level >= 4) {
      created(gapped_).beginByte(lengthLog);
      created(separator_).beginByte();
      created(periodic_);
      created(stride_).beginByte();
      created(lexical_).beginByte();
      created(successor_).beginByte();
      created(cloning_);
      if (segmentKind_ == kExecutable) created(instruction_).beginByte();
    }
  }
  // Where the serial passes run apart the count is 0 here and the record takes the bank's count
  // when its pass runs: the gapped bank's known slot and the weight selection wait for it there.
  const std::int32_t known = generalBank_.contribute(record);
  record.knownFromLastPass(known);
  // The selection reads nothing the models below make, so it is made before them: on one thread
  // the sets are fetched while the models work, for as many inputs as the last bit had (the
  // inputs are not all made yet; the mixer reads any line left on its own).
  selectGeneralWeightSets(record, lengthLog);
  if (prefetchRefinement_) mixer_.prefetchSelected(record.inputs, lastInputCount_);
  if (bp == 0) updateRuns();

  // A run table votes for the bit its last byte had, while that byte agrees with this one so far.
  for (const std::uint8_t* run : runRecords_) {
    const std::int32_t count = run[0];
    const std::int32_t runByte = run[1];
    std::int32_t input = 0;
    if (((runByte + 256) >> (8 - bp)) == s.partialByte) {
      input = (((runByte >> (7 - bp)) & 1) != 0 ? 8 : -8) * fixedLog2(count + 1);
    }
    record.addInput(input);
  }

  if (s.level >= 4) {
    created(gapped_).contribute(record, lengthLog, known);
    created(separator_).contribute(record);
    created(periodic_).contribute(record);
    created(stride_).contribute(record);
    created(lexical_).contribute(record);
    created(successor_).contribute(record);
    created(cloning_).contribute(record);
    if (segmentKind_ == kExecutable) created(instruction_).contribute(record);
  }
  bankMaps_.finish(record);
}

void PredictorModels::selectGeneralWeightSets(BitRecord& record, std::int32_t lengthLog) {
  const ModelState& s = state_;
  const std::int32_t bp = s.bitPosition;
  const std::int32_t pb = s.partialByte;
  const std::int32_t c1 = s.byteBack(1);
  const std::int32_t c2 = s.byteBack(2);
  const std::int32_t c3 = s.byteBack(3);

  using weight_sets::kGeneralBlocks;
  // The sets of the last three bytes are the last bit's sets too, except at a byte boundary.
  if (bp == 0) {
    record.selectWeightSet(c1 + 8, kGeneralBlocks[0]);
  } else {
    record.selectNearWeightSet(c1 + 8, kGeneralBlocks[0]);
  }
  record.selectWeightSet(pb, kGeneralBlocks[1]);
  // At most 8 * 7 + 7 + 64 + 128 = 255, with the count of known contexts beyond two (at most 7).
  std::int32_t v = 8 * (c1 >> 5);
  if (c1 == c2) v += 64;
  if (segmentKind_ == kExecutable) v += 128;
  record.selectWeightSetPlusKnown(v, kGeneralBlocks[2]);
  if (bp == 0) {
    record.selectWeightSet(c2, kGeneralBlocks[3]);
    record.selectWeightSet(c3, kGeneralBlocks[4]);
  } else {
    record.selectNearWeightSet(c2, kGeneralBlocks[3]);
    record.selectNearWeightSet(c3, kGeneralBlocks[4]);
  }
  record.selectWeightSet(lengthLog, kGeneralBlocks[5]);

  // 0..255 at a byte boundary; 256..1535 inside a byte, where u & 0xC0 holds the first two bits
  // of the current byte once they are known (at bit position 1 its bit 6 is the top bit of c3).
  std::int32_t x;
  if (bp == 0) {
    x = (c1 & 0xF0) + 4 * (c2 >> 6) + 2 * static_cast<std::int32_t>(s.lastFourBytes >> 31) + (c3 >> 7);
  } else {
    std::int32_t u = pb << (8 - bp);
    if (bp == 1) u += c3 >> 1;
    x = (c1 >> 5) + 8 * (c2 >> 5) + 256 * (bp < 5 ? bp : 5) + (u & 0xC0);
  }
  record.selectWeightSet(x, kGeneralBlocks[6]);
}

}  // namespace tulvo
