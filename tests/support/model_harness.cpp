#include "support/model_harness.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "support/digest.h"

namespace tulvo::testing {

namespace {

// The constant input comes first; the second selection follows the partial byte, so the mixer
// still learns something per bit position while the models under test supply the evidence.
constexpr std::int32_t kPartialSets = 256;
// Bank contexts a bit's record holds, in whole blocks: as many as the predictor's records hold.
constexpr std::int32_t kRecordStates = 256;

}  // namespace

ModelHarness::ModelHarness(std::int32_t level, std::int32_t startPosition, std::int32_t mixerInputs)
    : session_(std::make_unique<ModellingSession>(meter_, level)), mixerInputs_(mixerInputs) {
  session_->state.bytePosition = startPosition;
  mixer_ = std::make_unique<LogisticMixer>(*session_, mixerInputs, 1 + kPartialSets, 2, 128);
  record_ = std::make_unique<BitRecord>(meter_, mixer_->inputCapacity(), 2, kRecordStates);
}

ModelHarness::~ModelHarness() = default;

std::int32_t ModelHarness::codeBit(std::int32_t bit, const Step& step) {
  session_->state.advanceBit(bit);
  // The mixer learns on the last bit's record before the record starts this bit's (the first
  // record has no selection, so there is nothing to learn before the first bit).
  mixer_->learn(record_->inputs);
  BitRecord& record = *record_;
  record.begin(session_->state.codedBit);
  record.addInput(256);
  firstInput_ = record.inputCount();
  step(record);
  lastInputs_ = record.inputCount() - firstInput_;
  if (record.inputCount() > mixerInputs_) throw std::logic_error("the models appended more inputs than the mixer holds");
  // The banks' inputs are written only by their map passes.
  record.runMapPasses();
  record.selectWeightSet(0, 1);
  record.selectWeightSet(session_->state.partialByte, kPartialSets);
  probability_ = mixer_->mix(record.inputs);
  return probability_;
}

std::vector<std::int16_t> ModelHarness::lastInputValues() const {
  const std::int16_t* in = record_->inputs.inputs();
  return std::vector<std::int16_t>(in + firstInput_, in + firstInput_ + lastInputs_);
}

void ModelHarness::feed(const std::vector<std::uint8_t>& bytes, const Step& step, std::vector<ModelBitRecord>* records) {
  for (const std::uint8_t byte : bytes) {
    for (int k = 7; k >= 0; --k) {
      codeBit((byte >> k) & 1, step);
      if (records == nullptr) continue;
      // The digest is taken before mix() pads, over exactly the values the step appended.
      Digest digest;
      for (const std::int16_t v : lastInputValues()) digest.addWord(static_cast<std::uint16_t>(v));
      records->push_back({session_->state.bytePosition, session_->state.bitPosition, lastInputs_, digest.value(), probability_});
    }
  }
}

double ModelHarness::codeLength(const std::vector<std::uint8_t>& bytes, const Step& step) {
  double bits = 0;
  for (const std::uint8_t byte : bytes) {
    for (int k = 7; k >= 0; --k) {
      const std::int32_t bit = (byte >> k) & 1;
      // The coder never codes at certainty: clamp as it does to 1..4095.
      std::int32_t p = probability_ < 1 ? 1 : (probability_ > 4095 ? 4095 : probability_);
      bits -= std::log2((bit != 0 ? p : 4096 - p) / 4096.0);
      codeBit(bit, step);
    }
  }
  return bits;
}

std::vector<std::uint8_t> sampleText(std::size_t size) {
  static const char* const kWords[] = {
      "the",    "of",      "and",    "river",   "stone",  "a",      "to",     "in",      "water",  "was",
      "north",  "village", "which",  "bridge",  "old",    "mill",   "is",     "that",    "with",   "for",
      "valley", "road",    "winter", "people",  "long",   "built",  "after",  "between", "hill",   "its",
      "church", "market",  "years",  "through", "from",   "by",     "were",   "under",   "summer", "field"};
  constexpr std::uint32_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  std::vector<std::uint8_t> out;
  TestRandom random(12345);
  std::size_t lineStart = 0;
  bool sentenceStart = true;
  while (out.size() < size) {
    std::string word = kWords[random.next() % kWordCount];
    if (sentenceStart) word[0] = static_cast<char>(word[0] - 32);
    sentenceStart = false;
    for (const char ch : word) out.push_back(static_cast<std::uint8_t>(ch));
    const std::uint32_t r = random.next() % 16;
    if (r == 0) {
      out.push_back('.');
      sentenceStart = true;
    } else if (r == 1) {
      out.push_back(',');
    }
    if (out.size() - lineStart > 64) {
      out.push_back('\r');
      out.push_back('\n');
      lineStart = out.size();
    } else {
      out.push_back(' ');
    }
  }
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> sampleSource(std::size_t size) {
  static const char* const kNames[] = {"count", "index", "buffer", "length", "offset", "value", "table", "limit"};
  std::vector<std::uint8_t> out;
  TestRandom random(777);
  std::int32_t function = 0;
  const auto put = [&](const std::string& s) {
    for (const char ch : s) out.push_back(static_cast<std::uint8_t>(ch));
  };
  while (out.size() < size) {
    put("static int function" + std::to_string(function++) + "(int " + kNames[random.next() % 8] + ") {\n");
    const std::uint32_t lines = 2 + random.next() % 6;
    for (std::uint32_t i = 0; i < lines; ++i) {
      const char* a = kNames[random.next() % 8];
      const char* b = kNames[random.next() % 8];
      put(std::string("  ") + a + " = " + b + " + " + std::to_string(random.next() % 100) + ";\n");
      if (random.next() % 4 == 0) put(std::string("  if (") + a + " > " + b + ") return 0;\n");
    }
    put("  return " + std::string(kNames[random.next() % 8]) + ";\n}\n\n");
  }
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> sampleRecords(std::size_t size, std::int32_t recordLength) {
  std::vector<std::uint8_t> out;
  out.reserve(size + static_cast<std::size_t>(recordLength));
  TestRandom random(99);
  std::uint32_t counter = 0;
  std::uint32_t level = 5000;
  while (out.size() < size) {
    const std::size_t start = out.size();
    // A 4-byte big-endian counter, a 2-byte slowly varying reading, a one-byte status, padding.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(counter >> shift));
    level += random.next() % 7;
    level -= 3;
    out.push_back(static_cast<std::uint8_t>(level >> 8));
    out.push_back(static_cast<std::uint8_t>(level));
    out.push_back(static_cast<std::uint8_t>("ABCA"[random.next() % 4]));
    while (out.size() - start < static_cast<std::size_t>(recordLength)) out.push_back(0x20);
    ++counter;
  }
  out.resize(size);
  return out;
}

}  // namespace tulvo::testing
