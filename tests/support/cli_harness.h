// Helpers for the suites that drive the built program: a fresh temporary directory per test, file
// helpers, and a runner that starts the binary with given arguments, working directory and
// standard input and collects its exit status, standard output and standard error.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tulvo::testing {

struct CliResult {
  int exitCode = -1;  // the exit status, or 128 + signal when the program was killed
  std::string out;
  std::string err;
};

struct CliOptions {
  std::string workingDirectory;  // empty: the caller's
  std::string input;             // standard input (empty: end of file at once)
  std::int64_t fileSizeLimit = -1;  // RLIMIT_FSIZE in bytes for the child, -1 for none
  std::int64_t addressSpaceLimit = -1;  // RLIMIT_AS in bytes for the child, -1 for none
};

// Runs the program (TULVO_BINARY) with the arguments (not including the program name).
CliResult runTulvoBinary(const std::vector<std::string>& arguments, const CliOptions& options = {});

// Whole-file helpers.
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
// Deterministic pseudo-random bytes.
std::string randomBytes(std::size_t length, std::uint32_t seed);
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
