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
// for the new bit, make the run input and the five state inputs. Nothing in it branches on the
// data except the slot lookups: "no state" is a byte that holds 0, the random draw is made in
// every context and taken where it counts, and the inputs come from tables and masks
// (bank_input_tables.h).
//
// Easy to get wrong: the run update at bit position 0 goes through the run reference of the
// previous byte even when this byte's lookups have just recycled the slot it points into, and the
// randomised state update draws from the one random source, so the order of contexts matters.
// A context without a state for this bit refers to noState_, a byte outside the buckets that
// always holds 0 (its update stores the 0 back), so that no step needs to test for "none".
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/debug_check.h"
#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "common/tracked_array.h"
#include "modelling/bank_input_tables.h"
#include "modelling/bit_history_map.h"
#include "modelling/context_hash.h"
#include "modelling/fixed_point.h"
#include "modelling/history_state_table.h"
#include "modelling/logistic_mixer.h"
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

class HashedContextBank {
 public:
  // Mixer inputs each context appends per bit: the run input and five from its state.
  static constexpr std::int32_t kInputsPerContext = 6;

  // memoryBytes M (a power of two, at least 64), contextLimit L. The bank reads the session's
  // state and draws its randomised updates from the session's random source.
  HashedContextBank(ModellingSession& session, std::uint32_t memoryBytes, std::int32_t contextLimit);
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
    contextHashes_.data()[setCount_++] = h;
    prefetchBucket(h + 1u);
  }

  // Prefetches the bucket that the bit-0 lookup of context v would use if it were set next; for
  // owners that know a context earlier than they set it. Changes nothing.
  void prefetchContext(std::uint32_t v) const {
    prefetchBucket(indexedContextHash(v, static_cast<std::uint32_t>(setCount_)) + 1u);
  }

  // Appends 6 * setCount inputs; returns how many contexts have a non-zero state for this bit.
  std::int32_t contribute(LogisticMixer& mixer);
  std::int32_t setCount() const { return setCount_; }
  std::int32_t contextLimit() const { return contextLimit_; }

  // Byte 0 of the slot of context hash h under key k (a partial byte), created (zeroed) if absent.
  // Slot m, the most recent, is tried first; a new context takes the lowest-priority slot that is
  // neither the most recent nor the one before it (ties: the lower slot number).
  std::uint8_t* findSlot(std::uint32_t h, std::uint32_t k);

  // Inspection for tests: the bucket for a hash and key, and the references of context i.
  ContextBucket& bucketFor(std::uint32_t h, std::uint32_t k) { return buckets_.data()[(h + k) & bucketMask_]; }
  std::uint32_t contextHash(std::int32_t i) const { return contextHashes_.data()[i]; }
  // The state byte predicting this bit, or null when the context has none.
  const std::uint8_t* currentState(std::int32_t i) const {
    const std::uint8_t* state = currentStates_.data()[i];
    return state == &noState_ ? nullptr : state;
  }
  const std::uint8_t* runRecord(std::int32_t i) const { return runInfo_.data()[i]; }
  const ModelState& state() const { return state_; }

 private:
  void prefetchBucket(std::uint32_t index) const {
    __builtin_prefetch(buckets_.data() + (index & bucketMask_), 1, 3);
  }
  // The bit-0 lookup of context i: first slot, second-occurrence prefill, run update.
  void startByte(std::int32_t i);
  template <int kBitPosition>
  std::int32_t contributeAt(LogisticMixer& mixer);

  const ModelState& state_;
  LaggedRandom& random_;
  std::int32_t contextLimit_;
  std::uint32_t bucketMask_;                      // bucket count - 1
  TrackedArray<ContextBucket, 64> buckets_;       // M / 64 buckets
  TrackedArray<std::uint32_t> contextHashes_;     // this byte's contexts, already indexed-hashed
  TrackedArray<std::uint8_t*> currentStates_;     // state predicting this bit, or &noState_
  TrackedArray<std::uint8_t*> slotStarts_;        // byte 0 of the slot in use
  TrackedArray<std::uint8_t*> runInfo_;           // run record (count, byte) of the first slot
  TrackedArray<std::uint16_t> mapProbabilities_;  // the BitHistoryMap of context i at 256 * i
  TrackedArray<std::int32_t> mapLastStates_;      // ... and its last state
  const BankInputTables* inputTables_;
  std::int32_t setCount_ = 0;                     // 0..contextLimit
  std::uint8_t noState_ = 0;                      // the state of "no state"; always 0
};

inline std::uint8_t* HashedContextBank::findSlot(std::uint32_t h, std::uint32_t k) {
  ContextBucket& bucket = buckets_.data()[(h + k) & bucketMask_];
  const std::uint16_t c = static_cast<std::uint16_t>(h >> 16);
  const std::uint32_t recency = bucket.recency;
  const std::uint32_t recent = recency & 15u;
  if (bucket.checksums[recent] == c) return bucket.slot(recent);
#if defined(__x86_64__)
  // The first slot whose checksum matches, from one compare of all seven (SSE2 is part of x86-64).
  const __m128i checksums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&bucket));
  const std::uint32_t matches = static_cast<std::uint32_t>(
                                    _mm_movemask_epi8(_mm_cmpeq_epi16(checksums, _mm_set1_epi16(static_cast<short>(c))))) &
                                0x3FFFu;
  if (matches != 0) {
    const std::uint32_t j = static_cast<std::uint32_t>(__builtin_ctz(matches)) >> 1;
    bucket.recency = static_cast<std::uint8_t>((recent << 4) | j);
    return bucket.slot(j);
  }
#endif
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
  bucket.recency = static_cast<std::uint8_t>(candidate | 0xF0u);
  bucket.checksums[candidate] = c;
  std::uint8_t* s = bucket.slot(candidate);
  for (int b = 0; b < 7; ++b) s[b] = 0;
  return s;
}

// One loop per bit position, so that the slot choice, the prefetches and the run-input shifts are
// fixed at compile time.
template <int kBitPosition>
std::int32_t HashedContextBank::contributeAt(LogisticMixer& mixer) {
  // Everything is read into locals first: the state bytes are written through unsigned char
  // pointers, which may alias any member, so members read inside the loop would be reloaded after
  // every state update. The random source's index is kept in a local for the same reason and
  // written back after the loop.
  const std::int32_t n = setCount_;
  const std::int32_t pb = state_.partialByte;
  const std::int32_t bit = state_.codedBit;
  LaggedRandom::Cursor random = random_.cursor();
  std::uint8_t** const currentStates = currentStates_.data();
  std::uint8_t** const slotStarts = slotStarts_.data();
  std::uint8_t** const runInfo = runInfo_.data();
  const std::uint32_t* const hashes = contextHashes_.data();
  std::uint16_t* probabilities = mapProbabilities_.data();
  std::int32_t* const lastStates = mapLastStates_.data();
  const BankInputTables& tables = *inputTables_;
  std::int16_t* out = mixer.appendInputs(6 * n);
  std::int32_t count = 0;
  std::uint8_t* const none = &noState_;
  // Row s of the state table at byte 4s: nextIfZero, then nextIfOne.
  const std::uint8_t* const successors = reinterpret_cast<const std::uint8_t*>(kHistoryStateTable);
  for (std::int32_t i = 0; i < n; ++i, out += 6, probabilities += 256) {
    // Learn: the randomised update. The draw is made in every context but the index advances
    // only where the successor is 204 or more, so the draws stay in context order without a
    // branch. A draw not taken writes the value the next taken draw will write to the same word,
    // and reads no word that it changes (the lags 24 and 55 never reach the newest word), so the
    // sequence is unchanged.
    std::uint8_t* state = currentStates[i];
    const std::uint32_t old = *state;
    std::uint32_t t = successors[4u * old + static_cast<std::uint32_t>(bit)];
    const std::uint32_t v = random.draw();
    const std::uint32_t draws = t >= 204u ? 1u : 0u;
    random.advance(draws);
    const std::uint32_t shift = ((452u - t) >> 3) & 31u;  // 25..31 where it counts
    t -= 4u * (draws & static_cast<std::uint32_t>((v << shift) != 0u));
    *state = state == none ? static_cast<std::uint8_t>(0) : static_cast<std::uint8_t>(t);

    if constexpr (kBitPosition == 0) {
      startByte(i);
      state = currentStates[i];
    } else if constexpr (kBitPosition == 1) {
      state = slotStarts[i] + 1 + (pb & 1);
      // The lookup at bit position 2 is one of two buckets; fetch both now.
      prefetchBucket(hashes[i] + 2u * static_cast<std::uint32_t>(pb));
      prefetchBucket(hashes[i] + 2u * static_cast<std::uint32_t>(pb) + 1u);
    } else if constexpr (kBitPosition == 2 || kBitPosition == 5) {
      // The second and third slots; a context that never completed a byte has neither.
      if (runInfo[i][0] == 0) {
        state = none;
      } else {
        state = findSlot(hashes[i], static_cast<std::uint32_t>(pb));
        slotStarts[i] = state;
      }
    } else if constexpr (kBitPosition == 3 || kBitPosition == 6) {
      state = runInfo[i][0] == 0 ? none : slotStarts[i] + 1 + (pb & 1);
    } else {  // 4, 7
      state = runInfo[i][0] == 0 ? none : slotStarts[i] + 3 + (pb & 3);
      if constexpr (kBitPosition == 4) {
        if (state != none) {
          prefetchBucket(hashes[i] + 2u * static_cast<std::uint32_t>(pb));
          prefetchBucket(hashes[i] + 2u * static_cast<std::uint32_t>(pb) + 1u);
        }
      }
    }
    currentStates[i] = state;

    // Run input: the byte that last followed the context, if it agrees with the bits so far,
    // signed by its next bit.
    const std::uint8_t* const run = runInfo[i];
    const std::int32_t runByte = run[1];
    const std::int32_t strength = tables.runStrength[run[0]];
    const std::int32_t negative = ((runByte >> (7 - kBitPosition)) & 1) - 1;  // 0 or -1
    const std::int32_t agrees = -static_cast<std::int32_t>(((runByte + 256) >> (8 - kBitPosition)) == pb);
    const std::int32_t runInput = ((strength ^ negative) - negative) & agrees;

    // State inputs: the map learns the last state's entry and reads the new state's.
    const std::int32_t s = *state;
    const std::int32_t last = lastStates[i];
    std::int32_t e = probabilities[last];
    e += ((bit << 16) - e + 128) >> 8;
    probabilities[last] = static_cast<std::uint16_t>(e);
    lastStates[i] = s;
    const std::int32_t p = probabilities[s] >> 4;
    const std::int32_t st = tables.stretchQuarter[p];
    const std::int32_t q = p >> 4;
    const std::int32_t r = 255 - q;
    const std::int32_t noZeros = -static_cast<std::int32_t>(tables.oneSided[s] & 1);  // 0 or -1
    const std::int32_t noOnes = -static_cast<std::int32_t>(tables.oneSided[s] >> 1);
    out[0] = static_cast<std::int16_t>(runInput);
    out[1] = static_cast<std::int16_t>(st);
    out[2] = static_cast<std::int16_t>(q - r);
    out[3] = static_cast<std::int16_t>((st & noZeros) - (st & noOnes));
    out[4] = static_cast<std::int16_t>((q & noZeros) - (r & noOnes));
    out[5] = static_cast<std::int16_t>((q & noOnes) - (r & noZeros));
    count += s != 0;
  }
  random_.commit(random);
  if constexpr (kBitPosition == 7) setCount_ = 0;
  return count;
}

inline std::int32_t HashedContextBank::contribute(LogisticMixer& mixer) {
  switch (state_.bitPosition) {
    case 0: return contributeAt<0>(mixer);
    case 1: return contributeAt<1>(mixer);
    case 2: return contributeAt<2>(mixer);
    case 3: return contributeAt<3>(mixer);
    case 4: return contributeAt<4>(mixer);
    case 5: return contributeAt<5>(mixer);
    case 6: return contributeAt<6>(mixer);
    default: return contributeAt<7>(mixer);
  }
}

}  // namespace tulvo
