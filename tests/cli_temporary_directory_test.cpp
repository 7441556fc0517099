// The transform check's temporary files live in $TMPDIR (else /tmp). When one cannot be created
// (the directory is missing, is no directory, cannot be written) or written (full, or past the
// file-size limit), the run says which directory and why, once, codes the chunk plain and goes
// on: the archive is complete and correct, so the run still succeeds (exit 0).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_harness.h"

namespace tulvo::testing {
namespace {

// Text that compresses well, with a stretch of random bytes: the archive at level 1 is far
// smaller than the chunk's segment stream.
std::string inputOf(std::size_t length) {
  std::string text;
  for (int line = 0; text.size() < length; ++line) text += "line " + std::to_string(line % 977) + " of a plain text file\n";
  text.resize(length);
  text.replace(length / 2, 4096, randomBytes(4096, 41));
  return text;
}

struct TemporaryCase {
  const char* name;
  std::string directory;      // TMPDIR, relative to the test's directory
  const char* reason;         // what the report says
  std::int64_t fileSizeLimit;  // -1: none
};

class TemporaryDirectoryFailure : public CliTest {
 protected:
  void check(const TemporaryCase& c, const std::string& level, std::size_t inputSize) {
    SCOPED_TRACE(c.name);
    const std::string input = inputOf(inputSize);
    put("d/file.txt", input);
    put("d/small", "a small second file\n");
    CliOptions options;
    options.environment = {"TMPDIR=" + at(c.directory)};
    options.fileSizeLimit = c.fileSizeLimit;
    const CliResult created = run({level, "arc", "d"}, options);
    EXPECT_EQ(created.exitCode, 0) << created.err;
    const std::string report = at(c.directory) + ": " + c.reason + "; the chunk is coded without its transforms\n";
    EXPECT_EQ(created.err, report);
    EXPECT_EQ(created.err.find("Transform fails"), std::string::npos);
    const CliResult tested = run({"--test", "arc.tulvo"});
    EXPECT_EQ(tested.exitCode, 0) << tested.err;
    const CliResult extracted = run({"-d", "arc.tulvo", "out"});
    EXPECT_EQ(extracted.exitCode, 0) << extracted.err;
    EXPECT_EQ(get("out/d/file.txt"), input);
    EXPECT_EQ(get("out/d/small"), "a small second file\n");
  }
};

TEST_F(TemporaryDirectoryFailure, TemporaryThatCannotBeCreatedCodesTheChunkPlain) {
  put("plain-file", "not a directory");
  std::vector<TemporaryCase> cases = {
      {"missing", "no/such/directory", "No such file or directory", -1},
      {"not a directory", "plain-file", "Not a directory", -1},
  };
  // Permissions do not stop root; the run as an unprivileged user covers this case.
  if (::geteuid() != 0) {
    ASSERT_EQ(::mkdir(at("locked").c_str(), 0500), 0);
    cases.push_back({"unwritable", "locked", "Permission denied", -1});
  }
  for (const TemporaryCase& c : cases) {
    check(c, "-0", std::size_t{3} << 20);
    for (const char* left : {"arc.tulvo", "out", "d"}) std::filesystem::remove_all(at(left));
  }
}

TEST_F(TemporaryDirectoryFailure, TemporaryThatCannotBeWrittenCodesTheChunkPlain) {
  // Past the file-size limit a write fails with EFBIG, as a full directory fails with ENOSPC:
  // the 300 KB segment stream does not fit 128 KiB, the level-1 archive does.
  ASSERT_EQ(::mkdir(at("tmp").c_str(), 0700), 0);
  check({"file-size limit", "tmp", "File too large", std::int64_t{128} << 10}, "-1", 300000);
  // Nothing is left behind in the temporary directory.
  EXPECT_TRUE(std::filesystem::is_empty(at("tmp")));
}

TEST_F(TemporaryDirectoryFailure, WorkingTemporaryDirectoryIsUsedAndLeftEmpty) {
  ASSERT_EQ(::mkdir(at("tmp").c_str(), 0700), 0);
  put("d/file.txt", inputOf(100000));
  CliOptions options;
  options.environment = {"TMPDIR=" + at("tmp")};
  const CliResult created = run({"-0", "arc", "d"}, options);
  EXPECT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(created.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(at("tmp")));
}

}  // namespace
}  // namespace tulvo::testing
