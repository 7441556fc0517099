// QuotedName: the escaping of names for display.
#include "frontend/quoted_name.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tulvo {

namespace {

// Length of the valid UTF-8 sequence starting at text (1 to 4), or 0 when the bytes there do not
// form one. ASCII counts as a sequence of 1. Reads stop at the first byte that breaks the
// sequence, so never past the terminating NUL.
std::size_t validSequenceLength(const unsigned char* text) {
  const unsigned char lead = text[0];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t lowest = 0;
  std::uint32_t codePoint = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    lowest = 0x80;
    codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    lowest = 0x800;
    codePoint = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    lowest = 0x10000;
    codePoint = lead & 0x07u;
  } else {
    return 0;  // a continuation byte, C0/C1 (overlong two-byte leads) or F5..FF
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = text[k];
    if ((next & 0xC0u) != 0x80u) return 0;
    codePoint = (codePoint << 6) | (next & 0x3Fu);
  }
  if (codePoint < lowest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return length;
}

bool isControl(std::uint32_t byte) { return byte < 0x20 || byte == 0x7F; }

// True for the two-byte form of a C1 control (U+0080..U+009F).
bool isC1Control(const unsigned char* text, std::size_t length) { return length == 2 && text[0] == 0xC2 && text[1] < 0xA0; }

void appendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += '\\';
  out += 'x';
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

}  // namespace

QuotedName::QuotedName(const char* name) {
  if (name == nullptr) return;
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  text_.reserve(std::strlen(name));
  while (*p != '\0') {
    const std::size_t length = validSequenceLength(p);
    if (length == 0) {
      appendEscaped(text_, *p++);
    } else if (length == 1 ? isControl(*p) : isC1Control(p, length)) {
      for (std::size_t k = 0; k < length; ++k) appendEscaped(text_, *p++);
    } else {
      text_.append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
}

bool QuotedName::showsAsIs(const char* name) { return name == nullptr || QuotedName(name).text_ == name; }

}  // namespace tulvo
