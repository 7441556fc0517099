/*
 * Derives the bank input tables from the fixed-point and state-count functions and hands out one
 * shared copy, built on first use.
 */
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
    // Columns 2 and 3 need no write: value-initialisation already left them 0.
    tables.runInput[n][0] = static_cast<std::int16_t>(-strength);
    tables.runInput[n][1] = static_cast<std::int16_t>(strength);
  }
  for (std::uint32_t t = 204; t < 256; ++t) {
    const std::uint32_t shift = (452u - t) >> 3;  // 24..31
    // t = 204 gives shift 31 and mask 1, so 257; t = 255 gives shift 24 and mask 255, so 511.
    tables.drawRule[t] = static_cast<std::uint16_t>(256u | ((1u << (32u - shift)) - 1u));
  }
  for (std::uint32_t n = 0; n < 256; ++n) {
    // Steps of 2 keep parity: 252 goes to 254 and stays there, 253 goes to 255, then to the even
    // 128.
    const std::uint32_t repeated = n <= 253u ? n + 2u : n == 255u ? 128u : 254u;
    tables.runUpdate[0][n] = static_cast<std::uint8_t>(n == 0u ? 2u : 1u);
    tables.runUpdate[1][n] = static_cast<std::uint8_t>(n == 0u ? 2u : repeated);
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
