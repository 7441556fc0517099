// Feeds arbitrary bytes bit by bit through the image model and a mixer, as the predictor does,
// twice, each pass with a session, mixer and model of its own: nothing may crash or be undefined,
// the model may append no more inputs than 6 + 6 x 8 per bit, and both passes must make the same
// predictions.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/resource_meter.h"
#include "image/image_model.h"
#include "modelling/bank_map_kernels.h"
#include "modelling/bit_record.h"
#include "modelling/logistic_mixer.h"
#include "modelling/modelling_session.h"

namespace {

constexpr std::size_t kMaxInput = 1 << 16;

std::uint64_t runOnce(const std::uint8_t* data, std::size_t size) {
  using namespace tulvo;
  ResourceMeter meter;
  ModellingSession session(meter, 1);
  ModelState& state = session.state;
  LogisticMixer mixer(session, 64, 24 + 256, 2, 128);
  BitRecord record(meter, 64, 2, bankMapBlocks(ImageModel::kContextCount));
  std::unique_ptr<ImageModel> model;
  std::uint64_t digest = 14695981039346656037ull;
  std::int32_t phase = 0;
  for (std::size_t i = 0; i < size; ++i) {
    for (int k = 7; k >= 0; --k) {
      state.advanceBit((data[i] >> k) & 1);
      if (!model) model = std::make_unique<ImageModel>(session);
      mixer.learn(record.inputs);  // the last bit's record, before this bit's starts
      record.begin(state.codedBit);
      record.addInput(256);
      const std::int32_t rowLength = model->contribute(record);
      if (record.inputCount() > 1 + 6 + 6 * ImageModel::kContextCount) std::abort();
      record.runMapPasses();
      phase = phase + 1 == 24 ? 0 : phase + 1;
      record.selectWeightSet(phase, 24);
      record.selectWeightSet(state.partialByte, 256);
      const std::int32_t p = mixer.mix(record.inputs);
      if (p < 0 || p > 4095) std::abort();
      digest = (digest ^ static_cast<std::uint32_t>(p) ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(rowLength)) << 12)) *
               1099511628211ull;
    }
  }
  return digest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  if (runOnce(data, size) != runOnce(data, size)) std::abort();
  return 0;
}
