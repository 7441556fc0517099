// PagePopulator: pages of a range are made resident on the workers without any change to what the
// memory holds, nothing is taken while they are held, and the populator stays harmless with
// ranges that are odd, too many, or gone.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/page_populator.h"

namespace tulvo {
namespace {

// Pages of [data, data + bytes) that are resident, by mincore.
std::size_t residentPages(void* data, std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((bytes + page - 1) / page);
  if (mincore(data, bytes, resident.data()) != 0) return 0;
  std::size_t count = 0;
  for (const unsigned char r : resident) count += r & 1u;
  return count;
}

class MappedRange {
 public:
  explicit MappedRange(std::size_t bytes) : bytes_(bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  ~MappedRange() { release(); }
  MappedRange(const MappedRange&) = delete;
  MappedRange& operator=(const MappedRange&) = delete;
  void release() {
    if (data_ != nullptr) munmap(data_, bytes_);
    data_ = nullptr;
  }
  std::uint8_t* data() const { return data_; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_;
  std::uint8_t* data_;
};

TEST(PagePopulator, MakesRangesResidentAndKeepsTheirContents) {
  // One worker and three sharing the steps. 40 MiB and an odd 5 MiB range: many of the workers'
  // steps, with a pattern written before and a partial page at both ends of the first range given.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (const std::int32_t workers : {1, 3}) {
    MappedRange range(std::size_t{40} << 20);
    MappedRange odd((std::size_t{5} << 20) + 3 * page);
    ASSERT_NE(range.data(), nullptr);
    ASSERT_NE(odd.data(), nullptr);
    for (std::size_t i = 0; i < range.bytes(); i += 3 * page + 17) range.data()[i] = static_cast<std::uint8_t>(i / page + 1);
    const std::size_t before = residentPages(range.data(), range.bytes());
    {
      PagePopulator populator(workers);
      populator.populate(range.data() + 100, range.bytes() - 200);
      populator.populate(odd.data(), odd.bytes());
      populator.waitUntilIdle();
      EXPECT_EQ(populator.pending(), 0u);
    }
    const std::size_t pages = range.bytes() / page;
    const std::size_t after = residentPages(range.data(), range.bytes());
    EXPECT_LT(before, pages / 2) << workers;
    // Every whole page inside the range; the partial first and last ones may stay out.
    EXPECT_GE(after, pages - 2) << workers << " workers, before " << before;
    EXPECT_EQ(residentPages(odd.data(), odd.bytes()), odd.bytes() / page) << workers;
    for (std::size_t i = 0; i < range.bytes(); ++i) {
      const std::uint8_t expected = i % (3 * page + 17) == 0 ? static_cast<std::uint8_t>(i / page + 1) : 0;
      ASSERT_EQ(range.data()[i], expected) << workers << " workers, byte " << i;
    }
    for (std::size_t i = 0; i < odd.bytes(); ++i) ASSERT_EQ(odd.data()[i], 0u) << workers << " workers, byte " << i;
  }
}

TEST(PagePopulator, HeldWorkersTakeNothingUntilReleased) {
  MappedRange range(std::size_t{16} << 20);
  ASSERT_NE(range.data(), nullptr);
  PagePopulator populator(3);
  populator.hold();
  populator.populate(range.data(), range.bytes());
  populator.waitUntilIdle();  // returns while held
  // A step takes milliseconds: held workers that took one would have made pages resident.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(residentPages(range.data(), range.bytes()), 0u);
  EXPECT_EQ(populator.pending(), 1u);
  populator.release();
  populator.waitUntilIdle();
  EXPECT_EQ(populator.pending(), 0u);
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(residentPages(range.data(), range.bytes()), range.bytes() / page);
}

TEST(PagePopulator, OddTooManyAndVanishedRangesAreHarmless) {
  PagePopulator populator;
  // Nothing to do: no worker, nothing queued.
  populator.populate(nullptr, std::size_t{1} << 20);
  std::uint8_t small[64] = {};
  populator.populate(small + 1, 10);  // no whole page
  EXPECT_EQ(populator.pending(), 0u);
  populator.waitUntilIdle();

  // A range unmapped before the worker reaches it, and far more ranges than it queues.
  MappedRange gone(std::size_t{8} << 20);
  ASSERT_NE(gone.data(), nullptr);
  std::uint8_t* const gonePointer = gone.data();
  gone.release();
  populator.populate(gonePointer, std::size_t{8} << 20);
  MappedRange many(std::size_t{4} << 20);
  ASSERT_NE(many.data(), nullptr);
  for (std::size_t k = 0; k < 3 * PagePopulator::kMostPending; ++k) populator.populate(many.data(), many.bytes());
  EXPECT_LE(populator.pending(), PagePopulator::kMostPending);
  populator.waitUntilIdle();
  EXPECT_EQ(populator.pending(), 0u);
  many.data()[many.bytes() - 1] = 5;
  EXPECT_EQ(many.data()[many.bytes() - 1], 5u);
}

TEST(PagePopulator, DestroyedWithWorkQueuedReturnsWithoutDoingItAll) {
  // 8 ranges of 256 MiB of address space: the destructor stops after the workers' steps in
  // progress instead of populating 2 GiB.
  std::vector<std::unique_ptr<MappedRange>> ranges;
  for (int k = 0; k < 8; ++k) {
    ranges.push_back(std::make_unique<MappedRange>(std::size_t{256} << 20));
    ASSERT_NE(ranges.back()->data(), nullptr);
  }
  {
    PagePopulator populator(3);
    for (const auto& range : ranges) populator.populate(range->data(), range->bytes());
  }
  std::size_t resident = 0;
  for (const auto& range : ranges) resident += residentPages(range->data(), range->bytes());
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_LT(resident * page, std::size_t{1} << 30);
}

}  // namespace
}  // namespace tulvo
