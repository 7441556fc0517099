// Huge-page advice on table storage: pure advice, so memory keeps its contents and stays writable
// whatever the pointer's alignment, and degenerate blocks are ignored.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "common/huge_pages.h"
#include "common/resource_meter.h"
#include "common/tracked_array.h"

namespace tulvo {
namespace {

TEST(HugePages, AdviceKeepsContentsAndWritesOfAnUnalignedBlock) {
  constexpr std::size_t kBytes = (std::size_t{9} << 20) + 4321;
  ResourceMeter meter;
  TrackedArray<std::uint8_t> block(meter, static_cast<std::int32_t>(kBytes));
  std::uint8_t* data = block.data();
  for (std::size_t i = 0; i < kBytes; i += 4099) data[i] = static_cast<std::uint8_t>(i * 7u + 1u);
  adviseHugePages(data + 3, kBytes - 3);
  for (std::size_t i = 0; i < kBytes; i += 4099) ASSERT_EQ(data[i], static_cast<std::uint8_t>(i * 7u + 1u)) << i;
  for (std::size_t i = 0; i < kBytes; ++i) data[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(data[kBytes - 1], static_cast<std::uint8_t>(kBytes - 1));
  EXPECT_EQ(data[std::size_t{4} << 20], 0u);
}

TEST(HugePages, NullAndSmallBlocksAreIgnored) {
  adviseHugePages(nullptr, std::size_t{64} << 20);
  std::uint8_t small[256] = {};
  small[255] = 9;
  adviseHugePages(small, sizeof small);
  EXPECT_EQ(small[255], 9u);
}

}  // namespace
}  // namespace tulvo
