// fillRepeating sets exactly the elements asked for, to the value, and nothing past them, for
// counts around the doubling steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/repeating_fill.h"

namespace tulvo {
namespace {

TEST(RepeatingFill, SetsExactlyCountElements) {
  for (const std::int64_t count : {0, 1, 2, 3, 4, 5, 7, 8, 9, 1000, 65536, 65537}) {
    SCOPED_TRACE(count);
    std::vector<std::int16_t> cells(static_cast<std::size_t>(count) + 3, 99);
    fillRepeating(cells.data(), count, std::int16_t{-1234});
    for (std::int64_t i = 0; i < count; ++i) ASSERT_EQ(cells[static_cast<std::size_t>(i)], -1234) << i;
    for (std::size_t i = static_cast<std::size_t>(count); i < cells.size(); ++i) EXPECT_EQ(cells[i], 99) << i;
  }
}

}  // namespace
}  // namespace tulvo
