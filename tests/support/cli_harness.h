// Helpers for the suites that drive programs: the one process runner (a program with given
// arguments, working directory, standard input and limits; its exit status, standard output and
// standard error), the one temporary directory, file and tree helpers, and the CliTest fixture
// that gives every test a fresh directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_data.h"

namespace tulvo::testing {

struct CliResult {
  int exitCode = -1;  // the exit status, or 128 + signal when the program was killed
  std::string out;
  std::string err;
  // The child's peak resident memory (getrusage's ru_maxrss), in bytes; -1 when not known.
  std::int64_t peakMemoryBytes = -1;
};

struct CliOptions {
  std::string workingDirectory;  // empty: the caller's
  std::string input;             // standard input (empty: end of file at once)
  std::int64_t fileSizeLimit = -1;  // RLIMIT_FSIZE in bytes for the child, -1 for none
  std::int64_t addressSpaceLimit = -1;  // RLIMIT_AS in bytes for the child, -1 for none
  // Called with the child's process id once it is started, before it is waited for: a test
  // changes files or sends signals while the program runs.
  std::function<void(pid_t child)> duringRun;
  // Standard output on a pseudo-terminal of this many columns (raw: no line-end translation)
  // instead of a file; 0 for a file.
  int terminalColumns = 0;
  // Environment variables set ("NAME=value") or removed ("NAME") for the child only.
  std::vector<std::string> environment;
};

// Runs the program (a path, or a name looked up in PATH) with the arguments (not including the
// program's name). A program that cannot be started exits with 127.
CliResult runProcess(const std::string& program, const std::vector<std::string>& arguments, const CliOptions& options = {});
// True when a pseudo-terminal can be opened here (terminalColumns needs one; a bare chroot may
// have none).
bool pseudoTerminalAvailable();
// Runs the program under test (TULVO_BINARY) with the arguments.
CliResult runTulvoBinary(const std::vector<std::string>& arguments, const CliOptions& options = {});

// A fresh, empty directory under the system's temporary directory, named after the tag. On
// destruction the directory and everything in it are removed, write permission restored first
// so that a test may chmod inside it. Throws when it cannot be created.
class TempDirectory {
 public:
  explicit TempDirectory(const std::string& tag);
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return path_; }
  // Absolute path of a name inside the directory.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Polls the condition every 10 ms until it holds or the time is up; true when it held.
bool waitUntil(const std::function<bool()>& condition, int timeoutMilliseconds = 30000);
// The names of the temporary archives (".tmp-" in the name) in the directory.
std::vector<std::string> temporaryArchivesIn(const std::string& directory);
// The names of the temporaries of the file named leaf in the directory (leaf + ".tmp-" + six
// characters). A wait for an extracted file's temporary uses this, not temporaryArchivesIn: an
// extraction first probes each output directory with a short-lived ".tulvo-probe.tmp-" file,
// which a loaded machine lets a poller see.
std::vector<std::string> temporariesOf(const std::string& directory, const std::string& leaf);

// Standard output without its progress counters (12 characters and 12 backspaces each, as a
// terminal gets them with a clock that stands still; output to a file has none).
std::string withoutProgress(const std::string& out);

// Whole-file helpers.
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
// Copies a directory tree (regular files and directories only).
void copyTree(const std::string& from, const std::string& to);
// Compares two trees file by file; returns a description of the first difference, or "".
std::string compareTrees(const std::string& a, const std::string& b);

// Fixture: every test gets its own empty temporary directory, removed afterwards (permissions
// restored first, so a test may chmod inside it).
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Absolute path of a name inside the test's directory.
  std::string at(const std::string& relative) const { return dir_ + "/" + relative; }
  // Writes a file inside the test's directory, creating its parent directories.
  void put(const std::string& relative, const std::string& content);
  std::string get(const std::string& relative) const { return readFile(at(relative)); }
  // Runs the program with the test's directory as working directory.
  CliResult run(const std::vector<std::string>& arguments, CliOptions options = {}) const;

  std::string dir_;

 private:
  std::unique_ptr<TempDirectory> directory_;
};

}  // namespace tulvo::testing

namespace tulvo::testing {

struct StoredFile {
  std::string name;
  std::string content;
};

// A level-0 archive as the program writes it: the header, then per file with content one plain
// segment (kind 0, big-endian length, the bytes).
std::string level0Archive(const std::vector<StoredFile>& files);

}  // namespace tulvo::testing
