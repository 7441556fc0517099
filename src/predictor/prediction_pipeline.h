// PredictionPipeline: a compression's predictor with its stages on threads of their own, each
// working on a different bit.
//
// Compression knows every bit before it codes it, and no model reads what the mixer, the
// refinement or the coder make, so the first stage (the models and the banks' serial passes,
// with the one random source) can run ahead of the second (the banks' map passes), and both
// ahead of the third (the mixer and the refinement), which stays on the coder's thread. With
// four threads the first stage is cut in two: the models, which set the banks' contexts and
// leave the banks' serial passes in the record (bit_record.h), and the serial passes, the one
// chain of draws, on a thread of their own (the contexts stage):
//   threads 2: a worker runs stage 1; the caller's thread runs stages 2 and 3;
//   threads 3: one worker per stage 1 and 2; the caller's thread runs stage 3;
//   threads 4: one worker per model stage, contexts stage and stage 2; the caller runs stage 3.
// Every stage runs exactly the code and the order of the single-threaded predictor on each
// record, so the probabilities, and with them the archive, are the same for every thread count.
// The slowest stage bounds the speed: stage 1 with up to three threads, the contexts stage
// (nearly all of it the serial passes themselves) with four. What a record's lines cost to move
// from core to core comes on top, so the stages after the first fetch the lines of the record
// they take next a few records ahead (the contexts stage its fixed fields, counts and jobs, the
// buckets of the next byte's contexts once that record is made, and a batch ahead, for writing,
// the state arrays its passes fill, which the second stage's core read last; the second stage
// and the mixing the record's header, then its inputs and state arrays, and the second stage
// its deferred pass, outputs and model step). Stage 1 fetches only the
// two lines of a record's header (its fixed fields and its counts, which it reads first) a few
// records ahead: measured, fetching the input lines it writes as well (up to 30 a bit) made it
// slower.
// A record still being made is never fetched by another stage: that takes its lines from under
// the stage that writes them.
//
// What is handed over, and who owns it (all single producer, single consumer):
//   - bytes: a ring of kBytes bytes written by the caller (push) and read by stage 1; a slot is
//     written again only once every bit of its byte has been coded;
//   - records: a ring of kRecords PredictionRecords (their inputs and state arrays one block,
//     record after record); record g is made by stage 1 after the state learned global bit g,
//     (with four threads) passed by the contexts stage, finished by stage 2, mixed for bit g + 1
//     and learned with it by stage 3, and then free for record g + kRecords;
//   - the banks' logs of contexts set (hashed_context_bank.h): written by stage 1, read by the
//     contexts stage up to the position each record's jobs give, which stage 1 reaches only
//     once the record is made, and far enough behind that the log never overwrites a context
//     the contexts stage has not applied (asserted against kRecords);
//   - counts (StageSignal): bytes pushed, records made, records passed (the contexts stage's
//     output, four threads), records finished, records released; each
//     stage publishes its count after every handoff batch (handoffBytes bytes or their bits'
//     records) and before it waits, so that no two stages wait on each other;
//   - the models' notes: stage 1 holds them and queues them with their record's number; the
//     caller's thread notes them again, on notes(), when it has mixed that record, so that they
//     come out in the order and beside the files they belong to.
// A failure on a worker (out of memory) stops every stage and is thrown again on the caller's
// thread by its next wait; the destructor stops and joins the workers from any state.
//
// A worker that cannot be started (a process limit, a cgroup's pids limit) costs speed only:
// the contexts stage's worker starts first, then the second stage's, then the first's; with the
// contexts stage's refused the first stage keeps the serial passes (the three-thread layout);
// with the second stage's refused the caller's thread runs the map passes (after the contexts
// stage's worker, if that runs; else the two-thread layout); with the first stage's refused,
// the pipeline does not run at all (running() is false) and has left the predictor as it found
// it, for the caller to code on its own thread. The archive is the same in every case.
//
// Easy to get wrong: record g serves bit g + 1, so bit 0 is coded at 2048 with no record; and
// the caller must learn each bit (coded()) before it asks for the next probability.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/model_notes.h"
#include "common/page_populator.h"
#include "common/prefetch.h"
#include "common/stage_signal.h"
#include "common/tracked_array.h"
#include "predictor/bit_predictor.h"
#include "predictor/prediction_record.h"

namespace tulvo {

class PredictionPipeline {
 public:
  // The most threads the stages can use.
  static constexpr std::int32_t kMostThreads = 4;
  // Records in flight (4,548 bytes each with their inputs, state arrays and count, 9.3 MB in
  // all): room for eight batches of the default handoff, so that a stage that sleeps in its
  // wait, or whose thread the host holds up for a few milliseconds, does not hold the others up.
  // Measured on four threads against 1,024 records (ABBA pairs on 512 KiB): wall time 0.88x on
  // code and 0.91x on text, a quarter fewer sleeps; 4,096 records gave nothing more.
  static constexpr std::int32_t kRecords = 2048;
  // Bytes pushed ahead of the coder's bit; a power of two.
  static constexpr std::int32_t kBytes = 1 << 16;
  static constexpr std::int32_t kDefaultHandoffBytes = 32;
  // How many records ahead stages 2 and 3 fetch the lines of the record they take next, and
  // stage 1 the header lines of the record it makes.
  static constexpr std::uint64_t kPrefetchDistance = 2;
  static constexpr std::uint64_t kHeaderPrefetchDistance = 4;
  // The contexts stage takes the state arrays of kStateFetchRecords records for writing at a
  // time, those from kStateFetchRecords records on (see runContextsStage).
  static constexpr std::uint64_t kStateFetchRecords = 8;
  // Entries of each record's inputs (in whole cache lines) and state arrays in the storage.
  static constexpr std::int32_t kInputStride = (BitPredictor::recordInputs() + 31) & ~31;
  static constexpr std::int32_t kStateStride = BitPredictor::recordStates();

  // The workers' stages, as a thread starter is told them.
  enum class Stage { kFirst, kSecond, kContexts };
  // Starts a worker's thread running body, or throws std::system_error (as std::thread does when
  // the system refuses a thread). startThread() is the program's; a test gives one that refuses.
  using ThreadStarter = std::function<std::thread(Stage stage, std::function<void()> body)>;
  static std::thread startThread(Stage, std::function<void()> body) { return std::thread(std::move(body)); }

  // Runs predictor's stages on threads (2 to 4; more count as 4), handing work forward every
  // handoffBytes bytes (1 .. any; batches larger than the rings hand over when a ring is full),
  // with as many workers as start can start (see above).
  // The predictor's level is 1 or more; nothing may have been coded with it.
  PredictionPipeline(BitPredictor& predictor, std::int32_t threads, std::int32_t handoffBytes,
                     const ThreadStarter& start = startThread);
  ~PredictionPipeline();
  PredictionPipeline(const PredictionPipeline&) = delete;
  PredictionPipeline& operator=(const PredictionPipeline&) = delete;

  // The caller's side. bytes are pushed while roomForByte(); every pushed byte's bits are then
  // coded in order: probability(g) for global bit g >= 1, the bit coded, then coded(g, bit).
  bool roomForByte() const { return pushed_ - codedBytes_ < std::uint64_t{kBytes} - 1u; }
  void push(std::uint8_t byte) {
    bytes_[static_cast<std::uint32_t>(pushed_) & (kBytes - 1)] = byte;
    ++pushed_;
    if (pushed_ - bytesPublished_ >= static_cast<std::uint64_t>(handoffBytes_)) publishBytes();
  }
  std::uint64_t pushed() const { return pushed_; }
  std::uint64_t codedBytes() const { return codedBytes_; }
  std::uint8_t byteAt(std::uint64_t i) const { return bytes_[static_cast<std::uint32_t>(i) & (kBytes - 1)]; }
  // The probability of global bit g (g >= 1): record g - 1, waited for, mixed and refined.
  std::int32_t probability(std::uint64_t g) {
    if (g > finishedSeen_) waitForFinished(g);
    // The inputs of a record a few bits on lie in another core's cache: fetch them now.
    PredictionRecord& record = *ring_[(g - 1) & recordMask_];
    if (g - 1 + kPrefetchDistance < finishedSeen_) {
      prefetchRecord(g - 1 + kPrefetchDistance, lastInputs_, mapsHere_ ? lastStates_ : 0);
      // And what mixing it reads before the inputs: the record's header, its selections and the
      // refinement's contexts (mixRecord() 844 to 1,008 samples per 1,000 of the dot products
      // without these fetches, 494 to 607 with them).
      const PredictionRecord& ahead = *ring_[(g - 1 + kPrefetchDistance) & recordMask_];
      ahead.bits.prefetchHeader();
      if (mapsHere_) ahead.bits.prefetchDeferred();
      prefetchLine(ahead.bits.inputs.selectedSets());
      prefetchLine(&ahead.refinement);
    }
    lastInputs_ = record.bits.inputCount();
    lastStates_ = record.bits.stateCount();
    if (mapsHere_) BitPredictor::finish(record);
    return predictor_.mix(record);
  }
  // Bit g (g >= 1) was coded as bit: the mixing stage learns it and record g - 1 is free.
  void coded(std::uint64_t g, std::int32_t bit) {
    predictor_.learn(*ring_[(g - 1) & recordMask_], bit);
    if (g - releasedPublished_ >= batchRecords_) {
      releasedPublished_ = g;
      released_.publish(g);
    }
  }
  // Every bit of byte codedBytes() has been coded.
  void byteCoded() { ++codedBytes_; }
  // Waits until stage 1 has made the record after every pushed bit (the models have seen every
  // pushed byte) and hands over their notes. The caller has coded every pushed bit.
  void drain();

  // Where the models' notes come out, on the caller's thread.
  ModelNotes& notes() { return notes_; }

  // The first stage's worker runs. When false, nothing else may be asked of the pipeline but its
  // destruction, and the predictor is as it was given: nothing runs apart, no populator, the
  // notes printed or held as before.
  bool running() const { return first_.joinable(); }

 private:
  struct QueuedNote {
    std::uint64_t record;
    NoteKind kind;
    char text[ModelNotes::kLongestNote];
  };
  static constexpr std::int32_t kQueuedNotes = 64;  // more waiting at once are dropped
  class NoteQueue;

  void publishBytes() {
    bytesPublished_ = pushed_;
    bytesIn_.publish(pushed_);
  }
  void flushBytes() {
    bytesPublished_ = pushed_;
    bytesIn_.flush(pushed_);
  }
  void waitForFinished(std::uint64_t g);
  // Fetches the lines of record g that a stage will touch: its first inputs inputs and states
  // state codes and run inputs. Addresses come from the storage, so nothing of the record is read.
  void prefetchRecord(std::uint64_t g, std::int32_t inputs, std::int32_t states) const;
  void deliverNotes(std::uint64_t upToRecord);
  void waitForFinishedCount(std::uint64_t need);
  template <typename Work>
  void takeRecords(StageSignal& in, StageSignal& out, std::uint64_t wakeAhead, Work work);
  void runFirstStage(StageSignal& out);
  void runContextsStage(StageSignal& out);
  void runSecondStage(StageSignal& in);
  // Starts worker on stage's body; false when the system refuses the thread.
  static bool startWorker(std::thread& worker, Stage stage, std::function<void()> body, const ThreadStarter& start);
  void fail(const char* message);
  void stopAll();

  BitPredictor& predictor_;
  std::int32_t handoffBytes_;
  bool mapsHere_ = false;  // the caller's thread runs the second stage too
  std::uint64_t records_ = kRecords;  // the ring's records, a power of two
  std::uint64_t recordMask_ = kRecords - 1;
  std::uint64_t batchRecords_;
  std::uint64_t wakeAhead_;  // records beyond its need a sleeping second stage waits for
  std::unique_ptr<std::uint8_t[]> bytes_;  // kBytes; see above
  // The records, their inputs and their state arrays, each record after record, so that each
  // stage walks them as streams and the processor's prefetchers follow them from one record to
  // the next, and all on huge pages: a stage comes back to a record only a ring later, and on
  // small pages each record's first fetch then waited for its page's translation (the contexts
  // stage's loop, four threads, code: 39 to 97 samples per 1,000 of the stage against 31 to 56).
  // The storage outlives the records made in it (declared first, destroyed last).
  struct DestroyOnly {
    void operator()(PredictionRecord* record) const { record->~PredictionRecord(); }
  };
  TrackedArray<unsigned char, 64> recordStorage_;
  TrackedArray<std::int16_t, 64> recordInputs_;
  TrackedArray<std::int16_t, 64> recordStates_;
  std::vector<std::unique_ptr<PredictionRecord, DestroyOnly>> ring_;  // kRecords, in recordStorage_
  // Each record's count of state codes, written by the first stage once the record is made: the
  // contexts stage reads the counts of a batch of records ahead from these few lines instead of
  // from a line of each record, which the first stage's core still holds.
  TrackedArray<std::int32_t, 64> recordStateCounts_;
  // The caller's counts, on a line of their own.
  alignas(64) std::uint64_t pushed_ = 0;
  std::uint64_t bytesPublished_ = 0;
  std::uint64_t codedBytes_ = 0;
  std::uint64_t finishedSeen_ = 0;  // records known to be finished
  std::uint64_t releasedPublished_ = 0;
  std::uint64_t notesSeen_ = 0;     // notes queued that the caller has looked at
  std::int32_t lastInputs_ = 0;     // the inputs and states of the record mixed last
  std::int32_t lastStates_ = 0;

  StageSignal bytesIn_;   // caller -> stage 1: bytes pushed
  StageSignal made_;      // stage 1 -> the contexts stage or stage 2: records made (three threads or more)
  StageSignal passed_;    // the contexts stage -> stage 2 (or the caller): records passed
  StageSignal finished_;  // stage 2 (or 1) -> caller: records finished
  StageSignal* ready_ = &finished_;  // what the caller waits for: finished_, or passed_ where it runs stage 2
  
  StageSignal released_;  // caller -> stage 1: records learned and free
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};
  const char* failure_ = nullptr;  // written before failed_ is set

  alignas(64) std::mutex noteLock_;  // guards the queue below
  std::array<QueuedNote, kQueuedNotes> queued_;
  std::int32_t queuedCount_ = 0;
  std::atomic<std::uint64_t> notesQueued_{0};
  ModelNotes notes_;

  // The models' tables' pages, on threads of their own: as many as the stages after the first,
  // which have nothing to do while the tables are new.
  PagePopulator populator_;
  std::thread first_;
  std::thread second_;
  std::thread contexts_;
};

}  // namespace tulvo
