#include "predictor/prediction_pipeline.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "common/fatal_error.h"
#include "common/huge_pages.h"
#include "common/prefetch.h"
#include "modelling/hashed_context_bank.h"

namespace tulvo {

// The banks' logs of contexts set must hold every byte whose records are in flight.
static_assert(PredictionPipeline::kRecords / 8 + 2 <= HashedContextBank::kLoggedBytes,
              "the banks' context logs hold the bytes of the record ring");

// Takes stage 1's held notes into the queue, tagged with the record they were made for.
class PredictionPipeline::NoteQueue final : public NoteSink {
 public:
  NoteQueue(PredictionPipeline& pipeline, std::uint64_t record) : pipeline_(pipeline), record_(record) {}
  void note(NoteKind kind, const char* text) override {
    PredictionPipeline& p = pipeline_;
    const std::lock_guard<std::mutex> lock(p.noteLock_);
    if (p.queuedCount_ == kQueuedNotes) return;
    QueuedNote& q = p.queued_[static_cast<std::size_t>(p.queuedCount_++)];
    q.record = record_;
    q.kind = kind;
    std::snprintf(q.text, sizeof q.text, "%s", text);
    p.notesQueued_.fetch_add(1, std::memory_order_release);
  }

 private:
  PredictionPipeline& pipeline_;
  std::uint64_t record_;
};

PredictionPipeline::PredictionPipeline(BitPredictor& predictor, std::int32_t threads, std::int32_t handoffBytes,
                                       const ThreadStarter& start)
    : predictor_(predictor),
      handoffBytes_(handoffBytes < 1 ? 1 : handoffBytes),
      batchRecords_(8u * static_cast<std::uint64_t>(handoffBytes_)),
      wakeAhead_(batchRecords_ < records_ / 4u ? batchRecords_ : records_ / 4u),
      populator_(threads < 2 ? 1 : threads > 4 ? 3 : threads - 1) {
  try {
    bytes_ = std::make_unique<std::uint8_t[]>(kBytes);
    ring_.reserve(records_);
    constexpr std::size_t kRecordBytes = sizeof(PredictionRecord);
    static_assert(kRecordBytes % alignof(PredictionRecord) == 0 && alignof(PredictionRecord) <= 64,
                  "records made one after the other in a 64-byte aligned block stay aligned");
    recordStorage_.create(predictor_.session().meter, static_cast<std::int32_t>(kRecordBytes * records_));
    recordInputs_.create(predictor_.session().meter, kInputStride * static_cast<std::int32_t>(records_));
    recordStates_.create(predictor_.session().meter, kStateStride * static_cast<std::int32_t>(records_));
    recordStateCounts_.create(predictor_.session().meter, static_cast<std::int32_t>(records_));
    adviseHugePages(recordStorage_.data(), kRecordBytes * records_);
    adviseHugePages(recordInputs_.data(), sizeof(std::int16_t) * static_cast<std::size_t>(kInputStride) * records_);
    adviseHugePages(recordStates_.data(), sizeof(std::int16_t) * static_cast<std::size_t>(kStateStride) * records_);
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(records_); ++i) {
      ring_.emplace_back(predictor_.newRecordAt(recordStorage_.data() + kRecordBytes * static_cast<std::size_t>(i),
                                                recordInputs_.data() + i * kInputStride, recordStates_.data() + i * kStateStride));
      ring_.back()->bits.deferMapPasses();
    }
  } catch (const std::bad_alloc&) {
    fatalError("Out of memory");
  }
  // The workers block every signal, so that a signal reaches the run's thread, which watches for
  // it (and whose blocking writes it interrupts); they inherit the mask they are started with.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  // The workers start from the last stage they hand to back to the first, so that each
  // worker's signals are settled when it starts: the contexts stage's output goes to the second
  // stage's worker or else to the caller; the first stage's to the next worker that runs or
  // else straight to the caller.
  const bool contextsApart = threads >= 4 && startWorker(contexts_, Stage::kContexts, [this] { runContextsStage(passed_); }, start);
  StageSignal& secondIn = contextsApart ? passed_ : made_;
  const bool secondApart =
      threads >= 3 && startWorker(second_, Stage::kSecond, [this, in = &secondIn] { runSecondStage(*in); }, start);
  if (contextsApart && !secondApart) ready_ = &passed_;
  StageSignal& firstOut = contextsApart || secondApart ? made_ : finished_;
  if (!startWorker(first_, Stage::kFirst, [this, out = &firstOut] { runFirstStage(*out); }, start)) {
    stopAll();
    if (second_.joinable()) second_.join();
    if (contexts_.joinable()) contexts_.join();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!running()) return;
  // Only now is the predictor set up for stages apart: a pipeline that could not start leaves
  // it as the caller's own coder expects it. The workers are already running, but they touch
  // the predictor only for a byte pushed, which the caller publishes after this.
  // With two threads the caller's thread runs the map passes beside the mixing: the records'
  // state arrays then cross from one core to the other instead of the finished inputs, which
  // balances the two threads better (the first stage is the slowest either way).
  mapsHere_ = !secondApart;
  predictor_.runStagesApart(contextsApart);
  // The first stage makes the models: their tables' pages are faulted in on the populator's
  // threads instead of at the stages' first touches, from the first record on (the stage maps,
  // advises and writes tables while it makes the models, and each of those calls would wait for
  // the workers' calls in progress).
  populator_.hold();
  predictor_.populatePagesWith(&populator_);
  // Stage 1's notes are only ever held and handed over here; the caller's notes print or hold
  // as the caller asks.
  predictor_.notes().hold();
}

bool PredictionPipeline::startWorker(std::thread& worker, Stage stage, std::function<void()> body, const ThreadStarter& start) {
  try {
    worker = start(stage, std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;  // the thread's own state could not be allocated
  }
}

PredictionPipeline::~PredictionPipeline() {
  const bool ran = running();
  stopAll();
  if (first_.joinable()) first_.join();
  if (second_.joinable()) second_.join();
  if (contexts_.joinable()) contexts_.join();
  if (ran) predictor_.populatePagesWith(nullptr);
}

void PredictionPipeline::stopAll() {
  stopped_.store(true, std::memory_order_seq_cst);
  bytesIn_.wake();
  made_.wake();
  passed_.wake();
  finished_.wake();
  released_.wake();
}

void PredictionPipeline::fail(const char* message) {
  failure_ = message != nullptr ? message : "Out of memory";
  failed_.store(true, std::memory_order_seq_cst);
  stopAll();
}

void PredictionPipeline::waitForFinished(std::uint64_t g) {
  // Everything the caller has is handed over before it waits.
  flushBytes();
  releasedPublished_ = g - 1;
  released_.flush(g - 1);
  waitForFinishedCount(g);
  deliverNotes(g - 1);
}

void PredictionPipeline::waitForFinishedCount(std::uint64_t need) {
  finishedSeen_ = ready_->waitFor(need, stopped_);
  if (finishedSeen_ < need) {
    if (failed_.load(std::memory_order_seq_cst)) fatalError(failure_);
    fatalError("Prediction stopped");
  }
}

void PredictionPipeline::deliverNotes(std::uint64_t upToRecord) {
  if (notesQueued_.load(std::memory_order_acquire) == notesSeen_) return;
  const std::lock_guard<std::mutex> lock(noteLock_);
  std::int32_t kept = 0;
  for (std::int32_t k = 0; k < queuedCount_; ++k) {
    QueuedNote& q = queued_[static_cast<std::size_t>(k)];
    if (q.record > upToRecord) {
      if (kept != k) queued_[static_cast<std::size_t>(kept)] = q;
      ++kept;
      continue;
    }
    if (q.kind == NoteKind::kFound) {
      notes_.found("%s", q.text);
    } else {
      notes_.checkFailed("%s", q.text);
    }
  }
  notesSeen_ += static_cast<std::uint64_t>(queuedCount_ - kept);
  queuedCount_ = kept;
}

void PredictionPipeline::drain() {
  flushBytes();
  releasedPublished_ = pushed_ * 8u - 1u;
  if (pushed_ > 0) released_.flush(releasedPublished_);
  // The record after the last pushed bit is the last one the models made for these bytes.
  const std::uint64_t need = pushed_ * 8u;
  if (need > finishedSeen_) waitForFinishedCount(need);
  if (need > 0) deliverNotes(need - 1);
}

void PredictionPipeline::prefetchRecord(std::uint64_t g, std::int32_t inputs, std::int32_t states) const {
  const std::uint64_t slot = g & recordMask_;
  const char* in = reinterpret_cast<const char*>(recordInputs_.data() + slot * kInputStride);
  const char* st = reinterpret_cast<const char*>(recordStates_.data() + slot * kStateStride);
  const char* half = reinterpret_cast<const char*>(recordStates_.data() + slot * kStateStride + kStateStride / 2);
  for (std::int32_t b = 0; b < 2 * inputs; b += 64) prefetchLine(in + b);
  for (std::int32_t b = 0; b < 2 * states; b += 64) {
    prefetchLine(st + b);
    prefetchLine(half + b);
  }
}

void PredictionPipeline::runFirstStage(StageSignal& out) {
  try {
    ModelNotes& notes = predictor_.notes();
    std::uint64_t g = 0;
    std::uint64_t published = 0;
    std::uint64_t bytesSeen = 0;
    std::uint64_t releasedSeen = 0;
    for (;;) {
      const std::uint64_t j = g >> 3;
      // What has come since the counts were last read is taken without a wait; only a stage
      // that waits flushes its own count (a publish would not wake a consumer that asked for more).
      if (j >= bytesSeen && j >= (bytesSeen = bytesIn_.count())) {
        out.flush(g);
        published = g;
        bytesSeen = bytesIn_.waitFor(j + 1, stopped_);
        if (j >= bytesSeen) return;
      }
      if (g >= releasedSeen + records_ && g >= (releasedSeen = released_.count()) + records_) {
        out.flush(g);
        published = g;
        releasedSeen = released_.waitFor(g - records_ + 1, stopped_);
        if (g >= releasedSeen + records_) return;
      }
      const std::int32_t bit = (bytes_[static_cast<std::uint32_t>(j) & (kBytes - 1)] >> (7 - (g & 7))) & 1;
      PredictionRecord& record = *ring_[g & recordMask_];
      // Making a record first reads its fixed fields (where its inputs lie) and its counts, on
      // lines the other stages read last: fetched a few records ahead. Addresses only; nothing
      // of that record is read.
      const PredictionRecord& ahead = *ring_[(g + kHeaderPrefetchDistance) & recordMask_];
      prefetchLine(&ahead);
      prefetchLine(ahead.bits.inputs.countLine());
      predictor_.advance(bit, record);
      recordStateCounts_.data()[g & recordMask_] = record.bits.stateCount();
      if (g == 0) populator_.release();  // the models and their tables are made
      if (notes.pending()) {
        NoteQueue queue(*this, g);
        notes.collect(queue);
      }
      ++g;
      if (g - published >= batchRecords_) {
        out.publish(g);
        published = g;
      }
    }
  } catch (const FatalError& e) {
    fail(e.message);
  } catch (const std::bad_alloc&) {
    fail("Out of memory");
  }
}

// A stage after the first: takes records in order as in counts them made, works each (work(g,
// seen), seen the count last seen) and publishes its own count to out every batch and flushes it
// before it waits. Once asleep, it asks to be woken only when wakeAhead records more than it
// needs are made (or in's producer waits). Returns when stopped.
template <typename Work>
void PredictionPipeline::takeRecords(StageSignal& in, StageSignal& out, std::uint64_t wakeAhead, Work work) {
  std::uint64_t g = 0;
  std::uint64_t published = 0;
  std::uint64_t seen = 0;
  for (;;) {
    if (g >= seen && g >= (seen = in.count())) {
      out.flush(g);
      published = g;
      seen = in.waitFor(g + 1, stopped_, g + 1 + wakeAhead);
      if (g >= seen) return;
    }
    work(g, seen);
    ++g;
    if (g - published >= batchRecords_) {
      out.publish(g);
      published = g;
    }
  }
}

// The banks' serial passes of each record, in order; before a record's, what the passes of a
// record that begins a byte, one or two on, touch first is fetched.
void PredictionPipeline::runContextsStage(StageSignal& out) {
  try {
    std::uint64_t bucketsFetched = ~std::uint64_t{0};  // the last record whose first buckets were fetched
    const bool forWrite = canFetchForWrite();
    takeRecords(made_, out, 0, [this, &bucketsFetched, forWrite](std::uint64_t g, std::uint64_t madeSeen) {
      // The state arrays the passes write were read last by the second stage, a ring ago, and
      // its core may still hold them: taken for writing a batch of records ahead, in one burst
      // (where their pages need a walk, the walks then overlap), so that the passes' stores do
      // not wait for each line to be given up. Only for records made (their counts are set).
      if (forWrite && g % kStateFetchRecords == 0 && g + 2 * kStateFetchRecords <= madeSeen) {
        for (std::uint64_t r = g + kStateFetchRecords; r < g + 2 * kStateFetchRecords; ++r) {
          const std::uint64_t slot = r & recordMask_;
          const std::int32_t states = recordStateCounts_.data()[slot];
          const char* newStates = reinterpret_cast<const char*>(recordStates_.data() + slot * kStateStride);
          const char* runRecords = newStates + kStateStride;  // the second half, in bytes
          for (std::int32_t b = 0; b < 2 * states; b += 64) {
            prefetchLineForWrite(newStates + b);
            prefetchLineForWrite(runRecords + b);
          }
        }
      }
      // The lines of the jobs a few records on lie in the first stage's cache (once made: a
      // record still being made would only be taken from under the first stage).
      if (g + kHeaderPrefetchDistance < madeSeen) {
        const char* lines = static_cast<const char*>(ring_[(g + kHeaderPrefetchDistance) & recordMask_]->bits.serialLines());
        for (std::int32_t k = 0; k < BitRecord::kSerialLines; ++k) prefetchLine(lines + 64 * k);
      }
      // A record that begins a byte (its contexts are logged once it is made): its contexts taken
      // on and their buckets fetched while the passes two records before it run, the buckets of its
      // second-occurrence fills, which need the first ones' contents, while those one record
      // before it run (with the first ones, for a record made too late for them). Fetched one
      // record nearer, the fills' buckets stalled the bit-0 job on the first ones.
      const BitRecord& twoOn = ring_[(g + 2) & recordMask_]->bits;
      const BitRecord& next = ring_[(g + 1) & recordMask_]->bits;
      if (g + 2 < madeSeen && twoOn.passesBeginByte()) {
        twoOn.prefetchSerialPasses(BitRecord::Fetch::kFirstBuckets);
        bucketsFetched = g + 2;
      } else if (g + 1 < madeSeen && next.passesBeginByte()) {
        if (bucketsFetched != g + 1) next.prefetchSerialPasses(BitRecord::Fetch::kFirstBuckets);
        next.prefetchSerialPasses(BitRecord::Fetch::kSecondOccurrences);
      }
      BitPredictor::pass(*ring_[g & recordMask_]);
    });
  } catch (const FatalError& e) {
    fail(e.message);
  }
}

void PredictionPipeline::runSecondStage(StageSignal& in) {
  // The map passes are faster than the stage before them, which hands over a batch at a time:
  // once asleep, this stage sleeps through the next batch and wakes at the one after (or when
  // that stage waits), so that the stage before, the slowest with four threads, wakes it about
  // half as often. A quarter of the ring at most, so that the stages before it keep room.
  takeRecords(in, finished_, wakeAhead_, [this](std::uint64_t g, std::uint64_t madeSeen) {
    PredictionRecord& record = *ring_[g & recordMask_];
    if (g + kPrefetchDistance < madeSeen) {
      prefetchRecord(g + kPrefetchDistance, record.bits.inputCount(), record.bits.stateCount());
    }
    // The lines it reads first of a record a few on, which the stages before wrote or which
    // have left this core's caches since it read them a ring ago (measured, four threads, code:
    // the stage's loop and runMapPasses() 473 to 508 and 978 to 1,038 samples per 1,000 of the
    // map passes without these fetches, 282 to 287 and 249 with them).
    if (g + kHeaderPrefetchDistance < madeSeen) {
      const BitRecord& ahead = ring_[(g + kHeaderPrefetchDistance) & recordMask_]->bits;
      ahead.prefetchHeader();
      ahead.prefetchDeferred();
    }
    BitPredictor::finish(record);
  });
}

}  // namespace tulvo
