// LogisticMixer arithmetic and the equivalence of every kernel variant with the scalar one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "modelling/logistic_mixer.h"
#include "modelling/mixer_kernels.h"
#include "common/resource_meter.h"
#include "modelling/fixed_point.h"
#include "modelling/model_state.h"
#include "modelling/modelling_session.h"

namespace tulvo {
namespace {

// Values drawn mostly from the whole 16-bit range, often from its limits.
std::vector<std::int16_t> extremeValues(std::mt19937& rng, std::int32_t count) {
  static constexpr std::int16_t kEdges[] = {-32768, 32767, -32767, 0, 1, -1, 16384, -16384, 16383, 128};
  std::vector<std::int16_t> v(static_cast<std::size_t>(count));
  for (auto& x : v) {
    const std::uint32_t pick = rng() % 4;
    x = pick == 0 ? kEdges[rng() % std::size(kEdges)] : static_cast<std::int16_t>(rng() & 0xFFFF);
  }
  return v;
}

TEST(MixerKernels, ScalarDefinitionOnHandValues) {
  // Pairs are shifted one by one: (-1 * 1 + 0) >> 8 is -1, and eight pairs of (1*128 + 1*128) >> 8 give 8.
  std::vector<std::int16_t> x(16, 1), w(16, 128);
  EXPECT_EQ(dotProductScalar(x.data(), w.data(), 16), 8);
  x.assign(8, 0);
  w.assign(8, 0);
  x[0] = -1;
  w[0] = 1;
  EXPECT_EQ(dotProductScalar(x.data(), w.data(), 8), -1);
  // Both products of a pair at -32768 * -32768 make 2^31, which wraps to -2^31 before the shift.
  x.assign(8, 0);
  w.assign(8, 0);
  x[0] = x[1] = w[0] = w[1] = -32768;
  EXPECT_EQ(dotProductScalar(x.data(), w.data(), 8), -8388608);
  // A count that is not a multiple of 8 runs over the padded count.
  x.assign(8, 256);
  w.assign(8, 256);
  EXPECT_EQ(dotProductScalar(x.data(), w.data(), 1), 4 * 512);

  struct Case {
    int x, weight, err, after;
  };
  for (const Case c : {Case{100, 0, 28672, 44}, Case{-100, 0, 28672, -44}, Case{100, 0, -28665, -44},
                       Case{16384, 0, 28672, 7168}, Case{-16384, 0, 28672, -7168}, Case{32767, 0, -28665, -7166},
                       Case{16384, 32767, 28672, 32767}, Case{16384, -32768, -28665, -32768}, Case{-32768, 32000, -28665, 32767},
                       Case{12345, 77, 0, 77}, Case{0, -555, 28672, -555}, Case{100, 0, 28672 + 65536, 44}}) {
    std::vector<std::int16_t> xs(8, 0), ws(8, 0);
    xs[3] = static_cast<std::int16_t>(c.x);
    ws[3] = static_cast<std::int16_t>(c.weight);
    trainWeightsScalar(xs.data(), ws.data(), 8, c.err);
    EXPECT_EQ(ws[3], c.after) << "x " << c.x << " w " << c.weight << " err " << c.err;
  }
}

TEST(MixerKernels, EveryVariantEqualsTheScalarDefinition) {
  std::mt19937 rng(20261222);
  // Every tail of a 32-lane variant (8, 16 and 24 lanes past whole blocks) and none.
  const std::int32_t lengths[] = {1, 7, 8, 13, 16, 24, 32, 40, 48, 56, 552, 800, 801, 1000};
  const std::int32_t errors[] = {-28665, 28672, 0, 1, -1, -32768, 32767, 70000, -100000};
  for (std::int32_t k = 0; k < kMixerKernelSetCount; ++k) {
    const MixerKernelSet& kernels = kMixerKernelSets[k];
    if (!kernelLevelSupported(kernels.level)) {
      std::printf("kernel %s not supported here; skipped\n", kernels.name);
      continue;
    }
    for (const std::int32_t n : lengths) {
      const std::int32_t q = (n + 7) & ~7;
      for (int round = 0; round < 60; ++round) {
        const auto x = extremeValues(rng, q);
        const auto w = extremeValues(rng, q);
        ASSERT_EQ(kernels.dotProduct(x.data(), w.data(), n), dotProductScalar(x.data(), w.data(), n))
            << kernels.name << " n " << n << " round " << round;
        const std::int32_t err = round < static_cast<int>(std::size(errors)) ? errors[round]
                                                                               : static_cast<std::int32_t>(rng() % 57338) - 28665;
        auto expected = w;
        auto actual = w;
        trainWeightsScalar(x.data(), expected.data(), n, err);
        kernels.trainWeights(x.data(), actual.data(), n, err);
        ASSERT_EQ(actual, expected) << kernels.name << " n " << n << " err " << err;
      }
      // All inputs and weights at one limit: every pair sum at +-2^31 or just below.
      for (const std::int16_t a : {std::int16_t{-32768}, std::int16_t{32767}}) {
        for (const std::int16_t b : {std::int16_t{-32768}, std::int16_t{32767}}) {
          const std::vector<std::int16_t> x(static_cast<std::size_t>(q), a), w(static_cast<std::size_t>(q), b);
          ASSERT_EQ(kernels.dotProduct(x.data(), w.data(), n), dotProductScalar(x.data(), w.data(), n)) << kernels.name << " n " << n;
          for (const std::int32_t err : {-28665, 28672}) {
            auto expected = w;
            auto actual = w;
            trainWeightsScalar(x.data(), expected.data(), n, err);
            kernels.trainWeights(x.data(), actual.data(), n, err);
            ASSERT_EQ(actual, expected) << kernels.name << " n " << n;
          }
        }
      }
    }
  }
  // The kernels a mixer uses are those of the chosen level ...
  std::vector<std::int16_t> x(800, 300), w(800, -7);
  EXPECT_EQ(activeMixerKernels().dotProduct(x.data(), w.data(), 800), dotProductScalar(x.data(), w.data(), 800)) << activeMixerKernels().name;
  // ... of the chosen level, or the next narrower one the table has.
  EXPECT_EQ(&activeMixerKernels(), &chooseKernels(kMixerKernelSets, kMixerKernelSetCount, chosenKernelLevel()));
  EXPECT_LE(activeMixerKernels().level, chosenKernelLevel());
  EXPECT_TRUE(kernelLevelSupported(activeMixerKernels().level));
  EXPECT_STREQ(kMixerKernelSets[0].name, "scalar");
}

TEST(MixerKernels, ManySetFormsEqualOneSetAfterAnother) {
  // Every variant's many-set forms against the scalar single-set definition, for 1 to 8 sets,
  // lengths with and without a last block of 8, and inputs, weights and errors at the limits.
  std::mt19937 rng(20261224);
  const std::int32_t lengths[] = {1, 8, 13, 16, 24, 32, 40, 48, 56, 552, 800};
  for (std::int32_t k = 0; k < kMixerKernelSetCount; ++k) {
    const MixerKernelSet& kernels = kMixerKernelSets[k];
    if (!kernelLevelSupported(kernels.level)) continue;
    for (const std::int32_t n : lengths) {
      const std::int32_t q = (n + 7) & ~7;
      for (std::int32_t sets = 1; sets <= kMaxWeightSets; ++sets) {
        for (int round = 0; round < 12; ++round) {
          const auto x = extremeValues(rng, q);
          std::vector<std::vector<std::int16_t>> w;
          std::vector<std::int32_t> errs;
          for (std::int32_t j = 0; j < sets; ++j) {
            w.push_back(extremeValues(rng, q));
            errs.push_back(round == 0 ? (j % 2 == 0 ? -28665 : 28672) : static_cast<std::int32_t>(rng() % 57338) - 28665);
          }
          std::vector<const std::int16_t*> readOnly;
          for (const auto& set : w) readOnly.push_back(set.data());
          std::vector<std::int32_t> sums(static_cast<std::size_t>(sets));
          kernels.dotProducts(x.data(), readOnly.data(), sets, n, sums.data());
          for (std::int32_t j = 0; j < sets; ++j) {
            ASSERT_EQ(sums[static_cast<std::size_t>(j)], dotProductScalar(x.data(), w[static_cast<std::size_t>(j)].data(), n))
                << kernels.name << " n " << n << " sets " << sets << " set " << j;
          }
          auto expected = w;
          auto actual = w;
          std::vector<std::int16_t*> writable;
          for (auto& set : actual) writable.push_back(set.data());
          kernels.trainWeightSets(x.data(), writable.data(), sets, n, errs.data());
          for (std::int32_t j = 0; j < sets; ++j) {
            trainWeightsScalar(x.data(), expected[static_cast<std::size_t>(j)].data(), n, errs[static_cast<std::size_t>(j)]);
          }
          ASSERT_EQ(actual, expected) << kernels.name << " n " << n << " sets " << sets;
        }
      }
    }
  }
}

// Sum over pairs of ((x_a + x_b) * w >> 8) for one weight w everywhere.
std::int32_t uniformDot(const std::vector<std::int32_t>& x, std::int32_t w) {
  std::int32_t sum = 0;
  for (std::size_t k = 0; k + 1 < x.size(); k += 2) sum += ((x[k] + x[k + 1]) * w) >> 8;
  if (x.size() % 2) sum += (x.back() * w) >> 8;
  return sum;
}

TEST(LogisticMixer, ShapeOfThePredictorMixer) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  LogisticMixer mixer(session, 800, 3088, 7, 128);
  EXPECT_EQ(mixer.inputCapacity(), 800);
  EXPECT_EQ(mixer.weightSetCount(), 3088);
  EXPECT_EQ(mixer.selectorCount(), 7);
  ASSERT_NE(mixer.finalStage(), nullptr);
  EXPECT_EQ(mixer.finalStage()->inputCapacity(), 8);
  EXPECT_EQ(mixer.finalStage()->weightSetCount(), 1);
  EXPECT_EQ(mixer.finalStage()->finalStage(), nullptr);
  EXPECT_EQ(mixer.weightSet(3087)[799], 128);
  EXPECT_EQ(mixer.finalStage()->weightSet(0)[7], 32767);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(mixer.output(i), 2048);
  EXPECT_EQ(LogisticMixer(session, 13, 2, 2, 0).inputCapacity(), 16);
}

TEST(LogisticMixer, FreshMixerArithmetic) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  session.state.codedBit = 0;
  LogisticMixer mixer(session, 800, 3088, 7, 128);
  mixer.learn();
  std::vector<std::int32_t> x;
  for (int i = 0; i < 555; ++i) x.push_back((i * 37) % 4095 - 2047);
  for (const std::int32_t v : x) mixer.addInput(v);
  const int sets[] = {3, 260, 1000};
  mixer.selectWeightSet(3, 256);
  mixer.selectWeightSet(4, 700);
  mixer.selectWeightSet(44, 100);
  const std::int32_t p = mixer.mix();
  EXPECT_EQ(mixer.inputCount(), 560);  // padded to a multiple of 8
  for (int i = 555; i < 560; ++i) EXPECT_EQ(mixer.inputs()[i], 0);
  const std::int32_t expectedOutput = logistic(uniformDot(x, 128) >> 5);
  std::vector<std::int32_t> stretched;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(mixer.selectedSet(i), sets[i]);
    EXPECT_EQ(mixer.output(i), expectedOutput);
    stretched.push_back(logit(expectedOutput));
  }
  // The fresh final stage weighs each stretched output by 32767 and divides by 2^16.
  EXPECT_EQ(p, logistic(uniformDot(stretched, 32767) >> 8));
  EXPECT_EQ(mixer.finalStage()->inputCount(), 8);
}

TEST(LogisticMixer, FinalStageOfSevenConfidentInputs) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  for (const int sign : {1, -1}) {
    session.state.codedBit = 0;
    LogisticMixer mixer(session, 8, 7, 7, 32767);
    mixer.learn();
    for (int i = 0; i < 8; ++i) mixer.addInput(sign * 2047);
    for (int i = 0; i < 7; ++i) mixer.selectWeightSet(0, 1);
    const std::int32_t p = mixer.mix();
    if (sign > 0) EXPECT_GE(p, 4090);
    else EXPECT_LE(p, 5);
  }
}

TEST(LogisticMixer, LearningTrainsSelectedSetsOnly) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  session.state.codedBit = 0;
  LogisticMixer mixer(session, 24, 10, 3, 128);
  std::mt19937 rng(7);
  for (int bit = 0; bit < 50; ++bit) {
    mixer.learn();
    const int inputs = 5 + static_cast<int>(rng() % 19);
    for (int i = 0; i < inputs; ++i) mixer.addInput(static_cast<std::int32_t>(rng() % 4095) - 2047);
    const int selections = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < selections; ++i) mixer.selectWeightSet(static_cast<std::int32_t>(rng() % 3), 3);
    mixer.mix();

    // Copies of what learn() must do: each selected set with its own error, over the padded inputs.
    std::vector<std::vector<std::int16_t>> expected;
    for (int j = 0; j < 10; ++j) expected.emplace_back(mixer.weightSet(j), mixer.weightSet(j) + 24);
    std::vector<std::int16_t> inputsCopy(mixer.inputs(), mixer.inputs() + mixer.inputCount());
    const std::int32_t count = mixer.inputCount();
    session.state.codedBit = static_cast<std::int32_t>(rng() & 1);
    for (int i = 0; i < mixer.selectedCount(); ++i) {
      const int set = mixer.selectedSet(i);
      trainWeightsScalar(inputsCopy.data(), expected[static_cast<std::size_t>(set)].data(), count,
                         ((session.state.codedBit << 12) - mixer.output(i)) * 7);
    }
    mixer.learn();
    EXPECT_EQ(mixer.inputCount(), 0);
    EXPECT_EQ(mixer.selectedCount(), 0);
    for (int j = 0; j < 10; ++j) {
      const std::vector<std::int16_t> now(mixer.weightSet(j), mixer.weightSet(j) + 24);
      ASSERT_EQ(now, expected[static_cast<std::size_t>(j)]) << "bit " << bit << " set " << j;
    }
  }
}

TEST(LogisticMixer, MixUsesEachSelectedSetAndTheFinalStageOfItsOutputs) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  // Distinct random weights in every set (the fresh-mixer test cannot tell the sets apart), a
  // varying number of selections, and the final stage computed from the outputs by hand.
  std::mt19937 rng(31);
  LogisticMixer mixer(session, 40, 12, 4, 0);
  for (int j = 0; j < 12; ++j) {
    for (int i = 0; i < 40; ++i) mixer.weightSet(j)[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(rng() % 4001) - 2000);
  }
  for (int bit = 0; bit < 40; ++bit) {
    session.state.codedBit = static_cast<std::int32_t>(rng() & 1);
    mixer.learn();
    const int inputs = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < inputs; ++i) mixer.addInput(static_cast<std::int32_t>(rng() % 4095) - 2047);
    const int selections = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < selections; ++i) mixer.selectWeightSet(static_cast<std::int32_t>(rng() % 3), 3);
    // The final stage as it stands before this mix: it learns the previous bit first.
    const LogisticMixer& last = *mixer.finalStage();
    std::vector<std::int16_t> finalWeights(last.weightSet(0), last.weightSet(0) + 8);
    if (bit > 0) trainWeightsScalar(last.inputs(), finalWeights.data(), last.inputCount(), ((session.state.codedBit << 12) - last.output(0)) * 7);
    const std::int32_t p = mixer.mix();
    std::vector<std::int16_t> stretched(8, 0);
    for (int i = 0; i < selections; ++i) {
      const std::int32_t expected = logistic(dotProductScalar(mixer.inputs(), mixer.weightSet(mixer.selectedSet(i)), mixer.inputCount()) >> 5);
      ASSERT_EQ(mixer.output(i), expected) << "bit " << bit << " selection " << i;
      stretched[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(logit(expected));
    }
    ASSERT_EQ(std::vector<std::int16_t>(last.inputs(), last.inputs() + 8), stretched) << "bit " << bit;
    ASSERT_EQ(p, logistic(dotProductScalar(stretched.data(), finalWeights.data(), 8) >> 8)) << "bit " << bit;
    ASSERT_EQ(last.output(0), p);
  }
}

TEST(LogisticMixer, PaddingInputsNeverMoveTheirWeights) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  // Five real inputs padded to eight: weights 5..7 of every set keep their start value, while the
  // real ones learn.
  LogisticMixer mixer(session, 16, 4, 3, 300);
  std::mt19937 rng(11);
  for (int bit = 0; bit < 300; ++bit) {
    session.state.codedBit = static_cast<std::int32_t>(rng() & 1);
    mixer.learn();
    for (int i = 0; i < 5; ++i) mixer.addInput(static_cast<std::int32_t>(rng() % 4095) - 2047);
    mixer.selectWeightSet(static_cast<std::int32_t>(rng() % 2), 2);
    mixer.selectWeightSet(static_cast<std::int32_t>(rng() % 2), 2);
    mixer.mix();
    ASSERT_EQ(mixer.inputCount(), 8);
  }
  bool learned = false;
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 5; ++i) learned = learned || mixer.weightSet(j)[i] != 300;
    for (int i = 5; i < 16; ++i) EXPECT_EQ(mixer.weightSet(j)[i], 300) << "set " << j << " weight " << i;
  }
  EXPECT_TRUE(learned);
  // The final stage: three selections of its eight inputs, weights 2..7 untouched.
  for (int i = 2; i < 8; ++i) EXPECT_EQ(mixer.finalStage()->weightSet(0)[i], 32767);
}

TEST(LogisticMixer, FinalStageLearnsInTheNextMix) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  session.state.codedBit = 0;
  LogisticMixer mixer(session, 16, 2, 2, 64);
  mixer.learn();
  for (int i = 0; i < 16; ++i) mixer.addInput(100 * i - 700);
  mixer.selectWeightSet(0, 1);
  mixer.selectWeightSet(0, 1);
  mixer.mix();
  const LogisticMixer& last = *mixer.finalStage();
  std::vector<std::int16_t> expected(last.weightSet(0), last.weightSet(0) + 8);
  std::vector<std::int16_t> lastInputs(last.inputs(), last.inputs() + 8);
  const std::int32_t lastOutput = last.output(0);
  session.state.codedBit = 1;
  mixer.learn();
  // learn() leaves the final stage alone; the next mix() trains it on the inputs it still holds.
  EXPECT_EQ(std::vector<std::int16_t>(last.weightSet(0), last.weightSet(0) + 8), expected);
  for (int i = 0; i < 16; ++i) mixer.addInput(5);
  mixer.selectWeightSet(1, 2);  // set 1, inside the selector's range of two sets
  mixer.mix();
  trainWeightsScalar(lastInputs.data(), expected.data(), 8, ((1 << 12) - lastOutput) * 7);
  EXPECT_EQ(std::vector<std::int16_t>(last.weightSet(0), last.weightSet(0) + 8), expected);
  EXPECT_EQ(last.inputCount(), 8);
  EXPECT_EQ(last.inputs()[1], 0);  // one selection this time, the rest padding
}

TEST(LogisticMixer, WeightsSaturateUnderSustainedError) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  // Weights at a limit with small inputs: the output stays wrong, every step pushes the weights
  // further out by 1, and they must clip rather than wrap.
  struct Case {
    int start, input, bit;
  };
  for (const Case c : {Case{32767, 16, 1}, Case{-32768, 16, 0}, Case{32767, -16, 0}, Case{-32768, -16, 1}}) {
    LogisticMixer mixer(session, 8, 2, 2, c.start);
    for (int step = 0; step < 200; ++step) {
      session.state.codedBit = c.bit;
      mixer.learn();
      for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 8; ++i) ASSERT_EQ(mixer.weightSet(j)[i], c.start) << "step " << step << " start " << c.start;
      }
      for (int i = 0; i < 8; ++i) mixer.addInput(c.input);
      mixer.selectWeightSet(0, 1);
      mixer.selectWeightSet(0, 1);
      mixer.mix();
      ASSERT_GT(std::abs((c.bit << 12) - mixer.output(0)), 400);
    }
  }
}

TEST(LogisticMixer, ZeroErrorLeavesWeightsUnchanged) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  session.state.codedBit = 0;
  LogisticMixer mixer(session, 8, 2, 2, 32767);
  mixer.learn();
  for (int i = 0; i < 8; ++i) mixer.addInput(-2047);
  mixer.selectWeightSet(0, 1);
  mixer.selectWeightSet(0, 1);
  mixer.mix();
  ASSERT_EQ(mixer.output(0), 0);
  ASSERT_EQ(mixer.output(1), 0);
  mixer.learn();  // codedBit 0 and output 0: error 0
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 8; ++i) EXPECT_EQ(mixer.weightSet(j)[i], 32767);
  }
}

}  // namespace
}  // namespace tulvo
