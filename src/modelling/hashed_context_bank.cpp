#include "modelling/hashed_context_bank.h"

namespace tulvo {

namespace {

// The bucket count, checked before anything is allocated: the memory is a power of two of at
// least one bucket, and the context limit within what a pass may draw (which also keeps the
// per-context arrays, 256 map entries each, within 32-bit sizes).
std::int32_t checkedBucketCount(std::uint32_t memoryBytes, std::int32_t contextLimit) {
  if (memoryBytes < 64u || (memoryBytes & (memoryBytes - 1u)) != 0u) fatalError("Bank size must be a power of two of at least 64 bytes");
  // A bit's serial pass draws at most once per context from what the random source has made
  // ahead.
  if (contextLimit < 0 || contextLimit > static_cast<std::int32_t>(LaggedRandom::kAhead)) fatalError("Bank context limit out of range");
  return static_cast<std::int32_t>(memoryBytes / 64u);
}

// Entries of the log of contexts set: a power of two of at least contextLimit per byte for
// kLoggedBytes bytes where the serial passes run apart, else none (a mask of all ones, unused).
std::int32_t loggedContexts(bool apart, std::int32_t contextLimit) {
  if (!apart) return 0;
  std::int32_t entries = 1;
  while (entries < (contextLimit > 0 ? contextLimit : 1) * HashedContextBank::kLoggedBytes) entries *= 2;
  return entries;
}

}  // namespace

HashedContextBank::HashedContextBank(ModellingSession& session, std::uint32_t memoryBytes, std::int32_t contextLimit)
    : HashedContextBank(session, memoryBytes, contextLimit, nullptr) {}

HashedContextBank::HashedContextBank(ModellingSession& session, std::uint32_t memoryBytes, std::int32_t contextLimit,
                                     BankMapGroup& group)
    : HashedContextBank(session, memoryBytes, contextLimit, &group) {}

HashedContextBank::HashedContextBank(ModellingSession& session, std::uint32_t memoryBytes, std::int32_t contextLimit,
                                     BankMapGroup* group)
    : state_(session.state),
      random_(session.random),
      serialApart_(session.serialPassesApart),
      contextLimit_(contextLimit),
      bucketMask_(memoryBytes / 64u - 1u),
      buckets_(session.meter, checkedBucketCount(memoryBytes, contextLimit)),
      references_(session.meter, contextLimit),
      mapProbabilities_(session.meter, group != nullptr ? 0 : 256 * bankMapBlocks(contextLimit) + kBankMapPadding),
      mapLastIndices_(session.meter, group != nullptr ? 0 : bankMapBlocks(contextLimit)),
      mapLastEntries_(session.meter, group != nullptr ? 0 : bankMapBlocks(contextLimit)),
      inputTables_(&bankInputTables()),
      maps_{mapProbabilities_.data(), mapLastIndices_.data(), mapLastEntries_.data(), nullptr, nullptr, inputTables_, 7, 2},
      mapPass_(activeBankMapKernels().mapPass),
      group_(group),
      groupFirst_(group != nullptr ? group->reserve(contextLimit) : 0),
      contextLog_(session.meter, loggedContexts(session.serialPassesApart, contextLimit)),
      logMask_(static_cast<std::uint32_t>(loggedContexts(session.serialPassesApart, contextLimit)) - 1u) {
  session.backTable(buckets_.data(), static_cast<std::size_t>(memoryBytes), ModellingSession::TableUse::kScattered);
  // Every reference starts in slot 0 of bucket 0, so the first learning steps act there.
  std::uint8_t* first = buckets_.data()[0].slot(0);
  for (std::int32_t i = 0; i < contextLimit_; ++i) {
    ContextReference& reference = references_.data()[i];
    reference.state = first;
    reference.slot = first;
    reference.run = first + 3;
  }
  // Every map, also those of the padding contexts that the map pass reads but never writes (a
  // group fills its own).
  for (std::int32_t i = 0; group == nullptr && i < bankMapBlocks(contextLimit_); ++i) {
    std::uint16_t* map = mapProbabilities_.data() + 256 * i;
    fillInitialHistoryProbabilities(map);
    mapLastIndices_.data()[i] = 256 * i;
    mapLastEntries_.data()[i] = map[0];
  }
}

HashedContextBank::~HashedContextBank() = default;

// The contexts logged before end are those of one byte from slot 0 on (end is where the log stood
// at a contribution, and the last one applied was where it stood at the one before; only bit
// position 0 has new ones). The fetch of their buckets may have applied them already, all but
// the known context, whose hash waits for the count.
void HashedContextBank::applyLoggedContexts(std::uint32_t end, std::int32_t known) {
  ContextReference* const references = references_.data();
  const std::uint32_t* const log = contextLog_.data();
  const auto knownSlot = static_cast<std::uint32_t>(knownSlot_);
  if (knownPending_) {
    references[knownSlot].hash = indexedContextHash(static_cast<std::uint32_t>(known), knownSlot);
    knownPending_ = false;
  }
  for (std::uint32_t slot = 0; applied_ != end; ++applied_, ++slot) {
    TULVO_CHECK(slot < static_cast<std::uint32_t>(contextLimit_));
    references[slot].hash = slot == knownSlot ? indexedContextHash(static_cast<std::uint32_t>(known), slot) : log[applied_ & logMask_];
  }
  appliedEarlyFrom_ = end;
}

// Applies them in the same pass over the log: the passes of bit positions 6 and 7, which run
// between this fetch and the byte's first pass, read no context's hash.
void HashedContextBank::prefetchLoggedContexts(std::uint32_t end) {
  if (applied_ == end) return;
  ContextReference* const references = references_.data();
  const std::uint32_t* const log = contextLog_.data();
  const auto knownSlot = static_cast<std::uint32_t>(knownSlot_);
  appliedEarlyFrom_ = applied_;
  for (std::uint32_t slot = 0; applied_ != end; ++applied_, ++slot) {
    TULVO_CHECK(slot < static_cast<std::uint32_t>(contextLimit_));
    const std::uint32_t h = log[applied_ & logMask_];
    if (slot != knownSlot) {
      references[slot].hash = h;
      prefetchBucket(h + 1u);
    } else {
      knownPending_ = true;
    }
  }
}

void HashedContextBank::prefetchLoggedSecondOccurrences(std::uint32_t end) {
  const std::uint32_t* const log = contextLog_.data();
  const std::uint32_t logMask = logMask_;
  const ContextBucket* const buckets = buckets_.data();
  const std::uint32_t mask = bucketMask_;
  const auto knownSlot = static_cast<std::uint32_t>(knownSlot_);
  for (std::uint32_t i = applied_ == end ? appliedEarlyFrom_ : applied_, slot = 0; i != end; ++i, ++slot) {
    if (slot != knownSlot) prefetchSecondOccurrence(buckets, mask, log[i & logMask]);
  }
  secondFetchedEnd_ = end;
}

template <int kBitPosition>
std::int32_t HashedContextBank::runSerialJobs(const BitRecord::SerialJob* const jobs, const std::int32_t count, const std::int32_t contexts,
                                              const std::int32_t knownJob,
                                              const BitRecord::SerialStep& step, std::int16_t* const newStates,
                                              std::int16_t* const runRecords, const std::int32_t fetch) {
  if (newStates == nullptr) {
    for (std::int32_t k = 0; k < count; ++k) {
      HashedContextBank& bank = *static_cast<HashedContextBank*>(jobs[k].bank);
      if (fetch == static_cast<std::int32_t>(BitRecord::Fetch::kFirstBuckets)) {
        bank.prefetchLoggedContexts(jobs[k].loggedEnd);
      } else {
        bank.prefetchLoggedSecondOccurrences(jobs[k].loggedEnd);
      }
    }
    return 0;
  }
  TULVO_CHECK(step.bitPosition == kBitPosition);
  // A copy that no state byte written through a pointer can alias, so that the passes read the
  // step's fields once for all jobs instead of once per job.
  const BitRecord::SerialStep localStep = step;
  // One cursor for the draws of every job, as far as the source has made ahead: a bit's banks
  // draw far fewer than that, but a cursor is taken anew wherever the next job might not fit.
  LaggedRandom& random = static_cast<HashedContextBank*>(jobs[0].bank)->random_;
  // The record counts the jobs' contexts as they are deferred (on the thread that makes it).
  std::uint32_t left = static_cast<std::uint32_t>(contexts);
  std::uint32_t budget = left < LaggedRandom::kAhead ? left : LaggedRandom::kAhead;
  LaggedRandom::Cursor cursor = random.cursor(budget);
  std::int32_t known = 0;
  for (std::int32_t k = 0; k < count; ++k) {
    const BitRecord::SerialJob& job = jobs[k];
    HashedContextBank& bank = *static_cast<HashedContextBank*>(job.bank);
    TULVO_CHECK(&bank.random_ == &random);
    const auto n = static_cast<std::uint32_t>(job.n);
    TULVO_CHECK(n <= left);
    if (n > budget) {
      random.commit(cursor);
      budget = left < LaggedRandom::kAhead ? left : LaggedRandom::kAhead;
      cursor = random.cursor(budget);
    }
    // Contexts are logged for bit position 0 only; those of the next byte may be applied already
    // while the passes of bit positions 6 and 7 run.
    if constexpr (kBitPosition == 0) {
      bank.applyLoggedContexts(job.loggedEnd, known);
      // The second-occurrence fills' buckets, unless the stage fetched them a record ahead.
      if (bank.secondFetchedEnd_ != job.loggedEnd) bank.prefetchSecondOccurrences(job.n);
    } else {
      TULVO_CHECK(bank.applied_ == job.loggedEnd || bank.appliedEarlyFrom_ == job.loggedEnd);
    }
    const std::int32_t states = bank.serialPass<kBitPosition>(job.n, newStates + job.first, runRecords + job.first, localStep, cursor);
    if (k == knownJob) known = states;
    budget -= n;
    left -= n;
  }
  TULVO_CHECK(left == 0);
  random.commit(cursor);
  return known;
}

// The passes of every bit position, whose addresses the banks' contributions take.
using SerialJobsPass = std::int32_t(const BitRecord::SerialJob*, std::int32_t, std::int32_t, std::int32_t, const BitRecord::SerialStep&,
                                    std::int16_t*, std::int16_t*, std::int32_t);
template SerialJobsPass HashedContextBank::runSerialJobs<0>;
template SerialJobsPass HashedContextBank::runSerialJobs<1>;
template SerialJobsPass HashedContextBank::runSerialJobs<2>;
template SerialJobsPass HashedContextBank::runSerialJobs<3>;
template SerialJobsPass HashedContextBank::runSerialJobs<4>;
template SerialJobsPass HashedContextBank::runSerialJobs<5>;
template SerialJobsPass HashedContextBank::runSerialJobs<6>;
template SerialJobsPass HashedContextBank::runSerialJobs<7>;

}  // namespace tulvo
