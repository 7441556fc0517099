// ProbabilityRefiner: identity start, interpolation cells and learning limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "common/resource_meter.h"
#include "modelling/modelling_session.h"
#include "modelling/probability_refiner.h"

namespace tulvo {
namespace {

TEST(ProbabilityRefiner, StartsAsTheIdentityCurve) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  const int expected[33] = {0,     32,    48,    96,    160,   256,   432,   720,   1168,  1920,  3104,
                            4960,  7808,  11952, 17616, 24736, 32752, 40784, 47904, 53568, 57712, 60560,
                            62416, 63600, 64352, 64800, 65088, 65264, 65360, 65424, 65472, 65488, 65520};
  ProbabilityRefiner refiner(session, 3);
  for (int c = 0; c < 3; ++c) {
    for (int j = 0; j < 33; ++j) EXPECT_EQ(refiner.cell(c, j), expected[j]) << "context " << c << " cell " << j;
  }
}

TEST(ProbabilityRefiner, FreshOutputs) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  struct Case {
    int p, result;
  };
  for (const Case c : {Case{2047, 2047}, Case{2048, 2050}, Case{4095, 4094}, Case{0, 0}}) {
    ProbabilityRefiner refiner(session, 4);
    session.state.codedBit = 0;
    EXPECT_EQ(refiner.refine(c.p, 3), c.result) << "p " << c.p;
  }
  // Every input comes back within 3 when each call uses fresh cells (a context of its own).
  ProbabilityRefiner refiner(session, 4096);
  for (int p = 0; p < 4096; ++p) {
    session.state.codedBit = p & 1;
    EXPECT_LE(std::abs(refiner.refine(p, p) - p), 3) << "p " << p;
  }
}

TEST(ProbabilityRefiner, LearnsTheTwoCellsOfTheLastCall) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  struct Case {
    int p, lowerCell;
  };
  // p 0 and 4095 stretch to -2047 and 2047: lower cells 0 and 31; 1101 stretches to -256, 1098 to -257.
  for (const Case c : {Case{0, 0}, Case{4095, 31}, Case{2047, 16}, Case{2048, 16}, Case{1101, 14}, Case{1098, 13}}) {
    ProbabilityRefiner refiner(session, 2);
    ProbabilityRefiner untouched(session, 2);
    session.state.codedBit = 0;
    refiner.refine(c.p, 1);  // trains context 0 cells 0 and 1 with a zero
    untouched.refine(c.p, 1);
    session.state.codedBit = 1;
    refiner.refine(2047, 0);  // trains context 1 at the cells of c.p with a one
    for (int j = 0; j < 33; ++j) {
      const int fresh = untouched.cell(1, j);
      const bool trained = j == c.lowerCell || j == c.lowerCell + 1;
      EXPECT_EQ(refiner.cell(1, j), trained ? fresh + ((65662 - fresh) >> 7) : fresh) << "p " << c.p << " cell " << j;
    }
  }
}

TEST(ProbabilityRefiner, CellsSaturateAtTheirLimits) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  struct Case {
    int bit, start, after;
  };
  for (const Case c : {Case{1, 65534, 65535}, Case{1, 65535, 65535}, Case{0, 1, 0}, Case{0, 0, 0}, Case{1, 0, 512}, Case{0, 65535, 65023}}) {
    ProbabilityRefiner refiner(session, 2);
    session.state.codedBit = 0;
    refiner.refine(2047, 1);  // selects cells 16 and 17 of context 1
    refiner.cell(1, 16) = static_cast<std::uint16_t>(c.start);
    refiner.cell(1, 17) = static_cast<std::uint16_t>(c.start);
    session.state.codedBit = c.bit;
    refiner.refine(2047, 0);
    EXPECT_EQ(refiner.cell(1, 16), c.after) << "start " << c.start << " bit " << c.bit;
    EXPECT_EQ(refiner.cell(1, 17), c.after) << "start " << c.start << " bit " << c.bit;
  }
  // Long runs end exactly at the limits and stay there.
  ProbabilityRefiner refiner(session, 1);
  for (int bit : {1, 0}) {
    session.state.codedBit = bit;
    for (int i = 0; i < 3000; ++i) refiner.refine(2047, 0);
    EXPECT_EQ(refiner.cell(0, 16), bit ? 65535 : 0);
    EXPECT_EQ(refiner.refine(2047, 0), bit ? 4095 : 0);
  }
}

}  // namespace
}  // namespace tulvo
