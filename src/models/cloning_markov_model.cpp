// Cloning and (re)building of the dynamic Markov graph.
#include "models/cloning_markov_model.h"

namespace tulvo {

CloningMarkovModel::CloningMarkovModel(ModellingSession& session)
    : CloningMarkovModel(session, std::int32_t{1} << (17 + session.state.tableLevel)) {}

CloningMarkovModel::CloningMarkovModel(ModellingSession& session, std::int32_t capacity)
    : state_(session.state), capacity_(capacity), nodes_(session.meter, capacity), map_(session) {
  // The tree layout names node 65536 as an (unreachable) edge target, and a graph of only the
  // trees could never clone; the program's capacities start at 2^17.
  if (capacity_ <= kTreeNodes) fatalError("Markov graph capacity too small");
  // The nodes in use grow from the start of the array, and each bit steps to one of them.
  session.backTable(nodes_.data(), static_cast<std::size_t>(capacity_) * sizeof(Node), ModellingSession::TableUse::kGrowing);
}

void CloningMarkovModel::cloneIfDue(std::int32_t y) {
  Node* nodes = nodes_.data();
  const std::int32_t currentIndex = currentNode_;
  const std::int32_t targetIndex = nodes[currentIndex].next(y);
  const Node target = nodes[targetIndex];
  const std::uint32_t n = nodes[currentIndex].count(y);
  const std::uint32_t total = target.count0() + target.count1();
  // The edge needs two observations of its bit, the target three from elsewhere.
  if (n < 2 * kCloneThreshold || total < n + 3 * kCloneThreshold) return;

  // total > n, so r < 4096 and the clone never takes more than the target holds.
  const std::uint32_t r = (n * 4096u) / total;
  const std::uint32_t clone0 = ((target.count0() * r) >> 12) & 0xFFFu;
  const std::uint32_t clone1 = ((target.count1() * r) >> 12) & 0xFFFu;
  Node& clone = nodes[nodesInUse_];
  clone.next0 = target.next0;
  clone.next1 = target.next1;
  clone.packed = target.state();
  clone.setCounts(clone0, clone1);
  nodes[targetIndex].setCounts((target.count0() - clone0) & 0xFFFu, (target.count1() - clone1) & 0xFFFu);

  if (y) {
    nodes[currentIndex].next1 = nodesInUse_;
  } else {
    nodes[currentIndex].next0 = nodesInUse_;
  }
  ++nodesInUse_;
}

void CloningMarkovModel::buildTrees() {
  Node* nodes = nodes_.data();
  // Tree j stands for the previous byte j. Position 0 is the root; positions 0..126 branch within
  // the tree, positions 127..254 are reached after seven bits and their edges lead to the root of
  // the tree of the byte just completed. Position 255 is never reached.
  for (std::int32_t j = 0; j < 256; ++j) {
    for (std::int32_t i = 0; i < 256; ++i) {
      Node& node = nodes[i + 256 * j];
      if (i <= 126) {
        node.next0 = 256 * j + 2 * i + 1;
        node.next1 = 256 * j + 2 * i + 2;
      } else {
        node.next0 = 256 * (i - 127);
        node.next1 = 256 * (i + 1);
      }
      node.setCounts(128, 128);  // the state learned before a rebuild stays
    }
  }
  nodesInUse_ = kTreeNodes;
  currentNode_ = 0;
}

}  // namespace tulvo
