// The arithmetic encoder and decoder, the level-0 raw path and the body coders that choose between
// them, driven by a scripted stand-in predictor so that every interval, shifted byte and
// probability is known in advance: pinned splits and shift-outs on both sides, the bit order of
// a byte, round trips under varied probabilities, the one-byte empty body, the raw path, short
// bodies read as 255, the body length limit, and detection of a truncated body.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <type_traits>
#include <vector>

#include "coder/arithmetic_decoder.h"
#include "coder/arithmetic_encoder.h"
#include "coder/body_decoder.h"
#include "coder/body_encoder.h"
#include "coder/raw_decoder.h"
#include "coder/raw_encoder.h"
#include "common/resource_meter.h"
#include "modelling/model_state.h"

namespace tulvo {

// Reaches the coders' interval and the decoder's code window, which only the tests set or inspect
// directly.
struct ArithmeticCoderTestPeer {
  template <class Coder>
  static void setRange(Coder& coder, std::uint32_t low, std::uint32_t high) {
    coder.rangeLow_ = low;
    coder.rangeHigh_ = high;
  }
  template <class Decoder>
  static std::uint32_t codeWindow(const Decoder& decoder) {
    return decoder.codeWindow_;
  }
  template <class Decoder>
  static void setCodeWindow(Decoder& decoder, std::uint32_t window) {
    decoder.codeWindow_ = window;
  }
};

namespace {

// A stand-in predictor: the probability of bit k is script(k), whatever was coded. It owns a
// modelling state for the coder's level, advances it as the real predictor does and records every
// bit it is told.
using Script = std::int32_t (*)(std::int64_t bit);

struct ScriptedPredictor {
  static inline Script script = nullptr;
  static inline std::vector<int>* told = nullptr;  // when set, receives every coded bit

  ScriptedPredictor(ResourceMeter& meter, std::int32_t level) : state(meter, level) {}

  ModelState state;
  std::int64_t bits = 0;
  std::int32_t current = script != nullptr ? script(0) : 2048;
  std::int64_t updates = 0;

  std::int32_t probability() const { return current; }
  void update(std::int32_t bit) {
    state.advanceBit(bit);
    if (told != nullptr) told->push_back(state.codedBit);
    ++updates;
    ++bits;
    current = script != nullptr ? script(bits) : 2048;
  }
};

using TestEncoder = BasicArithmeticEncoder<ScriptedPredictor>;
using TestDecoder = BasicArithmeticDecoder<ScriptedPredictor>;
using TestBodyEncoder = BasicBodyEncoder<ScriptedPredictor>;
using TestBodyDecoder = BasicBodyDecoder<ScriptedPredictor>;

std::int32_t half(std::int64_t) { return 2048; }
std::int32_t never(std::int64_t) { return 0; }
std::int32_t always(std::int64_t) { return 4095; }
std::int32_t hashed(std::int64_t k) {
  std::uint32_t h = static_cast<std::uint32_t>(k) * 2654435761u;
  h ^= h >> 15;
  return static_cast<std::int32_t>(h & 4095u);
}
std::int32_t extremes(std::int64_t k) {
  static constexpr std::int32_t kValues[] = {0, 4095, 1, 4094, 2047, 2048, 0, 0, 4095};
  return kValues[k % 9];
}

// The bits of `scriptData`, told to the oracle predictors below so both sides agree.
std::vector<std::uint8_t>* scriptData = nullptr;
int dataBit(std::int64_t k) {
  if (scriptData == nullptr || static_cast<std::size_t>(k / 8) >= scriptData->size()) return 0;
  return ((*scriptData)[static_cast<std::size_t>(k / 8)] >> (7 - k % 8)) & 1;
}
// Confident and right: the body shrinks to a few bytes and shifting is rare.
std::int32_t confidentRight(std::int64_t k) { return dataBit(k) != 0 ? 4095 : 0; }
// Confident and wrong: every bit costs about 12 bits, so bytes shift out after nearly every bit.
std::int32_t confidentWrong(std::int64_t k) { return dataBit(k) != 0 ? 0 : 4095; }

std::vector<std::uint8_t> contents(std::FILE* f) {
  std::vector<std::uint8_t> bytes;
  std::rewind(f);
  for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

std::FILE* streamOf(const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

// The coded body of data at the level; bytesModelled, when given, receives the byte count of the
// predictor's state at the end.
std::vector<std::uint8_t> compressAll(const std::vector<std::uint8_t>& data, std::int32_t level,
                                      std::int32_t* bytesModelled = nullptr) {
  ResourceMeter meter;
  std::FILE* archive = std::tmpfile();
  {
    ScriptedPredictor predictor(meter, level);
    TestEncoder encoder(predictor, archive);
    for (std::uint8_t b : data) encoder.encodeByte(b);
    encoder.flush();
    if (bytesModelled != nullptr) *bytesModelled = predictor.state.bytePosition;
  }
  std::vector<std::uint8_t> body = contents(archive);
  std::fclose(archive);
  return body;
}

// A file stream position, for how many bytes a decoder has taken from its archive.
std::int64_t position(std::FILE* f) { return static_cast<std::int64_t>(std::ftell(f)); }

class CoderTest : public testing::Test {
 protected:
  void SetUp() override {
    ScriptedPredictor::script = nullptr;
    ScriptedPredictor::told = nullptr;
    scriptData = nullptr;
  }
  void TearDown() override {
    ScriptedPredictor::script = nullptr;
    ScriptedPredictor::told = nullptr;
    scriptData = nullptr;
  }

  ResourceMeter meter;
};

TEST_F(CoderTest, ShiftOutOfAConvergedIntervalMovesFourBytesAndResets) {
  // Encoding: the interval [0x00FFFFFF, 0x01000000] codes a 0 as [0x01000000, 0x01000000], whose
  // four top bytes all agree: they go out and the interval is the full one again, with no carry.
  std::FILE* archive = std::tmpfile();
  ScriptedPredictor encoding(meter, 1);
  TestEncoder encoder(encoding, archive);
  ArithmeticCoderTestPeer::setRange(encoder, 0x00FFFFFFu, 0x01000000u);
  encoder.encodeBit(0);
  EXPECT_EQ(encoder.rangeLow(), 0u);
  EXPECT_EQ(encoder.rangeHigh(), 0xFFFFFFFFu);
  EXPECT_EQ(contents(archive), (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x00}));
  std::fclose(archive);

  // Decoding the same step: a window above the split decodes the 0, and the four shifts take four
  // more body bytes into the window.
  std::FILE* body = streamOf({0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4});
  ScriptedPredictor decoding(meter, 1);
  TestDecoder decoder(decoding, body);
  ArithmeticCoderTestPeer::setRange(decoder, 0x00FFFFFFu, 0x01000000u);
  ArithmeticCoderTestPeer::setCodeWindow(decoder, 0x01000000u);
  EXPECT_EQ(decoder.decodeBit(), 0);
  EXPECT_EQ(decoder.rangeLow(), 0u);
  EXPECT_EQ(decoder.rangeHigh(), 0xFFFFFFFFu);
  EXPECT_EQ(ArithmeticCoderTestPeer::codeWindow(decoder), 0xB1B2B3B4u);
  EXPECT_EQ(decoding.state.codedBit, 0);
  EXPECT_EQ(decoder.bytesReadPastEnd(), 0);
  std::fclose(body);
}

TEST_F(CoderTest, SplitOfTheFullIntervalFollowsTheProbabilityOnBothSides) {
  const struct {
    std::int32_t probability;
    int bit;
    std::uint32_t low, high;
    std::vector<std::uint8_t> shifted;
  } cases[] = {
      // 0 is coded as 1/4096, so a 1 still has room.
      {0, 0, 0x00100000u, 0xFFFFFFFFu, {}},
      {0, 1, 0x00000000u, 0x0FFFFFFFu, {0x00}},
      {1, 0, 0x00200000u, 0xFFFFFFFFu, {}},
      // 2047 is lifted to 2048: the same split.
      {2047, 0, 0x80000000u, 0xFFFFFFFFu, {}},
      {2048, 0, 0x80000000u, 0xFFFFFFFFu, {}},
      {2047, 1, 0x00000000u, 0x7FFFFFFFu, {}},
      {2048, 1, 0x00000000u, 0x7FFFFFFFu, {}},
      {4095, 1, 0x00000000u, 0xFFEFFFFFu, {}},
      {4095, 0, 0xF0000000u, 0xFFFFFFFFu, {0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "p=" << c.probability << " bit=" << c.bit);
    std::FILE* archive = std::tmpfile();
    {
      ScriptedPredictor predictor(meter, 1);
      predictor.current = c.probability;
      TestEncoder encoder(predictor, archive);
      encoder.encodeBit(c.bit);
      EXPECT_EQ(encoder.rangeLow(), c.low);
      EXPECT_EQ(encoder.rangeHigh(), c.high);
      EXPECT_EQ(predictor.state.codedBit, c.bit);
    }
    EXPECT_EQ(contents(archive), c.shifted);
    std::fclose(archive);

    // A window at the bottom of the full interval lies in the 1's part, one at the top in the
    // 0's part; the decoder then narrows exactly as the encoder did and shifts as many bytes.
    std::FILE* body = streamOf(c.bit != 0 ? std::vector<std::uint8_t>{0, 0, 0, 0, 0} : std::vector<std::uint8_t>{255, 255, 255, 255, 255});
    ScriptedPredictor predictor(meter, 1);
    predictor.current = c.probability;
    TestDecoder decoder(predictor, body);
    EXPECT_EQ(decoder.decodeBit(), c.bit);
    EXPECT_EQ(decoder.rangeLow(), c.low);
    EXPECT_EQ(decoder.rangeHigh(), c.high);
    EXPECT_EQ(predictor.state.codedBit, c.bit);
    EXPECT_EQ(position(body), 4 + static_cast<std::int64_t>(c.shifted.size()));
    std::fclose(body);
  }
}

TEST_F(CoderTest, ByteIsCodedMostSignificantBitFirstAndDecodesBack) {
  std::vector<int> told;
  ScriptedPredictor::told = &told;
  ScriptedPredictor::script = hashed;
  std::int32_t bytesModelled = -1;
  const std::vector<std::uint8_t> body = compressAll({0x80, 0x01}, 1, &bytesModelled);
  EXPECT_EQ(told, (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(bytesModelled, 2);

  told.clear();
  std::FILE* archive = streamOf(body);
  ScriptedPredictor predictor(meter, 1);
  TestDecoder decoder(predictor, archive);
  EXPECT_EQ(decoder.decodeByte(), 0x80);
  EXPECT_EQ(decoder.decodeByte(), 0x01);
  EXPECT_EQ(told, (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(predictor.state.bytePosition, 2);
  EXPECT_EQ(predictor.state.byteBack(2), 0x80);
  EXPECT_EQ(predictor.state.byteBack(1), 0x01);
  EXPECT_FALSE(decoder.truncated());
  std::fclose(archive);
}

TEST_F(CoderTest, RoundTripsUnderVariedProbabilities) {
  std::mt19937 random(12345);
  std::vector<std::uint8_t> data(30000);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Mixed content: uniform bytes, a run of zeros, and skewed text-like bytes.
    if (i < 10000) data[i] = static_cast<std::uint8_t>(random());
    else if (i < 15000) data[i] = 0;
    else data[i] = static_cast<std::uint8_t>('a' + random() % 6);
  }
  scriptData = &data;
  const struct {
    const char* name;
    Script script;
  } scripts[] = {{"half", half},         {"never", never},   {"always", always},
                 {"hashed", hashed},     {"extremes", extremes}, {"confidentRight", confidentRight},
                 {"confidentWrong", confidentWrong}};
  for (std::int32_t level : {1, 9}) {
    for (const auto& s : scripts) {
      ScriptedPredictor::script = s.script;
      const std::vector<std::uint8_t> body = compressAll(data, level);
      std::FILE* archive = streamOf(body);
      ScriptedPredictor predictor(meter, level);
      TestDecoder decoder(predictor, archive);
      std::size_t mismatches = 0;
      for (std::uint8_t b : data) mismatches += decoder.decodeByte() != b;
      EXPECT_EQ(mismatches, 0u) << s.name << " at level " << level;
      // A complete body: the decoder, four bytes ahead, read exactly three bytes past its end.
      EXPECT_EQ(decoder.bytesReadPastEnd(), 3) << s.name;
      EXPECT_FALSE(decoder.truncated()) << s.name;
      EXPECT_EQ(predictor.updates, static_cast<std::int64_t>(data.size()) * 8) << s.name;
      std::fclose(archive);
    }
  }
  // The confident oracle codes 240000 bits into almost nothing, the wrong one into ~12 bits each.
  ScriptedPredictor::script = confidentRight;
  EXPECT_LT(compressAll(data, 1).size(), 100u);
  ScriptedPredictor::script = confidentWrong;
  EXPECT_GT(compressAll(data, 1).size(), data.size() * 11);
}

TEST_F(CoderTest, EmptyBodyIsOneZeroByteAndDecodesWithoutTruncation) {
  EXPECT_EQ(compressAll({}, 3), (std::vector<std::uint8_t>{0x00}));
  std::FILE* archive = streamOf({0x00});
  ScriptedPredictor predictor(meter, 3);
  TestDecoder decoder(predictor, archive);
  EXPECT_EQ(decoder.bytesReadPastEnd(), 3);
  EXPECT_FALSE(decoder.truncated());
  std::fclose(archive);
}

TEST_F(CoderTest, ConstructionReadsMissingBodyBytesAs255) {
  const struct {
    std::vector<std::uint8_t> body;
    std::uint32_t window;
    std::int64_t pastEnd;
  } cases[] = {
      {{}, 0xFFFFFFFFu, 4},
      {{0x12}, 0x12FFFFFFu, 3},
      {{0x12, 0x34}, 0x1234FFFFu, 2},
      {{0x12, 0x34, 0x56, 0x78, 0x9A}, 0x12345678u, 0},
  };
  for (const auto& c : cases) {
    std::FILE* archive = streamOf(c.body);
    ScriptedPredictor predictor(meter, 1);
    TestDecoder decoder(predictor, archive);
    EXPECT_EQ(ArithmeticCoderTestPeer::codeWindow(decoder), c.window);
    EXPECT_EQ(decoder.bytesReadPastEnd(), c.pastEnd);
    // Only an empty body is short of even its flush byte before decoding begins.
    EXPECT_EQ(decoder.truncated(), c.body.empty());
    std::fclose(archive);
  }
}

TEST_F(CoderTest, BytesAfterTheBodyLengthReadAsTheArchivesEnd) {
  // A trailer follows the body: both readers stop at the body's length as if the archive ended
  // there, and never read the trailer's bytes.
  const std::vector<std::uint8_t> archiveBytes = {0x12, 0x34, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  for (const std::int64_t bodyLength : {0, 1, 2}) {
    SCOPED_TRACE(bodyLength);
    std::FILE* archive = streamOf(archiveBytes);
    ScriptedPredictor predictor(meter, 1);
    TestDecoder decoder(predictor, archive, bodyLength);
    const std::uint32_t expected[] = {0xFFFFFFFFu, 0x12FFFFFFu, 0x1234FFFFu};
    EXPECT_EQ(ArithmeticCoderTestPeer::codeWindow(decoder), expected[bodyLength]);
    EXPECT_EQ(decoder.bytesReadPastEnd(), 4 - bodyLength);
    EXPECT_EQ(position(archive), bodyLength);
    std::fclose(archive);

    archive = streamOf(archiveBytes);
    RawDecoder raw(archive, bodyLength);
    for (std::int64_t i = 0; i < bodyLength; ++i) EXPECT_EQ(raw.decodeByte(), archiveBytes[static_cast<std::size_t>(i)]);
    EXPECT_FALSE(raw.truncated());
    EXPECT_EQ(raw.decodeByte(), -1);
    EXPECT_EQ(raw.bytesReadPastEnd(), 1);
    EXPECT_TRUE(raw.truncated());
    EXPECT_EQ(position(archive), bodyLength);
    std::fclose(archive);
  }
}

TEST_F(CoderTest, LevelZeroCopiesBytesRawAndNeverConsultsThePredictor) {
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 600; ++i) data.push_back(static_cast<std::uint8_t>(i * 7));
  std::FILE* archive = std::tmpfile();
  {
    TestBodyEncoder body(meter, 0, archive);
    body.visit([&](auto& writer) {
      EXPECT_TRUE((std::is_same_v<std::remove_reference_t<decltype(writer)>, RawEncoder>));
      for (std::uint8_t b : data) writer.encodeByte(b);
      writer.encodeByte(0x1FF);  // the low 8 bits only
    });
    body.flush();  // writes nothing at level 0
    EXPECT_EQ(body.predictor().updates, 0);
    EXPECT_EQ(body.predictor().state.bytePosition, 0);
  }
  std::vector<std::uint8_t> expected = data;
  expected.push_back(0xFF);
  EXPECT_EQ(contents(archive), expected);

  std::rewind(archive);
  TestBodyDecoder body(meter, 0, archive);
  EXPECT_EQ(body.bytesReadPastEnd(), 0);  // no code window at level 0
  body.visit([&](auto& reader) {
    EXPECT_TRUE((std::is_same_v<std::remove_reference_t<decltype(reader)>, RawDecoder>));
    std::size_t mismatches = 0;
    for (std::uint8_t b : expected) mismatches += reader.decodeByte() != b;
    EXPECT_EQ(mismatches, 0u);
    EXPECT_FALSE(reader.truncated());
    EXPECT_EQ(reader.decodeByte(), -1);
  });
  EXPECT_TRUE(body.truncated());
  EXPECT_EQ(body.predictor().updates, 0);
  EXPECT_EQ(body.predictor().state.bytePosition, 0);
  std::fclose(archive);

  // The raw encoder's block write is the same bytes as one byte at a time.
  archive = std::tmpfile();
  RawEncoder raw(archive);
  raw.encodeBlock(data.data(), data.size());
  raw.flush();
  EXPECT_EQ(contents(archive), data);
  std::fclose(archive);
}

TEST_F(CoderTest, BodyCodersAboveLevelZeroCodeArithmeticallyWithTheirOwnPredictor) {
  // Through the body coders a level above 0 gives exactly the arithmetic encoder's body, and the
  // body decoder reads it back with the same truncation rule.
  ScriptedPredictor::script = hashed;
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<std::uint8_t>((i * i) >> 3));
  const std::vector<std::uint8_t> expected = compressAll(data, 2);
  std::FILE* archive = std::tmpfile();
  {
    TestBodyEncoder body(meter, 2, archive);
    body.visit([&](auto& writer) {
      EXPECT_TRUE((std::is_same_v<std::remove_reference_t<decltype(writer)>, TestBodyEncoder::Arithmetic>));
      for (std::uint8_t b : data) writer.encodeByte(b);
    });
    body.flush();
    EXPECT_EQ(body.predictor().updates, static_cast<std::int64_t>(data.size()) * 8);
  }
  EXPECT_EQ(contents(archive), expected);

  std::rewind(archive);
  TestBodyDecoder body(meter, 2, archive);
  std::size_t mismatches = 0;
  body.visit([&](auto& reader) {
    EXPECT_TRUE((std::is_same_v<std::remove_reference_t<decltype(reader)>, TestBodyDecoder::Arithmetic>));
    for (std::uint8_t b : data) mismatches += reader.decodeByte() != b;
  });
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(body.bytesReadPastEnd(), 3);
  EXPECT_FALSE(body.truncated());
  EXPECT_EQ(body.predictor().updates, static_cast<std::int64_t>(data.size()) * 8);
  std::fclose(archive);
}

TEST_F(CoderTest, TruncatedBodyIsDetectedAndACompleteOneIsNot) {
  std::mt19937 random(99);
  std::vector<std::uint8_t> data(4000);
  for (auto& b : data) b = static_cast<std::uint8_t>(random() % 40);
  const struct {
    const char* name;
    Script script;
  } scripts[] = {{"half", half}, {"hashed", hashed}, {"extremes", extremes}};
  for (const auto& s : scripts) {
    ScriptedPredictor::script = s.script;
    const std::vector<std::uint8_t> body = compressAll(data, 2);
    ASSERT_GT(body.size(), 40u);
    for (std::size_t cut : {0u, 1u, 2u, 3u, 4u, 5u, 17u}) {
      std::vector<std::uint8_t> shortened(body.begin(), body.end() - static_cast<std::ptrdiff_t>(cut));
      std::FILE* archive = streamOf(shortened);
      ScriptedPredictor predictor(meter, 2);
      TestDecoder decoder(predictor, archive);
      for (std::size_t i = 0; i < data.size(); ++i) decoder.decodeByte();
      if (cut == 0) {
        EXPECT_FALSE(decoder.truncated()) << s.name;
        // Decoding on past the coded bits is what a truncated body looks like.
        for (int k = 0; k < 64 && !decoder.truncated(); ++k) decoder.decodeByte();
        EXPECT_TRUE(decoder.truncated()) << s.name;
      } else {
        // Past a cut the decoded bits are not the coded ones and shift at their own pace (an
        // interval straddling a top-byte boundary can hold for several bytes): allow some more.
        for (int k = 0; k < 64 && !decoder.truncated(); ++k) decoder.decodeByte();
        EXPECT_TRUE(decoder.truncated()) << s.name << " cut by " << cut;
      }
      std::fclose(archive);
    }
  }
  // A raw body is truncated at its first missing byte, never before.
  for (std::size_t cut : {0u, 1u, 17u}) {
    std::vector<std::uint8_t> shortened(data.begin(), data.end() - static_cast<std::ptrdiff_t>(cut));
    std::FILE* archive = streamOf(shortened);
    RawDecoder raw(archive);
    for (std::size_t i = 0; i < shortened.size(); ++i) raw.decodeByte();
    EXPECT_FALSE(raw.truncated()) << "cut by " << cut;
    EXPECT_EQ(raw.decodeByte(), -1);
    EXPECT_TRUE(raw.truncated()) << "cut by " << cut;
    std::fclose(archive);
  }
}

TEST_F(CoderTest, BodyCodersBuildTheirPredictorForTheirLevelInTheMeter) {
  for (const std::int32_t level : {0, 1, 4}) {
    SCOPED_TRACE(level);
    std::FILE* archive = std::tmpfile();
    {
      TestBodyEncoder body(meter, level, archive);
      EXPECT_EQ(body.level(), level);
      EXPECT_EQ(body.predictor().state.level, level);
      EXPECT_EQ(meter.currentBytes, std::int64_t{1} << (19 + level));
    }
    EXPECT_EQ(meter.currentBytes, 0);
    {
      TestBodyDecoder body(meter, level, archive);
      EXPECT_EQ(body.level(), level);
      EXPECT_EQ(body.predictor().state.level, level);
      EXPECT_EQ(meter.currentBytes, std::int64_t{1} << (19 + level));
    }
    EXPECT_EQ(meter.currentBytes, 0);
    std::fclose(archive);
  }
}

}  // namespace
}  // namespace tulvo
