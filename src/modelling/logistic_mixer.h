// LogisticMixer: weighted sums of stretched inputs under context-selected weight sets, squashed,
// and combined by a second-stage mixer. All arithmetic integer and bit-exact.
//
// Per bit an owner calls learn() (which trains the sets the previous bit selected, with that
// bit's outputs and the now coded bit), then gives the inputs (addInput() one at a time or
// appendInputs() for a block), selects 1..s weight sets (selectWeightSet(), or
// selectNearWeightSet() for a set the last bit used too), then calls mix(). mix() and learn()
// each take all selected sets in one pass over the inputs (the many-set kernels of
// mixer_kernels.h, kMaxWeightSets sets per pass).
//
// The first stage divides each dot product by 2^13 (8 in the kernel, 5 after), the final stage by
// 2^16. Errors are ((bit << 12) - p) * 7, which lies in -28665..28672 and so fits 16 bits. Easy to
// get wrong: mix() pads the inputs with zeros to a multiple of 8, and learn() trains over that
// padded count; the final stage learns inside mix(), on the inputs it still holds from the
// previous bit.
#pragma once

#include <cstdint>
#include <memory>

#include "common/debug_check.h"
#include "common/tracked_array.h"
#include "modelling/mixer_kernels.h"
#include "modelling/modelling_session.h"

namespace tulvo {

class LogisticMixer {
 public:
  // n inputs (rounded up to a multiple of 8), m weight sets, s selectors, initial weight w0.
  // With s > 1 a final stage LogisticMixer(s, 1, 1, 32767) is created. The mixer learns the
  // session's coded bits and uses the widest kernels the processor supports.
  LogisticMixer(ModellingSession& session, std::int32_t n, std::int32_t m, std::int32_t s, std::int32_t w0);
  ~LogisticMixer();

  // x as a signed 16-bit value. Invariant kept by the callers: inputCount < inputCapacity.
  void addInput(std::int32_t x) {
    TULVO_CHECK(inputCount_ < inputCapacity_);
    inputs_.data()[inputCount_++] = static_cast<std::int16_t>(x);
  }
  // Entries past the capacity that a block writer may fill with scratch values: up to this many
  // beyond the inputs it reserved. Later inputs and the padding of mix() overwrite them, and no
  // kernel reads past the padded input count, so they never reach a prediction.
  static constexpr std::int32_t kScratchInputs = 48;

  // Reserves the next count inputs and returns where they go, for models that write a block of
  // inputs at once (same effect as count addInput calls; the caller fills every entry, and may
  // write up to kScratchInputs more after them).
  std::int16_t* appendInputs(std::int32_t count) {
    TULVO_CHECK(count >= 0 && inputCount_ + count <= inputCapacity_);
    std::int16_t* out = inputs_.data() + inputCount_;
    inputCount_ += count;
    return out;
  }
  // Chooses selectorBase + c and moves the base past this selector's block of range sets. The
  // inputs are all in place by then, so the part of the set that mix() will read is fetched now:
  // the sets lie a whole stride apart, and their misses overlap when issued together.
  void selectWeightSet(std::int32_t c, std::int32_t range) {
    const char* set = reinterpret_cast<const char*>(weightSet(choose(c, range)));
    const std::int32_t bytes = inputCount_ * 2;
    for (std::int32_t b = 0; b < bytes; b += 64) __builtin_prefetch(set + b, 1, 3);
  }
  // The same choice without the fetch, for a set that the last bit used too: it has been read
  // and trained since and is still near.
  void selectNearWeightSet(std::int32_t c, std::int32_t range) { choose(c, range); }
  // Trains the previous bit's sets with the coded bit, then empties inputs and selection.
  void learn() {
    trainSelected();
    selectedCount_ = 0;
    selectorBase_ = 0;
    inputCount_ = 0;
  }
  std::int32_t mix();  // final 12-bit probability

  std::int32_t inputCount() const { return inputCount_; }
  std::int32_t selectedCount() const { return selectedCount_; }
  std::int32_t inputCapacity() const { return inputCapacity_; }
  const std::int16_t* inputs() const { return inputs_.data(); }
  const LogisticMixer* finalStage() const { return finalStage_.get(); }

  // Inspection for tests and diagnostics.
  std::int32_t weightSetCount() const { return weightSetCount_; }
  std::int32_t selectorCount() const { return selectorCount_; }
  const std::int16_t* weightSet(std::int32_t j) const { return weights_.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(setStride_); }
  std::int16_t* weightSet(std::int32_t j) { return weights_.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(setStride_); }
  std::int32_t output(std::int32_t i) const { return outputs_.data()[i]; }
  std::int32_t selectedSet(std::int32_t i) const { return selectedSets_.data()[i]; }

 private:
  // Records selectorBase + c as the next selected set and moves the base on; returns the set.
  std::int32_t choose(std::int32_t c, std::int32_t range) {
    // c may reach past its own block (the JPEG model's coefficient selection does, by design),
    // never past the last set.
    TULVO_CHECK(c >= 0 && selectorBase_ + c < weightSetCount_ && selectedCount_ < selectorCount_);
    const std::int32_t j = selectorBase_ + c;
    selectedSets_.data()[selectedCount_++] = j;
    selectorBase_ += range;
    return j;
  }
  // All selected sets in one pass over the inputs (the selector count never exceeds
  // kMaxWeightSets in this program; a larger one would be trained in passes of that many).
  void trainSelected() {
    const std::int32_t target = state_.codedBit << 12;
    const std::int32_t* const selected = selectedSets_.data();
    const std::int32_t* const outputs = outputs_.data();
    for (std::int32_t first = 0; first < selectedCount_; first += kMaxWeightSets) {
      const std::int32_t sets = selectedCount_ - first < kMaxWeightSets ? selectedCount_ - first : kMaxWeightSets;
      std::int16_t* weights[kMaxWeightSets];
      std::int32_t errs[kMaxWeightSets];
      for (std::int32_t j = 0; j < sets; ++j) {
        weights[j] = weightSet(selected[first + j]);
        errs[j] = (target - outputs[first + j]) * 7;
      }
      kernels_.trainWeightSets(inputs_.data(), weights, sets, inputCount_, errs);
    }
  }

  const ModelState& state_;
  const MixerKernelSet& kernels_;
  std::int32_t inputCapacity_;   // n rounded up to a multiple of 8
  // Entries from one weight set to the next: the capacity rounded up to 32, so that every set
  // starts on a 64-byte line and the widest kernels' loads and stores never straddle two lines
  // (a set's entries past the capacity are never read or written).
  std::int32_t setStride_;
  std::int32_t weightSetCount_;  // m
  std::int32_t selectorCount_;   // s
  TrackedArray<std::int16_t, 16> inputs_;   // inputCapacity + kScratchInputs entries; this bit's inputs
  TrackedArray<std::int16_t, 64> weights_;  // weight set j at j * setStride
  TrackedArray<std::int32_t> selectedSets_;  // selectorCount entries, each below weightSetCount
  std::int32_t selectedCount_ = 0;           // 0..selectorCount
  std::int32_t selectorBase_ = 0;
  std::int32_t inputCount_ = 0;              // 0..inputCapacity
  TrackedArray<std::int32_t> outputs_;       // probability of each selected set on the last bit
  std::unique_ptr<LogisticMixer> finalStage_;  // present when selectorCount > 1; destroyed first
};

}  // namespace tulvo
