#include "modelling/model_state.h"

namespace tulvo {

void ModelState::sizeHistory(std::int32_t newLevel) {
  level = newLevel;
  const std::int32_t size = std::int32_t{1} << (19 + newLevel);
  history.resize(size);
  historyMask = static_cast<std::uint32_t>(size) - 1u;
}

void resetModelState(std::int32_t level) {
  ModelState& s = modelState;
  s.history.release();
  s.bytePosition = 0;
  s.partialByte = 1;
  s.bitPosition = 0;
  s.lastFourBytes = 0;
  s.codedBit = 0;
  s.sizeHistory(level);
  laggedRandom.reset();
}

void LaggedRandom::reset() {
  if (table.size() == 0) table.create(64);
  std::uint32_t* r = table.data();
  r[0] = 123456789u;
  r[1] = 987654321u;
  for (int i = 2; i < 64; ++i) r[i] = r[i - 1] * 11u + ((r[i - 2] * 23u) >> 4);
  index = 0;
}

namespace {

void buildFixedLog2() {
  fixedLog2Table.create(65536);
  std::uint8_t* table = fixedLog2Table.data();
  table[0] = table[1] = 0;
  std::uint32_t x = 14155776u;
  for (std::uint32_t i = 2; i < 65536; ++i) {
    x += 774541002u / (2u * i - 1u);
    table[i] = static_cast<std::uint8_t>(x >> 24);
  }
}

void buildLogit() {
  logitTable.create(4096);
  std::int16_t* table = logitTable.data();
  std::int32_t pi = 0;
  for (std::int32_t x = -2047; x <= 2047; ++x) {
    const std::int32_t v = logistic(x);
    for (std::int32_t j = pi; j <= v; ++j) table[j] = static_cast<std::int16_t>(x);
    pi = v + 1;
  }
  table[4095] = 2047;  // logistic never reaches 4095 inside -2047..2047
}

}  // namespace

void initializeModelling() {
  if (logitTable.size() != 0) return;
  resourceMeter.reset();
  laggedRandom.reset();
  modelState.history.release();
  buildFixedLog2();
  buildLogit();
}

}  // namespace tulvo
