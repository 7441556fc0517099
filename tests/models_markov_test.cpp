// The dynamic Markov model: the first build of the 256 trees, the clone thresholds and the split
// of counts, the rebuild of a full graph on bit position 1, its two inputs, determinism.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

#include "common/resource_meter.h"
#include "models/cloning_markov_model.h"
#include "modelling/fixed_point.h"
#include "modelling/history_state_table.h"
#include "modelling/modelling_session.h"
#include "support/model_harness.h"

namespace tulvo {
namespace {

using testing::ModelHarness;
using Node = CloningMarkovModel::Node;

constexpr std::int32_t kTrees = CloningMarkovModel::kTreeNodes;

// One Markov model driven by the harness; capacity 0 means the level's own size.
struct MarkovRun {
  explicit MarkovRun(std::int32_t capacity = 0, std::int32_t level = 4, std::int32_t start = 0)
      : harness(level, start), graphCapacity(capacity) {}
  ModelHarness::Step step() {
    return [this](BitRecord& record) {
      if (!model) {
        model = graphCapacity > 0 ? std::make_unique<CloningMarkovModel>(harness.session(), graphCapacity)
                                  : std::make_unique<CloningMarkovModel>(harness.session());
      }
      model->contribute(record);
    };
  }
  void codeBit(std::int32_t bit) { harness.codeBit(bit, step()); }
  void feed(const std::vector<std::uint8_t>& bytes, std::vector<testing::ModelBitRecord>* records = nullptr) {
    harness.feed(bytes, step(), records);
  }
  ModelHarness harness;
  std::int32_t graphCapacity;
  std::unique_ptr<CloningMarkovModel> model;
};

TEST(CloningMarkovModelTest, FirstCallBuildsTheTreesAndCountsTheFirstBit) {
  MarkovRun run(kTrees + 64);
  run.codeBit(1);
  const CloningMarkovModel& m = *run.model;
  EXPECT_EQ(m.nodesInUse(), kTrees);
  EXPECT_EQ(m.node(0).count0(), 128u);
  EXPECT_EQ(m.node(0).count1(), 384u);
  EXPECT_EQ(m.node(0).state(), nextState(0, 1));
  EXPECT_EQ(m.currentNode(), 2);
  // A fresh map trained with the first bit on entry 0 gives 2056; counts 128/128 give 2048.
  EXPECT_EQ(run.harness.lastInputValues(), (std::vector<std::int16_t>{static_cast<std::int16_t>(logit(2056)),
                                                                       static_cast<std::int16_t>(logit(2048))}));
  // Tree layout: children inside the tree, then edges to the root of the tree of the byte.
  const struct {
    std::int32_t index, next0, next1;
  } edges[] = {{3 * 256 + 0, 3 * 256 + 1, 3 * 256 + 2},   {3 * 256 + 126, 3 * 256 + 253, 3 * 256 + 254},
               {3 * 256 + 127, 0, 128 * 256},              {3 * 256 + 254, 127 * 256, 255 * 256},
               {255 * 256 + 200, 73 * 256, 201 * 256}};
  for (const auto& e : edges) {
    EXPECT_EQ(m.node(e.index).next0, e.next0) << e.index;
    EXPECT_EQ(m.node(e.index).next1, e.next1) << e.index;
    EXPECT_EQ(m.node(e.index).count0(), 128u) << e.index;
  }
}

TEST(CloningMarkovModelTest, AByteLeadsToTheRootOfItsTree) {
  // After the bits b7..b0 from the root of tree 0 the current node is the root of tree
  // b0 * 128 + (b7..b1).
  for (const std::uint32_t byte : {0x00u, 0x01u, 0x80u, 0xFFu, 0x41u, 0xFEu}) {
    MarkovRun run(kTrees + 64);
    run.feed({static_cast<std::uint8_t>(byte)});
    EXPECT_EQ(run.model->currentNode(), static_cast<std::int32_t>(256 * ((byte >> 1) | ((byte & 1) << 7)))) << byte;
    EXPECT_EQ(run.model->nodesInUse(), kTrees);
  }
}

TEST(CloningMarkovModelTest, CloneThresholdsAndCountSplit) {
  const struct {
    std::int32_t bit;
    std::uint32_t edgeCount;         // current node's count for the bit
    std::uint32_t target0, target1;  // the target's counts
    bool clones;
    std::uint32_t clone0, clone1;
  } cases[] = {
      {1, 512, 768, 512, true, 307, 204},     // exactly at both thresholds: r = 1638
      {1, 511, 768, 512, false, 0, 0},        // fewer than two observations of the edge
      {1, 512, 767, 512, false, 0, 0},        // fewer than three observations from elsewhere
      {1, 4055, 4055, 4055, true, 2027, 2027},  // r = 2048, the largest counts
      {0, 640, 1000, 300, false, 0, 0},
      {0, 640, 1000, 600, true, 399, 239},
  };
  for (const auto& c : cases) {
    MarkovRun run(kTrees + 64);
    run.codeBit(0);  // builds the graph
    CloningMarkovModel& m = *run.model;
    m.setCurrentNode(0);
    Node& current = m.mutableNode(0);
    current.setCounts(c.bit ? 128 : c.edgeCount, c.bit ? c.edgeCount : 128);
    const std::int32_t targetIndex = current.next(c.bit);
    Node& target = m.mutableNode(targetIndex);
    target.setCounts(c.target0, c.target1);
    target.setState(77);
    const Node targetBefore = target;

    run.codeBit(c.bit);

    const std::uint32_t grown = c.edgeCount <= 3799 ? c.edgeCount + 256 : c.edgeCount;
    EXPECT_EQ(m.node(0).count(c.bit), grown) << c.edgeCount;
    if (!c.clones) {
      EXPECT_EQ(m.nodesInUse(), kTrees) << c.edgeCount;
      EXPECT_EQ(m.currentNode(), targetIndex);
      EXPECT_EQ(m.node(targetIndex).count0(), c.target0);
      continue;
    }
    ASSERT_EQ(m.nodesInUse(), kTrees + 1) << c.edgeCount;
    EXPECT_EQ(m.node(0).next(c.bit), kTrees);
    EXPECT_EQ(m.currentNode(), kTrees);
    const Node& clone = m.node(kTrees);
    EXPECT_EQ(clone.count0(), c.clone0);
    EXPECT_EQ(clone.count1(), c.clone1);
    EXPECT_EQ(clone.next0, targetBefore.next0);
    EXPECT_EQ(clone.next1, targetBefore.next1);
    EXPECT_EQ(clone.state(), 77u);
    EXPECT_EQ(m.node(targetIndex).count0(), c.target0 - c.clone0);
    EXPECT_EQ(m.node(targetIndex).count1(), c.target1 - c.clone1);
    EXPECT_EQ(m.node(targetIndex).state(), 77u);
  }
}

TEST(CloningMarkovModelTest, CountsGrowOnlyUpTo3799) {
  const struct {
    std::int32_t bit;
    std::uint32_t before, after;
  } cases[] = {{1, 3799, 4055}, {1, 3800, 3800}, {1, 4055, 4055}, {0, 3799, 4055}, {0, 3800, 3800}, {0, 0, 256}};
  for (const auto& c : cases) {
    MarkovRun run(kTrees + 64);
    run.codeBit(0);
    CloningMarkovModel& m = *run.model;
    m.setCurrentNode(0);
    // The target holds 256 counts, too few to be cloned.
    m.mutableNode(0).setCounts(c.bit ? 700 : c.before, c.bit ? c.before : 700);
    run.codeBit(c.bit);
    EXPECT_EQ(m.node(0).count(c.bit), c.after) << c.bit << " " << c.before;
    EXPECT_EQ(m.node(0).count(1 - c.bit), 700u) << c.bit << " " << c.before;
    EXPECT_EQ(m.nodesInUse(), kTrees);
  }
}

TEST(CloningMarkovModelTest, SecondInputFollowsTheCountsOfTheNodeReached) {
  const struct {
    std::uint32_t count0, count1;
    std::int32_t p2;
  } cases[] = {{0, 4055, 4090}, {4055, 0, 5}, {0, 0, 2048}, {128, 128, 2048}, {256, 768, 3062}};
  for (const auto& c : cases) {
    MarkovRun run(kTrees + 64);
    run.codeBit(0);
    run.model->setCurrentNode(0);
    run.model->mutableNode(1).setCounts(c.count0, c.count1);  // node 0's edge for a 0 bit
    run.codeBit(0);
    ASSERT_EQ(run.model->currentNode(), 1);
    EXPECT_EQ(run.harness.lastInputValues().at(1), logit(c.p2)) << c.count0 << "/" << c.count1;
  }
}

TEST(CloningMarkovModelTest, FullGraphRebuildsOnBitPositionOne) {
  MarkovRun run(kTrees + 1);
  run.codeBit(0);  // bit position 1: build
  CloningMarkovModel& m = *run.model;
  // Force one clone: the array is then full.
  m.setCurrentNode(0);
  m.mutableNode(0).setCounts(128, 1000);
  m.mutableNode(2).setCounts(1000, 1000);
  run.codeBit(1);  // bit position 2
  ASSERT_EQ(m.nodesInUse(), kTrees + 1);
  ASSERT_EQ(m.node(0).next1, kTrees);

  // Full: an edge that qualifies is not cloned, and nothing is rebuilt before bit position 1.
  m.setCurrentNode(0);
  m.mutableNode(0).setCounts(128, 2000);
  m.mutableNode(kTrees).setCounts(2000, 2000);
  m.mutableNode(65535).setState(42);  // position 255 of tree 255: never visited
  m.mutableNode(1000).setCounts(3000, 0);
  for (int k = 0; k < 6; ++k) {
    run.codeBit(1);  // bit positions 3..7 and 0
    ASSERT_NE(run.harness.state().bitPosition, 1);
    ASSERT_EQ(m.nodesInUse(), kTrees + 1) << k;
  }
  run.codeBit(1);  // bit position 1: rebuild, then node 0 counts the bit
  ASSERT_EQ(run.harness.state().bitPosition, 1);
  EXPECT_EQ(m.nodesInUse(), kTrees);
  EXPECT_EQ(m.node(0).next1, 2);
  EXPECT_EQ(m.currentNode(), 2);
  EXPECT_EQ(m.node(1000).count0(), 128u);
  EXPECT_EQ(m.node(1000).count1(), 128u);
  EXPECT_EQ(m.node(0).count1(), 384u);
  EXPECT_EQ(m.node(65535).state(), 42u);  // learned states of the trees survive
}

TEST(CloningMarkovModelTest, FillsAndRebuildsOnRealData) {
  const std::int32_t capacity = kTrees + 2000;
  MarkovRun run(capacity);
  const std::vector<std::uint8_t> text = testing::sampleText(60000);
  std::int32_t rebuilds = 0;
  std::int32_t before = 0;
  bool clonedAfterRebuild = false;
  auto step = run.step();
  for (const std::uint8_t byte : text) {
    for (int k = 7; k >= 0; --k) {
      run.harness.codeBit((byte >> k) & 1, step);
      const std::int32_t now = run.model->nodesInUse();
      ASSERT_LE(now, capacity);
      ASSERT_EQ(run.harness.lastInputs(), 2);
      if (before != 0 && now < before) {
        // Only a full graph is rebuilt, and only on bit position 1 (the clone that fills it may
        // come in the same call).
        ASSERT_GE(before, capacity - 1);
        ASSERT_EQ(now, kTrees);
        ASSERT_EQ(run.harness.state().bitPosition, 1);
        ++rebuilds;
      } else if (rebuilds > 0 && now > kTrees) {
        clonedAfterRebuild = true;
      }
      before = now;
    }
  }
  EXPECT_GE(rebuilds, 1);
  EXPECT_TRUE(clonedAfterRebuild);
}

TEST(CloningMarkovModelTest, DeterministicLearnsAndRunsAcrossTheWrap) {
  const std::vector<std::uint8_t> text = testing::sampleText(20000);
  std::vector<testing::ModelBitRecord> first;
  std::vector<testing::ModelBitRecord> second;
  {
    MarkovRun run;
    run.feed(text, &first);
  }
  {
    // The model reads no byte position: starting before the 2^31 wrap changes nothing.
    MarkovRun run(0, 4, INT_MAX - 5000);
    run.feed(text, &second);
    EXPECT_LT(run.harness.state().bytePosition, 0);
  }
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t k = 0; k < first.size(); ++k) {
    ASSERT_EQ(first[k].inputs, 2);
    ASSERT_EQ(first[k].inputDigest, second[k].inputDigest) << k;
    ASSERT_EQ(first[k].probability, second[k].probability) << k;
  }
  MarkovRun run;
  const std::vector<std::uint8_t> part(text.begin(), text.begin() + 5000);
  const double once = run.harness.codeLength(part, run.step());
  const double again = run.harness.codeLength(part, run.step());
  EXPECT_LT(once, 5000 * 8 * 0.5);
  EXPECT_LT(again, once * 0.9);
}

// The bytes the node array counts are in the table of models_sizes_test.cpp.
TEST(CloningMarkovModelTest, NodeArraySizedFromTheLevel) {
  for (const std::int32_t level : {1, 4}) {
    ResourceMeter meter;
    ModellingSession session(meter, level);
    EXPECT_EQ(CloningMarkovModel(session).capacity(), std::int64_t{1} << (17 + level)) << level;
  }
}

}  // namespace
}  // namespace tulvo
