// Compression with the model's stages on several threads, through the program: the archive and
// everything the run prints but its time and memory are the same for every thread count, the
// models' notes stay beside their files, and a signal or a full disk in the middle of a threaded
// run ends it as it ends a single-threaded one. This suite also runs under ThreadSanitizer in CI.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/cli_harness.h"
#include "support/image_harness.h"
#include "support/jpeg_harness.h"
#include "support/roundtrip_harness.h"

namespace tulvo::testing {
namespace {

std::string asString(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::uint8_t stripes(std::int32_t x, std::int32_t y, std::int32_t channel) {
  return static_cast<std::uint8_t>(((x / 4 + y / 3) & 1) * 180 + channel * 20);
}

// The run's output without the summary's time and memory, which differ between runs.
std::string withoutSummary(const std::string& out) {
  std::string kept;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size() - 1;
    const std::string line = out.substr(start, end + 1 - start);
    if (line.rfind("Time ", 0) != 0) kept += line;
    start = end + 1;
  }
  return kept;
}

class CliThreads : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    put("tree/notes.txt", asString(roundtrip::wordText(9000, 3)));
    put("tree/photo.jpg", asString(jpegtest::readFixture("colour420.jpg")));
    put("tree/stripes.bmp", asString(makeBmp(32, 20, stripes)));
    put("tree/calls.bin", asString(roundtrip::callPatternCode(9000, 4)));
    put("tree/table.dat", asString(roundtrip::recordTable(3000)));
  }
};

TEST_F(CliThreads, ArchiveAndOutputAreTheSameForEveryThreadCount) {
  for (const char* level : {"-1", "-5"}) {
    const CliResult one = run({level, "--threads", "1", "--force", "arc", "tree"});
    ASSERT_EQ(one.exitCode, 0) << one.out << one.err;
    const std::string archive = get("arc.tulvo");
    // The notes of the JPEG and the BMP stand on their files' lines.
    EXPECT_NE(one.out.find("JPEG 96x64\ntree/photo.jpg"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("BMP 32x20\ntree/stripes.bmp"), std::string::npos) << one.out;
    for (const char* threads : {"2", "3", "4"}) {
      const CliResult many = run({level, "--threads", threads, "--force", "arc", "tree"});
      ASSERT_EQ(many.exitCode, 0) << many.out << many.err;
      EXPECT_EQ(get("arc.tulvo"), archive) << level << " --threads " << threads;
      EXPECT_EQ(withoutSummary(many.out), withoutSummary(one.out)) << level << " --threads " << threads;
      EXPECT_EQ(many.err, one.err);
    }
    runProcess("rm", {"-rf", at("out")});
    const CliResult extracted = run({"-d", "arc.tulvo", "out"});
    ASSERT_EQ(extracted.exitCode, 0) << extracted.out << extracted.err;
    EXPECT_EQ(roundtrip::treeContents(at("out/tree")), roundtrip::treeContents(at("tree")));
  }
}

// A signal while the stages run ahead: the run stops as a single-threaded one does, and no
// temporary archive is left.
TEST_F(CliThreads, ASignalInTheMiddleOfAThreadedRunLeavesNoTemporary) {
  put("big", randomBytes(400000, 8));
  put("arc.tulvo", "an older archive");
  CliOptions options;
  bool signalled = false;
  options.duringRun = [&](pid_t child) {
    waitUntil([&] { return !temporaryArchivesIn(dir_).empty(); });
    signalled = ::kill(child, SIGINT) == 0;
  };
  const CliResult result = run({"-1", "--threads", "3", "--force", "arc", "big"}, options);
  ASSERT_TRUE(signalled);
  EXPECT_EQ(result.exitCode, 128 + SIGINT) << result.out << result.err;
  EXPECT_EQ(result.err, std::string("arc.tulvo: interrupted by signal 2 (") + ::strsignal(SIGINT) + ")\n");
  EXPECT_EQ(get("arc.tulvo"), "an older archive");
  EXPECT_EQ(temporaryArchivesIn(dir_), std::vector<std::string>{});
}

// The archive cannot grow past a limit (as on a full disk): the threaded run names the archive
// and the reason, fails, and leaves the older archive and no temporary.
TEST_F(CliThreads, AFullDiskInTheMiddleOfAThreadedRunFailsCleanly) {
  put("big", randomBytes(300000, 9));
  put("arc.tulvo", "an older archive");
  CliOptions limited;
  limited.fileSizeLimit = 100000;
  const CliResult result = run({"-1", "--threads", "2", "--force", "arc", "big"}, limited);
  EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
  // The limit also stops the transform check's temporary first; the chunk is then coded plain.
  const std::string failure = "arc.tulvo: File too large\n";
  ASSERT_GE(result.err.size(), failure.size());
  EXPECT_EQ(result.err.substr(result.err.size() - failure.size()), failure) << result.err;
  EXPECT_EQ(get("arc.tulvo"), "an older archive");
  EXPECT_EQ(temporaryArchivesIn(dir_), std::vector<std::string>{});
}

}  // namespace
}  // namespace tulvo::testing
