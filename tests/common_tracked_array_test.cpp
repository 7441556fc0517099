// Tracked arrays, texts and the memory meter: the byte amounts counted and uncounted by every
// operation, alignment, growth, and the footprint of the header-line buffer. The meter's peak is
// printed at the end of every run, so these amounts are part of the program's output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "frontend/archive_header.h"
#include "common/tracked_array.h"

#if defined(__SANITIZE_ADDRESS__)
// The out-of-memory test asks for an impossible block; the sanitizer's allocator must then return
// null as the C library's does, instead of ending the process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace tulvo {
namespace {

std::int64_t current() { return resourceMeter.currentBytes; }

TEST(TrackedArray, EmptyArrayHasNoBlockUntilItGrows) {
  const std::int64_t before = current();
  TrackedArray<std::int32_t> array(0);
  EXPECT_EQ(array.size(), 0);
  EXPECT_EQ(array.capacity(), 0);
  EXPECT_EQ(array.block(), nullptr);
  EXPECT_EQ(array.data(), nullptr);
  EXPECT_EQ(current(), before);
  array.resize(5);
  ASSERT_NE(array.data(), nullptr);
  EXPECT_EQ(current(), before + 5 * 4);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(array[i], 0);
}

template <int Alignment>
void checkAligned(std::int32_t count) {
  const std::int64_t before = current();
  TrackedArray<std::uint16_t, Alignment> array(count);
  EXPECT_EQ(current(), before + count * 2 + Alignment) << Alignment << " " << count;
  const auto block = reinterpret_cast<std::uintptr_t>(array.block());
  const auto data = reinterpret_cast<std::uintptr_t>(array.data());
  EXPECT_EQ(data % Alignment, 0u);
  EXPECT_GE(data - block, 1u);
  EXPECT_LE(data - block, static_cast<std::uintptr_t>(Alignment));
  // The elements end inside the block of count * 2 + Alignment bytes.
  EXPECT_LE(data + static_cast<std::uintptr_t>(count) * 2, block + static_cast<std::uintptr_t>(count) * 2 + Alignment);
  for (std::int32_t i = 0; i < count; ++i) ASSERT_EQ(array[i], 0);
}

TEST(TrackedArray, AlignedBlocksCountTheirPaddingAndHoldEveryElement) {
  for (std::int32_t count : {1, 3, 32, 1000, 4097}) {
    checkAligned<16>(count);
    checkAligned<64>(count);
  }
  // Released, an aligned block is uncounted with its padding.
  const std::int64_t before = current();
  { TrackedArray<std::uint8_t, 64> array(100); }
  EXPECT_EQ(current(), before);
}

TEST(TrackedArray, ShrinkingKeepsTheStorageAndItsElements) {
  TrackedArray<std::int32_t> array(8);
  for (int i = 0; i < 8; ++i) array[i] = 10 * i + 1;
  const std::int32_t* data = array.data();
  const std::int64_t before = current();
  array.resize(3);
  array.resize(8);
  EXPECT_EQ(array.data(), data);
  EXPECT_EQ(current(), before);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(array[i], 10 * i + 1);
}

TEST(TrackedArray, GrowingCountsTheNewBlockBeforeTheOldOneGoes) {
  TrackedArray<std::int32_t> array(10);
  for (int i = 0; i < 10; ++i) array[i] = i + 7;
  const std::int64_t before = current();
  resourceMeter.peakBytes = before;  // so that the peak shows what this resize reached
  array.resize(100);
  EXPECT_EQ(current(), before + (100 - 10) * 4);
  EXPECT_EQ(resourceMeter.peakBytes, before + 100 * 4);  // both blocks counted at once
  for (int i = 0; i < 10; ++i) EXPECT_EQ(array[i], i + 7);
  for (int i = 10; i < 100; ++i) EXPECT_EQ(array[i], 0);
  array.release();
  EXPECT_EQ(current(), before - 10 * 4);
  EXPECT_EQ(resourceMeter.peakBytes, before + 100 * 4);  // the peak never decreases
}

TEST(TrackedArray, PushDoublesTheCapacity) {
  TrackedArray<char> array(0);
  const std::int32_t capacities[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
  for (int i = 0; i < 9; ++i) {
    array.push(static_cast<char>('a' + i));
    EXPECT_EQ(array.size(), i + 1);
    EXPECT_EQ(array.capacity(), capacities[i]);
  }
  EXPECT_EQ(std::string(array.data(), 9), "abcdefghi");
}

TEST(TrackedString, AppendCountsEveryBlockAndUncountsTheReplacedOnes) {
  const std::int64_t before = current();
  TrackedString text("ab");
  text.append("c");
  EXPECT_STREQ(text.c_str(), "abc");
  EXPECT_EQ(text.size(), 4);
  EXPECT_EQ(text.capacity(), 4);
  // Blocks of 1, 2 and 4 bytes counted; the first two uncounted by their sizes 1 and 2.
  EXPECT_EQ(current(), before + 4);
  TrackedString empty;
  EXPECT_EQ(empty.size(), 1);
  EXPECT_STREQ(empty.c_str(), "");
}

TEST(TrackedString, AssignOfItsOwnShortenedTextAndTheSpareCapacityThatStaysCounted) {
  const std::int64_t before = current();
  {
    TrackedString text("dir/archive.tulvo");
    const std::int64_t counted = current() - before;
    const char* data = text.c_str();
    text.data()[3] = '\0';
    text.assign(text.c_str());
    EXPECT_STREQ(text.c_str(), "dir");
    EXPECT_EQ(text.size(), 4);
    EXPECT_EQ(text.c_str(), data);  // nothing moved
    EXPECT_EQ(current() - before, counted);
  }
  // Released by its size (4), not its capacity (32): the difference stays counted.
  EXPECT_EQ(current(), before + 32 - 4);
  resourceMeter.currentBytes = before;
}

struct Huge {
  unsigned char bytes[1 << 20];
};

TEST(TrackedArray, FailedAllocationIsOutOfMemoryAfterTheAmountWasCounted) {
  const ResourceMeter saved = resourceMeter;
  const std::int64_t bytes = (std::int64_t{1} << 30) * static_cast<std::int64_t>(sizeof(Huge));
  try {
    TrackedArray<Huge> array(std::int32_t{1} << 30);
    ADD_FAILURE() << "an allocation of 2^50 bytes succeeded";
  } catch (const FatalError& error) {
    ASSERT_NE(error.message, nullptr);
    EXPECT_STREQ(error.message, "Out of memory");
    EXPECT_EQ(resourceMeter.currentBytes, saved.currentBytes + bytes);
  }
  resourceMeter = saved;
}

// The header-line buffer is created on the first call, with size 1, and grows to 2k + 1 before
// any character (a CR that is dropped included) that finds k >= its size; the terminating NUL may
// grow it to k + 1. No other test of this executable reads header lines, so the buffer is new here.
TEST(ReadHeaderLine, BufferGrowsBeforeEveryCharacterACarriageReturnIncluded) {
  struct Step {
    std::string line;
    std::int64_t grown;  // bytes the meter counts more after the call
  };
  const Step steps[] = {
      {"abc\r\n", 7},                // created (1), then 3 at 'b' and 7 at the CR: sizes 1, 3, 7
      {"0123456\r\n", 8},            // the CR finds k = 7 = size: 15
      {"abcdefghijklmno\n", 1},      // no CR: the NUL finds k = 15 = size: 16
      {"short\r\n", 0},
  };
  for (const Step& step : steps) {
    std::string bytes = step.line;
    std::FILE* stream = fmemopen(bytes.data(), bytes.size(), "rb");
    ASSERT_NE(stream, nullptr);
    const std::int64_t before = current();
    const char* line = readHeaderLine(stream);
    std::fclose(stream);
    ASSERT_NE(line, nullptr);
    std::string expected = step.line.substr(0, step.line.find_first_of("\r\n"));
    EXPECT_EQ(std::string(line), expected);
    EXPECT_EQ(current() - before, step.grown) << step.line;
  }
}

}  // namespace
}  // namespace tulvo
