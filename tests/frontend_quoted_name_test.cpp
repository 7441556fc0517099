// The display form of names: controls and invalid UTF-8 escaped, everything else as it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/quoted_name.h"

namespace tulvo {
namespace {

struct QuoteCase {
  std::string name;
  std::string shown;
};

TEST(QuotedName, EscapesControlsAndInvalidUtf8Only) {
  const std::vector<QuoteCase> cases{
      {"plain.txt", "plain.txt"},
      {"dir/sub dir/a b", "dir/sub dir/a b"},
      {"back\\slash", "back\\slash"},
      {"caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", "caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80"},  // é € 😀
      {"\x1B]0;OWNED\x07x", "\\x1b]0;OWNED\\x07x"},                                                // OSC title
      {"\x1B[2J", "\\x1b[2J"},
      {"a\tb\rc\nd", "a\\x09b\\x0dc\\x0ad"},
      {"del\x7F", "del\\x7f"},
      {"c1\xC2\x9B" "31m", "c1\\xc2\\x9b31m"},     // C1 CSI
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},              // U+00A0 is no control
      {"bad\xFF\xFE", "bad\\xff\\xfe"},
      {"cut\xE2\x82", "cut\\xe2\\x82"},              // a sequence cut by the end
      {"over\xC0\xAF", "over\\xc0\\xaf"},            // overlong '/'
      {"sur\xED\xA0\x80", "sur\\xed\\xa0\\x80"},     // a surrogate
      {"big\xF4\x90\x80\x80", "big\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"lone\x80x", "lone\\x80x"},
      {"", ""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(QuotedName(c.name.c_str()).text(), c.shown) << c.shown;
    EXPECT_EQ(QuotedName::showsAsIs(c.name.c_str()), c.name == c.shown) << c.shown;
  }
}

}  // namespace
}  // namespace tulvo
