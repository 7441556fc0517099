// CloningMarkovModel: a bit-level dynamic Markov graph that clones states.
//
// One node is current; each coded bit follows its edge for that bit. Nodes count the zeros and
// ones seen in them (in 1/256 of an observation) and keep a bit-history state. When an edge is
// used often and its target is also reached often from elsewhere, the target is cloned so that
// the edge gets a private copy. The graph starts as 256 binary trees over the bits of a byte, one
// per previous byte (order-1 contexts), and is rebuilt when the node array is full. Reads
// modelling state (codedBit, bitPosition) and appends two inputs per bit: one from the current node's
// state through a BitHistoryMap, one from its counts.
//
// Easy to get wrong: the clone is tested and made before the step counts the bit and moves, and a
// full graph is rebuilt only on the first call after the first bit of a byte (bitPosition 1), so
// it may keep predicting from the full graph for up to seven more bits. The 12-byte node layout
// is what the memory figures of every level assume.
#pragma once

#include <cstdint>

#include "common/prefetch.h"
#include "common/tracked_array.h"
#include "modelling/bit_history_map.h"
#include "modelling/history_state_table.h"
#include "modelling/bit_record.h"
#include "modelling/fixed_point.h"
#include "modelling/modelling_session.h"

namespace tulvo {

// Aligned to a cache line, so that the object has its lines to itself: its step runs on the
// pipeline's second stage, and a neighbour that another stage writes would share a line with it.
class alignas(64) CloningMarkovModel {
 public:
  // next0 and next1 are node indexes below the capacity. packed holds the bit-history state in
  // bits 0..7, count0 in bits 8..19 and count1 in bits 20..31; counts never exceed 4055 because a
  // count grows only while it is 3799 or less and clones split counts without growing them.
  struct Node {
    std::int32_t next0;
    std::int32_t next1;
    std::uint32_t packed;

    std::int32_t next(std::int32_t bit) const { return bit ? next1 : next0; }
    std::uint32_t state() const { return packed & 0xFFu; }
    std::uint32_t count0() const { return (packed >> 8) & 0xFFFu; }
    std::uint32_t count1() const { return packed >> 20; }
    std::uint32_t count(std::int32_t bit) const { return bit ? count1() : count0(); }
    void setState(std::uint32_t s) { packed = (packed & ~0xFFu) | (s & 0xFFu); }
    void setCounts(std::uint32_t c0, std::uint32_t c1) {
      packed = (packed & 0xFFu) | ((c0 & 0xFFFu) << 8) | ((c1 & 0xFFFu) << 20);
    }
  };
  static_assert(sizeof(Node) == 12, "a node is two 32-bit edges and one packed state/count word");

  static constexpr std::int32_t kTreeNodes = 65536;    // 256 trees of 256 positions
  static constexpr std::int32_t kInputsPerBit = 2;
  static constexpr std::uint32_t kCloneThreshold = 256;  // one observation in count units
  static constexpr std::uint32_t kCountStep = 256;
  static constexpr std::uint32_t kCountLimit = 3799;     // a count grows only up to here

  // 2^(17 + level) nodes.
  explicit CloningMarkovModel(ModellingSession& session);
  // A graph of the given capacity (more than kTreeNodes), so that tests can fill it.
  CloningMarkovModel(ModellingSession& session, std::int32_t capacity);

  // Once per bit on which the model runs. The model reads no modelling state but the coded bit
  // and the bit position, so the record may leave its whole step to a later stage (bit_record.h).
  void contribute(BitRecord& record) { record.deferModel(&CloningMarkovModel::stepJob, this, state_.bitPosition, kInputsPerBit); }

  // The step: learn y in the current node, move along its edge, and write the two inputs.
  void step(std::int32_t y, std::int32_t bitPosition, std::int16_t* out) {
    Node* nodes = nodes_.data();
    if (nodesInUse_ > 0 && nodesInUse_ < capacity_) cloneIfDue(y);
    if (nodesInUse_ == capacity_ && bitPosition == 1) nodesInUse_ = 0;
    if (nodesInUse_ == 0) buildTrees();

    Node& current = nodes[currentNode_];
    std::uint32_t c0 = current.count0();
    std::uint32_t c1 = current.count1();
    if (y) {
      if (c1 <= kCountLimit) c1 += kCountStep;
    } else {
      if (c0 <= kCountLimit) c0 += kCountStep;
    }
    current.setCounts(c0, c1);
    current.setState(nextState(static_cast<std::int32_t>(current.state()), y));
    currentNode_ = current.next(y);

    const Node& reached = nodes[currentNode_];
    const std::int32_t p1 = map_.predictAfter(static_cast<std::int32_t>(reached.state()), y);
    out[0] = static_cast<std::int16_t>(logit(p1));
    const std::uint32_t n0 = reached.count0();
    const std::uint32_t n1 = reached.count1();
    const std::uint32_t p2 = (n1 * 4096u + 20480u) / (n0 + n1 + 10u);  // 5..4090
    out[1] = static_cast<std::int16_t>(logit(static_cast<std::int32_t>(p2)));
    // The next step reads (and may clone) one of the reached node's successors, which lie
    // anywhere in the graph: both are fetched a bit ahead.
    prefetchLine(nodes + reached.next0);
    prefetchLine(nodes + reached.next1);
  }

  // Inspection and set-up for tests.
  std::int32_t capacity() const { return capacity_; }
  std::int32_t nodesInUse() const { return nodesInUse_; }
  std::int32_t currentNode() const { return currentNode_; }
  const Node& node(std::int32_t i) const { return nodes_.data()[i]; }
  Node& mutableNode(std::int32_t i) { return nodes_.data()[i]; }
  void setCurrentNode(std::int32_t i) { currentNode_ = i; }

 private:
  static void stepJob(void* model, std::int32_t codedBit, std::int32_t bitPosition, std::int16_t* out) {
    static_cast<CloningMarkovModel*>(model)->step(codedBit, bitPosition, out);
  }
  void cloneIfDue(std::int32_t y);

  const ModelState& state_;
  void buildTrees();

  // What the step writes, on lines apart from state_, which the stage that makes the records
  // reads while another stage runs the steps.
  alignas(64) std::int32_t capacity_;
  TrackedArray<Node> nodes_;  // capacity_ nodes; entries at nodesInUse_ and above are free
  std::int32_t nodesInUse_ = 0;  // 0 before the first build and while a rebuild is due, else >= 65536
  std::int32_t currentNode_ = 0;
  BitHistoryMap map_;
};

}  // namespace tulvo
