// The direct probability table: its learning rule, pinned to exact values, and the masking of
// context bases, which keeps every index derived from image bytes inside the table.
#include <gtest/gtest.h>

#include <climits>

#include "modelling/direct_probability_table.h"
#include "common/resource_meter.h"
#include "modelling/fixed_point.h"

namespace tulvo {
namespace {

TEST(DirectProbabilityTable, LearnsAtRateOneOver128WithRounding) {
  ResourceMeter meter;
  DirectProbabilityTable table(meter, 65536);
  table.setContextBase(0);
  EXPECT_EQ(table.select(1), logit(32768 >> 4));
  table.learn(1);
  EXPECT_EQ(table.entry(1), 33024);  // 32768 + (32768 + 64) >> 7
  table.select(2);
  table.learn(0);
  EXPECT_EQ(table.entry(2), 32512);  // 32768 + (-32704 >> 7): the shift floors
  // Long runs settle where the step rounds to 0, and never leave 16 bits.
  table.select(3);
  for (int i = 0; i < 3000; ++i) table.learn(1);
  EXPECT_EQ(table.entry(3), 65473);
  table.select(4);
  for (int i = 0; i < 3000; ++i) table.learn(0);
  EXPECT_EQ(table.entry(4), 64);
  // The other entries were never current.
  EXPECT_EQ(table.entry(0), 32768);
  EXPECT_EQ(table.entry(5), 32768);
  EXPECT_EQ(table.select(3), logit(65473 >> 4));
  EXPECT_EQ(table.select(4), logit(64 >> 4));
}

TEST(DirectProbabilityTable, ContextBaseKeepsOnlyTheBitsThatFit) {
  ResourceMeter meter;
  struct Case {
    std::int32_t size;
    std::int32_t value;
    std::int32_t base;
  };
  const Case cases[] = {
      {65536, 1, 256},         {65536, 255, 65280},     {65536, 256, 0},          {65536, -1, 65280},
      {65536, -128, 32768},    {65536, INT_MIN, 0},     {65536, INT_MAX, 65280},  {131072, 434, 111104},
      {131072, 511, 130816},   {131072, 512, 0},        {131072, -1, 130816},     {131072, 256, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " value " << c.value);
    DirectProbabilityTable table(meter, c.size);
    table.setContextBase(c.value);
    EXPECT_EQ(table.contextBase(), c.base);
    table.select(255);
    EXPECT_EQ(table.currentIndex(), static_cast<std::uint32_t>(c.base + 255));
    EXPECT_LT(table.currentIndex(), static_cast<std::uint32_t>(c.size));
  }
}

}  // namespace
}  // namespace tulvo
