// The predictor's stages on several threads (the pipelined encoder) write exactly the body the
// single-threaded encoder writes, with the models' notes in the same order, for every thread
// count and every handoff granularity, and stop cleanly from any point.
//
// The input mixes text, a JPEG, a BMP, x86 code and records in one segment stream, so every
// path of the predictor (general, JPEG, image, x86 segments) runs through the pipeline. The
// handoffs of one byte and of 64 KiB force the stages to hand over after every byte and only
// when a ring is full. A system that refuses the workers' threads gets the same body from fewer
// threads. This suite also runs under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "coder/body_encoder.h"
#include "common/model_notes.h"
#include "common/resource_meter.h"
#include "predictor/prediction_pipeline.h"
#include "support/digest.h"
#include "support/image_harness.h"
#include "support/jpeg_harness.h"
#include "support/roundtrip_harness.h"
#include "support/stream_bytes.h"
#include "support/test_data.h"

namespace tulvo {
namespace {

using testing::Bytes;

// Collects the notes handed to it as lines "found: TEXT" / "check: TEXT".
class NoteLines final : public NoteSink {
 public:
  void note(NoteKind kind, const char* text) override {
    lines += kind == NoteKind::kFound ? "found: " : "check: ";
    lines += text;
    lines += '\n';
  }
  std::string lines;
};

struct CodedBody {
  Bytes body;
  std::string notes;
};

// Codes the stream at the level with the body encoder on threads threads (started by start),
// collecting the notes after every byte as the front end's progress display does. pipelined, when
// given, tells whether the encoder coded with the pipeline.
CodedBody codeStream(const Bytes& stream, int level, int threads, int handoffBytes,
                     const PredictionPipeline::ThreadStarter& start = PredictionPipeline::startThread,
                     bool* pipelined = nullptr) {
  std::FILE* archive = std::tmpfile();
  if (archive == nullptr) throw std::runtime_error("no temporary file");
  ResourceMeter meter;
  NoteLines notes;
  {
    BodyEncoder encoder(meter, level, archive, threads, handoffBytes, start);
    if (pipelined != nullptr) {
      *pipelined = encoder.visit(
          [](auto& writer) { return std::is_same_v<std::remove_reference_t<decltype(writer)>, PipelinedArithmeticEncoder>; });
    }
    ModelNotes& held = encoder.notes();
    held.hold();
    encoder.visit([&](auto& writer) {
      for (const std::uint8_t b : stream) {
        writer.encodeByte(b);
        if (held.pending()) held.collect(notes);
      }
    });
    encoder.flush();
    held.collect(notes);
  }
  CodedBody coded{stream_bytes::contents(archive), notes.lines};
  std::fclose(archive);
  return coded;
}

std::uint8_t gradientPixel(std::int32_t x, std::int32_t y, std::int32_t channel) {
  return static_cast<std::uint8_t>(x * 5 + y * 3 + channel * 60);
}

// Text, a JPEG, a BMP, x86 code and records, framed as the front end frames a file.
const Bytes& mixedStream() {
  static const Bytes stream = [] {
    Bytes chunk = roundtrip::wordText(12000, 11);
    const Bytes jpeg = jpegtest::readFixture("colour420.jpg");
    chunk.insert(chunk.end(), jpeg.begin(), jpeg.end());
    const Bytes bmp = testing::makeBmp(40, 24, gradientPixel);
    chunk.insert(chunk.end(), bmp.begin(), bmp.end());
    const Bytes code = roundtrip::callPatternCode(12000, 5);
    chunk.insert(chunk.end(), code.begin(), code.end());
    const Bytes records = roundtrip::recordTable(4000);
    chunk.insert(chunk.end(), records.begin(), records.end());
    return roundtrip::segmentStreamOf(chunk);
  }();
  return stream;
}

struct PipelineCase {
  int level;
  int threads;
  int handoffBytes;
};

class PipelineBodies : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(PipelineBodies, AreTheSingleThreadedBodyWithTheSameNotes) {
  const PipelineCase c = GetParam();
  const Bytes& stream = mixedStream();
  static std::map<int, CodedBody> references;
  if (references.count(c.level) == 0) references[c.level] = codeStream(stream, c.level, 1, 1);
  const CodedBody& reference = references[c.level];
  ASSERT_GT(reference.body.size(), 1000u);
  // The fixture's JPEG and the BMP were both recognised.
  ASSERT_NE(reference.notes.find("JPEG"), std::string::npos) << reference.notes;
  ASSERT_NE(reference.notes.find("BMP"), std::string::npos) << reference.notes;

  const CodedBody coded = codeStream(stream, c.level, c.threads, c.handoffBytes);
  EXPECT_EQ(coded.body.size(), reference.body.size());
  EXPECT_EQ(testing::digestOf(coded.body), testing::digestOf(reference.body));
  EXPECT_EQ(coded.notes, reference.notes);
  // The body decodes with the single-threaded decoder.
  EXPECT_EQ(roundtrip::decompressStream(coded.body, stream.size(), c.level), stream);
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndHandoffs, PipelineBodies,
                         ::testing::Values(PipelineCase{1, 2, PredictionPipeline::kDefaultHandoffBytes},
                                           PipelineCase{1, 3, 1}, PipelineCase{5, 2, 1},
                                           PipelineCase{5, 2, PredictionPipeline::kDefaultHandoffBytes},
                                           PipelineCase{5, 3, 1},
                                           PipelineCase{5, 3, PredictionPipeline::kDefaultHandoffBytes},
                                           PipelineCase{5, 3, 65536}, PipelineCase{1, 4, 1}, PipelineCase{5, 4, 1},
                                           PipelineCase{5, 4, PredictionPipeline::kDefaultHandoffBytes},
                                           PipelineCase{5, 4, 65536}, PipelineCase{5, 64, 7}));

// The system refuses some of the workers' threads (as under a process limit): the compression
// goes on with the threads it has, down to the caller's alone, and writes the single-threaded
// body with the same notes. The workers start from the last stage: the contexts stage's (four
// threads), the second stage's, then the first stage's.
struct RefusedStartCase {
  const char* name;
  int threads;
  bool refuseFirst;     // the first stage's worker cannot start
  bool refuseSecond;    // nor the second's
  bool refuseContexts;  // nor the contexts stage's
  int startsTried;      // starts asked of the starter
  bool pipelined;       // the pipeline codes, not the single-threaded encoder
};

class PipelineRefusedStarts : public ::testing::TestWithParam<RefusedStartCase> {};

TEST_P(PipelineRefusedStarts, CodeTheSingleThreadedBodyOnTheThreadsThatStart) {
  const RefusedStartCase c = GetParam();
  const Bytes& stream = mixedStream();
  static const CodedBody reference = codeStream(stream, 1, 1, 1);
  ASSERT_NE(reference.notes.find("JPEG"), std::string::npos) << reference.notes;

  int tried = 0;
  int started = 0;
  const PredictionPipeline::ThreadStarter refusing = [&](PredictionPipeline::Stage stage, std::function<void()> body) {
    ++tried;
    if ((stage == PredictionPipeline::Stage::kFirst && c.refuseFirst) || (stage == PredictionPipeline::Stage::kSecond && c.refuseSecond) ||
        (stage == PredictionPipeline::Stage::kContexts && c.refuseContexts)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    ++started;
    return std::thread(std::move(body));
  };
  bool pipelined = false;
  const CodedBody coded = codeStream(stream, 1, c.threads, 7, refusing, &pipelined);
  EXPECT_EQ(tried, c.startsTried);
  EXPECT_EQ(pipelined, c.pipelined);
  // Workers started beside a refused first one were stopped again; the pipeline that codes has
  // the workers that started.
  EXPECT_EQ(started, c.startsTried - (c.refuseFirst ? 1 : 0) - (c.refuseSecond ? 1 : 0) - (c.refuseContexts ? 1 : 0));
  EXPECT_EQ(coded.body.size(), reference.body.size());
  EXPECT_EQ(testing::digestOf(coded.body), testing::digestOf(reference.body));
  EXPECT_EQ(coded.notes, reference.notes);
  EXPECT_EQ(roundtrip::decompressStream(coded.body, stream.size(), 1), stream);
}

INSTANTIATE_TEST_SUITE_P(
    FirstSecondOrBoth, PipelineRefusedStarts,
    ::testing::Values(RefusedStartCase{"TwoThreadsFirstRefused", 2, true, false, false, 1, false},
                      RefusedStartCase{"ThreeThreadsFirstRefused", 3, true, false, false, 2, false},
                      RefusedStartCase{"ThreeThreadsSecondRefused", 3, false, true, false, 2, true},
                      RefusedStartCase{"ThreeThreadsBothRefused", 3, true, true, false, 2, false},
                      RefusedStartCase{"FourThreadsContextsRefused", 4, false, false, true, 3, true},
                      RefusedStartCase{"FourThreadsSecondRefused", 4, false, true, false, 3, true},
                      RefusedStartCase{"FourThreadsContextsAndSecondRefused", 4, false, true, true, 3, true},
                      RefusedStartCase{"FourThreadsFirstRefused", 4, true, false, false, 3, false},
                      RefusedStartCase{"FourThreadsAllRefused", 4, true, true, true, 3, false}),
    [](const ::testing::TestParamInfo<RefusedStartCase>& param) { return std::string(param.param.name); });

// A refused start leaves the predictor as the single-threaded encoder expects it: notes that
// nobody holds print as they come (on standard output), as they do with one thread.
TEST(PipelineRefusedStartNotes, PrintAsWithOneThread) {
  const Bytes& stream = mixedStream();
  const PredictionPipeline::ThreadStarter refuseAll = [](PredictionPipeline::Stage, std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  std::string printed[2];
  for (const int threads : {1, 3}) {
    std::FILE* archive = std::tmpfile();
    ASSERT_NE(archive, nullptr);
    ResourceMeter meter;
    ::testing::internal::CaptureStdout();
    {
      BodyEncoder encoder(meter, 1, archive, threads, PredictionPipeline::kDefaultHandoffBytes, refuseAll);
      encoder.visit([&](auto& writer) {
        for (const std::uint8_t b : stream) writer.encodeByte(b);
      });
      encoder.flush();
    }
    std::fflush(stdout);
    printed[threads == 1 ? 0 : 1] = ::testing::internal::GetCapturedStdout();
    std::fclose(archive);
  }
  EXPECT_NE(printed[0].find("JPEG"), std::string::npos) << printed[0];
  EXPECT_EQ(printed[1], printed[0]);
}

// A body far longer than the rings: the byte ring (64 KiB) and the record ring both wrap many
// times, at the level whose history is smallest.
TEST(PipelineRings, WrapManyTimesWithoutChangingTheBody) {
  const Bytes stream = roundtrip::segmentStreamOf(roundtrip::wordText(3 * PredictionPipeline::kBytes + 12345, 4));
  const CodedBody reference = codeStream(stream, 1, 1, 1);
  EXPECT_EQ(testing::digestOf(codeStream(stream, 1, 3, PredictionPipeline::kDefaultHandoffBytes).body),
            testing::digestOf(reference.body));
  EXPECT_EQ(testing::digestOf(codeStream(stream, 1, 2, 65536).body), testing::digestOf(reference.body));
  EXPECT_EQ(testing::digestOf(codeStream(stream, 1, 4, 1).body), testing::digestOf(reference.body));
}

// A compression stopped anywhere (a signal, a full disk: the caller's error unwinds through the
// encoder) stops the workers without hanging, whether they wait for bytes, for room or work.
TEST(PipelineStop, DestroyingTheEncoderAtAnyPointStopsTheStages) {
  const Bytes& stream = mixedStream();
  for (const std::size_t fed : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{5000}, stream.size()}) {
    for (const int threads : {2, 3, 4}) {
      std::FILE* archive = std::tmpfile();
      ASSERT_NE(archive, nullptr);
      ResourceMeter meter;
      {
        BodyEncoder encoder(meter, 3, archive, threads, 16);
        encoder.visit([&](auto& writer) {
          for (std::size_t i = 0; i < fed; ++i) writer.encodeByte(stream[i]);
        });
        // Destroyed without a flush.
      }
      std::fclose(archive);
    }
  }
}

// drain() makes everything given so far reach the archive: what a file's coded size is measured
// from. The bytes written up to each drain are a prefix of the whole body, and the same as the
// single-threaded encoder had written by then.
TEST(PipelineDrain, MakesTheArchiveCompleteUpToThePointGiven) {
  const Bytes& stream = mixedStream();
  const std::size_t cuts[] = {1, 777, 20000, stream.size()};
  std::vector<long> pipelined;
  std::vector<long> single;
  for (const int threads : {1, 4}) {
    std::FILE* archive = std::tmpfile();
    ASSERT_NE(archive, nullptr);
    ResourceMeter meter;
    BodyEncoder encoder(meter, 5, archive, threads);
    std::size_t done = 0;
    for (const std::size_t cut : cuts) {
      encoder.visit([&](auto& writer) {
        for (; done < cut; ++done) writer.encodeByte(stream[done]);
      });
      encoder.drain();
      (threads == 1 ? single : pipelined).push_back(std::ftell(archive));
    }
    std::fclose(archive);
  }
  EXPECT_EQ(pipelined, single);
}

}  // namespace
}  // namespace tulvo
