// MixerInputs: one bit's inputs to a LogisticMixer and the weight sets chosen for them.
//
// The models append the inputs (addInput() one at a time, appendInputs() for a block) and choose
// 1..s weight sets (selectWeightSet(), or selectNearWeightSet() for a set the last bit used too);
// the mixer then reads them in mix() and, once the bit is known, in learn(). The inputs are kept
// apart from the mixer so that they can be made on one thread and mixed on another: a record of
// the pipeline (bit_record.h) carries one, a mixer used on its own keeps its own.
//
// Easy to get wrong: the mixer pads the inputs with zeros to a multiple of 8 before it mixes and
// learns over that padded count, and a block writer may fill up to kScratchInputs entries past
// what it reserved; later inputs and the padding overwrite them.
#pragma once

#include <cstdint>

#include "common/debug_check.h"
#include "common/resource_meter.h"
#include "common/tracked_array.h"

namespace tulvo {

class MixerInputs {
 public:
  // Entries past the capacity that a block writer may fill with scratch values: up to this many
  // beyond the inputs it reserved. Later inputs and the padding of mix() overwrite them, and no
  // kernel reads past the padded input count, so they never reach a prediction.
  static constexpr std::int32_t kScratchInputs = 48;

  // Room for capacity inputs (a multiple of 8) and selectors selections, counted in meter.
  MixerInputs(ResourceMeter& meter, std::int32_t capacity, std::int32_t selectors)
      : capacity_(capacity),
        selectorCount_(selectors),
        own_(meter, capacity + kScratchInputs),
        inputs_(own_.data()),
        selected_(meter, selectors) {}
  // The same with the inputs in storage (capacity + kScratchInputs entries, not owned), for
  // owners that keep the inputs of many bits one after the other.
  MixerInputs(ResourceMeter& meter, std::int16_t* storage, std::int32_t capacity, std::int32_t selectors)
      : capacity_(capacity), selectorCount_(selectors), inputs_(storage), selected_(meter, selectors) {}
  MixerInputs(const MixerInputs&) = delete;
  MixerInputs& operator=(const MixerInputs&) = delete;

  // Empties the inputs and the selection, for the next bit.
  void clear() {
    count_ = 0;
    selectedCount_ = 0;
    selectorBase_ = 0;
    nearMask_ = 0;
  }

  // x as a signed 16-bit value. Invariant kept by the callers: count < capacity.
  void addInput(std::int32_t x) {
    TULVO_CHECK(count_ < capacity_);
    inputs_[count_++] = static_cast<std::int16_t>(x);
  }
  // Reserves the next count inputs and returns where they go (same effect as count addInput
  // calls; the caller fills every entry, and may write up to kScratchInputs more after them).
  std::int16_t* appendInputs(std::int32_t count) {
    TULVO_CHECK(count >= 0 && count_ + count <= capacity_);
    std::int16_t* out = inputs_ + count_;
    count_ += count;
    return out;
  }
  // Chooses selectorBase + c and moves the base past this selector's block of range sets. The
  // mixer fetches the set before it reads it (mix()).
  void selectWeightSet(std::int32_t c, std::int32_t range) { choose(c, range); }
  // The same for a set that the last bit used too: it has been read and trained since and is
  // still near, so the mixer does not fetch it ahead.
  void selectNearWeightSet(std::int32_t c, std::int32_t range) {
    nearMask_ |= 1u << selectedCount_;
    choose(c, range);
  }
  // Moves selection i (made earlier) up by delta sets within its block, for a selection whose
  // figure is known only after the inputs were made; the caller keeps it within the block.
  void raiseSelection(std::int32_t i, std::int32_t delta) {
    TULVO_CHECK(i >= 0 && i < selectedCount_ && delta >= 0);
    selected_.data()[i] += delta;
  }
  // Pads the inputs with zeros to a multiple of 8; returns the padded count.
  std::int32_t pad() {
    while ((count_ & 7) != 0) inputs_[count_++] = 0;
    return count_;
  }

  std::int32_t count() const { return count_; }
  // The line of the counts, for an owner that fetches it ahead (its address reads nothing).
  const void* countLine() const { return &count_; }
  std::int32_t capacity() const { return capacity_; }
  std::int16_t* inputs() { return inputs_; }
  const std::int16_t* inputs() const { return inputs_; }
  std::int32_t selectedCount() const { return selectedCount_; }
  std::int32_t selectorCount() const { return selectorCount_; }
  std::int32_t selectedSet(std::int32_t i) const { return selected_.data()[i]; }
  const std::int32_t* selectedSets() const { return selected_.data(); }
  // Bit i is set where selection i was made with selectNearWeightSet().
  std::uint32_t nearMask() const { return nearMask_; }

 private:
  void choose(std::int32_t c, std::int32_t range) {
    // c may reach past its own block (the JPEG model's coefficient selection does, by design);
    // the mixer checks that no set lies past its last.
    TULVO_CHECK(c >= 0 && selectedCount_ < selectorCount_);
    selected_.data()[selectedCount_++] = selectorBase_ + c;
    selectorBase_ += range;
  }

  // Fixed once made; the counts below change every bit and lie on a line of their own, so that a
  // bit's inputs made on one core and mixed on another move only that line between them.
  std::int32_t capacity_;       // a multiple of 8
  std::int32_t selectorCount_;  // s, at most 32
  TrackedArray<std::int16_t, 64> own_;     // capacity + kScratchInputs entries, unless stored elsewhere
  std::int16_t* inputs_;                   // own_ or the owner's storage
  TrackedArray<std::int32_t> selected_;    // selectorCount entries
  alignas(64) std::int32_t count_ = 0;     // 0..capacity
  std::int32_t selectedCount_ = 0;         // 0..selectorCount
  std::int32_t selectorBase_ = 0;
  std::uint32_t nearMask_ = 0;
};

}  // namespace tulvo
