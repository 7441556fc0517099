// JPEG coefficient contexts and prediction. See jpeg_model.h.
#include "image/jpeg_model.h"

#include <array>
#include <utility>

#include "modelling/bit_history_map.h"
#include "modelling/bucket_table.h"
#include "modelling/history_state_table.h"
#include "modelling/bit_record.h"
#include "modelling/logistic_mixer.h"
#include "modelling/context_hash.h"
#include "modelling/fixed_point.h"
#include "modelling/probability_refiner.h"

namespace tulvo {

namespace {

constexpr std::int32_t kContextCount = 19;

// Element layout of the slot table: a 16-bit checksum and seven state bytes that cover three
// consecutive code bits as a tree. Payload byte 0 (first bit of the group) is also the element's
// priority; bytes 1 and 4 serve the second bit after a 0 or a 1, bytes 2, 3 and 5, 6 the third.
constexpr std::int32_t kSlotElementSize = 9;

template <std::size_t... I>
std::array<BitHistoryMap, sizeof...(I)> makeMaps(ModellingSession& session, std::index_sequence<I...>) {
  return {{((void)I, BitHistoryMap(session))...}};
}

}  // namespace

// Everything the coefficient prediction learns in: the slot table of the contexts' bit histories,
// their maps, the JPEG model's own mixer and its two refiners.
struct JpegModel::CoefficientTables {
  explicit CoefficientTables(ModellingSession& session)
      : slotTable(session.meter, kSlotElementSize, std::int32_t{1} << (16 + session.state.tableLevel)),
        coefficientContexts(session.meter, kContextCount),
        stateRefs(session.meter, kContextCount),
        maps(makeMaps(session, std::make_index_sequence<kContextCount>())),
        jpegMixer(session, 32, 800, 4, 0),
        codeRefiner(session, 1024),
        positionRefiner(session, 65537) {}

  // Members in creation order; the memory meter sees them in this order.
  BucketTable slotTable;
  TrackedArray<std::uint32_t> coefficientContexts;
  // State byte of each context for this bit, inside slotTable; null until the first lookup.
  // Invariant: each points at payload byte 0..6 of an element, so it never leaves slotTable.
  TrackedArray<std::uint8_t*> stateRefs;
  std::array<BitHistoryMap, kContextCount> maps;
  LogisticMixer jpegMixer;
  ProbabilityRefiner codeRefiner;
  ProbabilityRefiner positionRefiner;
  // Position of the bit within its group of three code bits; starts at 2 so that the first call
  // opens a group.
  std::int32_t bitGroupPhase = 2;
};

JpegModel::JpegModel(ModellingSession& session) : session_(session), tracker_(session) {}
JpegModel::~JpegModel() = default;

std::int32_t JpegModel::contribute(BitRecord& record) {
  if (!tracker_.followBit()) return tracker_.modeAtByteStart;
  if (!tables_) tables_ = std::make_unique<CoefficientTables>(session_);
  record.addInput(logit(predict()));
  return 1;
}

std::int32_t JpegModel::predict() {
  CoefficientTables& m = *tables_;
  const JpegStreamTracker& t = tracker_;

  if (m.stateRefs[kContextCount - 1] != nullptr) {
    for (std::int32_t i = 0; i < kContextCount; ++i) {
      std::uint8_t* state = m.stateRefs[static_cast<std::size_t>(i)];
      *state = nextState(*state, session_.state.codedBit);
    }
  }
  m.jpegMixer.learn();

  const std::int32_t comp = t.blockComponent[static_cast<std::size_t>(t.mcupos >> 6)];
  const std::int32_t coef = (t.mcupos & 63) + 64 * comp;
  ++m.bitGroupPhase;
  const std::uint32_t partialCode = (1u << t.huffbits) | t.huffcode;
  if (m.bitGroupPhase > 2 || t.huffbits == 0) m.bitGroupPhase = 0;

  if (m.bitGroupPhase == 0) {
    const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
    const std::int32_t mcupos = t.mcupos;
    const std::int32_t* edge = t.edges.edgePredictions;
    const std::int32_t* sym = t.recentSymbols;
    const std::int32_t blockCode = (mcupos >> 4) + (mcupos < 64 ? 128 : 0);
    const std::int32_t zz = mcupos & 63;
    const std::uint32_t rowBack = u(t.mcusize) * u(t.width);
    const std::uint32_t previousCode = t.ringCode(t.cpos - 1u);
    const std::uint32_t codeAbove = t.ringCode(t.cpos - rowBack);
    const std::uint32_t first[kContextCount] = {
        u(mcupos >> 2), u(sym[0]), u(sym[0]), u(sym[0]), u(coef), u(coef), u(sym[0]),
        u(sym[0]), u(sym[0]), u(t.sizeTotals[0] >> 4), u(blockCode), u(t.lastDcValue), u(sym[0]), u(sym[0]),
        u(mcupos >> 3), u(blockCode >> 4), u(coef), u(coef), u(coef)};
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    const std::uint32_t second[kContextCount] = {
        u(zz < 3 ? zz : 3), u(edge[0]), u(edge[1]), u(edge[2]), u(t.mcuColumn >> 3), u(t.mcuColumn >> 1),
        u(blockCode), u(sym[1]), u(sym[1]), u(mcupos), previousCode, kNone, u(coef), u(sym[1]),
        u(t.sizeTotals[3] >> 3), codeAbove, u(edge[0]), u(edge[1]), u(edge[2])};
    const std::uint32_t third[kContextCount] = {
        kNone, u(comp), u(comp), u(comp), kNone, kNone, kNone, kNone, u(sym[2]), kNone,
        kNone, kNone, kNone, u(coef), kNone, kNone, kNone, kNone, kNone};
    for (std::int32_t i = 0; i < kContextCount; ++i) {
      m.coefficientContexts[static_cast<std::size_t>(i)] =
          combineHash(u(i + 1), partialCode, first[i], second[i], third[i]);
    }
  }

  m.jpegMixer.addInput(128);
  for (std::int32_t i = 0; i < kContextCount; ++i) {
    std::uint8_t*& state = m.stateRefs[static_cast<std::size_t>(i)];
    if (m.bitGroupPhase == 0) {
      state = m.slotTable.find(m.coefficientContexts[static_cast<std::size_t>(i)]);
    } else if (m.bitGroupPhase == 1) {
      state += 1 + 3 * (t.huffcode & 1u);
    } else {
      state += 1 + (t.huffcode & 1u);
    }
    m.jpegMixer.addInput(logit(m.maps[static_cast<std::size_t>(i)].predict(*state)));
  }

  // The coefficient range is 64 although coef reaches 255: components 1..3 share sets with the
  // block of the position selection. Format-affecting.
  m.jpegMixer.selectWeightSet(0, 1);
  m.jpegMixer.selectWeightSet(coef, 64);
  m.jpegMixer.selectWeightSet(t.mcupos, 640);
  const std::int32_t p1 = m.jpegMixer.mix();
  const std::int32_t p2 = m.codeRefiner.refine(p1, static_cast<std::int32_t>(partialCode & 1023u));
  return m.positionRefiner.refine(p2, static_cast<std::int32_t>(partialCode & 255u) + 256 * coef);
}

}  // namespace tulvo
