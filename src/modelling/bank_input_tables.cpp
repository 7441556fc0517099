#include "modelling/bank_input_tables.h"

#include "modelling/history_state_table.h"
#include "modelling/model_state.h"

namespace tulvo {

namespace {

BankInputTables builtTables;
bool tablesBuilt = false;

}  // namespace

const BankInputTables& bankInputTables() {
  if (!tablesBuilt) {
    const std::int16_t* logits = logitTable.data();
    const std::uint8_t* log2s = fixedLog2Table.data();
    for (std::int32_t p = 0; p < 4096; ++p) builtTables.stretchQuarter[p] = static_cast<std::int16_t>(logits[p] >> 2);
    for (std::int32_t n = 0; n < 256; ++n) builtTables.runStrength[n] = log2s[n + 1] << (3 - (n & 1));
    for (std::int32_t s = 0; s < 256; ++s) {
      builtTables.oneSided[s] = static_cast<std::uint8_t>((zeroCount(s) == 0 ? 1 : 0) | (oneCount(s) == 0 ? 2 : 0));
    }
    tablesBuilt = true;
  }
  return builtTables;
}

}  // namespace tulvo
