// The signal watch on its own: what its handler records, dispositions found and restored, and
// where compression and extraction stop once a signal is recorded.
#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "coder/arithmetic_coder.h"
#include "common/fatal_error.h"
#include "common/resource_meter.h"
#include "frontend/file_flow.h"
#include "frontend/output_tree.h"
#include "frontend/run_status.h"
#include "frontend/signal_watch.h"
#include "support/cli_harness.h"

namespace tulvo {
namespace {

// The handler installed for signal now.
void (*handlerOf(int signal))(int) {
  struct sigaction action;
  ::sigaction(signal, nullptr, &action);
  return action.sa_handler;
}

TEST(SignalWatch, RecordsTheFirstSignalAndRestoresWhatItFound) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    const auto found = handlerOf(signal);
    if (found == SIG_IGN) continue;  // the next test covers an ignored signal
    {
      const SignalWatch watch;
      EXPECT_EQ(interruptSignal(), 0);
      EXPECT_NE(handlerOf(signal), found) << signal;
      ::raise(signal);  // recorded, not delivered
      EXPECT_EQ(interruptSignal(), signal);
    }
    EXPECT_EQ(interruptSignal(), 0) << signal;
    EXPECT_EQ(handlerOf(signal), found) << signal;
  }
}

TEST(SignalWatch, SignalIgnoredBeforeStaysIgnored) {
  const auto found = std::signal(SIGHUP, SIG_IGN);
  {
    const SignalWatch watch;
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
    ::raise(SIGHUP);
    EXPECT_EQ(interruptSignal(), 0);
  }
  EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
  std::signal(SIGHUP, found);
}

TEST(SignalWatch, DescribesTheSignal) {
  char text[96];
  describeInterruption(SIGTERM, text, sizeof text);
  EXPECT_STREQ(text, "interrupted by signal 15 (Terminated)");
}

std::string plainSegment(const std::string& data) {
  const std::uint32_t n = static_cast<std::uint32_t>(data.size());
  std::string segment(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) segment += static_cast<char>((n >> shift) & 255u);
  return segment + data;
}

using SignalStop = testing::CliTest;

TEST_F(SignalStop, CompressionStopsWithinTheFileAndNamesTheArchive) {
  put("f", testing::randomBytes(100000, 12));
  ResourceMeter meter;
  RunStatus status;
  FileRecord record;
  std::FILE* archive = std::tmpfile();
  ArithmeticCoder coder(meter, 0, kCompress, archive);
  ProgressDisplay progress(meter, stdout, ProgressDisplay::Screen{});
  const SignalWatch watch;
  ::raise(SIGTERM);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(FileCompressor(meter, status, progress, coder, archive, "x.tulvo").compressFile(at("f").c_str(), 100000, record),
               FatalError);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "x.tulvo: interrupted by signal 15 (Terminated)\n");
  EXPECT_EQ(testing::withoutProgress(out), at("f") + " 100000 -> failed\n");
  std::fclose(archive);
}

TEST_F(SignalStop, ExtractionStopsWithinTheFileAndRemovesIt) {
  const std::string data = testing::randomBytes(100000, 13);
  std::string body = plainSegment(data);
  std::FILE* archive = fmemopen(body.data(), body.size(), "rb");
  ASSERT_NE(archive, nullptr);
  ResourceMeter meter;
  RunStatus status;
  ArithmeticCoder coder(meter, 0, kDecompress, archive);
  ProgressDisplay progress(meter, stdout, ProgressDisplay::Screen{});
  OutputTree tree(meter, (dir_ + "/").c_str());
  ASSERT_EQ(tree.open(false), 0);
  FileExtractor extractor(meter, status, progress, coder, &tree);
  const SignalWatch watch;
  ::raise(SIGINT);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(extractor.extractOrCompareFile("f", at("f").c_str(), 100000, nullptr), FatalError);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), at("f") + ": interrupted by signal 2 (Interrupt)\n");
  EXPECT_EQ(testing::withoutProgress(out), "Extracting " + at("f") + " 100000 -> failed\n");
  EXPECT_FALSE(testing::fileExists(at("f")));
  EXPECT_EQ(testing::temporaryArchivesIn(dir_), std::vector<std::string>{});  // nor its temporary
  std::fclose(archive);
}

}  // namespace
}  // namespace tulvo
