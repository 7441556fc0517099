// Failures of a run and their messages and exit statuses: files that are not archives, corrupted
// headers, truncated and damaged bodies, unreadable inputs, names the header cannot hold, write
// errors on the archive and on extracted files, and what is left on disk after each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/address_sanitizer.h"
#include "support/archive_format.h"
#include "support/cli_harness.h"

namespace tulvo::testing {
namespace {

namespace fs = std::filesystem;

using CliFailure = CliTest;

bool runningAsRoot() { return ::geteuid() == 0; }

struct HeaderCase {
  const char* name;
  std::string archive;
  const char* expectedOut;  // stdout up to and including the first line that matters
  int expectedExit;
  const char* expectedErr = "";  // all of stderr
};

class CliHeader : public CliTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(CliHeader, ReportsWhatTheHeaderHolds) {
  const HeaderCase& c = GetParam();
  put("a.tulvo", c.archive);
  fs::create_directories(at("out"));
  const CliResult result = run({"-d", "a.tulvo", "out"});
  EXPECT_EQ(result.exitCode, c.expectedExit) << result.out << result.err;
  EXPECT_EQ(result.out.substr(0, std::string(c.expectedOut).size()), c.expectedOut) << result.out;
  EXPECT_EQ(result.err, c.expectedErr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliHeader,
    ::testing::Values(
        HeaderCase{"empty", "", "", 2, "a.tulvo: not a tulvo file\n"},
        HeaderCase{"other", "PK\3\4 some zip", "", 2, "a.tulvo: not a tulvo file\n"},
        HeaderCase{"noLineEnd", std::string("tulvo -0\x1A", 9), "", 2, "a.tulvo: not a tulvo file\n"},
        HeaderCase{"nonDigitLevel", std::string("tulvo -x\r\n\x1A", 11), "Extracting 0 file(s) from a.tulvo -5\n", 0},
        // Cut inside its header: nothing is extracted, not even the files listed before the cut.
        HeaderCase{"cutHeader", std::string("tulvo -0\r\n3\ta\r\n3\tb", 18), "", 2, "a.tulvo: header corrupted at 18\n"},
        HeaderCase{"shortMagic", std::string("tulvo -\r\n\x1A", 10), "Extracting 0 file(s) from a.tulvo -5\n", 0},
        // The last line ends in LF without CR: corrupted at the header's length.
        HeaderCase{"lfWithoutCr", std::string("tulvo -0\r\n0\ta\n\x1A", 15),
                   "", 2, "a.tulvo: header corrupted at 15\n"},
        HeaderCase{"noTab", std::string("tulvo -0\r\n0a\r\n\x1A", 15),
                   "", 2, "a.tulvo: header corrupted at 15\n"},
        HeaderCase{"negativeSize", std::string("tulvo -0\r\n-3\ta\r\n\x1A", 17),
                   "", 2, "a.tulvo: header corrupted at 14\n"},
        HeaderCase{"lettersForSize", std::string("tulvo -0\r\nabc\ta\r\n\x1A", 18), "", 2, "a.tulvo: header corrupted at 15\n"},
        HeaderCase{"plusSign", std::string("tulvo -0\r\n+6\ta\r\n\x1A", 17), "", 2, "a.tulvo: header corrupted at 14\n"},
        HeaderCase{"emptySize", std::string("tulvo -0\r\n\ta\r\n\x1A", 15), "", 2, "a.tulvo: header corrupted at 12\n"},
        HeaderCase{"hugeSize", std::string("tulvo -0\r\n99999999999999999999\ta\r\n\x1A", 35),
                   "", 2, "a.tulvo: header corrupted at 32\n"},
        // A 0x1A inside a file line ends the header there: that line is not counted.
        HeaderCase{"eofMarkInLine", std::string("tulvo -0\r\n0\ta\r\n0\tb\x1A", 19),
                   "Extracting 1 file(s) from a.tulvo -0\na.tulvo: archive carries no checksums; its files cannot be verified\n"
                   "Extracting out/a 0 -> done\n", 0},
        HeaderCase{"nulInName", std::string("tulvo -0\r\n0\ta\0b\r\n\x1A", 18),
                   "", 2, "a.tulvo: header corrupted at 13\n"}),
    [](const ::testing::TestParamInfo<HeaderCase>& param) { return std::string(param.param.name); });

TEST_F(CliFailure, MissingArchive) {
  const CliResult result = run({"-d", "nothing.tulvo"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err.rfind("nothing.tulvo: ", 0), 0u) << result.err;
}

TEST_F(CliFailure, ReadOnlyArchiveIsExtracted) {
  put("arc.tulvo", level0Archive({{"f", "read only"}}));
  ::chmod(at("arc.tulvo").c_str(), 0444);
  const CliResult result = run({"arc.tulvo"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(get("f"), "read only");
}

// Cut points in a level-0 archive of three files; the body must be found short while the named
// file is being read, with the files before it extracted and none after.
struct TruncationCase {
  const char* name;
  std::size_t keepBodyBytes;  // body bytes left: each segment is 5 header bytes plus its data
  const char* failedFile;
  int filesDone;
};

class CliTruncatedLevel0 : public CliTest, public ::testing::WithParamInterface<TruncationCase> {};

TEST_P(CliTruncatedLevel0, NamesTheFileAndEndsTheRun) {
  const TruncationCase& c = GetParam();
  const std::string full = level0Archive({{"a", "aaaa"}, {"b", "bbbbbb"}, {"c", "cc"}});
  const std::size_t header = full.find('\x1A') + 1;
  put("arc.tulvo", full.substr(0, header + c.keepBodyBytes));
  fs::create_directories(at("out"));
  const CliResult result = run({"-d", "arc.tulvo", "out"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err, std::string("out/") + c.failedFile + ": archive truncated\n");
  EXPECT_NE(result.out.find(std::string("Extracting out/") + c.failedFile), std::string::npos);
  std::size_t done = 0;
  for (std::size_t p = 0; (p = result.out.find("done\n", p)) != std::string::npos; ++p) ++done;
  EXPECT_EQ(done, static_cast<std::size_t>(c.filesDone)) << result.out;
  EXPECT_FALSE(fileExists(at("out/c")) && c.failedFile != std::string("c"));
}

INSTANTIATE_TEST_SUITE_P(Cases, CliTruncatedLevel0,
                         ::testing::Values(TruncationCase{"emptyBody", 0, "a", 0},
                                           TruncationCase{"insideFirstHeader", 3, "a", 0},
                                           TruncationCase{"insideSecondData", 9 + 5 + 2, "b", 1},
                                           TruncationCase{"beforeThirdHeader", 9 + 11, "c", 2},
                                           TruncationCase{"lastByteMissing", 9 + 11 + 6, "c", 2}),
                         [](const ::testing::TestParamInfo<TruncationCase>& param) { return std::string(param.param.name); });

TEST_F(CliFailure, TruncatedCompareIsReported) {
  put("f", "0123456789");
  ASSERT_EQ(run({"-0", "f"}).exitCode, 0);
  const std::string full = get("f.tulvo");
  // Our archive without its last bytes has lost its trailer: refused before the comparison.
  put("f.tulvo", full.substr(0, full.size() - 4));
  const CliResult cut = run({"-d", "f.tulvo"});
  EXPECT_EQ(cut.exitCode, 2);
  EXPECT_EQ(cut.err, "f.tulvo: archive truncated or damaged\n");
  EXPECT_EQ(cut.out.find("Comparing"), std::string::npos) << cut.out;
  // A plain-format archive has no trailer to miss: the comparison finds the body short.
  const std::string plain = plainFormatArchive(full);
  put("f.tulvo", plain.substr(0, plain.size() - 4));
  const CliResult result = run({"-d", "f.tulvo"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err, "./f: archive truncated\n");
  EXPECT_EQ(result.out.find("identical"), std::string::npos);
  EXPECT_EQ(result.out.find("differ"), std::string::npos);
}

TEST_F(CliFailure, TruncatedModelledArchive) {
  put("d/text", std::string(TULVO_SOURCE_DIR "/README.md").empty() ? "" : readFile(TULVO_SOURCE_DIR "/README.md"));
  put("d/more", randomBytes(3000, 5));
  const CliResult created = run({"-1", "d"});
  ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
  const std::string full = get("d.tulvo");
  // The complete archive reads back.
  fs::create_directories(at("whole"));
  const CliResult whole = run({"-d", "d.tulvo", "whole"});
  ASSERT_EQ(whole.exitCode, 0) << whole.out << whole.err;
  EXPECT_EQ(get("whole/d/more"), get("d/more"));
  // Without its second half it has no trailer: refused, nothing written.
  put("d.tulvo", full.substr(0, full.size() / 2));
  fs::create_directories(at("half"));
  const CliResult half = run({"-d", "d.tulvo", "half"});
  EXPECT_EQ(half.exitCode, 2);
  EXPECT_EQ(half.err, "d.tulvo: archive truncated or damaged\n") << half.out;
  EXPECT_FALSE(fileExists(at("half/d")));
  // In the plain format the body is found short, and the file it ends in is not left behind.
  const std::string plain = plainFormatArchive(full);
  put("d.tulvo", plain.substr(0, plain.size() / 2));
  fs::create_directories(at("plain"));
  const CliResult plainHalf = run({"-d", "d.tulvo", "plain"});
  EXPECT_EQ(plainHalf.exitCode, 2);
  EXPECT_NE(plainHalf.err.find(": archive truncated\n"), std::string::npos) << plainHalf.out << plainHalf.err;
  const std::string cutFile = plainHalf.err.substr(0, plainHalf.err.find(": archive truncated"));
  EXPECT_FALSE(fileExists(at(cutFile))) << cutFile;
}

TEST_F(CliFailure, DataAfterTheLastFileIsReported) {
  put("arc.tulvo", level0Archive({{"f", "abc"}}) + "junk");
  const CliResult result = run({"arc.tulvo"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err, "arc.tulvo: archive damaged (data after the last file)\n");
  EXPECT_EQ(get("f"), "abc");
}

TEST_F(CliFailure, SegmentRunningIntoTheNextFileIsReported) {
  // One segment of 6 bytes for a file listed with 3, followed by a file of 3.
  put("arc.tulvo", std::string("tulvo -0\r\n3\ta\r\n3\tb\r\n\x1A", 21) + std::string("\0\0\0\0\6abcdef", 11));
  const CliResult result = run({"arc.tulvo"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err, "./a: archive damaged (its data does not end with the file)\n");
}

TEST_F(CliFailure, OutputThatCannotBeCreatedIsSkippedAndTheNextFileExtracted) {
  put("arc.tulvo", level0Archive({{"blocker/f", "first"}, {"g", "second"}}));
  put("out/blocker", "a file where a directory would be needed");
  const CliResult result = run({"-d", "arc.tulvo", "out"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.out.find("Skipping out/blocker/f 5 -> not extracted\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.err.rfind("out/blocker/f: ", 0), 0u) << result.err;
  EXPECT_EQ(get("out/g"), "second");
}

// Every entry below the directory, relative to it, in sorted order.
std::vector<std::string> entriesBelow(const std::string& directory) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    entries.push_back(fs::relative(entry.path(), directory).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A '\\' in a stored name is part of a file or directory name, where the directory is created as
// well as where the file is opened; names that would escape where '\\' separates are refused.
struct BackslashCase {
  const char* name;
  const char* storedName;
  int expectedExit;
  std::vector<std::string> entries;  // below the output directory afterwards
};

class CliBackslashName : public CliTest, public ::testing::WithParamInterface<BackslashCase> {};

TEST_P(CliBackslashName, IsOneCharacterOfTheName) {
  const BackslashCase& c = GetParam();
  put("in/arc.tulvo", level0Archive({{c.storedName, "content"}}));
  fs::create_directories(at("in/out"));
  const CliResult result = run({"-d", "in/arc.tulvo", "in/out"});
  EXPECT_EQ(result.exitCode, c.expectedExit) << result.out << result.err;
  EXPECT_EQ(entriesBelow(at("in/out")), c.entries) << result.out;
  // Nothing was written outside the output directory.
  std::vector<std::string> everything{"in", "in/arc.tulvo", "in/out"};
  for (const std::string& entry : c.entries) everything.push_back("in/out/" + entry);
  EXPECT_EQ(entriesBelow(dir_), everything) << result.out;
  if (!c.entries.empty()) {
    EXPECT_EQ(get("in/out/" + c.entries.back()), "content");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliBackslashName,
    // Each written name needs a directory created first, which is where a '\\' was split.
    ::testing::Values(BackslashCase{"inFileName", "s/a\\b", 0, {"s", "s/a\\b"}},
                      BackslashCase{"inDirectoryName", "d\\e/f", 0, {"d\\e", "d\\e/f"}},
                      BackslashCase{"trailing", "s/g\\", 0, {"s", "s/g\\"}},
                      BackslashCase{"parentFirst", "..\\x", 1, {}},
                      BackslashCase{"parentInside", "a\\..\\..\\x", 1, {}},
                      BackslashCase{"leading", "\\x", 1, {}}),
    [](const ::testing::TestParamInfo<BackslashCase>& param) { return std::string(param.param.name); });

TEST_F(CliFailure, FileWithABackslashInItsNameRoundTrips) {
  put("t/a\\b", "one");
  put("t/c\\d/e", "two");
  ASSERT_EQ(run({"-0", "t"}).exitCode, 0);
  fs::create_directories(at("out"));
  const CliResult result = run({"-d", "t.tulvo", "out"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(compareTrees(at("t"), at("out/t")), "");
  EXPECT_EQ(entriesBelow(at("out")), (std::vector<std::string>{"t", "t/a\\b", "t/c\\d", "t/c\\d/e"}));
}

// An output directory that cannot be made or written: the run ends before anything is decoded,
// naming the directory and the system's reason for it (not the "No such file or directory" of
// a file that could not be created in it afterwards).
struct UnwritableDirectoryCase {
  const char* name;
  // Prepares the case in the test's directory; gives the output directory, or "" to skip.
  std::string (*prepare)(const std::string& testDirectory, std::string& reason);
};

class CliUnwritableOutput : public CliTest, public ::testing::WithParamInterface<UnwritableDirectoryCase> {
 protected:
  std::string prepare(std::string& reason) { return GetParam().prepare(dir_, reason); }
};

TEST_P(CliUnwritableOutput, ReportsTheSystemsReason) {
  put("arc.tulvo", level0Archive({{"sub/f", "data"}, {"g", "next"}}));
  std::string reason;
  const std::string directory = prepare(reason);
  if (directory.empty()) GTEST_SKIP() << reason;
  const CliResult result = run({"-d", "arc.tulvo", directory});
  EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
  EXPECT_EQ(result.out.find(" -> "), std::string::npos) << result.out;  // no file was begun
  EXPECT_EQ(result.err, directory + ": " + reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUnwritableOutput,
    ::testing::Values(
        UnwritableDirectoryCase{"isARegularFile",
                                [](const std::string& testDirectory, std::string& reason) {
                                  writeFile(testDirectory + "/out", "a file");
                                  reason = "Not a directory";
                                  return std::string("out");
                                }},
        UnwritableDirectoryCase{"belowARegularFile",
                                [](const std::string& testDirectory, std::string& reason) {
                                  writeFile(testDirectory + "/file", "a file");
                                  reason = "Not a directory";
                                  return std::string("file/out");
                                }},
        // The system's own file systems refuse new directories even to root.
        UnwritableDirectoryCase{"refusedBySystem",
                                [](const std::string&, std::string& reason) {
                                  const std::string directory = "/sys/tulvo-extraction-test";
                                  if (::mkdir(directory.c_str(), 0777) == 0) {
                                    ::rmdir(directory.c_str());
                                    reason = "a directory can be made in /sys here";
                                    return std::string();
                                  }
                                  if (errno == ENOENT || errno == EEXIST) {
                                    reason = "no /sys that refuses new directories";
                                    return std::string();
                                  }
                                  reason = std::strerror(errno);
                                  return directory;
                                }},
        // An existing directory where even root cannot create a file: found by a probe, which
        // permission bits alone would not show.
        UnwritableDirectoryCase{"existingRefusedBySystem",
                                [](const std::string&, std::string& reason) {
                                  const std::string probe = "/sys/tulvo-extraction-probe";
                                  const int descriptor = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                                  if (descriptor >= 0) {
                                    ::close(descriptor);
                                    ::unlink(probe.c_str());
                                    reason = "a file can be made in /sys here";
                                    return std::string();
                                  }
                                  if (errno == ENOENT) {
                                    reason = "no /sys here";
                                    return std::string();
                                  }
                                  reason = std::strerror(errno);
                                  return std::string("/sys");
                                }},
        UnwritableDirectoryCase{"noWritePermission",
                                [](const std::string& testDirectory, std::string& reason) {
                                  if (runningAsRoot()) {
                                    reason = "permissions do not stop root";
                                    return std::string();
                                  }
                                  fs::create_directories(testDirectory + "/locked");
                                  ::chmod((testDirectory + "/locked").c_str(), 0555);
                                  reason = "Permission denied";
                                  return std::string("locked");
                                }}),
    [](const ::testing::TestParamInfo<UnwritableDirectoryCase>& param) { return std::string(param.param.name); });

TEST_F(CliFailure, PathThatIsNoRegularFileIsNeitherComparedNorWritten) {
  put("arc.tulvo", level0Archive({{"dir", "x"}, {"empty", ""}, {"pipe", "y"}, {"g", "next"}}));
  fs::create_directories(at("out/dir"));
  fs::create_directories(at("out/empty"));
  ASSERT_EQ(::mkfifo(at("out/pipe").c_str(), 0600), 0);
  const CliResult result = run({"-d", "arc.tulvo", "out"});
  EXPECT_EQ(result.exitCode, 1);
  for (const char* line : {"Skipping out/dir 1 -> not extracted\n", "Skipping out/empty 0 -> not extracted\n",
                           "Skipping out/pipe 1 -> not extracted\n", "Extracting out/g 4 -> done\n"}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
  }
  EXPECT_EQ(result.out.find("identical"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("out/empty: "), std::string::npos) << result.err;
  EXPECT_EQ(get("out/g"), "next");
}

TEST_F(CliFailure, WriteErrorOnAnExtractedFileIsNeverDone) {
  put("arc.tulvo", level0Archive({{"big", randomBytes(100000, 1)}, {"small", "fits"}}));
  CliOptions limited;
  limited.fileSizeLimit = 50000;
  const CliResult result = run({"arc.tulvo"}, limited);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.out.find("Extracting ./big 100000 -> "), std::string::npos);
  EXPECT_EQ(result.out.find("big 100000 -> done"), std::string::npos);
  EXPECT_NE(result.out.find("failed\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.err.rfind("./big: ", 0), 0u) << result.err;
  EXPECT_FALSE(fileExists(at("big")));
  EXPECT_EQ(get("small"), "fits");
}

// The archive's file cannot grow past a limit (RLIMIT_FSIZE: writes beyond it fail with EFBIG,
// as they fail with ENOSPC on a full disk). Wherever the limit falls, the run names the archive
// and the system's reason at the first check after the failed write, claims no size for a file
// whose bytes were not written, and leaves no temporary archive and any older archive as it was.
struct ArchiveLimitCase {
  const char* name;
  const char* level;
  std::size_t inputSize;  // of each of two files; below the limit, which holds for the
                          // temporary file of a chunk's segments too
  std::int64_t limit;
  const char* expectedOut;  // standard output without its progress counters
};

class CliArchiveLimit : public CliTest, public ::testing::WithParamInterface<ArchiveLimitCase> {};

TEST_P(CliArchiveLimit, EndsTheRunWithTheReasonAndLeavesNoArchive) {
  const ArchiveLimitCase& c = GetParam();
  // Long names make the header longer than the smallest limit.
  const std::string name = std::string(200, 'n');
  put("1" + name, randomBytes(c.inputSize, 2));
  put("2" + name, randomBytes(c.inputSize, 3));
  put("arc.tulvo", "an older archive");
  CliOptions limited;
  limited.fileSizeLimit = c.limit;
  const CliResult result = run({c.level, "--force", "arc", "1" + name, "2" + name}, limited);
  EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
  EXPECT_EQ(result.err, "arc.tulvo: File too large\n") << result.out;
  std::string expected = c.expectedOut;
  for (std::size_t p; (p = expected.find("NAME")) != std::string::npos;) expected.replace(p, 4, name);
  EXPECT_EQ(withoutProgress(result.out), expected);
  EXPECT_EQ(get("arc.tulvo"), "an older archive");
  EXPECT_EQ(temporaryArchivesIn(dir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliArchiveLimit,
    ::testing::Values(
        // As on a disk that is full already: the header does not reach the file.
        ArchiveLimitCase{"header", "-0", 1000, 100, "Creating archive arc.tulvo with 2 file(s)...\n"},
        // The stream's buffer (1 MiB) first goes to the file in the second file's bytes.
        ArchiveLimitCase{"bodyAtLevel0", "-0", 1000000, 1500000,
                         "Creating archive arc.tulvo with 2 file(s)...\n1NAME 1000000 -> 1000005\n2NAME 1000000 -> failed\n"},
        ArchiveLimitCase{"bodyAtLevel1", "-1", 600000, 900000,
                         "Creating archive arc.tulvo with 2 file(s)...\n1NAME 600000 -> 600472\n2NAME 600000 -> failed\n"},
        // The body fits; its trailer does not.
        ArchiveLimitCase{"trailer", "-0", 1000, 2 * (1000 + 5) + 2 * 220,
                         "Creating archive arc.tulvo with 2 file(s)...\n1NAME 1000 -> 1005\n2NAME 1000 -> 1005\n"}),
    [](const ::testing::TestParamInfo<ArchiveLimitCase>& param) { return std::string(param.param.name); });

// A file that changes size between listing and its turn is archived at its listed size, reported,
// and fails the run. One that grew extracts to its listed bytes; one that shrank is recorded in the
// trailer (version 2): --list shows it, and --test, comparison and extraction report it and fail,
// extraction writing only the bytes it had, though the body carries zeros for the rest.
struct ChangedSizeCase {
  const char* name;
  std::string changedContent;
  const char* message;
  std::string extracted;
  const char* readMessage;  // stderr of --test, comparison and extraction (the path "PATH")
};

class CliChangedSize : public CliTest, public ::testing::WithParamInterface<ChangedSizeCase> {};

TEST_P(CliChangedSize, IsReportedAndFailsTheRun) {
  const ChangedSizeCase& c = GetParam();
  // The first file takes seconds at level 5; the second changes once the archive is being
  // written, which is after every file was listed.
  put("first.bin", randomBytes(80000, 7));
  put("victim", "0123456789");
  CliOptions options;
  bool changed = false;
  options.duringRun = [&](pid_t) {
    changed = waitUntil([&] { return !temporaryArchivesIn(dir_).empty(); });
    if (changed) writeFile(at("victim"), c.changedContent);
  };
  const CliResult created = run({"-5", "arc", "first.bin", "victim"}, options);
  ASSERT_TRUE(changed) << "the run never wrote its archive: " << created.out << created.err;
  EXPECT_EQ(created.exitCode, 1) << created.out << created.err;
  EXPECT_EQ(created.err, std::string("victim: ") + c.message) << created.out;
  const int readExit = *c.readMessage != '\0' ? 1 : 0;
  // The trailer records the victim's flags and, for a shrunk file, the 4 bytes it still had.
  ResourceMeter meter;
  EntryList entries(meter);
  ArchiveTrailer trailer;
  ASSERT_TRUE(readArchiveEntries(at("arc.tulvo"), entries, trailer));
  ASSERT_EQ(entries.headerFileCount(), 2);
  EXPECT_EQ(trailer.version(), 3);
  EXPECT_EQ(entries[0].metadata.flags, 0);
  EXPECT_EQ(entries[1].metadata.flags, readExit != 0 ? EntryMetadata::kShrank : 0);
  EXPECT_EQ(entries[1].metadata.realLength, readExit != 0 ? 4 : 0);
  const auto readMessage = [&](const std::string& path) {
    std::string message = c.readMessage;
    if (const std::size_t p = message.find("PATH"); p != std::string::npos) message.replace(p, 4, path);
    return message;
  };
  const CliResult tested = run({"--test", "arc.tulvo"});
  EXPECT_EQ(tested.exitCode, readExit) << tested.out << tested.err;
  EXPECT_EQ(tested.err, readMessage("victim")) << tested.out;
  EXPECT_NE(tested.out.find(readExit != 0 ? "Testing victim 10 -> shrank\n" : "Testing victim 10 -> ok\n"), std::string::npos)
      << tested.out;
  const CliResult listed = run({"--list", "arc.tulvo"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out.find("shrank from 10 to 4 bytes while it was archived)\n") != std::string::npos, readExit != 0) << listed.out;
  fs::create_directories(at("out"));
  const CliResult extracted = run({"-d", "arc.tulvo", "out"});
  EXPECT_EQ(extracted.exitCode, readExit) << extracted.out << extracted.err;
  EXPECT_EQ(extracted.err, readMessage("out/victim")) << extracted.out;
  EXPECT_EQ(get("out/victim"), c.extracted);
  EXPECT_EQ(get("out/first.bin"), get("first.bin"));
  // Comparing the extracted files: identical to what was archived, and the shrink still reported.
  const CliResult compared = run({"-d", "arc.tulvo", "out"});
  EXPECT_EQ(compared.exitCode, readExit) << compared.out << compared.err;
  EXPECT_EQ(compared.err, readMessage("out/victim")) << compared.out;
  EXPECT_NE(compared.out.find("Comparing out/victim 10 -> identical"), std::string::npos) << compared.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliChangedSize,
    ::testing::Values(ChangedSizeCase{"grew", "0123456789 and more", "file grew to 19 bytes since it was listed with 10; only the listed bytes are archived\n",
                                      "0123456789", ""},
                      ChangedSizeCase{"shrank", "0123", "file shrank to 4 bytes since it was listed with 10; the missing bytes are archived as zeros\n",
                                      "0123", "PATH: shrank from 10 to 4 bytes while it was archived\n"}),
    [](const ::testing::TestParamInfo<ChangedSizeCase>& param) { return std::string(param.param.name); });

// A model that does not fit in what the process may have is found before anything is created:
// the run names the archive, the level, the need and what is available, and ends with exit 2.
// Creating: no temporary archive, an older archive untouched. Extracting and testing: no line about
// the files, no directory, no file. Level 9 needs 3104 MB; the limit gives 192 MiB of address space.
struct MemoryBudgetCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* archive;
};

class CliMemoryBudget : public CliTest, public ::testing::WithParamInterface<MemoryBudgetCase> {};

TEST_P(CliMemoryBudget, ModelThatDoesNotFitEndsTheRunBeforeAnythingIsTouched) {
#if TULVO_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
  const MemoryBudgetCase& c = GetParam();
  put("f", "some data");
  put("f.tulvo", "an older archive");
  // A level-9 archive of one file; the body is never read.
  put("nine.tulvo", std::string("tulvo -9\r\n3\tsub/g\r\n\x1A", 20) + std::string(8, '\xFF'));
  CliOptions limited;
  limited.addressSpaceLimit = std::int64_t{192} << 20;
  const CliResult result = run(c.arguments, limited);
  EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
  EXPECT_EQ(result.out, "");
  const std::string prefix = std::string(c.archive) + ": level 9 needs 3104 MB of memory, ";
  EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
  const std::string available = result.err.substr(std::min(prefix.size(), result.err.size()));
  const std::size_t digits = available.find_first_not_of("0123456789");
  ASSERT_GT(digits, 0u) << result.err;
  ASSERT_NE(digits, std::string::npos) << result.err;
  EXPECT_EQ(available.substr(digits), " MB available\n");
  EXPECT_LE(std::stoll(available.substr(0, digits)), 192);
  EXPECT_EQ(get("f.tulvo"), "an older archive");
  EXPECT_EQ(temporaryArchivesIn(dir_), std::vector<std::string>{});
  EXPECT_FALSE(fileExists(at("out")));
  EXPECT_FALSE(fileExists(at("sub")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliMemoryBudget,
    ::testing::Values(MemoryBudgetCase{"create", {"-9", "--force", "f"}, "f.tulvo"},
                      MemoryBudgetCase{"extract", {"-d", "nine.tulvo", "out"}, "nine.tulvo"},
                      MemoryBudgetCase{"extractBesideTheArchive", {"-d", "nine.tulvo"}, "nine.tulvo"},
                      MemoryBudgetCase{"test", {"--test", "nine.tulvo"}, "nine.tulvo"}),
    [](const ::testing::TestParamInfo<MemoryBudgetCase>& param) { return std::string(param.param.name); });

// An archive name up to the file system's longest name is created, though its temporary name
// adds ".tmp-XXXXXX": the temporary name is the archive's cut short, never inside a UTF-8
// sequence, and gone once the archive stands.
struct LongNameCase {
  const char* name;
  std::string argument;      // the archive's name without ".tulvo"
  std::size_t temporaryKept;  // characters of the archive's name that start the temporary name
};

class CliLongArchiveName : public CliTest, public ::testing::WithParamInterface<LongNameCase> {};

TEST_P(CliLongArchiveName, IsCreatedThroughATemporaryNameThatFits) {
  const LongNameCase& c = GetParam();
  const std::string archiveName = c.argument + ".tulvo";
  put("f", randomBytes(300000, 3));
  CliOptions options;
  std::string temporary;
  options.duringRun = [&](pid_t) {
    waitUntil([&] {
      const std::vector<std::string> names = temporaryArchivesIn(dir_);
      if (!names.empty()) temporary = names.front();
      return !temporary.empty();
    });
  };
  // Level 1 takes long enough on 300 kB for the temporary file to be seen.
  const CliResult created = run({"-1", c.argument, "f"}, options);
  ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
  EXPECT_TRUE(fileExists(at(archiveName)));
  EXPECT_TRUE(temporaryArchivesIn(dir_).empty());
  ASSERT_FALSE(temporary.empty()) << "the temporary archive was never seen";
  EXPECT_EQ(temporary.size(), c.temporaryKept + 11) << temporary;
  EXPECT_EQ(temporary.substr(0, c.temporaryKept + 5), archiveName.substr(0, c.temporaryKept) + ".tmp-") << temporary;
  fs::create_directories(at("out"));
  const CliResult extracted = run({"-d", archiveName, "out"});
  EXPECT_EQ(extracted.exitCode, 0) << extracted.out << extracted.err;
  EXPECT_EQ(get("out/f"), get("f"));
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliLongArchiveName,
    ::testing::Values(LongNameCase{"short", "arc", 9},
                      LongNameCase{"fitsWithTheSuffix", std::string(238, 'a'), 244},
                      LongNameCase{"oneTooLong", std::string(239, 'b'), 244},
                      LongNameCase{"longestName", std::string(249, 'c'), 244},
                      // 124 two-byte characters: the cut at 244 bytes falls after a whole one.
                      LongNameCase{"cutBeforeAMultiByteCharacter", "x" + repeated("\xc3\xa4", 124), 243}),
    [](const ::testing::TestParamInfo<LongNameCase>& param) { return std::string(param.param.name); });

TEST_F(CliFailure, ArchiveNameTooLongItselfFailsBeforeAnythingIsCoded) {
  put("f", "x");
  const std::string argument(250, 'l');  // 256 characters with ".tulvo"
  const CliResult result = run({"-0", argument, "f"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err, argument + ".tulvo: File name too long\n");
  EXPECT_EQ(result.out.find("Creating archive"), std::string::npos) << result.out;
  EXPECT_EQ(temporaryArchivesIn(dir_), std::vector<std::string>{});
}

TEST_F(CliFailure, ArchiveInADirectoryThatDoesNotExist) {
  put("f", "x");
  const CliResult result = run({"-0", "no/such/dir/arc", "f"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err.rfind("no/such/dir/arc.tulvo: ", 0), 0u) << result.err;
}

TEST_F(CliFailure, NamesTheHeaderCannotHoldAreRefusedAndTheRestArchived) {
  put("d/ok", "fine");
  put("d/tab\there", "1");
  put("d/line\nfeed", "2");
  put("d/cr\rhere", "3");
  put("d/eof\x1Amark", "4");
  const CliResult result = run({"-0", "d"});
  EXPECT_EQ(result.exitCode, 1);
  // Reported in their quoted form, the control characters escaped.
  for (const char* name : {"d/tab\\x09here", "d/line\\x0afeed", "d/cr\\x0dhere", "d/eof\\x1amark"}) {
    EXPECT_NE(result.err.find(std::string(name) + ": name cannot be stored"), std::string::npos) << name << "\n" << result.err;
  }
  EXPECT_EQ(plainFormatArchive(get("d.tulvo")), level0Archive({{"d/ok", "fine"}}));
}

TEST_F(CliFailure, UnreadableFilesAreReportedAndTheRestArchived) {
  if (runningAsRoot()) GTEST_SKIP() << "permissions do not stop root";
  put("d/ok", "fine");
  put("d/locked", "secret");
  put("d/sub/inner", "x");
  ::chmod(at("d/locked").c_str(), 0);
  ::chmod(at("d/sub").c_str(), 0);
  const CliResult result = run({"-0", "d"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("d/locked: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("d/sub: "), std::string::npos) << result.err;
  EXPECT_EQ(plainFormatArchive(get("d.tulvo")), level0Archive({{"d/ok", "fine"}}));

  const CliResult alone = run({"-0", "d/locked"});
  EXPECT_EQ(alone.exitCode, 2);
  EXPECT_EQ(alone.err.find("not found"), std::string::npos);
  EXPECT_NE(alone.err.find("Nothing to compress"), std::string::npos);
}

TEST_F(CliFailure, SpecialFilesAreRefusedWithoutBlocking) {
  put("d/ok", "fine");
  ASSERT_EQ(::mkfifo(at("d/pipe").c_str(), 0600), 0);
  const CliResult result = run({"-0", "d"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("d/pipe: not a regular file"), std::string::npos) << result.err;
  EXPECT_EQ(plainFormatArchive(get("d.tulvo")), level0Archive({{"d/ok", "fine"}}));
}

// Followed (--follow-links), a link whose target is missing cannot be archived: it is reported,
// the run fails, and the rest of the tree is archived. Not followed, it is stored as a link like
// any other. Cases: where the link leads.
struct DanglingLinkCase {
  const char* name;
  const char* target;
  const char* reason;
};

class CliDanglingLink : public CliTest, public ::testing::WithParamInterface<DanglingLinkCase> {};

TEST_P(CliDanglingLink, IsReportedAndTheRestArchived) {
  const DanglingLinkCase& c = GetParam();
  put("d/ok", "fine");
  put("d/file", "a file");
  fs::create_symlink(c.target, at("d/link"));
  const CliResult stored = run({"-0", "stored", "d"});
  EXPECT_EQ(stored.exitCode, 0) << stored.out << stored.err;
  EXPECT_EQ(stored.err, "");
  const CliResult result = run({"--follow-links", "-0", "d"});
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_EQ(result.err, std::string("d/link: symbolic link whose target is missing (") + c.reason + "), skipping...\n");
  const std::string archive = plainFormatArchive(get("d.tulvo"));
  EXPECT_NE(archive.find("4\td/ok\r\n"), std::string::npos);
  EXPECT_EQ(archive.find("d/link"), std::string::npos);

  // Named on its own, it is reported the same way, not as "not found".
  const CliResult alone = run({"-0", "--follow-links", "arc", "d/link"});
  EXPECT_EQ(alone.exitCode, 2);
  EXPECT_EQ(alone.err,
            std::string("d/link: symbolic link whose target is missing (") + c.reason + "), skipping...\nNothing to compress\n\n");
  EXPECT_EQ(alone.out.find("not found"), std::string::npos) << alone.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, CliDanglingLink,
                         ::testing::Values(DanglingLinkCase{"missingTarget", "nowhere", "No such file or directory"},
                                           DanglingLinkCase{"missingDirectory", "nowhere/x", "No such file or directory"},
                                           DanglingLinkCase{"belowAFile", "file/x", "Not a directory"}),
                         [](const ::testing::TestParamInfo<DanglingLinkCase>& param) { return std::string(param.param.name); });

TEST_F(CliFailure, CycleOfLinksIsEnteredOnce) {
  put("d/f", "once");
  fs::create_directory_symlink("..", at("d/up"));
  fs::create_directory_symlink(".", at("d/self"));
  const CliResult result = run({"--follow-links", "-0", "d"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string archive = get("d.tulvo");
  EXPECT_NE(archive.find("4\td/f\r\n"), std::string::npos);
  EXPECT_NE(result.err.find("d/self: directory already entered"), std::string::npos) << result.err;
  // d/up leads to the test directory, whose d is already being searched.
  EXPECT_NE(result.err.find("d/up/d: directory already entered"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace tulvo::testing

namespace tulvo::testing {
namespace {

TEST_F(CliTest, ExtractionNeverWritesThroughALink) {
  put("arc.tulvo", level0Archive({{"f", "payload"}, {"g", "next"}}));
  fs::create_directories(at("out"));
  fs::create_symlink(at("elsewhere"), at("out/f"));  // leads nowhere yet
  const CliResult result = run({"-d", "arc.tulvo", "out"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.out.find("Skipping out/f 7 -> not extracted\n"), std::string::npos) << result.out;
  EXPECT_FALSE(fileExists(at("elsewhere")));
  EXPECT_EQ(get("out/g"), "next");
}

TEST_F(CliTest, ExistingFileThatCannotBeReadIsNotOverwritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  put("arc.tulvo", level0Archive({{"f", "archived"}}));
  put("f", "precious");
  ::chmod(at("f").c_str(), 0200);
  const CliResult result = run({"arc.tulvo"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err.rfind("./f: ", 0), 0u) << result.err;
  ::chmod(at("f").c_str(), 0600);
  EXPECT_EQ(get("f"), "precious");
}

}  // namespace
}  // namespace tulvo::testing
