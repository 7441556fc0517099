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
#include "modelling/mixer_inputs.h"
#include "modelling/mixer_kernels.h"
#include "modelling/modelling_session.h"

namespace tulvo {

class LogisticMixer {
 public:
  // n inputs (rounded up to a multiple of 8), m weight sets, s selectors, initial weight w0.
  // With s > 1 a final stage LogisticMixer(s, 1, 1, 32767) is created. The mixer learns the
  // session's coded bits and uses the widest kernels the processor supports.
  LogisticMixer(ModellingSession& session, std::int32_t n, std::int32_t m, std::int32_t s, std::int32_t w0);
  // The same, learning the bit that codedBit holds instead of the session's: for a mixer that
  // runs on a thread of its own, behind the session's state (the bit must be the one the
  // session's state held when the inputs were made, see bit_record.h).
  LogisticMixer(ModellingSession& session, const std::int32_t& codedBit, std::int32_t n, std::int32_t m, std::int32_t s,
                std::int32_t w0);
  ~LogisticMixer();

  // The mixer's own inputs, for an owner that makes and mixes them in one place: addInput(),
  // appendInputs(), the selections, then mix(); learn() at the start of the next bit.
  void addInput(std::int32_t x) { own_.addInput(x); }
  static constexpr std::int32_t kScratchInputs = MixerInputs::kScratchInputs;
  std::int16_t* appendInputs(std::int32_t count) { return own_.appendInputs(count); }
  void selectWeightSet(std::int32_t c, std::int32_t range) { own_.selectWeightSet(c, range); }
  void selectNearWeightSet(std::int32_t c, std::int32_t range) { own_.selectNearWeightSet(c, range); }
  // Trains the previous bit's sets with the coded bit, then empties the own inputs and selection.
  void learn() {
    learn(own_);
    own_.clear();
  }
  std::int32_t mix() { return mix(own_); }  // final 12-bit probability

  // Inputs made elsewhere: mix() pads them to a multiple of 8 and mixes them under their
  // selected sets; learn() trains those sets with the coded bit, on the inputs and selection of
  // the last mix(), before anything else touches the weights. The final stage learns inside
  // mix(), on its own inputs from the last bit. setsFetched: the owner has called
  // prefetchSelected() on in already, so mix() does not fetch the sets again.
  std::int32_t mix(MixerInputs& in, bool setsFetched = false);
  void learn(const MixerInputs& in) { trainSelected(in); }
  // Fetches the first count weights of each selected set (mix(in) reads in.count() once the
  // inputs are made), except the near sets (the last bit read and trained them, so they are
  // still cached): the sets lie a whole stride apart, and their misses overlap when issued
  // together. mix() does it too; an owner that knows the selection earlier calls it then (and
  // tells mix()). Changes nothing.
  void prefetchSelected(const MixerInputs& in, std::int32_t count) const;

  std::int32_t inputCount() const { return own_.count(); }
  std::int32_t selectedCount() const { return own_.selectedCount(); }
  std::int32_t inputCapacity() const { return inputCapacity_; }
  const std::int16_t* inputs() const { return own_.inputs(); }
  const LogisticMixer* finalStage() const { return finalStage_.get(); }

  // Inspection for tests and diagnostics.
  std::int32_t weightSetCount() const { return weightSetCount_; }
  std::int32_t selectorCount() const { return selectorCount_; }
  const std::int16_t* weightSet(std::int32_t j) const { return weights_.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(setStride_); }
  std::int16_t* weightSet(std::int32_t j) { return weights_.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(setStride_); }
  std::int32_t output(std::int32_t i) const { return outputs_.data()[i]; }
  std::int32_t selectedSet(std::int32_t i) const { return own_.selectedSet(i); }

 private:
  // All selected sets in one pass over the inputs (the selector count never exceeds
  // kMaxWeightSets in this program; a larger one would be trained in passes of that many).
  void trainSelected(const MixerInputs& in) {
    const std::int32_t target = *codedBit_ << 12;
    const std::int32_t* const selected = in.selectedSets();
    const std::int32_t* const outputs = outputs_.data();
    const std::int32_t selectedCount = in.selectedCount();
    for (std::int32_t first = 0; first < selectedCount; first += kMaxWeightSets) {
      const std::int32_t sets = selectedCount - first < kMaxWeightSets ? selectedCount - first : kMaxWeightSets;
      std::int16_t* weights[kMaxWeightSets];
      std::int32_t errs[kMaxWeightSets];
      for (std::int32_t j = 0; j < sets; ++j) {
        weights[j] = weightSet(selected[first + j]);
        errs[j] = (target - outputs[first + j]) * 7;
      }
      kernels_.trainWeightSets(in.inputs(), weights, sets, in.count(), errs);
    }
  }

  const std::int32_t* codedBit_;  // the bit learn() and the final stage learn
  const MixerKernelSet& kernels_;
  std::int32_t inputCapacity_;   // n rounded up to a multiple of 8
  // Entries from one weight set to the next: the capacity rounded up to 32, so that every set
  // starts on a 64-byte line and the widest kernels' loads and stores never straddle two lines
  // (a set's entries past the capacity are never read or written).
  std::int32_t setStride_;
  std::int32_t weightSetCount_;  // m
  std::int32_t selectorCount_;   // s
  MixerInputs own_;                         // inputCapacity inputs, s selections
  TrackedArray<std::int16_t, 64> weights_;  // weight set j at j * setStride
  TrackedArray<std::int32_t> outputs_;       // probability of each selected set on the last bit
  std::unique_ptr<LogisticMixer> finalStage_;  // present when selectorCount > 1; destroyed first
};

}  // namespace tulvo
