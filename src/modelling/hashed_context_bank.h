// HashedContextBank: bit-history states of hashed contexts in 64-byte buckets; six mixer inputs
// per context per bit, plus a run record of the byte that last followed each context.
//
// Per byte: setContext() up to contextLimit times at bitPosition 0, then contribute() at every
// bit position 0..7 (setCount returns to 0 after bit position 7).
//
// A bucket is one cache line: seven 16-bit checksums, a recency byte (low nibble the most recent
// slot, high nibble the one before, 15 none) and seven 7-byte slots. A slot holds the states of
// three consecutive bits as a tree (byte 0, bytes 1..2 indexed by the first bit, bytes 3..6 by the
// first two); each context uses three slots per byte, looked up at bit positions 0, 2 and 5 with
// the partial byte as key. In a first slot bytes 3 and 4 are the run record instead: the run
// count and the byte that last followed the context. Byte 0 of a slot is its replacement priority.
//
// Per bit and context, in context order: learn the coded bit on the state byte, find the state
// for the new bit, take the run record as it stands; then the run input and the five state
// inputs. "No state" is a byte that holds 0, the random draw is made in every context and taken
// where it counts, and the inputs and the run update come from tables and masks
// (bank_input_tables.h), so the learning steps, the run records and the inputs do not branch on
// the data. What does: the slot lookups (bit positions 0, 2 and 5) with the second-occurrence
// prefill, the test for a context that never completed a byte at bit positions 2 and 5, and the
// guard of the prefetch at bit position 4.
//
// Easy to get wrong: the run update at bit position 0 goes through the run reference of the
// previous byte even when this byte's lookups have just recycled the slot it points into, and the
// randomised state update draws from the one random source, so the order of contexts matters.
// A context without a state for this bit refers to a byte of its own outside the buckets that
// holds 0 whenever it is read, so that no step needs to test for "none".
//
// A bit is two passes over the contexts: a serial one (the learning steps with their draws, the
// slot lookups, the run records) that leaves each context's new state value and run record in
// small arrays, and one over those arrays for the maps and the six inputs, whose loads no longer
// wait behind the serial chain of state updates. Banks may share the second pass
// (bank_map_group.h): it then runs once, after the last of them, over the contexts of all.
//
// In a session that runs the serial passes apart (ModellingSession::serialPassesApart), the
// thread that sets the contexts never touches the references, the buckets or the random source:
// setContext() appends to a log of contexts set, contribute() leaves the serial pass to the
// record with what it reads of the modelling state and the log's position, and the thread that
// runs the passes applies the log up to that position before the byte's first pass (or while the
// passes of bit positions 6 and 7 before it run, which read no context's hash, when it fetches
// the byte's buckets), so that every pass sees the very contexts it sees on one thread. The log
// holds more than the records in flight can set (contextLimit per byte for kLoggedBytes bytes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/debug_check.h"
#include "common/fatal_error.h"
#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "common/prefetch.h"
#include "common/tracked_array.h"
#include "modelling/bank_input_tables.h"
#include "modelling/bank_map_group.h"
#include "modelling/bank_map_kernels.h"
#include "modelling/bit_history_map.h"
#include "modelling/bit_record.h"
#include "modelling/context_hash.h"
#include "modelling/fixed_point.h"
#include "modelling/history_state_table.h"
#include "modelling/modelling_session.h"

namespace tulvo {

struct alignas(64) ContextBucket {
  std::uint16_t checksums[7];  // upper 16 bits of the context hash owning each slot
  std::uint8_t recency;        // low 4 bits: most recent slot 0..6; high 4 bits: the one before (15 none)
  std::uint8_t slots[49];      // slot j at bytes 7j..7j+6 (bucket bytes 15 + 7j .. 21 + 7j)

  std::uint8_t* slot(std::uint32_t j) { return slots + 7u * j; }
};
static_assert(sizeof(ContextBucket) == 64, "a bucket is one 64-byte cache line");
static_assert(alignof(ContextBucket) == 64, "buckets are cache-line aligned");
static_assert(offsetof(ContextBucket, recency) == 14, "recency byte follows the seven checksums");
static_assert(offsetof(ContextBucket, slots) == 15, "slots start at byte 15");

// Bit 2j (and 2j + 1) is set where slot j's checksum is c; slots 0..6 only.
inline std::uint32_t checksumMatches(const ContextBucket& bucket, std::uint16_t c) {
#if defined(__x86_64__)
  // One compare of all seven (SSE2 is part of x86-64).
  const __m128i checksums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&bucket));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(checksums, _mm_set1_epi16(static_cast<short>(c))))) &
         0x3FFFu;
#else
  std::uint32_t matches = 0;
  for (std::uint32_t j = 0; j < 7; ++j) matches |= bucket.checksums[j] == c ? 3u << (2 * j) : 0u;
  return matches;
#endif
}

class HashedContextBank {
 public:
  // Mixer inputs each context appends per bit: the run input and five from its state.
  static constexpr std::int32_t kInputsPerContext = 6;
  // Bytes of contexts the log of a session running the serial passes apart holds: more than
  // the bytes of the records in flight (asserted where a pipeline sizes its record ring), with
  // the byte being set.
  static constexpr std::int32_t kLoggedBytes = 288;

  // memoryBytes M (a power of two, at least 64), contextLimit L. The bank reads the session's
  // state and draws its randomised updates from the session's random source.
  HashedContextBank(ModellingSession& session, std::uint32_t memoryBytes, std::int32_t contextLimit);
  // The same, with the map pass's arrays in group (bank_map_group.h), which this bank joins as
  // its next member; the group outlives the bank.
  HashedContextBank(ModellingSession& session, std::uint32_t memoryBytes, std::int32_t contextLimit, BankMapGroup& group);
  // In group where it is not null (the session's bankMaps), else with maps of its own.
  HashedContextBank(ModellingSession& session, std::uint32_t memoryBytes, std::int32_t contextLimit, BankMapGroup* group);
  ~HashedContextBank();
  HashedContextBank(const HashedContextBank&) = delete;
  HashedContextBank& operator=(const HashedContextBank&) = delete;

  // Stores indexedContextHash(v, setCount) as the next context of this byte and prefetches the
  // bucket its bit-0 lookup will touch. Calls beyond contextLimit in one byte are ignored; the
  // owners never make them (checked in debug builds).
  void setContext(std::uint32_t v) {
    TULVO_CHECK(setCount_ < contextLimit_);
    if (setCount_ >= contextLimit_) return;
    const std::uint32_t h = indexedContextHash(v, static_cast<std::uint32_t>(setCount_));
    if (serialApart_) {
      logContext(h);
      return;
    }
    references_.data()[setCount_++].hash = h;
    prefetchBucket(h + 1u);
  }
  // setContext(known) for known, the count of known contexts of this bit (the general bank's,
  // BitRecord::knownFromLastPass()), which a session running the serial passes apart knows only
  // when they run: the log then holds a placeholder, and the pass that applies it makes the hash
  // from the count the record's passes reached. A bank takes its known context at one slot, the
  // same in every byte.
  void setKnownContext(std::int32_t known) {
    if (!serialApart_) {
      setContext(static_cast<std::uint32_t>(known));
      return;
    }
    TULVO_CHECK(setCount_ < contextLimit_);
    if (setCount_ >= contextLimit_) return;
    if (knownSlot_ != setCount_) {
      // Set once, before any record whose passes read it is handed on.
      if (knownSlot_ >= 0) fatalError("A bank's known context moved to another slot");
      knownSlot_ = setCount_;
    }
    logContext(0);
  }

  // Prefetches the bucket that the bit-0 lookup of context v would use if it were set next; for
  // owners that know a context earlier than they set it. Changes nothing. Nothing to do where
  // the serial passes run on another thread, which fetches its buckets itself.
  void prefetchContext(std::uint32_t v) const { prefetchContextAt(v, setCount_); }
  // The same for context v set as the slot-th context of the byte (slot 0..contextLimit - 1).
  void prefetchContextAt(std::uint32_t v, std::int32_t slot) const {
    if (serialApart_) return;
    prefetchBucket(indexedContextHash(v, static_cast<std::uint32_t>(slot)) + 1u);
  }

  // Reserves 6 * setCount inputs in the record, makes the serial pass into its state arrays (or
  // leaves it to the record, where the serial passes run apart) and leaves the map pass, which
  // fills those inputs, to the record's second stage; returns how many contexts have a non-zero
  // state for this bit (0 where the pass was left, for the record to learn when it runs; 0 in a
  // bank that does not count). Inlined into its callers with the bit
  // position's pass (contributeAt), which saves a call and the dispatch on the bit position per
  // bank and bit.
  [[gnu::always_inline]] std::int32_t contribute(BitRecord& record);
  // For an owner that never reads contribute()'s count: the passes do not make it.
  void stopCounting() { counts_ = false; }
  std::int32_t setCount() const { return setCount_; }
  std::int32_t contextLimit() const { return contextLimit_; }

  // Byte 0 of the slot of context hash h under key k (a partial byte), created (zeroed) if absent.
  // Slot m, the most recent, is tried first; a new context takes the lowest-priority slot that is
  // neither the most recent nor the one before it (ties: the lower slot number).
  std::uint8_t* findSlot(std::uint32_t h, std::uint32_t k);

  // Inspection for tests: the bucket for a hash and key, and the references of context i.
  ContextBucket& bucketFor(std::uint32_t h, std::uint32_t k) { return buckets_.data()[(h + k) & bucketMask_]; }
  std::uint32_t contextHash(std::int32_t i) const { return references_.data()[i].hash; }
  // The state byte predicting this bit, or null when the context has none.
  const std::uint8_t* currentState(std::int32_t i) const {
    const ContextReference& reference = references_.data()[i];
    return reference.state == &reference.none ? nullptr : reference.state;
  }
  const std::uint8_t* runRecord(std::int32_t i) const { return references_.data()[i].run; }
  const ModelState& state() const { return state_; }

 private:
  // Everything the per-bit pass needs of one context, in one record, so that the pass walks one
  // pointer. A context without a state for this bit refers to its own byte none, which holds 0
  // between steps: the learning step writes its successor there like anywhere else, and the
  // pass clears it again before anything reads it, so no step needs to test for "none".
  // What a serial pass reads of the modelling state.
  using SerialStep = BitRecord::SerialStep;

  struct ContextReference {
    std::uint8_t* state;  // state predicting this bit: in a slot, or &none
    std::uint8_t* slot;   // byte 0 of the slot in use
    std::uint8_t* run;    // run record (count, byte) of this byte's first slot
    std::uint32_t hash;   // indexedContextHash of the context
    std::uint8_t none;    // the state of "no state"; 0 whenever a step reads it
  };
  static_assert(sizeof(ContextReference) == 32, "one context's references fill half a cache line");

  void prefetchBucket(std::uint32_t index) const {
    prefetchLine(buckets_.data() + (index & bucketMask_));
  }
  // The bit-0 lookup of context i: first slot, second-occurrence prefill, run update.
  void startByte(ContextReference& reference, const SerialStep& step, const BankInputTables& tables);
  // Logs the hash of the context of slot setCount_, which then counts it. A byte's contexts are
  // logged in slot order between the contribution at bit position 7 of the byte before and the
  // one at bit position 0, so the side that applies them counts the slots from 0 again at every
  // bit position 0.
  void logContext(std::uint32_t hash) {
    TULVO_CHECK(logged_ - loggedByByteStart_ == static_cast<std::uint32_t>(setCount_));
    contextLog_.data()[logged_ & logMask_] = hash;
    ++logged_;
    ++setCount_;
  }
  // The serial side: the contexts logged before end become the references' (a hash made from
  // the count takes known), at the byte's first pass.
  void applyLoggedContexts(std::uint32_t end, std::int32_t known);
  // Before it, while the passes of the byte before run: applies the contexts logged before end
  // and not yet applied, but the one whose hash waits for the count, and fetches the buckets
  // their bit-0 lookups will touch.
  void prefetchLoggedContexts(std::uint32_t end);
  // The same for the buckets the second-occurrence fills of those contexts will write
  // (prefetchSecondOccurrences() on the log; the first buckets should have come), and notes end
  // so that the pass does not fetch them again.
  void prefetchLoggedSecondOccurrences(std::uint32_t end);
  // BitRecord::SerialPass of the deferred passes of a record at bit position kBitPosition (the
  // record's passes are all of one bit, so the passes need no dispatch on it): one call and one
  // cursor on the random source for all the banks of the bit, which share that source.
  template <int kBitPosition>
  static std::int32_t runSerialJobs(const BitRecord::SerialJob* jobs, std::int32_t count, std::int32_t contexts, std::int32_t knownJob,
                                    const BitRecord::SerialStep& step, std::int16_t* newStates, std::int16_t* runRecords,
                                    std::int32_t fetch);
  // Before the bit-0 pass, reads only: fetches the two buckets that the second-occurrence
  // prefill of each of the first n contexts will write (those whose first slot already exists
  // and has been followed once), so that these misses, which depend on the first bucket's
  // contents, overlap instead of stalling the pass one context at a time. A bucket that the pass
  // changes before it gets there only makes a fetch useless.
  void prefetchSecondOccurrences(std::int32_t n) const;
  // The same for the context of hash h in buckets (bucket count - 1 in mask), which the loops
  // over contexts keep in registers.
  static void prefetchSecondOccurrence(const ContextBucket* buckets, std::uint32_t mask, std::uint32_t h);
  // The serial part of a bit, context after context: learning the coded bit on each state with
  // the draws in context order (from random, which then stands after them; it must have the n
  // draws made ahead), the state for the new bit and the run record. Stores the new state codes
  // in newStates and the run records in runRecords (the map pass then does the rest, see
  // bank_map_kernels.h); returns the count of non-zero states.
  template <int kBitPosition, bool kCounts>
  std::int32_t updateStates(std::int32_t n, std::int16_t* newStates, std::int16_t* runRecords, const SerialStep& step,
                            LaggedRandom::Cursor& random);
  // updateStates() for this bank (counting or not).
  template <int kBitPosition>
  [[gnu::always_inline]] std::int32_t serialPass(std::int32_t n, std::int16_t* newStates, std::int16_t* runRecords, const SerialStep& step,
                                                 LaggedRandom::Cursor& random) {
    return counts_ ? updateStates<kBitPosition, true>(n, newStates, runRecords, step, random)
                   : updateStates<kBitPosition, false>(n, newStates, runRecords, step, random);
  }
  // The same with a cursor of its own.
  template <int kBitPosition>
  std::int32_t serialPass(std::int32_t n, std::int16_t* newStates, std::int16_t* runRecords, const SerialStep& step) {
    LaggedRandom::Cursor random = random_.cursor(static_cast<std::uint32_t>(n));
    const std::int32_t count = serialPass<kBitPosition>(n, newStates, runRecords, step, random);
    random_.commit(random);
    return count;
  }
  template <int kBitPosition>
  [[gnu::always_inline]] std::int32_t contributeAt(BitRecord& record);
  // What this bit's serial pass reads of the modelling state, as a value (see deferSerialPass).
  template <int kBitPosition>
  SerialStep serialStep() const {
    return {kBitPosition, state_.partialByte, state_.codedBit, state_.byteBack(1)};
  }

  const ModelState& state_;
  LaggedRandom& random_;
  bool serialApart_;  // the session's serialPassesApart, fixed when made
  bool counts_ = true;  // the passes count the non-zero states
  std::int32_t contextLimit_;
  std::uint32_t bucketMask_;                      // bucket count - 1
  TrackedArray<ContextBucket, 64> buckets_;       // M / 64 buckets
  TrackedArray<ContextReference, 64> references_;  // this byte's contexts, by the order they were set
  // The maps, in whole blocks of contexts (bank_map_kernels.h); empty in a bank of a group, whose
  // maps the group holds. Only the record's second stage touches them.
  TrackedArray<std::uint16_t, 64> mapProbabilities_;  // the BitHistoryMap of context i at 256 * i, then kBankMapPadding
  TrackedArray<std::int32_t, 64> mapLastIndices_;     // ... 256 i + its last state
  TrackedArray<std::int32_t, 64> mapLastEntries_;     // ... and that state's entry
  const BankInputTables* inputTables_;
  // The maps above as the map pass takes them (the state arrays are the record's), on a cache
  // line apart from setCount_, which the serial side writes: a pipeline runs the map pass on
  // another core.
  alignas(64) BankMapArrays maps_;
  BankMapKernel mapPass_;
  BankMapGroup* group_ = nullptr;  // the group whose map pass covers this bank, or null
  std::int32_t groupFirst_ = 0;    // this bank's first context in the group
  // The hashes of the contexts set while the serial passes run apart, each byte's in slot order
  // (a placeholder at the slot of the known context); empty unless they run apart.
  TrackedArray<std::uint32_t, 64> contextLog_;
  std::uint32_t logMask_ = 0;  // its entries - 1 (a power of two)
  std::int32_t knownSlot_ = -1;  // the slot of setKnownContext(), once it has been called
  // The side that sets the contexts.
  alignas(64) std::int32_t setCount_ = 0;  // 0..contextLimit
  std::uint32_t logged_ = 0;               // contexts logged (modulo 2^32)
  std::uint32_t loggedByByteStart_ = 0;    // logged_ when setCount_ was last 0, for a debug check
  // The side that runs the serial passes apart.
  alignas(64) std::uint32_t applied_ = 0;  // logged contexts applied
  // The byte's first logged context, where the fetch of their buckets applied them ahead of the
  // byte's first pass (applied_ then stands at their end); from that pass on, applied_.
  std::uint32_t appliedEarlyFrom_ = 0;
  bool knownPending_ = false;              // applied ahead but for the known context
  std::uint32_t secondFetchedEnd_ = 0;     // the contexts logged before it had their fills' buckets fetched
};

inline std::uint8_t* HashedContextBank::findSlot(std::uint32_t h, std::uint32_t k) {
  ContextBucket& bucket = buckets_.data()[(h + k) & bucketMask_];
  const std::uint16_t c = static_cast<std::uint16_t>(h >> 16);
  const std::uint32_t recency = bucket.recency;
  const std::uint32_t recent = recency & 15u;
#if defined(__x86_64__)
  // The first slot whose checksum matches. A slot takes c only when none has it, so slots share
  // a checksum only as never-used zeros, which are taken from the first on: when the recent slot
  // matches, it is the first match, and the recency stays as it is. The recency is written back
  // either way, so that the only branch is on a hit, not on which slot.
  const std::uint32_t matches = checksumMatches(bucket, c);
  if (matches != 0) {
    const std::uint32_t j = static_cast<std::uint32_t>(__builtin_ctz(matches)) >> 1;
    bucket.recency = static_cast<std::uint8_t>(j == recent ? recency : (recent << 4) | j);
    return bucket.slot(j);
  }
  // No slot matches: replace the first slot of the lowest priority but the two most recent, as
  // the smallest of the keys (priority, slot), without a branch per slot. The two are excluded
  // through a mask (a previous slot of 15, none, sets a bit no slot reads): written as
  // comparisons with j, they compile to two branches per slot, which mispredict on every miss
  // since the recent slots are anywhere.
  const std::uint32_t excluded = (1u << recent) | (1u << (recency >> 4));
  std::uint32_t lowestKey = ~0u;
  for (std::uint32_t j = 0; j < 7; ++j) {
    const std::uint32_t key = (static_cast<std::uint32_t>(bucket.slot(j)[0]) << 3) | j | (0u - ((excluded >> j) & 1u));
    lowestKey = key < lowestKey ? key : lowestKey;
  }
  const std::uint32_t candidate = lowestKey & 7u;
#else
  if (bucket.checksums[recent] == c) return bucket.slot(recent);
  const std::uint32_t previous = recency >> 4;
  std::uint32_t candidate = 0;
  std::uint32_t lowest = 65535;
  for (std::uint32_t j = 0; j < 7; ++j) {
    if (bucket.checksums[j] == c) {
      bucket.recency = static_cast<std::uint8_t>((recent << 4) | j);
      return bucket.slot(j);
    }
    if (j != recent && j != previous && bucket.slot(j)[0] < lowest) {
      lowest = bucket.slot(j)[0];
      candidate = j;
    }
  }
#endif
  bucket.recency = static_cast<std::uint8_t>(candidate | 0xF0u);
  bucket.checksums[candidate] = c;
  std::uint8_t* s = bucket.slot(candidate);
  for (int b = 0; b < 7; ++b) s[b] = 0;
  return s;
}

inline void HashedContextBank::startByte(ContextReference& reference, const SerialStep& step, const BankInputTables& tables) {
  const std::uint32_t h = reference.hash;
  std::uint8_t* first = findSlot(h, static_cast<std::uint32_t>(step.partialByte));
  reference.slot = reference.state = first;

  // Second occurrence: the context was followed once, by b. Write b's path into its second and
  // third slots as single-bit histories (state 1 one zero, state 2 one one), so that bits 5..0
  // predict confidently at once.
  if (first[3] == 2) {
    const std::uint32_t b = first[4];
    const std::uint32_t extended = b + 256u;
    // Both buckets are fetched before either is read, so their misses overlap.
    prefetchBucket(h + (extended >> 6));
    prefetchBucket(h + (extended >> 3));
    std::uint8_t* t = findSlot(h, extended >> 6);
    const std::uint32_t b5 = (b >> 5) & 1u, b4 = (b >> 4) & 1u, b3 = (b >> 3) & 1u;
    t[0] = static_cast<std::uint8_t>(b5 + 1u);
    t[1 + b5] = static_cast<std::uint8_t>(b4 + 1u);
    t[3 + 2 * b5 + b4] = static_cast<std::uint8_t>(b3 + 1u);
    std::uint8_t* u = findSlot(h, extended >> 3);
    const std::uint32_t b2 = (b >> 2) & 1u, b1 = (b >> 1) & 1u, b0 = b & 1u;
    u[0] = static_cast<std::uint8_t>(b2 + 1u);
    u[1 + b2] = static_cast<std::uint8_t>(b1 + 1u);
    u[3 + 2 * b2 + b1] = static_cast<std::uint8_t>(b0 + 1u);
    first[6] = 0;
  }

  // Run update of the previous byte's first slot, through the reference kept from then
  // (BankInputTables::runUpdate: a new run, a broken one or a repeat); the byte is x in every
  // case. A table: the case depends on the data and is hard to predict, and the compiler makes
  // branches of the selects it is written as otherwise.
  std::uint8_t* run = reference.run;
  const std::uint32_t x = step.lastByte;
  run[0] = tables.runUpdate[run[1] == x ? 1 : 0][run[0]];
  run[1] = static_cast<std::uint8_t>(x);
  reference.run = first + 3;
}

inline void HashedContextBank::prefetchSecondOccurrence(const ContextBucket* const buckets, const std::uint32_t mask, const std::uint32_t h) {
  const ContextBucket& bucket = buckets[(h + 1u) & mask];  // the bit-0 key: partial byte 1
  const std::uint32_t matches = checksumMatches(bucket, static_cast<std::uint16_t>(h >> 16));
  if (matches == 0) return;
  const std::uint8_t* const first = bucket.slots + 7u * (static_cast<std::uint32_t>(__builtin_ctz(matches)) >> 1);
  if (first[3] != 2) return;
  const std::uint32_t extended = first[4] + 256u;
  prefetchLine(buckets + ((h + (extended >> 6)) & mask));
  prefetchLine(buckets + ((h + (extended >> 3)) & mask));
}

inline void HashedContextBank::prefetchSecondOccurrences(std::int32_t n) const {
  const ContextReference* const references = references_.data();
  const ContextBucket* const buckets = buckets_.data();
  const std::uint32_t mask = bucketMask_;
  for (std::int32_t i = 0; i < n; ++i) prefetchSecondOccurrence(buckets, mask, references[i].hash);
}

// One loop per bit position (and with or without the count), so that the slot choice and the
// prefetches are fixed at compile time.
template <int kBitPosition, bool kCounts>
std::int32_t HashedContextBank::updateStates(std::int32_t n, std::int16_t* const newStates, std::int16_t* const runRecords,
                                             const SerialStep& step, LaggedRandom::Cursor& cursor) {
  // Everything is read into locals first: the state bytes are written through unsigned char
  // pointers, which may alias any member, so members read inside the loop would be reloaded after
  // every state update. The cursor is kept in a local for the same reason and written back after
  // the loop.
  const std::int32_t pb = step.partialByte;
  const std::int32_t bit = step.codedBit;
  LaggedRandom::Cursor random = cursor;
  ContextReference* const references = references_.data();
  const BankInputTables& tables = *inputTables_;
  std::int32_t count = 0;
  // Row s of the state table at byte 4s: nextIfZero, then nextIfOne (asserted beside the row).
  static_assert(sizeof(HistoryStateRow) == 4 && offsetof(HistoryStateRow, nextIfOne) == 1);
  const std::uint8_t* const successors = reinterpret_cast<const std::uint8_t*>(kHistoryStateTable) + bit;
  for (std::int32_t i = 0; i < n; ++i) {
    ContextReference& reference = references[i];
    // Learn: the randomised update (BankInputTables::drawRule). The draw is read in every
    // context but taken only where the successor is 204 or more, so the draws stay in context
    // order without a branch. "No state" learns too, on its own byte none, which is cleared
    // right after.
    std::uint8_t* state = reference.state;
    std::uint32_t t = successors[4u * *state];
    const std::uint32_t v = random.draw();
    const std::uint32_t rule = tables.drawRule[t];
    random.advance(rule >> 8);
    t = (v & rule & 255u) != 0u ? t - 4u : t;
    *state = static_cast<std::uint8_t>(t);
    reference.none = 0;

    if constexpr (kBitPosition == 0) {
      startByte(reference, step, tables);
      state = reference.state;
    } else if constexpr (kBitPosition == 1) {
      state = reference.slot + 1 + (pb & 1);
      // The lookup at bit position 2 is one of two buckets; fetch both now.
      prefetchBucket(reference.hash + 2u * static_cast<std::uint32_t>(pb));
      prefetchBucket(reference.hash + 2u * static_cast<std::uint32_t>(pb) + 1u);
    } else if constexpr (kBitPosition == 2 || kBitPosition == 5) {
      // The second and third slots; a context that never completed a byte has neither.
      if (reference.run[0] == 0) {
        state = &reference.none;
      } else {
        state = findSlot(reference.hash, static_cast<std::uint32_t>(pb));
        reference.slot = state;
      }
    } else if constexpr (kBitPosition == 3 || kBitPosition == 6) {
      state = reference.run[0] == 0 ? &reference.none : reference.slot + 1 + (pb & 1);
    } else {  // 4, 7
      state = reference.run[0] == 0 ? &reference.none : reference.slot + 3 + (pb & 3);
      if constexpr (kBitPosition == 4) {
        if (state != &reference.none) {
          prefetchBucket(reference.hash + 2u * static_cast<std::uint32_t>(pb));
          prefetchBucket(reference.hash + 2u * static_cast<std::uint32_t>(pb) + 1u);
        }
      }
    }
    reference.state = state;
    const std::int32_t s = *state;
    newStates[i] = static_cast<std::int16_t>(tables.stateCode[s]);
    if constexpr (kCounts) count += s != 0;

    // The run record as it stands now (the map pass makes the run input from it: the byte that
    // last followed the context, if it agrees with the bits so far, signed by its next bit).
    const std::uint8_t* const run = reference.run;
    runRecords[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(run[0] | (run[1] << 8)));
  }
  cursor = random;
  return count;
}

template <int kBitPosition>
inline std::int32_t HashedContextBank::contributeAt(BitRecord& record) {
  const std::int32_t n = setCount_;
  // The map pass writes whole blocks of eight contexts; the record keeps the scratch past 6n.
  std::int16_t* const out = record.appendInputs(6 * n);
  const BitRecord::StateRange states = group_ == nullptr ? record.reserveStates(n) : group_->statesFor(record, groupFirst_);
  std::int32_t count = 0;
  if (serialApart_) {
    record.deferSerialPass(&runSerialJobs<kBitPosition>, {this, static_cast<std::int16_t>(states.first), static_cast<std::int16_t>(n), logged_},
                           serialStep<kBitPosition>());
  } else {
    const SerialStep step = serialStep<kBitPosition>();
    if constexpr (kBitPosition == 0) prefetchSecondOccurrences(n);
    count = serialPass<kBitPosition>(n, states.newStates, states.runRecords, step);
  }
  if (group_ == nullptr) {
    if (n > 0) record.deferMapPass(maps_, mapPass_, states.first, n, out, kBitPosition, state_.partialByte);
  } else {
    group_->contributed(record, groupFirst_, n, out, kBitPosition, state_.partialByte);
  }
  if constexpr (kBitPosition == 7) {
    setCount_ = 0;
    loggedByByteStart_ = logged_;
  }
  return count;
}

inline std::int32_t HashedContextBank::contribute(BitRecord& record) {
  switch (state_.bitPosition) {
    case 0: return contributeAt<0>(record);
    case 1: return contributeAt<1>(record);
    case 2: return contributeAt<2>(record);
    case 3: return contributeAt<3>(record);
    case 4: return contributeAt<4>(record);
    case 5: return contributeAt<5>(record);
    case 6: return contributeAt<6>(record);
    default: return contributeAt<7>(record);
  }
}

}  // namespace tulvo
