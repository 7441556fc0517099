// Tracked arrays, texts and the memory meter: the byte amounts counted and uncounted by every
// operation, alignment, growth, and the footprint of the header-line buffer. The meter's peak is
// printed at the end of every run, so these amounts are part of the program's output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "common/fatal_error.h"
#include "common/resource_meter.h"
#include "common/tracked_array.h"
#include "common/tracked_string.h"
#include "frontend/archive_header.h"
#include "support/address_sanitizer.h"

#if TULVO_ADDRESS_SANITIZER
// The out-of-memory test asks for an impossible block; the sanitizer's allocator must then return
// null as the C library's does, instead of ending the process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace tulvo {
namespace {

TEST(TrackedArray, EmptyArrayHasNoBlockUntilItGrows) {
  ResourceMeter meter;
  TrackedArray<std::int32_t> array(meter, 0);
  EXPECT_EQ(array.size(), 0);
  EXPECT_EQ(array.capacity(), 0);
  EXPECT_EQ(array.block(), nullptr);
  EXPECT_EQ(array.data(), nullptr);
  EXPECT_EQ(array.meter(), &meter);
  EXPECT_EQ(meter.currentBytes, 0);
  array.resize(5);
  ASSERT_NE(array.data(), nullptr);
  EXPECT_EQ(meter.currentBytes, 5 * 4);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(array[i], 0);
}

TEST(TrackedArray, EachArrayCountsInTheMeterItWasCreatedWith) {
  ResourceMeter first;
  ResourceMeter second;
  TrackedArray<std::int32_t> unbound;
  EXPECT_EQ(unbound.meter(), nullptr);
  EXPECT_EQ(unbound.size(), 0);
  EXPECT_EQ(unbound.block(), nullptr);
  unbound.create(first, 3);
  EXPECT_EQ(unbound.meter(), &first);
  EXPECT_EQ(first.currentBytes, 3 * 4);
  // create() releases from the old meter before it binds to the new one.
  unbound.create(second, 7);
  EXPECT_EQ(unbound.meter(), &second);
  EXPECT_EQ(first.currentBytes, 0);
  EXPECT_EQ(second.currentBytes, 7 * 4);
  EXPECT_EQ(first.peakBytes, 3 * 4);
  // A move takes the block with its meter; the moved-from array holds nothing.
  TrackedArray<std::int32_t> moved(std::move(unbound));
  EXPECT_EQ(moved.meter(), &second);
  EXPECT_EQ(unbound.block(), nullptr);
  EXPECT_EQ(unbound.size(), 0);
  moved.release();
  EXPECT_EQ(second.currentBytes, 0);
  EXPECT_EQ(moved.meter(), &second);  // still bound after release
}

template <int Alignment>
void checkAligned(std::int32_t count) {
  ResourceMeter meter;
  TrackedArray<std::uint16_t, Alignment> array(meter, count);
  EXPECT_EQ(meter.currentBytes, count * 2 + Alignment) << Alignment << " " << count;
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
  ResourceMeter meter;
  { TrackedArray<std::uint8_t, 64> array(meter, 100); }
  EXPECT_EQ(meter.currentBytes, 0);
  EXPECT_EQ(meter.peakBytes, 100 + 64);
}

// Blocks from 2 MiB on start on a huge page (outside address sanitizing, which keeps them on the
// heap it watches), read as zeros and keep their elements when they grow from the heap into a
// mapping and on into a larger one (the meter's amounts do not depend on where a block lies).
TEST(TrackedArray, LargeBlocksStartOnAHugePageAndGrowWithTheirElements) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  EXPECT_EQ(tracked_blocks::startsOnHugePage(kHugePage), !TULVO_ADDRESS_SANITIZER);
  EXPECT_FALSE(tracked_blocks::startsOnHugePage(kHugePage - 1));
  ResourceMeter meter;
  TrackedArray<std::uint32_t, 64> array(meter, 1000);
  for (std::int32_t i = 0; i < 1000; ++i) array[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(3 * i + 1);
  for (const std::int32_t count : {(3 << 20) / 4, (9 << 20) / 4 + 17}) {
    array.resize(count);
    const auto data = reinterpret_cast<std::uintptr_t>(array.data());
    EXPECT_EQ(data % 64, 0u) << count;
    if (!TULVO_ADDRESS_SANITIZER) {
      EXPECT_EQ(data % kHugePage, 0u) << count;
    }
    for (std::int32_t i = 0; i < 1000; ++i) ASSERT_EQ(array[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(3 * i + 1)) << count;
    for (std::int32_t i = 1000; i < count; i += 4093) ASSERT_EQ(array[static_cast<std::size_t>(i)], 0u) << count;
    array[static_cast<std::size_t>(count - 1)] = 7;  // the last element is writable
  }
}

TEST(TrackedArray, ShrinkingKeepsTheStorageAndItsElements) {
  ResourceMeter meter;
  TrackedArray<std::int32_t> array(meter, 8);
  for (int i = 0; i < 8; ++i) array[i] = 10 * i + 1;
  const std::int32_t* data = array.data();
  const std::int64_t before = meter.currentBytes;
  array.resize(3);
  array.resize(8);
  EXPECT_EQ(array.data(), data);
  EXPECT_EQ(meter.currentBytes, before);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(array[i], 10 * i + 1);
}

TEST(TrackedArray, GrowingCountsTheNewBlockBeforeTheOldOneGoes) {
  ResourceMeter meter;
  TrackedArray<std::int32_t> array(meter, 10);
  for (int i = 0; i < 10; ++i) array[i] = i + 7;
  const std::int64_t before = meter.currentBytes;
  meter.peakBytes = before;  // so that the peak shows what this resize reached
  array.resize(100);
  EXPECT_EQ(meter.currentBytes, before + (100 - 10) * 4);
  EXPECT_EQ(meter.peakBytes, before + 100 * 4);  // both blocks counted at once
  for (int i = 0; i < 10; ++i) EXPECT_EQ(array[i], i + 7);
  for (int i = 10; i < 100; ++i) EXPECT_EQ(array[i], 0);
  array.release();
  EXPECT_EQ(meter.currentBytes, before - 10 * 4);
  EXPECT_EQ(meter.peakBytes, before + 100 * 4);  // the peak never decreases
}

TEST(TrackedArray, PushDoublesTheCapacity) {
  ResourceMeter meter;
  TrackedArray<char> array(meter, 0);
  const std::int32_t capacities[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
  for (int i = 0; i < 9; ++i) {
    array.push(static_cast<char>('a' + i));
    EXPECT_EQ(array.size(), i + 1);
    EXPECT_EQ(array.capacity(), capacities[i]);
  }
  EXPECT_EQ(std::string(array.data(), 9), "abcdefghi");
}

TEST(TrackedString, AppendCountsEveryBlockAndUncountsTheReplacedOnes) {
  ResourceMeter meter;
  TrackedString text(meter, "ab");
  text.append("c");
  EXPECT_STREQ(text.c_str(), "abc");
  EXPECT_EQ(text.size(), 4);
  EXPECT_EQ(text.capacity(), 4);
  // Blocks of 1, 2 and 4 bytes counted; the first two uncounted by their sizes 1 and 2.
  EXPECT_EQ(meter.currentBytes, 4);
  TrackedString empty(meter);
  EXPECT_EQ(empty.size(), 1);
  EXPECT_STREQ(empty.c_str(), "");
}

TEST(TrackedString, AssignOfItsOwnShortenedTextAndTheSpareCapacityThatStaysCounted) {
  ResourceMeter meter;
  {
    TrackedString text(meter, "dir/archive.tulvo");
    const std::int64_t counted = meter.currentBytes;
    const char* data = text.c_str();
    text.data()[3] = '\0';
    text.assign(text.c_str());
    EXPECT_STREQ(text.c_str(), "dir");
    EXPECT_EQ(text.size(), 4);
    EXPECT_EQ(text.c_str(), data);  // nothing moved
    EXPECT_EQ(meter.currentBytes, counted);
  }
  // Released by its size (4), not its capacity (32): the difference stays counted.
  EXPECT_EQ(meter.currentBytes, 32 - 4);
}

struct Huge {
  unsigned char bytes[1 << 20];
};

TEST(TrackedArray, FailedAllocationIsOutOfMemoryAfterTheAmountWasCounted) {
  ResourceMeter meter;
  const std::int64_t bytes = (std::int64_t{1} << 30) * static_cast<std::int64_t>(sizeof(Huge));
  try {
    TrackedArray<Huge> array(meter, std::int32_t{1} << 30);
    // The block escapes, so the compiler may not drop the unused allocation and assume success
    // (clang does, for calloc and free of a block nothing reads).
    Huge* volatile escaped = array.data();
    static_cast<void>(escaped);
    ADD_FAILURE() << "an allocation of 2^50 bytes succeeded";
  } catch (const FatalError& error) {
    ASSERT_NE(error.message, nullptr);
    EXPECT_STREQ(error.message, "Out of memory");
    EXPECT_EQ(meter.currentBytes, bytes);
  }
}

// The header-line buffer is made by its owner with size 1 (the empty text), and grows to 2k + 1
// before any character (a CR that is dropped included) that finds k >= its size; the terminating
// NUL may grow it to k + 1. One buffer serves all the calls, as one header read uses it.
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
  ResourceMeter meter;
  // The first step's growth includes the buffer's creation.
  std::int64_t before = meter.currentBytes;
  TrackedString buffer(meter);
  EXPECT_EQ(buffer.size(), 1);
  EXPECT_EQ(meter.currentBytes - before, 1);
  for (const Step& step : steps) {
    std::string bytes = step.line;
    std::FILE* stream = fmemopen(bytes.data(), bytes.size(), "rb");
    ASSERT_NE(stream, nullptr);
    const char* line = readHeaderLine(stream, buffer);
    std::fclose(stream);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line, buffer.c_str());
    std::string expected = step.line.substr(0, step.line.find_first_of("\r\n"));
    EXPECT_EQ(std::string(line), expected);
    EXPECT_EQ(meter.currentBytes - before, step.grown) << step.line;
    before = meter.currentBytes;
  }
}

}  // namespace
}  // namespace tulvo
