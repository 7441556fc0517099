// BitRecord: what the models make for one bit, as plain data that one thread can fill and others
// finish and mix: the mixer inputs and weight-set selections, and the hashed banks' map passes,
// which are left for later as jobs over the state codes and run inputs their serial passes made.
//
// A bit goes through three stages, each touching its own state only:
//   1. the contexts: every model appends its inputs (appendInputs() leaves room for a bank's),
//      every bank makes its serial pass into the record's state arrays and defers its map pass
//      (deferMapPass()); a model whose inputs follow from nothing but its own state and the
//      coded bits defers all its work (deferModel()); the record's codedBit is the bit the
//      models learned in this step. The banks' serial passes (the only users of the random
//      source) may themselves be left for a stage of their own (deferSerialPass(), run by
//      runSerialPasses() in the order deferred), so that the models' own work and the banks'
//      chain of draws run on two threads: the one figure the models take from a bank, the
//      general bank's count of known contexts, then reaches the record's weight selection
//      through selectWeightSetPlusKnown() and another bank's context through its serial job;
//   2. the maps: runMapPasses() runs the deferred passes in order, each writing its bank's
//      inputs into the room left for them, then the deferred models; the banks' maps and the
//      deferred models belong to this stage alone;
//   3. the mixing: the mixer and the final refinement (which learn the record's codedBit).
// On one thread the stages run one after the other on one record, and a bank's map pass runs
// right after its serial pass (after the last one's, for banks that share their maps:
// deferSharedMapPass()); a pipeline's records defer the passes (deferMapPasses()) and run
// the stages on different records at once (nothing in stage 1 reads what stages 2 and 3 make).
//
// Easy to get wrong: a map pass writes whole blocks of eight contexts, so up to 42 inputs past its
// bank's own may be scratch; stage 1 has written later models' inputs there already, so
// runMapPasses() lets each pass write elsewhere and copies only its bank's inputs. The state
// arrays are zero-filled when made and only ever hold state codes and run records, so the
// contexts a pass reads past its own (whole blocks) always hold values in range.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/debug_check.h"
#include "common/fatal_error.h"
#include "common/prefetch.h"
#include "common/resource_meter.h"
#include "common/tracked_array.h"
#include "modelling/bank_map_kernels.h"
#include "modelling/mixer_inputs.h"

namespace tulvo {

class BitRecord {
 public:
  // Deferred map passes per bit: one per bank or group of banks.
  static constexpr std::int32_t kMostMapPasses = 16;
  // Contexts one deferred pass may cover, its last block of eight included.
  static constexpr std::int32_t kMostPassContexts = 256;
  // Deferred models per bit.
  static constexpr std::int32_t kMostModelJobs = 4;
  // Deferred serial passes per bit: one per bank.
  static constexpr std::int32_t kMostSerialPasses = 16;
  // Places the deferred map passes of a bit write their inputs to, in all: one per bank.
  static constexpr std::int32_t kMostPassOutputs = 32;

  // A bank's serial pass as stage 1 leaves it: the bank, its contexts and where in the bank's
  // log of contexts set the pass stands (hashed_context_bank.h). What the passes read of the
  // modelling state is the record's SerialStep, the same for every bank of the bit.
  struct SerialJob {
    void* bank;
    std::int16_t first;       // first context in the state arrays
    std::int16_t n;           // contexts
    std::uint32_t loggedEnd;  // the bank's contexts logged up to this point apply first
  };
  struct SerialStep {
    std::int32_t bitPosition;
    std::int32_t partialByte;
    std::int32_t codedBit;
    std::uint32_t lastByte;  // the byte completed last
  };
  // Runs the count jobs in order with step, each into the state arrays at newStates and
  // runRecords from its first context; contexts is the jobs' count of contexts together. The
  // jobs after knownJob (-1: none) take its bank's count of non-zero states as the count of
  // known contexts of this bit, which the call returns (0 without one). All jobs of a record are
  // one bank type's, so that one call runs them with one cursor on the random source. With
  // newStates null it fetches what the passes will touch first: fetch then says what
  // (prefetchSerialPasses()).
  using SerialPass = std::int32_t (*)(const SerialJob* jobs, std::int32_t count, std::int32_t contexts, std::int32_t knownJob,
                                      const SerialStep& step, std::int16_t* newStates, std::int16_t* runRecords, std::int32_t fetch);

  // A record for inputCapacity mixer inputs (a multiple of 8), selectors selections and banks
  // whose serial passes write up to stateCapacity contexts per bit (their blocks of eight
  // included), counted in meter.
  BitRecord(ResourceMeter& meter, std::int32_t inputCapacity, std::int32_t selectors, std::int32_t stateCapacity)
      : inputs(meter, inputCapacity, selectors),
        stateCapacity_(stateCapacity),
        ownStates_(meter, 2 * stateCapacity),
        newStates_(ownStates_.data()),
        runRecords_(ownStates_.data() + stateCapacity) {}
  // The same with the inputs and the state arrays in storage that the owner keeps (inputs:
  // inputCapacity + MixerInputs::kScratchInputs entries; states: 2 * stateCapacity entries,
  // zero-filled), so that the records of a pipeline lie one after the other.
  BitRecord(ResourceMeter& meter, std::int16_t* inputStorage, std::int32_t inputCapacity, std::int32_t selectors,
            std::int16_t* stateStorage, std::int32_t stateCapacity)
      : inputs(meter, inputStorage, inputCapacity, selectors),
        stateCapacity_(stateCapacity),
        newStates_(stateStorage),
        runRecords_(stateStorage + stateCapacity) {}
  BitRecord(const BitRecord&) = delete;
  BitRecord& operator=(const BitRecord&) = delete;

  // Starts the record of a new bit, made after the state learned codedBit.
  void begin(std::int32_t bit) {
    codedBit = bit;
    inputs.clear();
    stateCount_ = 0;
    passCount_ = 0;
    outputCount_ = 0;
    modelJobCount_ = 0;
    serialCount_ = 0;
    serialContexts_ = 0;
    knownJob_ = -1;
    knownSelection_ = -1;
  }

  // The inputs and selections, as LogisticMixer takes them.
  void addInput(std::int32_t x) { inputs.addInput(x); }
  std::int16_t* appendInputs(std::int32_t count) { return inputs.appendInputs(count); }
  void selectWeightSet(std::int32_t c, std::int32_t range) { inputs.selectWeightSet(c, range); }
  void selectNearWeightSet(std::int32_t c, std::int32_t range) { inputs.selectNearWeightSet(c, range); }
  std::int32_t inputCount() const { return inputs.count(); }

  // Room for the state codes and run inputs of contexts contexts (rounded up to whole blocks of
  // eight): the index of the first and where they go.
  struct StateRange {
    std::int32_t first;
    std::int16_t* newStates;
    std::int16_t* runRecords;
  };
  StateRange reserveStates(std::int32_t contexts) {
    const std::int32_t first = stateCount_;
    const std::int32_t blocks = bankMapBlocks(contexts);
    if (blocks > stateCapacity_ - first) fatalError("Bit record state capacity exceeded");
    stateCount_ = first + blocks;
    return {first, newStates_ + first, runRecords_ + first};
  }

  // Leaves the map pass over contexts first .. first + n - 1 of the state arrays, with the maps
  // (whose own state and run arrays and run key are not used), to runMapPasses(); its inputs go
  // to out, which appendInputs() reserved. bitPosition and partialByte are the bit's (the same
  // for every pass of the record): the run inputs follow from them and the run records.
  void deferMapPass(const BankMapArrays& maps, BankMapKernel pass, std::int32_t first, std::int32_t n, std::int16_t* out,
                    std::int32_t bitPosition, std::int32_t partialByte) {
    setRunKey(bitPosition, partialByte);
    if (!deferring_) {
      // On one thread the pass runs at once, into the record, as the bank's inputs are made:
      // its scratch past 6n is overwritten by the inputs that follow.
      pass(passArrays(maps, first, 0), n, codedBit, out);
      return;
    }
    const PassOutput output{0, n, out};
    addPass(maps, pass, first, 0, n, &output, 1);
  }
  // Where the inputs of a map pass over the contexts of several banks go: those of its contexts
  // context .. context + n - 1 (counted from the pass's first) to out, which appendInputs()
  // reserved.
  struct PassOutput {
    std::int32_t context;
    std::int32_t n;
    std::int16_t* out;
  };
  // The same for a pass over the contexts of several banks (bank_map_group.h) whose inputs lie
  // apart: contexts first .. first + n - 1 of the state arrays with the maps from map mapFirst
  // on, their inputs to outputs[0 .. outputCount - 1], in context order. On one thread the pass
  // runs at once, into a buffer, and each output is copied where it goes: the inputs of other
  // models between them are there already.
  void deferSharedMapPass(const BankMapArrays& maps, BankMapKernel pass, std::int32_t first, std::int32_t mapFirst, std::int32_t n,
                          const PassOutput* outputs, std::int32_t outputCount, std::int32_t bitPosition, std::int32_t partialByte) {
    setRunKey(bitPosition, partialByte);
    if (!deferring_) {
      if (bankMapBlocks(n) > kMostPassContexts) fatalError("Bit record map pass capacity exceeded");
      alignas(64) std::int16_t made[6 * kMostPassContexts];
      pass(passArrays(maps, first, mapFirst), n, codedBit, made);
      for (std::int32_t k = 0; k < outputCount; ++k) copyInputs(outputs[k].out, made, outputs[k].context, outputs[k].n);
      return;
    }
    addPass(maps, pass, first, mapFirst, n, outputs, outputCount);
  }
  // A model's whole step for this bit: job(model, codedBit, bitPosition, out) learns the coded
  // bit and writes the model's count inputs for the next one to out, reading nothing but the
  // model's own state and its arguments. Reserves the inputs; on one thread the job runs at once.
  using ModelJob = void (*)(void* model, std::int32_t codedBit, std::int32_t bitPosition, std::int16_t* out);
  void deferModel(ModelJob job, void* model, std::int32_t bitPosition, std::int32_t count) {
    std::int16_t* const out = appendInputs(count);
    if (!deferring_) {
      job(model, codedBit, bitPosition, out);
      return;
    }
    if (modelJobCount_ == kMostModelJobs) fatalError("Bit record model job capacity exceeded");
    modelJobs_[modelJobCount_++] = {job, model, bitPosition, static_cast<std::int32_t>(out - inputs.inputs())};
  }

  // From now on map passes and deferred models wait for runMapPasses(), for a record that
  // another thread finishes. Either way the inputs are the same.
  void deferMapPasses() { deferring_ = true; }

  // A bank's serial pass left to runSerialPasses() (only for a bank whose session runs the
  // serial passes apart, which defers all of them; the map passes are then deferred too). The
  // step is the bit's, the same for every bank of the record: the first pass stores it. Job and
  // step come by value, so that their fields go from registers to the record: a copy of a
  // struct the caller has just written field by field to its stack waits for those stores.
  [[gnu::always_inline]] void deferSerialPass(SerialPass pass, SerialJob job, SerialStep step) {
    TULVO_CHECK(deferring_);
    TULVO_CHECK(serialCount_ == 0 || (step.bitPosition == serialStep_.bitPosition && step.partialByte == serialStep_.partialByte &&
                                      step.codedBit == serialStep_.codedBit && step.lastByte == serialStep_.lastByte));
    if (serialCount_ == kMostSerialPasses) fatalError("Bit record serial pass capacity exceeded");
    if (serialCount_ == 0) {
      serialPass_ = pass;
      serialStep_ = step;
    }
    serialJobs_[serialCount_++] = job;
    serialContexts_ += job.n;
  }
  // The count of known contexts of this bit is the one the bank that contributed last returns:
  // known on one thread (the pass ran), left to runSerialPasses() when it was deferred.
  void knownFromLastPass(std::int32_t count) {
    known_ = count;
    if (serialCount_ > 0) knownJob_ = serialCount_ - 1;
  }
  // The weight set c + (known - 2, at least 0) of range: selected at once when the count is
  // known, else raised by runSerialPasses() once it is.
  void selectWeightSetPlusKnown(std::int32_t c, std::int32_t range) {
    if (knownJob_ < 0) {
      inputs.selectWeightSet(c + beyondTwo(known_), range);
      return;
    }
    knownSelection_ = inputs.selectedCount();
    inputs.selectWeightSet(c, range);
  }

  // The contexts stage: every deferred serial pass, in the order deferred, then the selection
  // that waited for the count of known contexts.
  void runSerialPasses() {
    known_ = serialCount_ > 0 ? serialPass_(serialJobs_, serialCount_, serialContexts_, knownJob_, serialStep_, newStates_, runRecords_, 0) : 0;
  }
  // The mixing stage, before it reads the selection: the selection that waited for the count of
  // known contexts takes it (the selection's line is the mixing stage's to read next, so the
  // contexts stage does not write it).
  void completeSelection() {
    if (knownSelection_ >= 0) inputs.raiseSelection(knownSelection_, beyondTwo(known_));
  }
  // The lines of the record the contexts stage reads (the fixed fields, the counts, then the
  // jobs), for a stage that fetches them ahead; kSerialLines lines from serialLines(). Its
  // address reads nothing.
  static constexpr std::int32_t kSerialLines = 5;
  const void* serialLines() const { return &stateCapacity_; }
  // For a stage after the contexts stage that fetches a record ahead, addresses only: the lines
  // it reads before the inputs, the inputs' fixed fields and their counts, the record's fixed
  // fields and its counts. A stage reads them once in a ring of records, so in between they
  // leave its caches even where no other stage writes them.
  void prefetchHeader() const {
    prefetchLine(this);
    prefetchLine(inputs.countLine());
    prefetchLine(&stateCapacity_);
    prefetchLine(&codedBit);
  }
  // The same for the first deferred pass, output and model, what runMapPasses() reads next (a
  // pipeline's record has one pass, over every bank that shares the maps, three or four outputs
  // and the Markov graph's step).
  void prefetchDeferred() const {
    prefetchLine(passes_);
    prefetchLine(outputs_);
    prefetchLine(modelJobs_);
  }
  // What the deferred passes of a record that begins a byte touch first, for a stage that fetches
  // it ahead: the buckets of the contexts set for the byte, then (found in those, so fetched once
  // they have come) the buckets that the second-occurrence fills of those contexts will write.
  enum class Fetch : std::int32_t { kFirstBuckets = 0, kSecondOccurrences = 1 };
  bool passesBeginByte() const { return serialCount_ > 0 && serialStep_.bitPosition == 0; }
  // Fetches what of a record that begins a byte, at most two records before its passes (while
  // those of bit positions 6 and 7 of the byte before run): what they and its own passes make
  // stays the same (the banks may take the record's contexts on at once, since the passes in
  // between read none of them).
  void prefetchSerialPasses(Fetch what) const {
    TULVO_CHECK(passesBeginByte());
    serialPass_(serialJobs_, serialCount_, serialContexts_, -1, serialStep_, nullptr, nullptr, static_cast<std::int32_t>(what));
  }

  // Stage 2: every deferred map pass, in the order deferred. Each pass writes into a buffer of
  // this thread's (whole blocks, scratch and all) and only its bank's inputs are copied into the
  // record: the record's lines may still sit in another core's cache, and the pass then neither
  // reads them nor overwrites what stage 1 put after its inputs.
  void runMapPasses() {
    std::int16_t* const in = inputs.inputs();
    alignas(64) std::int16_t made[6 * kMostPassContexts];
    for (std::int32_t k = 0; k < passCount_; ++k) {
      const DeferredPass& d = passes_[k];
      d.pass(passArrays(*d.maps, d.first, d.mapFirst), d.n, codedBit, made);
      for (std::int32_t j = d.firstOutput; j < d.firstOutput + d.outputCount; ++j) {
        copyInputs(in + outputs_[j].firstInput, made, outputs_[j].context, outputs_[j].n);
      }
    }
    for (std::int32_t k = 0; k < modelJobCount_; ++k) {
      const DeferredModel& d = modelJobs_[k];
      d.job(d.model, codedBit, d.bitPosition, in + d.firstInput);
    }
  }

  std::int32_t modelJobCount() const { return modelJobCount_; }

  std::int32_t mapPassCount() const { return passCount_; }
  std::int32_t stateCount() const { return stateCount_; }

  MixerInputs inputs;

 private:
  struct DeferredPass {
    const BankMapArrays* maps;
    BankMapKernel pass;
    std::int32_t first;        // first context in the state arrays
    std::int32_t mapFirst;     // and its map in the maps
    std::int32_t n;            // contexts
    std::int32_t firstOutput;  // its outputs in outputs_
    std::int32_t outputCount;
  };
  struct DeferredOutput {
    std::int32_t context;     // the first context of the output, from the pass's first
    std::int32_t n;           // contexts
    std::int32_t firstInput;  // where their 6n inputs start
  };
  struct DeferredModel {
    ModelJob job;
    void* model;
    std::int32_t bitPosition;
    std::int32_t firstInput;  // where its inputs start
  };
  static std::int32_t beyondTwo(std::int32_t known) { return known > 2 ? known - 2 : 0; }
  // The inputs of contexts context .. context + n - 1 of a pass that wrote made, to to.
  static void copyInputs(std::int16_t* to, const std::int16_t* made, std::int32_t context, std::int32_t n) {
    std::memcpy(to, made + 6 * context, sizeof(std::int16_t) * 6u * static_cast<std::uint32_t>(n));
  }
  void setRunKey(std::int32_t bitPosition, std::int32_t partialByte) {
    runShift_ = 7 - bitPosition;
    runPartial_ = 2u * static_cast<std::uint32_t>(partialByte);
  }
  // The arrays a pass over contexts first .. of the state arrays takes, with the maps from map
  // mapFirst on.
  BankMapArrays passArrays(const BankMapArrays& maps, std::int32_t first, std::int32_t mapFirst) const {
    BankMapArrays now = maps;
    now.lastIndices += mapFirst;
    now.lastEntries += mapFirst;
    now.mapFirst = mapFirst;
    now.newStates = newStates_ + first;
    now.runRecords = runRecords_ + first;
    now.runShift = runShift_;
    now.runPartial = runPartial_;
    return now;
  }
  void addPass(const BankMapArrays& maps, BankMapKernel pass, std::int32_t first, std::int32_t mapFirst, std::int32_t n,
               const PassOutput* outputs, std::int32_t outputCount) {
    if (passCount_ == kMostMapPasses || bankMapBlocks(n) > kMostPassContexts || outputCount > kMostPassOutputs - outputCount_) {
      fatalError("Bit record map pass capacity exceeded");
    }
    passes_[passCount_++] = {&maps, pass, first, mapFirst, n, outputCount_, outputCount};
    for (std::int32_t k = 0; k < outputCount; ++k) {
      const PassOutput& o = outputs[k];
      outputs_[outputCount_++] = {o.context, o.n, static_cast<std::int32_t>(o.out - inputs.inputs())};
    }
  }

  // Fixed once the record is set up, on a line of its own; what changes every bit follows on
  // lines of its own.
  alignas(64) std::int32_t stateCapacity_;
  TrackedArray<std::int16_t, 64> ownStates_;  // both arrays below, unless stored elsewhere
  std::int16_t* newStates_;                    // stateCapacity entries, each 0..1023
  std::int16_t* runRecords_;                   // stateCapacity entries: count | byte << 8
  bool deferring_ = false;                     // map passes wait for runMapPasses()

 public:
  alignas(64) std::int32_t codedBit = 0;  // the bit the models learned before making this record

 private:
  std::int32_t stateCount_ = 0;  // reserved, in whole blocks
  std::int32_t passCount_ = 0;
  std::int32_t modelJobCount_ = 0;
  std::int32_t serialCount_ = 0;
  std::int32_t serialContexts_ = 0;  // the deferred jobs' contexts together
  std::int32_t known_ = 0;           // the count of known contexts, once known
  std::int32_t knownJob_ = -1;       // the deferred pass that returns it, or -1
  std::int32_t knownSelection_ = -1; // the selection that waits for it, or -1
  std::int32_t runShift_ = 7;        // the bit's run key, for its map passes
  std::uint32_t runPartial_ = 2;
  // What the contexts stage reads of a record lies on its first kSerialLines lines.
  SerialPass serialPass_ = nullptr;
  SerialStep serialStep_{};
  SerialJob serialJobs_[kMostSerialPasses];
  DeferredPass passes_[kMostMapPasses];
  std::int32_t outputCount_ = 0;
  DeferredOutput outputs_[kMostPassOutputs];
  DeferredModel modelJobs_[kMostModelJobs];
};

}  // namespace tulvo
