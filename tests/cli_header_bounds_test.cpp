// Reading an archive's header is bounded whatever the archive is: a line longer than any stored
// name can be, or a header that runs past the end of its file, is "header corrupted at N" as
// soon as it is seen, with little memory; an archive that is no regular file (a device, a pipe)
// is read once, with the same line bound and a bound on the whole header; and a header that
// arrives slowly still ends at the first signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/address_sanitizer.h"
#include "support/archive_format.h"
#include "support/cli_harness.h"

namespace tulvo::testing {
namespace {

// Far above what a bounded header read needs (a few MB for the program itself), far below what
// the unbounded one reached (hundreds of MB). A memory bound, not a time.
constexpr std::int64_t kMemoryBound = std::int64_t{50} << 20;

// The offset N of "NAME: header corrupted at N", or -1 when the report is not there.
long long corruptedAt(const std::string& err, const std::string& name) {
  const std::string prefix = name + ": header corrupted at ";
  const std::size_t p = err.find(prefix);
  if (p == std::string::npos) return -1;
  return std::stoll(err.substr(p + prefix.size()));
}

// A file of the given length whose bytes are the pieces at their offsets and zeros elsewhere,
// made sparse: hundreds of MB cost neither time nor disk.
void writeSparse(const std::string& path, std::int64_t length, const std::vector<std::pair<std::int64_t, std::string>>& pieces) {
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0) << path;
  ASSERT_EQ(::ftruncate(file, static_cast<off_t>(length)), 0);
  for (const auto& [offset, bytes] : pieces) {
    ASSERT_EQ(::pwrite(file, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  }
  ::close(file);
}

// Opens a named pipe for writing once its reader (the child) has opened it; -1 when it never
// did within the wait. Written to blocking afterwards.
int openWhenRead(const std::string& fifo) {
  int pipe = -1;
  waitUntil([&] {
    pipe = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    return pipe >= 0;
  });
  if (pipe >= 0) ::fcntl(pipe, F_SETFL, ::fcntl(pipe, F_GETFL) & ~O_NONBLOCK);
  return pipe;
}

class HeaderBounds : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // A writer whose reader has ended gets EPIPE instead of ending the test.
    previousPipeAction_ = std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    std::signal(SIGPIPE, previousPipeAction_);
    CliTest::TearDown();
  }

  // Runs every reading mode on the archive and checks each is refused as corrupted at N (the
  // same N for all), within the memory bound, with nothing extracted; returns N.
  long long expectRefused(const std::string& archive, const std::string& shown) {
    long long offset = -2;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-d", archive, "out"}, {"--list", archive}, {"--test", archive}}) {
      const CliResult result = run(arguments);
      EXPECT_EQ(result.exitCode, 2) << arguments[0] << " " << result.err;
      const long long where = corruptedAt(result.err, shown);
      EXPECT_GE(where, 0) << arguments[0] << " " << result.err;
      if (offset != -2) {
        EXPECT_EQ(where, offset) << arguments[0];
      }
      offset = where;
      EXPECT_GT(result.peakMemoryBytes, 0);
      EXPECT_LT(result.peakMemoryBytes, kMemoryBound) << arguments[0];
      EXPECT_FALSE(fileExists(at("out"))) << arguments[0];
    }
    return offset;
  }

 private:
  void (*previousPipeAction_)(int) = SIG_DFL;
};

// PATH_MAX bytes of name, the size and its TAB: a line some bytes past this is no line a
// writer can make.
constexpr std::int64_t kLongLine = PATH_MAX + 200;

TEST_F(HeaderBounds, DeviceThatNeverEndsIsRefusedAtTheLineBound) {
  const long long offset = expectRefused("/dev/zero", "/dev/zero");
  EXPECT_GT(offset, PATH_MAX);
  EXPECT_LT(offset, kLongLine);
}

TEST_F(HeaderBounds, LinesLongerThanANameCanBeAreRefusedAtOnce) {
  struct LongLineCase {
    const char* label;
    std::int64_t length;
    std::vector<std::pair<std::int64_t, std::string>> pieces;
  };
  const std::int64_t huge = std::int64_t{300} << 20;
  const std::string end = "\r\n1\ta\r\n\x1a" "b";
  const std::vector<LongLineCase> cases = {
      // The first line: the magic, then 300 MB before its CR LF.
      {"first", huge + static_cast<std::int64_t>(end.size()), {{0, "tulvo -0"}, {huge, end}}},
      // A file line whose name is 300 MB of zero bytes.
      {"name", huge + static_cast<std::int64_t>(end.size()), {{0, "tulvo -0\r\n5\t"}, {huge, end}}},
      // Just past the bound, and a few KB long: refused as well.
      {"shortest", 16 + kLongLine + static_cast<std::int64_t>(end.size()),
       {{0, "tulvo -0\r\n5\t" + std::string(kLongLine, 'n')}, {16 + kLongLine, end}}},
  };
  for (const LongLineCase& c : cases) {
    SCOPED_TRACE(c.label);
    writeSparse(at("long.tulvo"), c.length, c.pieces);
    const long long offset = expectRefused("long.tulvo", "long.tulvo");
    EXPECT_LT(offset, 16 + kLongLine);
    ::unlink(at("long.tulvo").c_str());
  }
}

TEST_F(HeaderBounds, HeaderThatRunsPastItsFileIsCorruptedAtTheFilesEnd) {
  // Valid lines to the end of the file and no 0x1A, short and long; and more lines than bytes
  // allow a parse of.
  std::string lines;
  while (lines.size() < (std::size_t{8} << 20)) lines += "1234\tdir/some file name\r\n";
  const std::vector<std::string> headers = {
      "tulvo -0\r\n",
      "tulvo -0\r\n5\tname\r\n",
      "tulvo -0\r\n" + lines,
  };
  for (const std::string& header : headers) {
    put("cut.tulvo", header);
    EXPECT_EQ(expectRefused("cut.tulvo", "cut.tulvo"), static_cast<long long>(header.size())) << header.substr(0, 40);
  }
  put("empty.tulvo", "tulvo -0\r\n" + std::string(4000, '\n') + "\x1a");
  EXPECT_GE(expectRefused("empty.tulvo", "empty.tulvo"), 0);
}

TEST_F(HeaderBounds, LongestRealNameStillRoundTrips) {
  // A stored name close to PATH_MAX: 15 directories of 250 characters and a file.
  std::string name = "d";
  for (int k = 0; k < 15; ++k) name += "/" + std::string(250, static_cast<char>('a' + k));
  name += "/file";
  ASSERT_LT(name.size() + dir_.size() + 1, static_cast<std::size_t>(PATH_MAX));
  ASSERT_GT(name.size(), std::size_t{3700});
  put(name, "the deepest file");
  const CliResult created = run({"-0", "arc", "d"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  const CliResult listed = run({"--list", "arc.tulvo"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find(name), std::string::npos);
  const CliResult extracted = run({"-d", "arc.tulvo", "out"});
  EXPECT_EQ(extracted.exitCode, 0) << extracted.err;
  EXPECT_EQ(get("out/" + name), "the deepest file");
}

TEST_F(HeaderBounds, ArchiveFromAPipeIsReadInOnePass) {
  const std::string archive = level0Archive({{"a.txt", "first file\n"}, {"dir/b.txt", "second\n"}, {"empty", ""}});
  ASSERT_EQ(::mkfifo(at("pipe.tulvo").c_str(), 0600), 0);
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--list", "pipe.tulvo"}, {"-d", "pipe.tulvo", "out"}}) {
    CliOptions options;
    options.duringRun = [&](pid_t) {
      const int pipe = openWhenRead(at("pipe.tulvo"));
      ASSERT_GE(pipe, 0);
      EXPECT_EQ(::write(pipe, archive.data(), archive.size()), static_cast<ssize_t>(archive.size()));
      ::close(pipe);
    };
    const CliResult result = run(arguments, options);
    EXPECT_EQ(result.exitCode, 0) << arguments[0] << " " << result.err;
    if (arguments[0] == "--list") {
      EXPECT_NE(result.out.find("dir/b.txt"), std::string::npos) << result.out;
    }
  }
  EXPECT_EQ(get("out/a.txt"), "first file\n");
  EXPECT_EQ(get("out/dir/b.txt"), "second\n");
}

// An archive with a trailer cannot be checked from a pipe named as the archive (its checksums
// stand at its end): the run says so and how to give it, and touches nothing; as standard input
// it is spooled and extracts.
TEST_F(HeaderBounds, ArchiveWithATrailerFromANamedPipeIsReferredToStandardInput) {
  put("a.txt", "checked file\n");
  ASSERT_EQ(run({"-1", "arc", "a.txt"}).exitCode, 0);
  const std::string archive = get("arc.tulvo");
  ASSERT_EQ(::mkfifo(at("pipe.tulvo").c_str(), 0600), 0);
  CliOptions options;
  options.duringRun = [&](pid_t) {
    const int pipe = openWhenRead(at("pipe.tulvo"));
    ASSERT_GE(pipe, 0);
    (void)::write(pipe, archive.data(), archive.size());
    ::close(pipe);
  };
  const CliResult named = run({"-d", "pipe.tulvo", "out"}, options);
  EXPECT_EQ(named.exitCode, 2) << named.out << named.err;
  EXPECT_EQ(named.err, "pipe.tulvo: cannot seek in it to check its trailer first; give it as standard input instead (tulvo -d - [DIR] < pipe.tulvo)\n");
  EXPECT_FALSE(fileExists(at("out")));
  CliOptions piped;
  piped.input = archive;
  const CliResult fromInput = run({"-d", "-", "out"}, piped);
  EXPECT_EQ(fromInput.exitCode, 0) << fromInput.err;
  EXPECT_EQ(get("out/a.txt"), "checked file\n");
}

// Feeds the pipe with valid file lines 4 KiB at a time until the reader goes (EPIPE) or the cap
// is reached, pausing the given microseconds between blocks; calls atOffset once after the given
// number of bytes.
void feedLines(const std::string& fifo, std::int64_t cap, int pause, std::int64_t signalAfter, const std::function<void()>& atOffset) {
  const int pipe = openWhenRead(fifo);
  ASSERT_GE(pipe, 0);
  std::string block;
  while (block.size() < 4096) block += "77\tfile name\r\n";
  std::int64_t written = 0;
  ASSERT_EQ(::write(pipe, "tulvo -0\r\n", 10), 10);
  bool signalled = false;
  while (written < cap) {
    if (!signalled && written >= signalAfter) {
      atOffset();
      signalled = true;
    }
    const ssize_t sent = ::write(pipe, block.data(), block.size());
    if (sent <= 0) break;
    written += sent;
    if (pause > 0) ::usleep(static_cast<useconds_t>(pause));
  }
  ::close(pipe);
}

TEST_F(HeaderBounds, PipeWithoutEndIsRefusedAtTheWholeHeaderBound) {
  ASSERT_EQ(::mkfifo(at("endless.tulvo").c_str(), 0600), 0);
  CliOptions options;
  options.duringRun = [&](pid_t) { feedLines(at("endless.tulvo"), std::int64_t{200} << 20, 0, INT64_MAX, [] {}); };
  const CliResult result = run({"--list", "endless.tulvo"}, options);
  EXPECT_EQ(result.exitCode, 2) << result.err;
  EXPECT_EQ(corruptedAt(result.err, "endless.tulvo"), std::int64_t{64} << 20) << result.err;
  // The header is kept as it is read, in a block that doubles: at most the bound and half of
  // it at once, beside the program's own few MB. AddressSanitizer keeps freed blocks in its
  // quarantine and shadows every byte: twice that.
  const std::int64_t blocks = TULVO_ADDRESS_SANITIZER ? 4 : 2;
  EXPECT_LT(result.peakMemoryBytes, blocks * (std::int64_t{64} << 20) + kMemoryBound);
}

TEST_F(HeaderBounds, SignalDuringASlowHeaderEndsTheRun) {
  ASSERT_EQ(::mkfifo(at("slow.tulvo").c_str(), 0600), 0);
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    CliOptions options;
    options.duringRun = [&](pid_t child) {
      // The header keeps coming after the signal: the reader must stop by itself, not at its end.
      feedLines(at("slow.tulvo"), std::int64_t{32} << 20, 200, 64 << 10, [&] { ::kill(child, signal); });
    };
    const CliResult result = run({"-d", "slow.tulvo", "out"}, options);
    EXPECT_EQ(result.exitCode, 128 + signal) << result.err;
    EXPECT_NE(result.err.find("slow.tulvo: interrupted by signal " + std::to_string(signal)), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("header corrupted"), std::string::npos) << result.err;
    EXPECT_FALSE(fileExists(at("out")));
  }
}

}  // namespace
}  // namespace tulvo::testing
