// Byte-boundary step of the x86 code model: twelve instruction contexts.
#include "models/instruction_context_model.h"

namespace tulvo {

InstructionContextModel::InstructionContextModel(ModellingSession& session)
    : state_(session.state), bank_(session, std::uint32_t{1} << (16 + session.state.tableLevel), kContexts, session.bankMaps) {
  bank_.stopCounting();  // nothing reads the count
}

std::uint32_t InstructionContextModel::prefixBefore(std::uint32_t byte) {
  switch (byte) {
    case 0x0F: return 1;  // two-byte opcode escape
    case 0x66: return 2;  // operand-size override
    case 0x67: return 3;  // address-size override
    default: return 0;
  }
}

std::uint32_t InstructionContextModel::prefixTwoBefore(std::uint32_t byte) { return prefixBefore(byte) * 4u; }

std::uint32_t InstructionContextModel::contextValue(std::int32_t i) const {
  const ModelState& s = state_;
  const std::uint32_t opcode = s.byteBack(i + 1);
  const std::uint32_t prefix = prefixBefore(s.byteBack(i + 2)) + prefixTwoBefore(s.byteBack(i + 3));
  // No byte follows the opcode yet when it is the last byte.
  const std::uint32_t operand = i >= 1 ? (s.byteBack(i) & 0xC7u) : 0u;
  const std::uint32_t last = i >= 5 ? s.byteBack(1) : 0u;
  return prefix + (opcode << 4) + (operand << 12) + (last << 20);
}

void InstructionContextModel::setByteContexts() {
  for (std::int32_t i = 0; i < kContexts; ++i) bank_.setContext(contextValue(i));
}

}  // namespace tulvo
