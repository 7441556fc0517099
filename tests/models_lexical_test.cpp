// The word model: word and letter hashes, the word history, text columns, its inputs per bit,
// determinism, and a run across the 2^31 wrap of the byte count.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "common/resource_meter.h"
#include "models/lexical_context_model.h"
#include "modelling/modelling_session.h"
#include "support/model_harness.h"
#include "support/test_data.h"

namespace tulvo {
namespace {

using testing::ModelHarness;
using testing::bytesOf;

// One word model driven by the harness; created on the first bit, as the predictor does.
struct LexicalRun {
  explicit LexicalRun(std::int32_t level = 4, std::int32_t start = 0) : harness(level, start) {}
  ModelHarness::Step step() {
    return [this](BitRecord& record) {
      if (!model) model = std::make_unique<LexicalContextModel>(harness.session());
      model->contribute(record);
    };
  }
  void feed(const std::string& s, std::vector<testing::ModelBitRecord>* records = nullptr) {
    harness.feed(bytesOf(s), step(), records);
  }
  ModelHarness harness;
  std::unique_ptr<LexicalContextModel> model;
};

// The model's state after the byte boundary of the last byte of the text.
std::uint32_t wordHashAfter(const std::string& text, std::int32_t i = 0) {
  LexicalRun run;
  run.feed(text);
  return run.model->wordHash(i);
}

TEST(LexicalContextModelTest, WordHashPinnedAndCaseFolded) {
  const std::uint32_t ab = 97u * 8416u + 98u;  // 816450
  const struct {
    const char* text;
    std::uint32_t hash;
  } cases[] = {{"ab", ab}, {"AB", ab}, {"aB", ab}, {"x, ab", ab}, {"ab ", 0}, {"ab1", 0}, {"12", 0}};
  for (const auto& c : cases) EXPECT_EQ(wordHashAfter(c.text), c.hash) << c.text;
  // Bytes 128..255 are letters.
  EXPECT_EQ(wordHashAfter("\xC3\xA9"), 0xC3u * 8416u + 0xA9u);
  EXPECT_EQ(wordHashAfter("\xC3\xA9", 1), 0u);
}

TEST(LexicalContextModelTest, WordHashKeepsOnlyTheLastSevenLetters) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"irrational", "rational", true},      // both end in "ational"
      {"INTERNATIONAL", "rational", true},   // and case does not matter
      {"notional", "rational", false},       // "otional" differs within the last seven
      {"ration", "rational", false},
      {"Rational", "rationaL", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wordHashAfter(c.a) == wordHashAfter(c.b), c.same) << c.a << " / " << c.b;
}

TEST(LexicalContextModelTest, LetterHashIgnoresNonLettersAndForgets) {
  LexicalRun a;
  a.feed("ab, c-d");
  LexicalRun b;
  b.feed("ABCD");
  EXPECT_EQ(a.model->letterHash(), b.model->letterHash());
  EXPECT_EQ(b.model->letterHash(), ((97u * 15952u + 98u) * 15952u + 99u) * 15952u + 100u);

  // Slot 5 keeps the last six letters, slot 6 the last five.
  const auto slots = [](const std::string& text) {
    LexicalRun run;
    run.feed(text);
    return std::pair{run.model->contextValue(5), run.model->contextValue(6)};
  };
  EXPECT_EQ(slots("xyzabcdef"), slots("qabcdef"));
  EXPECT_NE(slots("xbcdef").first, slots("ybcdef").first);
  EXPECT_EQ(slots("xbcdef").second, slots("ybcdef").second);
  EXPECT_NE(slots("xcdef").second, slots("ycdef").second);
}

TEST(LexicalContextModelTest, WordHistoryAgesOnTheFirstNonLetterOnly) {
  const std::uint32_t one = (111u * 8416u + 110u) * 8416u + 101u;
  const std::uint32_t two = (116u * 8416u + 119u) * 8416u + 111u;
  LexicalRun run;
  run.feed("one");
  EXPECT_EQ(run.model->wordHash(0), one);
  run.feed(" ");
  EXPECT_EQ(run.model->wordHash(0), 0u);
  EXPECT_EQ(run.model->wordHash(1), one * 11u);
  run.feed(" ,\r\n 7");  // more non-letters change nothing
  EXPECT_EQ(run.model->wordHash(1), one * 11u);
  EXPECT_EQ(run.model->wordHash(2), 0u);
  run.feed("two.");
  EXPECT_EQ(run.model->wordHash(1), two * 11u);
  EXPECT_EQ(run.model->wordHash(2), one * 11u * 13u);
  run.feed("a b c d ");
  EXPECT_EQ(run.model->wordHash(5), two * 11u * 13u * 17u * 19u * 23u);
}

TEST(LexicalContextModelTest, ContextValuesOfOneByte) {
  LexicalRun run;
  run.feed("ab cd");
  const LexicalContextModel& m = *run.model;
  const std::uint32_t w0 = 99u * 8416u + 100u;
  const std::uint32_t w1 = (97u * 8416u + 98u) * 11u;
  const std::uint32_t h = w0 * 271u + 'd';
  EXPECT_EQ(m.contextValue(0), h);
  EXPECT_EQ(m.contextValue(1), w0);
  EXPECT_EQ(m.contextValue(2), h + w1);
  EXPECT_EQ(m.contextValue(3), w1 * 31u + w0);
  EXPECT_EQ(m.contextValue(4), h + w1);  // wordHash[2] is still 0
  EXPECT_EQ(m.contextValue(7), h);
  EXPECT_EQ(m.contextValue(11), (std::uint32_t{'a'} << 16) + (std::uint32_t{' '} << 8) + 'd');
  EXPECT_EQ(m.contextValue(12), (std::uint32_t{'b'} << 8) + 'c');  // byteBack(6) is before the start: 0
  // Before any line feed: col = bytePosition + 2 = 7, above = history[-3 + 7] = 'd'.
  EXPECT_EQ(m.contextValue(15), (7u << 16) + (std::uint32_t{'d'} << 8) + 'd');
  EXPECT_EQ(m.contextValue(17), (7u << 8) + 'd');
  EXPECT_EQ(m.contextValue(18), 7u);

  // slot 0 keeps the case of the last byte, the word hash does not
  LexicalRun upper;
  upper.feed("ab cD");
  EXPECT_EQ(upper.model->contextValue(1), w0);
  EXPECT_NE(upper.model->contextValue(0), h);
}

TEST(LexicalContextModelTest, AllNineteenSlotsWithAFullWordHistory) {
  // Seven words, then "Th" on the second line: every word hash is non-zero, so a slot that takes
  // the wrong word, multiplier or byte shows up.
  const std::string text = "alpha beta\ngamma delta epsilon zeta eta Th";
  LexicalRun run;
  run.feed(text);
  const LexicalContextModel& m = *run.model;

  const auto word = [](const std::string& letters) {
    std::uint32_t hash = 0;
    for (const char c : letters) hash = hash * 8416u + static_cast<std::uint32_t>(c | 0x20);
    return hash;
  };
  std::uint32_t letters = 0;
  for (const char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c))) letters = letters * 15952u + static_cast<std::uint32_t>(c | 0x20);
  }
  const std::uint32_t w0 = word("th");
  const std::uint32_t w1 = word("eta") * 11u;
  const std::uint32_t w2 = word("zeta") * 11u * 13u;
  const std::uint32_t w3 = word("epsilon") * 11u * 13u * 17u;
  const std::uint32_t w4 = word("delta") * 11u * 13u * 17u * 19u;
  const std::uint32_t w5 = word("gamma") * 11u * 13u * 17u * 19u * 23u;
  const std::uint32_t expectedWords[6] = {w0, w1, w2, w3, w4, w5};
  for (std::int32_t i = 0; i < 6; ++i) EXPECT_EQ(m.wordHash(i), expectedWords[i]) << i;
  EXPECT_EQ(m.letterHash(), letters);

  const auto back = [&text](std::size_t k) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[text.size() - k])); };
  const std::uint32_t h = w0 * 271u + 'h';
  const std::uint32_t col = static_cast<std::uint32_t>(text.size() - text.find('\n'));  // 32
  const std::uint32_t above = static_cast<std::uint8_t>(text[col - 2]);  // previous line start -2
  const std::uint32_t expected[LexicalContextModel::kContextsPerByte] = {
      h,
      w0,
      h + w1,
      w1 * 31u + w0,
      h + w1 + w2 * 29u,
      letters & 0xFFFFFFu,
      letters & 0xFFFFFu,
      h + w2,
      h + w3,
      h + w4,
      h + w5,
      (back(5) << 16) + (back(3) << 8) + back(1),
      (back(6) << 16) + (back(4) << 8) + back(2),
      h + w1 + w3,
      h + w2 + w3,
      (col << 16) + (back(1) << 8) + above,
      (back(1) << 8) + above,
      (col << 8) + back(1),
      col,
  };
  for (std::int32_t slot = 0; slot < LexicalContextModel::kContextsPerByte; ++slot)
    EXPECT_EQ(m.contextValue(slot), expected[slot]) << slot;
  EXPECT_EQ(m.lineStart(), 10);
  EXPECT_EQ(m.previousLineStart(), -2);
}

TEST(LexicalContextModelTest, ColumnsFollowLineFeeds) {
  std::string longLine;
  for (int k = 0; k < 300; ++k) longLine += static_cast<char>('a' + k % 26);
  const std::string longText = "\n" + longLine + "\n" + std::string(280, '.');
  const struct {
    std::string text;
    std::uint32_t col;
    std::uint32_t above;  // the byte in the previous line at the same column
  } cases[] = {
      {"abc", 5, 'c'},                   // no line feed yet: col = bytePosition + 2, above = last byte
      {std::string(400, 'x'), 255, 'x'},  // col saturates
      {"ab\n", 1, 0},                    // history[-1]: the unwritten end of the buffer
      {"ab\ncd", 3, 'b'},                // previous line start -2: above = history[col - 2]
      {"abc\nxyz\nq", 2, 'y'},
      {"ab\r\ncd", 3, 'b'},              // a carriage return is an ordinary byte
      {longText, 255, static_cast<std::uint8_t>(longText[255])},  // col stays 255 on a long line
  };
  for (const auto& c : cases) {
    LexicalRun run;
    run.feed(c.text);
    EXPECT_EQ(run.model->contextValue(18), c.col) << c.text.substr(0, 20);
    EXPECT_EQ(run.model->contextValue(16), (std::uint32_t{static_cast<std::uint8_t>(c.text.back())} << 8) + c.above)
        << c.text.substr(0, 20);
  }
}

TEST(LexicalContextModelTest, InputsPerBitAndBytesItDoesNotSee) {
  LexicalRun run;
  std::vector<testing::ModelBitRecord> records;
  // The predictor hands whole bytes to other paths: here it does not call the model for the
  // predictions of byte 2, so the boundary that completes byte 1 ('b') is never seen.
  const ModelHarness::Step general = run.step();
  const ModelHarness::Step step = [&general, &run](BitRecord& record) {
    if (run.harness.state().bytePosition != 2) general(record);
  };
  run.harness.feed(bytesOf("abcd"), step, &records);
  ASSERT_EQ(records.size(), 32u);
  // The first call is at bit position 1: no contexts until the first byte boundary.
  for (std::size_t k = 0; k < records.size(); ++k) {
    const std::int32_t expected = (k < 7 || records[k].bytePosition == 2) ? 0 : 114;
    EXPECT_EQ(records[k].inputs, expected) << k;
  }
  EXPECT_EQ(run.model->wordHash(0), (97u * 8416u + 99u) * 8416u + 100u);
}

TEST(LexicalContextModelTest, DeterministicAndLearnsText) {
  const std::vector<std::uint8_t> text = testing::sampleText(6000);
  std::vector<testing::ModelBitRecord> first;
  std::vector<testing::ModelBitRecord> second;
  {
    LexicalRun run;
    run.harness.feed(text, run.step(), &first);
  }
  {
    LexicalRun run;
    run.harness.feed(text, run.step(), &second);
  }
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t k = 0; k < first.size(); ++k) {
    ASSERT_EQ(first[k].inputDigest, second[k].inputDigest) << k;
    ASSERT_EQ(first[k].probability, second[k].probability) << k;
  }

  // The word contexts carry the text: a second pass over the same words costs far less.
  LexicalRun run;
  const std::vector<std::uint8_t> part(text.begin(), text.begin() + 3000);
  const double once = run.harness.codeLength(part, run.step());
  const double again = run.harness.codeLength(part, run.step());
  EXPECT_LT(once, 3000 * 8 * 0.45);
  EXPECT_LT(again, once * 0.5);
}

TEST(LexicalContextModelTest, RunsAcrossTheBytePositionWrap) {
  // The same text from byte 0 and from 40 bytes before bytePosition wraps from 2^31 - 1 to -2^31
  // (each run on its own session; endPosition is the byte count where the last run stopped).
  const std::string head(30, 'q');
  const std::string line = "words across the wrap of the byte count";
  std::int32_t endPosition = 0;
  const auto contexts = [&](std::int32_t start) {
    LexicalRun run(4, start);
    run.feed("\n" + head + "\n");  // two line feeds: both line starts relative to the start
    std::vector<std::vector<std::uint32_t>> values;
    for (std::size_t k = 0; k < line.size(); ++k) {
      run.feed(line.substr(k, 1));
      values.emplace_back();
      for (std::int32_t slot = 0; slot < LexicalContextModel::kContextsPerByte; ++slot)
        values.back().push_back(run.model->contextValue(slot));
    }
    endPosition = run.harness.state().bytePosition;
    return values;
  };
  const auto wrapped = contexts(INT_MAX - 40);
  EXPECT_LT(endPosition, 0);  // the count did wrap
  const auto plain = contexts(0);
  ASSERT_EQ(wrapped.size(), line.size());
  for (std::size_t k = 0; k < line.size(); ++k) {
    // The column of the byte being coded counts from the line feed on both sides of the wrap.
    EXPECT_EQ(wrapped[k][18], k + 2) << k;
    EXPECT_EQ(wrapped[k], plain[k]) << k;
  }
}

TEST(LexicalContextModelTest, BankSizedFromTheLevelAndCounted) {
  for (const std::int32_t level : {1, 4}) {
    ResourceMeter meter;
    ModellingSession session(meter, level);
    const std::int64_t before = meter.currentBytes;
    {
      LexicalContextModel model(session);
      const std::int64_t bank = std::int64_t{1} << (20 + level);
      const std::int64_t counted = meter.currentBytes - before;
      EXPECT_GE(counted, bank) << level;
      EXPECT_LT(counted, bank + 65536) << level;  // plus the per-context references and maps
    }
    EXPECT_EQ(meter.currentBytes, before);
  }
}

}  // namespace
}  // namespace tulvo
