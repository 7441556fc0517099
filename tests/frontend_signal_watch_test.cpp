// The signal watch on its own: what its handler records, dispositions found and restored, and
// where compression and extraction stop once a signal is recorded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "coder/body_decoder.h"
#include "coder/body_encoder.h"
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
  // With a null new action, sigaction only reads the current disposition and changes nothing, so
  // this can be called while a watch is active.
  struct sigaction action;
  ::sigaction(signal, nullptr, &action);
  return action.sa_handler;
}

// Each round builds its own watch in an inner scope, so the checks after the scope see what its
// destructor left: no recorded signal and the handler found before.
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
    // The record must not outlive the watch, or the next signal in the loop would fail its opening
    // check for 0.
    EXPECT_EQ(interruptSignal(), 0) << signal;
    EXPECT_EQ(handlerOf(signal), found) << signal;
  }
}

TEST(SignalWatch, SignalIgnoredBeforeStaysIgnored) {
  // std::signal returns the disposition it replaces, which is put back at the end so that later
  // tests in this process don't inherit an ignored SIGHUP.
  const auto found = std::signal(SIGHUP, SIG_IGN);
  {
    const SignalWatch watch;
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
    ::raise(SIGHUP);
    // The watch left SIG_IGN in place, so the raised signal is discarded and there is nothing to
    // record.
    EXPECT_EQ(interruptSignal(), 0);
  }
  EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
  std::signal(SIGHUP, found);
}

// The registered path is state of the whole process, reached through static calls: the test
// expects it empty at the start and clears it at the end. A second set replaces the first path.
TEST(CleanupPath, HoldsOnePathThatFitsItsBuffer) {
  EXPECT_EQ(CleanupPath::registered(), nullptr);
  EXPECT_TRUE(CleanupPath::set("first.tmp"));
  EXPECT_STREQ(CleanupPath::registered(), "first.tmp");
  EXPECT_TRUE(CleanupPath::set("dir/second.tmp"));
  EXPECT_STREQ(CleanupPath::registered(), "dir/second.tmp");
  // kCapacity characters plus the terminating null are one byte too many. Dropping one character,
  // as substr(1) does below, gives the longest path that is accepted.
  const std::string tooLong(CleanupPath::kCapacity, 'x');
  EXPECT_FALSE(CleanupPath::set(tooLong.c_str()));
  // A refused path also drops the one registered before it, so dir/second.tmp is no longer
  // registered either.
  EXPECT_EQ(CleanupPath::registered(), nullptr);
  EXPECT_TRUE(CleanupPath::set(tooLong.substr(1).c_str()));
  EXPECT_EQ(std::string(CleanupPath::registered()), tooLong.substr(1));
  CleanupPath::clear();
  EXPECT_EQ(CleanupPath::registered(), nullptr);
}

// What a second signal does to a process that records the first and registered a file: run in a
// child, which reports 0 when it lived through both signals.
struct SecondSignalCase {
  const char* name;
  int first;
  int second;
  // With 0 the order still holds: raise returns only after the handler has run, so the first
  // signal is recorded before the second is sent.
  int pauseMs;      // between the two
  bool register_;   // the file is the registered cleanup path
  bool ends;        // the second signal ends the process
};

// Each case needs a process of its own because the second signal may end it. The parent judges the
// result from the wait status and from whether the file is still there.
TEST(SignalWatch, SecondSignalRemovesTheRegisteredFileUnlessItRepeatsTheFirst) {
  const SecondSignalCase cases[] = {
      {"repeat at once", SIGTERM, SIGTERM, 0, true, false},
      {"repeat soon", SIGINT, SIGINT, 100, true, false},
      {"another signal at once", SIGTERM, SIGINT, 0, true, true},
      {"the same signal later", SIGHUP, SIGHUP, static_cast<int>(kRepeatWindowMs) + 200, true, true},
      {"nothing registered", SIGTERM, SIGHUP, 0, false, true},
  };
  const testing::TempDirectory directory("second-signal");
  for (const SecondSignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = directory / "pending.tmp";
    testing::writeFile(file, "partial");
    // Empties the stdio buffers so that the child doesn't start with a copy of the parent's
    // pending output.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const SignalWatch watch;
      // Registered in the child's memory only; the parent's cleanup path is untouched.
      if (c.register_) CleanupPath::set(file.c_str());
      ::raise(c.first);
      ::usleep(static_cast<useconds_t>(c.pauseMs) * 1000);
      ::raise(c.second);
      ::_exit(interruptSignal() == c.first ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (c.ends) {
      ASSERT_TRUE(WIFSIGNALED(status));
      // The process has to die of the second signal itself, not exit with a code, so that its
      // parent can tell which signal ended it.
      EXPECT_EQ(WTERMSIG(status), c.second);
      EXPECT_EQ(testing::fileExists(file), !c.register_);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
      // The owner of the file, unwinding, removes it; the handler left it alone.
      EXPECT_TRUE(testing::fileExists(file));
    }
    ::unlink(file.c_str());
  }
}

TEST(SignalWatch, DescribesTheSignal) {
  char text[96];
  describeInterruption(SIGTERM, text, sizeof text);
  EXPECT_STREQ(text, "interrupted by signal 15 (Terminated)");
}

// Builds a segment by hand: a zero byte, the length in four bytes with the highest first, then the
// data. For 100000 bytes the header is 00 00 01 86 A0.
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
  BodyEncoder encoder(meter, 0, archive);
  ProgressDisplay progress(meter, stdout, ProgressDisplay::Screen{});
  // Must exist before the raise below, as SIGTERM's default action would end the test program. The
  // signal is already recorded when compressFile starts, yet the file's line is still opened and
  // then closed with "failed".
  const SignalWatch watch;
  ::raise(SIGTERM);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(FileCompressor(meter, status, progress, encoder, archive, "x.tulvo").compressFile(at("f").c_str(), 100000, record),
               FatalError);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The message carries the name handed to the compressor, not the input's; the archive itself is
  // an unnamed temporary file.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "x.tulvo: interrupted by signal 15 (Terminated)\n");
  EXPECT_EQ(testing::withoutProgress(out), at("f") + " 100000 -> failed\n");
  std::fclose(archive);
}

TEST_F(SignalStop, ExtractionStopsWithinTheFileAndRemovesIt) {
  const std::string data = testing::randomBytes(100000, 13);
  std::string body = plainSegment(data);
  // The stream reads directly from body's memory, so body has to stay alive and unchanged until
  // the fclose.
  std::FILE* archive = fmemopen(body.data(), body.size(), "rb");
  ASSERT_NE(archive, nullptr);
  ResourceMeter meter;
  RunStatus status;
  BodyDecoder decoder(meter, 0, archive);
  ProgressDisplay progress(meter, stdout, ProgressDisplay::Screen{});
  OutputTree tree(meter, (dir_ + "/").c_str());
  ASSERT_EQ(tree.open(false), 0);
  FileExtractor extractor(meter, status, progress, decoder, &tree);
  const SignalWatch watch;
  ::raise(SIGINT);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(extractor.extractOrCompareFile("f", at("f").c_str(), 100000, nullptr), FatalError);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), at("f") + ": interrupted by signal 2 (Interrupt)\n");
  EXPECT_EQ(testing::withoutProgress(out), "Extracting " + at("f") + " 100000 -> failed\n");
  // Neither the final name nor a temporary may remain, since a partly written file could be taken
  // for a complete one.
  EXPECT_FALSE(testing::fileExists(at("f")));
  EXPECT_EQ(testing::temporaryArchivesIn(dir_), std::vector<std::string>{});  // nor its temporary
  std::fclose(archive);
}

}  // namespace
}  // namespace tulvo
