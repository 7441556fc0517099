#include "modelling/bank_input_tables.h"

#include "modelling/fixed_point.h"
#include "modelling/history_state_table.h"

namespace tulvo {

namespace {

BankInputTables buildTables() {
  BankInputTables tables{};
  for (std::int32_t p = 0; p < 4096 + 2; ++p) tables.stretchQuarter[p] = static_cast<std::int16_t>(logit(p < 4096 ? p : 4095) >> 2);
  for (std::int32_t n = 0; n < 256; ++n) {
    const std::int32_t strength = fixedLog2(n + 1) << (3 - (n & 1));
    tables.runInput[n][0] = static_cast<std::int16_t>(-strength);
    tables.runInput[n][1] = static_cast<std::int16_t>(strength);
  }
  for (std::int32_t bit = 0; bit < 2; ++bit) {
    for (std::int32_t s = 0; s < 256; ++s) {
      const std::uint32_t t = nextState(s, bit);
      // t - 4 only matters where t draws (t >= 204); below, the mask is 0 and it is never taken.
      std::uint32_t step = t | ((t - 4u) & 255u) << 8;
      if (t >= 204) {
        const std::uint32_t shift = (452u - t) >> 3;  // 24..31
        step |= ((1u << (32u - shift)) - 1u) << 16 | 1u << 24;
      }
      tables.learnStep[bit][s] = step;
    }
  }
  for (std::int32_t s = 0; s < 256; ++s) {
    tables.stateCode[s] = s | (zeroCount(s) == 0 ? 1 << 8 : 0) | (oneCount(s) == 0 ? 1 << 9 : 0);
  }
  return tables;
}

}  // namespace

const BankInputTables& bankInputTables() {
  // Built once, on the first call, and constant from then on.
  static const BankInputTables tables = buildTables();
  return tables;
}

}  // namespace tulvo
