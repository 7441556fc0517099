// The predictor's structure watched bit by bit through a real coder: how many inputs and weight
// sets each path uses, the framing countdown, when models are created, and that every coder
// starts from fresh models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/resource_meter.h"
#include "modelling/logistic_mixer.h"
#include "modelling/mixer_inputs.h"
#include "modelling/model_state.h"
#include "predictor/bit_predictor.h"
#include "predictor/predictor_models.h"
#include "support/digest.h"
#include "support/image_harness.h"
#include "support/roundtrip_harness.h"
#include "support/test_data.h"

namespace tulvo {
namespace {

using roundtrip::Bytes;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes plainSegment(const Bytes& payload) {
  return concat({roundtrip::segmentHeader(0, static_cast<std::uint32_t>(payload.size())), payload});
}

// Byte ranges [begin, end) of the payloads of one kind in a segment stream.
std::vector<std::pair<std::size_t, std::size_t>> payloadRanges(const Bytes& stream, std::uint8_t kind) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t i = 0; i + 5 <= stream.size();) {
    const std::uint32_t length = static_cast<std::uint32_t>(stream[i + 1]) << 24 | static_cast<std::uint32_t>(stream[i + 2]) << 16 |
                                 static_cast<std::uint32_t>(stream[i + 3]) << 8 | stream[i + 4];
    const std::size_t payload = length + (stream[i] == 2 ? 8u : 0u);
    if (stream[i] == kind) ranges.emplace_back(i + 5, i + 5 + payload);
    i += 5 + payload;
  }
  return ranges;
}

class GeneralPathInputs : public ::testing::TestWithParam<int> {};

// 1 constant + 3 repeat inputs + 9 contexts x 6 + 3 run inputs = 61, padded to 64; seven sets.
TEST_P(GeneralPathInputs, SixtyOneInputsPaddedToSixtyFourAndSevenWeightSets) {
  const Bytes stream = plainSegment(roundtrip::wordText(3000, 7));
  std::size_t checked = 0;
  roundtrip::compressStream(stream, GetParam(), [&](const BitPredictor& predictor, std::size_t byteIndex, int) {
    if (byteIndex < 16) return;  // past the header and the first byte's image-region check
    const MixerInputs& inputs = *predictor.lastInputs();
    ASSERT_EQ(inputs.count(), 64) << "byte " << byteIndex;
    ASSERT_EQ(inputs.selectedCount(), 7) << "byte " << byteIndex;
    ++checked;
  });
  EXPECT_GT(checked, 20000u);
}

INSTANTIATE_TEST_SUITE_P(LowLevels, GeneralPathInputs, ::testing::Values(1, 3));

TEST(PredictorPaths, JpegBytesSelectThreeWeightSetsAndOnlyThere) {
  const Bytes jpeg = roundtrip::baselineJpeg(128, 96);
  if (jpeg.empty()) GTEST_SKIP() << "cjpeg is not installed";
  const Bytes chunk = concat({roundtrip::wordText(600, 3), jpeg, roundtrip::wordText(600, 5)});
  const Bytes stream = roundtrip::segmentStreamOf(chunk);
  const auto jpegRanges = payloadRanges(stream, 1);
  ASSERT_EQ(jpegRanges.size(), 1u) << "the framing should cut the JPEG out";

  std::size_t jpegPathBits = 0;
  roundtrip::compressStream(stream, 1, [&](const BitPredictor& predictor, std::size_t byteIndex, int bitIndex) {
    const MixerInputs& inputs = *predictor.lastInputs();
    const ModelState& state = predictor.session().state;
    if (inputs.selectedCount() != 3) return;
    // Set 1 of the first block of 8, then the partial byte and the last byte in blocks of 256.
    ASSERT_EQ(inputs.selectedSet(0), 1);
    ASSERT_EQ(inputs.selectedSet(1), 8 + state.partialByte);
    ASSERT_EQ(inputs.selectedSet(2), 264 + state.byteBack(1));
    // The final stage mixes those three outputs, padded with zeros to 8.
    const LogisticMixer& finalStage = *predictor.models()->mixer().finalStage();
    ASSERT_EQ(finalStage.inputCount(), 8);
    for (std::int32_t i = 3; i < 8; ++i) ASSERT_EQ(finalStage.inputs()[i], 0);
    // The prediction made after this bit belongs to the next bit; a byte is coded whole in one
    // path, and the byte after the end-of-image marker still belongs to the JPEG path.
    const std::size_t predicted = bitIndex == 7 ? byteIndex + 1 : byteIndex;
    ASSERT_GE(predicted, jpegRanges[0].first);
    ASSERT_LE(predicted, jpegRanges[0].second);
    ++jpegPathBits;
  });
  // The JPEG model takes over once it has parsed the headers and codes the whole scan.
  EXPECT_GT(jpegPathBits, (jpegRanges[0].second - jpegRanges[0].first) * 8 / 3);
}

std::uint8_t gradientPixel(std::int32_t x, std::int32_t y, std::int32_t channel) {
  return static_cast<std::uint8_t>(x * 3 + y * 2 + channel * 40);
}

TEST(PredictorPaths, ImageBitPhaseAdvancesOnImageBitsOnlyAndWrapsAt24) {
  const Bytes bmp = tulvo::testing::makeBmp(32, 16, gradientPixel);
  const Bytes stream = plainSegment(concat({roundtrip::wordText(200, 5), bmp, roundtrip::wordText(300, 7)}));
  std::int32_t previousPhase = 0;
  std::size_t imageBits = 0;
  std::size_t wraps = 0;
  roundtrip::compressStream(stream, 1, [&](const BitPredictor& predictor, std::size_t, int) {
    const PredictorModels& models = *predictor.models();
    const ModelState& state = predictor.session().state;
    const std::int32_t phase = models.imageBitPhase();
    ASSERT_GE(phase, 0);
    ASSERT_LT(phase, 24);
    const MixerInputs& inputs = *predictor.lastInputs();
    if (inputs.selectedCount() == 4) {
      ASSERT_EQ(phase, (previousPhase + 1) % 24);
      // Set 2 of the first block of 8, the phase in a block of 24, the sample one row up plus the
      // byte three back (the same channel one pixel left) in a block of 32, the partial byte.
      const std::int32_t rowLength = models.imageModel()->rowLength();
      ASSERT_EQ(rowLength, 96);
      ASSERT_EQ(inputs.selectedSet(0), 2);
      ASSERT_EQ(inputs.selectedSet(1), 8 + phase);
      ASSERT_EQ(inputs.selectedSet(2), 32 + ((state.byteBack(rowLength) + state.byteBack(3)) >> 4));
      ASSERT_EQ(inputs.selectedSet(3), 64 + state.partialByte);
      if (phase == 0) ++wraps;
      ++imageBits;
    } else {
      ASSERT_EQ(phase, previousPhase);
    }
    previousPhase = phase;
  });
  EXPECT_GT(imageBits, 32u * 16u * 3u * 8u / 2u);
  EXPECT_GT(wraps, 10u);
}

// The countdown takes the first coded byte as a kind and stays in step across segments of every
// kind (an executable payload is 8 bytes longer than its length), zero-length segments and the
// concatenated streams of several chunks.
TEST(PredictorFraming, SegmentKindFollowsEveryKindByte) {
  const Bytes firstChunk = concat({roundtrip::segmentHeader(0, 10), Bytes(10, 'a'), roundtrip::segmentHeader(2, 6),
                                   Bytes(14, 0x90), roundtrip::segmentHeader(1, 3), Bytes(3, 0xFF)});
  const Bytes secondChunk = concat({roundtrip::segmentHeader(0, 0), roundtrip::segmentHeader(2, 1), Bytes(9, 0xE8),
                                    roundtrip::segmentHeader(0, 300), roundtrip::wordText(300, 9)});
  const Bytes stream = concat({firstChunk, secondChunk});

  // Expected kind after each completed byte, from an independent walk over the stream.
  std::vector<std::int32_t> expectedKind(stream.size());
  std::vector<bool> isKindByte(stream.size(), false);
  for (std::size_t i = 0; i < stream.size();) {
    isKindByte[i] = true;
    const std::uint32_t length = static_cast<std::uint32_t>(stream[i + 1]) << 24 | static_cast<std::uint32_t>(stream[i + 2]) << 16 |
                                 static_cast<std::uint32_t>(stream[i + 3]) << 8 | stream[i + 4];
    i += 5 + length + (stream[i] == 2 ? 8u : 0u);
  }
  std::int32_t kind = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    if (isKindByte[i]) kind = stream[i];
    expectedKind[i] = kind;
  }

  std::size_t kindBytesSeen = 0;
  bool instructionModelBeforeFirstExecutable = false;
  bool firstExecutableSeen = false;
  std::size_t executablePredictions = 0;
  roundtrip::compressStream(stream, 4, [&](const BitPredictor& predictor, std::size_t byteIndex, int bitIndex) {
    const PredictorModels& models = *predictor.models();
    // Selector 3 (block 520..775) adds 128 from the prediction right after a kind byte 2 up to
    // the last bit of the next kind byte: the kind in force is that of the last completed kind byte.
    const MixerInputs& inputs = *predictor.lastInputs();
    if (inputs.selectedCount() == 7) {
      const std::int32_t kindInForce = bitIndex == 7 ? expectedKind[byteIndex] : (byteIndex == 0 ? 0 : expectedKind[byteIndex - 1]);
      const std::int32_t v = inputs.selectedSet(2) - 520;
      ASSERT_GE(v, 0);
      ASSERT_LE(v, 255);
      ASSERT_EQ(v >= 128, kindInForce == 2) << "byte " << byteIndex << " bit " << bitIndex;
      if (kindInForce == 2) ++executablePredictions;
    }
    if (bitIndex != 7) return;
    ASSERT_EQ(models.segmentKind(), expectedKind[byteIndex]) << "after byte " << byteIndex;
    if (isKindByte[byteIndex]) {
      ++kindBytesSeen;
      EXPECT_EQ(models.segmentBytesLeft(), -1);
    }
    // The x86 model is created on the first prediction inside an executable segment.
    if (!firstExecutableSeen && expectedKind[byteIndex] == 2) {
      firstExecutableSeen = true;
      EXPECT_TRUE(models.instructionModelCreated());
    } else if (!firstExecutableSeen && models.instructionModelCreated()) {
      instructionModelBeforeFirstExecutable = true;
    }
    EXPECT_TRUE(models.largerModelSetCreated());
  });
  EXPECT_EQ(kindBytesSeen, 6u);
  EXPECT_FALSE(instructionModelBeforeFirstExecutable);
  // Two executable segments: 4 length bytes + 14 payload bytes + kind byte, and 4 + 9 + 1.
  EXPECT_EQ(executablePredictions, (19u + 14u) * 8u);
}

// The most inputs a bit can get: the general path at level 4 and above inside an executable
// segment, while a hostile BMP header (negative width and height) keeps the image model appending
// its inputs with a row distance that does not select the image path. The mixer holds 800.
TEST(PredictorPaths, InputCountStaysWithinTheMixerEvenWithAHostileImageHeader) {
  const Bytes header = tulvo::testing::makeBmpHeader(0xFFFFFFFCu, 0xFFFFFF9Cu);
  const Bytes payload = concat({roundtrip::callPatternCode(600, 5), header, roundtrip::callPatternCode(1500, 5)});
  const Bytes stream = concat({roundtrip::segmentHeader(2, static_cast<std::uint32_t>(payload.size() - 8)), payload});
  std::int32_t most = 0;
  roundtrip::compressStream(stream, 4, [&](const BitPredictor& predictor, std::size_t, int) {
    most = std::max(most, predictor.lastInputs()->count());
  });
  EXPECT_GT(most, 64);
  EXPECT_LE(most, PredictorModels::kMixerInputs);
  std::printf("most inputs in one bit: %d\n", most);
}

// Every mixer input and every selected weight set of every bit, at level 4 over text, executable
// code and records, reduced to one pinned digest: any change in the order of the models, of the
// larger model set or of the selections fails here at once. A deliberate change of any model's
// inputs changes it too; the failure prints the new value.
TEST(PredictorOrder, InputsAndWeightSetsOfEveryBitAtLevelFour) {
  const Bytes code = roundtrip::callPatternCode(1200, 7);
  const Bytes stream = concat({plainSegment(roundtrip::wordText(1500, 13)),
                               roundtrip::segmentHeader(2, static_cast<std::uint32_t>(code.size() - 8)), code,
                               plainSegment(roundtrip::recordTable(800))});
  testing::Digest digest;
  const auto add = [&digest](std::int32_t v) { digest.addWord(static_cast<std::uint32_t>(v)); };
  std::size_t mostInputs = 0;
  roundtrip::compressStream(stream, 4, [&](const BitPredictor& predictor, std::size_t, int) {
    const MixerInputs& inputs = *predictor.lastInputs();
    add(inputs.count());
    for (std::int32_t i = 0; i < inputs.count(); ++i) add(inputs.inputs()[i]);
    add(inputs.selectedCount());
    for (std::int32_t i = 0; i < inputs.selectedCount(); ++i) add(inputs.selectedSet(i));
    mostInputs = std::max(mostInputs, static_cast<std::size_t>(inputs.count()));
  });
  // The larger model set and the x86 model took part.
  EXPECT_GT(mostInputs, 600u);
  EXPECT_EQ(digest.value(), 0x7c108ff14f089f2bu) << std::hex << "new digest: 0x" << digest.value();
}

TEST(PredictorFraming, LowLevelsNeverCreateTheLargerModelSet) {
  const Bytes stream = concat({roundtrip::segmentHeader(2, 40), Bytes(48, 0xE8)});
  bool created = false;
  roundtrip::compressStream(stream, 3, [&](const BitPredictor& predictor, std::size_t, int) {
    created = created || predictor.models()->largerModelSetCreated() || predictor.models()->instructionModelCreated();
  });
  EXPECT_FALSE(created);
}

// Each coder owns its models: two coders over the same stream in one process give the same body,
// and the body decodes back.
TEST(PredictorRoundTrip, EveryCoderStartsFromFreshModels) {
  const Bytes jpeg = roundtrip::baselineJpeg(48, 32);
  const Bytes chunk = concat({roundtrip::wordText(2000, 11), jpeg, roundtrip::callPatternCode(12000, 5),
                              testing::bytesOf(testing::randomBytes(500, 3)), roundtrip::recordTable(1500)});
  const Bytes stream = roundtrip::segmentStreamOf(chunk);
  for (int level : {1, 4}) {
    SCOPED_TRACE(level);
    const Bytes first = roundtrip::compressStream(stream, level);
    const Bytes second = roundtrip::compressStream(stream, level);
    EXPECT_EQ(first, second);
    EXPECT_LT(first.size(), stream.size());
    EXPECT_EQ(roundtrip::decompressStream(first, stream.size(), level), stream);
  }
}

TEST(PredictorRoundTrip, ModelsAreCreatedOnTheFirstUpdateOnly) {
  ResourceMeter meter;
  BitPredictor predictor(meter, 2);
  EXPECT_EQ(predictor.models(), nullptr);
  EXPECT_EQ(predictor.probability(), 2048);
  predictor.update(1);
  ASSERT_NE(predictor.models(), nullptr);
  EXPECT_NE(predictor.models()->repeatPredictor(), nullptr);
  EXPECT_EQ(predictor.session().state.bitPosition, 1);
  EXPECT_EQ(predictor.session().state.partialByte, 3);
  EXPECT_GE(predictor.probability(), 0);
  EXPECT_LE(predictor.probability(), 4095);
}

}  // namespace
}  // namespace tulvo

namespace tulvo {
namespace {

// The figure a run is checked against before it allocates (BitPredictor::memoryBytes) is what
// the meter really reaches once plain data has gone through every model it needs: a plain
// segment of text, coded bit by bit, creates the repeat predictor, the final refinement and, from
// level 4, the larger model set. Levels 6 to 9 double the same tables again; their figure follows
// the doubling the lower levels show.
TEST(PredictorMemory, ComputedFigureIsWhatTheMeterReaches) {
  const std::string text = "int main() { return 0; }\nSome words of text, coded as plain data.\n";
  Bytes stream = roundtrip::segmentHeader(0, static_cast<std::uint32_t>(text.size()));
  stream.insert(stream.end(), text.begin(), text.end());
  for (std::int32_t level = 0; level <= 5; ++level) {
    ResourceMeter meter;
    {
      BitPredictor predictor(meter, level);
      if (level > 0) {
        for (const std::uint8_t byte : stream) {
          for (int k = 7; k >= 0; --k) predictor.update((byte >> k) & 1);
        }
      }
      EXPECT_EQ(meter.currentBytes, BitPredictor::memoryBytes(level)) << "level " << level;
    }
    EXPECT_EQ(meter.peakBytes, BitPredictor::memoryBytes(level)) << "level " << level;
  }
  for (std::int32_t level = 6; level <= 9; ++level) {
    EXPECT_EQ(BitPredictor::memoryBytes(level) - BitPredictor::memoryBytes(level - 1),
              2 * (BitPredictor::memoryBytes(level - 1) - BitPredictor::memoryBytes(level - 2)))
        << "level " << level;
  }
  // The summary line's figure for level 9, about 3.3 GB (the per-bit record of 1,052 bytes included).
  EXPECT_EQ(BitPredictor::memoryBytes(9), 3254496588);
}

}  // namespace
}  // namespace tulvo
