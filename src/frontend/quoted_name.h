// QuotedName: a name (a path, a stored name, an argument) as it may be shown on a terminal.
//
// Names come from outside: file systems let a name hold any byte but '/' and NUL, and an archive
// may hold anything. Written raw, ESC and the other control characters would reach the terminal
// and act there (set its title, clear it, fake a link or a line of output). Every name the
// program prints goes through this one form:
//   - C0 controls (0x00-0x1F), DEL (0x7F), the C1 controls (U+0080-U+009F, in UTF-8 the pairs
//     C2 80 to C2 9F) and every byte that is not part of a valid UTF-8 sequence are shown as
//     \xHH (two lower-case hexadecimal digits per byte);
//   - every other byte is shown as it is, valid UTF-8 included.
// The same form on a terminal, in a file and in a pipe, on stdout and on stderr.
//
// Easy to get wrong: validity is decided per sequence, not per byte. Overlong forms, surrogates
// (ED A0..BF), code points above U+10FFFF and cut sequences are invalid and every byte of them
// is escaped; a valid sequence is copied whole.
#pragma once

#include <string>

namespace tulvo {

class QuotedName {
 public:
  explicit QuotedName(const char* name);

  // The quoted text; lives as long as this object (a temporary lives to the end of the full
  // expression, so `QuotedName(path).c_str()` may be passed to printf).
  const char* c_str() const { return text_.c_str(); }
  const std::string& text() const { return text_; }

  // True when the name is shown exactly as it is (nothing in it needs escaping).
  static bool showsAsIs(const char* name);

 private:
  std::string text_;
};

}  // namespace tulvo
