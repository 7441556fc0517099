// The file flow on its own: files that changed size since they were listed, a file that cannot be
// opened, and the input list's lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "coder/body_encoder.h"
#include "common/fatal_error.h"
#include "common/checksum.h"
#include "common/resource_meter.h"
#include "frontend/file_flow.h"
#include "frontend/input_list.h"
#include "frontend/run_status.h"
#include "support/cli_harness.h"

namespace tulvo {
namespace {

namespace fs = std::filesystem;

std::string streamContents(std::FILE* stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string bytes;
  for (int c; (c = std::fgetc(stream)) != EOF;) bytes += static_cast<char>(c);
  return bytes;
}

std::string plainSegment(const std::string& data) {
  const std::uint32_t n = static_cast<std::uint32_t>(data.size());
  std::string segment(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) segment += static_cast<char>((n >> shift) & 255u);
  return segment + data;
}

class FileFlow : public testing::CliTest {
 protected:
  // The level-0 body that compressFile writes for the file, listed with listedSize bytes, with
  // its stdout and stderr. Every compression of a test records in the test's one status.
  std::string compress(const std::string& name, std::int64_t listedSize, SegmentStreamWriter writer = writeSegments) {
    std::FILE* archive = std::tmpfile();
    BodyEncoder encoder(meter_, 0, archive);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    FileCompressor(meter_, status_, progress_, encoder, archive, "x.tulvo", writer).compressFile(at(name).c_str(), listedSize, record_);
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    const std::string body = streamContents(archive);
    std::fclose(archive);
    return body;
  }

  ResourceMeter meter_;
  RunStatus status_;
  FileRecord record_;
  ProgressDisplay progress_{meter_, stdout, ProgressDisplay::Screen{}};
  std::string out_;
  std::string err_;
};

// A file that is not of its listed size any more: the body carries exactly the listed bytes
// (zeros for what is missing), the change is reported and the file counts as failed.
struct SizeChangeCase {
  const char* name;
  std::int64_t listedSize;
  std::string body;
  const char* message;
};

TEST_F(FileFlow, FileThatChangedSizeIsArchivedAtItsListedSizeAndFails) {
  const SizeChangeCase cases[] = {
      {"shrank", 14, plainSegment(std::string("0123456789") + std::string(4, '\0')),
       ": file shrank to 10 bytes since it was listed with 14; the missing bytes are archived as zeros\n"},
      {"grew", 6, plainSegment("012345"), ": file grew to 10 bytes since it was listed with 6; only the listed bytes are archived\n"},
  };
  for (const SizeChangeCase& c : cases) {
    put("f", "0123456789");
    status_ = RunStatus{};
    EXPECT_EQ(compress("f", c.listedSize), c.body) << c.name;
    EXPECT_EQ(err_, at("f") + c.message) << c.name;
    EXPECT_EQ((out_ + err_).find("Transform fails"), std::string::npos) << c.name;
    EXPECT_TRUE(status_.fileFailed) << c.name;
  }
}

TEST_F(FileFlow, ShrunkFileKeepsTheChunksStillOnDisk) {
  // At level 0 the first chunk (4 MiB) is complete on disk and goes through the transforms; the
  // second is gone and is coded as zeros.
  const std::string data = testing::randomBytes(4u << 20, 9);
  put("f", data);
  const std::string body = compress("f", (4 << 20) + 100);
  EXPECT_EQ(body, plainSegment(data) + plainSegment(std::string(100, '\0')));
  EXPECT_TRUE(status_.fileFailed);
}

// Segment writers whose streams do not read back as the chunk: the real stream with one byte more,
// or one plain segment of the chunk with its byte at kCorruptedOffset (a file offset) changed.
void writeWithTrailingByte(ResourceMeter& meter, std::FILE* input, std::FILE* output, std::int32_t n) {
  writeSegments(meter, input, output, n);
  std::fputc('!', output);
}

constexpr std::int64_t kCorruptedOffset = (4 << 20) + 3;

void writeCorrupted(ResourceMeter&, std::FILE* input, std::FILE* output, std::int32_t n) {
  const std::int64_t start = std::ftell(input);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), input), bytes.size());
  if (kCorruptedOffset >= start && kCorruptedOffset < start + n) bytes[static_cast<std::size_t>(kCorruptedOffset - start)] ^= 1;
  std::fwrite(plainSegment(bytes).data(), 1, bytes.size() + 5, output);
}

// The file at shrinkingPath shrinks to 2 MiB after its size was checked, while the chunk is
// written, and the writer writes what is left. (The file is larger than the input's stream
// buffer, so the reads after the cut see it.)
std::string shrinkingPath;
constexpr std::int32_t kShrunkSize = 2 << 20;

void shrinkWhileWriting(ResourceMeter& meter, std::FILE* input, std::FILE* output, std::int32_t) {
  ASSERT_EQ(::truncate(shrinkingPath.c_str(), kShrunkSize), 0);
  writeSegments(meter, input, output, kShrunkSize);
}

TEST_F(FileFlow, StreamThatDoesNotReadBackIsCodedAsOnePlainSegment) {
  put("f", "0123456789");
  EXPECT_EQ(compress("f", 10, writeWithTrailingByte), plainSegment("0123456789"));
  // All ten bytes matched; the trailing byte fails the chunk at offset + n.
  EXPECT_EQ(out_, at("f") + " 10 -> 15\n");
  EXPECT_EQ(err_, "Transform fails at 10, input=57 decoded=57, skipping...\n");
  EXPECT_FALSE(status_.fileFailed);

  // In the second chunk of a level-0 file the position is the chunk's offset plus the index.
  const std::string data = testing::randomBytes((4u << 20) + 10, 4);
  put("g", data);
  const std::string body = compress("g", static_cast<std::int64_t>(data.size()), writeCorrupted);
  EXPECT_EQ(body, plainSegment(data.substr(0, 4u << 20)) + plainSegment(data.substr(4u << 20)));
  const int input = static_cast<unsigned char>(data[kCorruptedOffset]);
  const std::string message = "Transform fails at 4194307, input=" + std::to_string(input) +
                              " decoded=" + std::to_string(input ^ 1) + ", skipping...\n";
  EXPECT_NE(err_.find(message), std::string::npos) << err_;
  EXPECT_EQ(err_.find("Transform fails at", err_.find(message) + 1), std::string::npos);
}

TEST_F(FileFlow, InputThatEndsWhileBeingReadNeverPassesVerification) {
  // Past the cut both sides of the verification read -1. The chunk must fail there, and its body
  // still carry the listed number of bytes.
  const std::string data = testing::randomBytes(3u << 20, 6);
  put("f", data);
  shrinkingPath = at("f");
  const std::string body = compress("f", static_cast<std::int64_t>(data.size()), shrinkWhileWriting);
  EXPECT_EQ(body.size(), data.size() + 5);
  EXPECT_TRUE(body == plainSegment(data.substr(0, kShrunkSize) + std::string((1u << 20), '\0')));
  EXPECT_NE(err_.find("Transform fails at 2097152, input=-1 decoded=-1, skipping...\n"), std::string::npos) << err_;
  EXPECT_NE(err_.find("file shrank to 2097152 bytes since it was listed with 3145728"), std::string::npos) << err_;
  EXPECT_TRUE(status_.fileFailed);
}

TEST_F(FileFlow, VanishedFileIsArchivedAsZerosAndMarkedNotArchived) {
  // Its size is in the header already, so the body carries that many bytes: zeros, flagged in
  // the trailer record so that extraction skips them. The run goes on and fails.
  EXPECT_EQ(compress("gone", 5), plainSegment(std::string(5, '\0')));
  EXPECT_EQ(err_.rfind(at("gone") + ": No such file or directory; not archived", 0), 0u) << err_;
  EXPECT_EQ(record_.flags, FileRecord::kNotArchived);
  EXPECT_EQ(record_.checksum, Checksum64::of(std::string(5, '\0').data(), 5));
  EXPECT_TRUE(status_.fileFailed);
}

TEST_F(FileFlow, RecordHoldsTheChecksumOfTheBytesArchivedAndTheFilesMetadata) {
  // A whole file, a shrunk one (its zeros are what the body carries) and one of two chunks
  // whose first chunk fails verification (coded again plain: counted once).
  put("f", "0123456789");
  ::chmod(at("f").c_str(), 0640);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123456789}};
  ::utimensat(AT_FDCWD, at("f").c_str(), times, 0);
  compress("f", 10);
  EXPECT_EQ(record_.checksum, Checksum64::of("0123456789", 10));
  EXPECT_EQ(record_.flags, 0);
  EXPECT_EQ(record_.mode, 0640u);
  EXPECT_EQ(record_.mtimeSeconds, 1600000000);
  EXPECT_EQ(record_.mtimeNanoseconds, 123456789u);

  compress("f", 14);
  EXPECT_EQ(record_.checksum, Checksum64::of("0123456789\0\0\0\0", 14));

  const std::string data = testing::randomBytes((4u << 20) + 10, 4);
  put("g", data);
  compress("g", static_cast<std::int64_t>(data.size()), writeCorrupted);
  EXPECT_EQ(record_.checksum, Checksum64::of(data.data(), data.size()));
}

TEST_F(FileFlow, ArchiveThatCannotBeWrittenEndsTheRunBeforeTheFilesSizeLine) {
  // /dev/full refuses every write with ENOSPC: the failure is seen while the file is coded, at
  // both the raw and the modelled path, and no size line claims the file was archived.
  put("f", testing::randomBytes(100000, 8));
  for (const std::int32_t level : {0, 1}) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    BodyEncoder encoder(meter_, level, full);
    // On a terminal whose clock stands still: the counters alone show how far the file got.
    ProgressDisplay terminal(meter_, stdout, ProgressDisplay::Screen{true, 0}, [] { return std::int64_t{0}; });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    bool ended = false;
    try {
      FileCompressor(meter_, status_, terminal, encoder, full, "x.tulvo").compressFile(at("f").c_str(), 100000, record_);
    } catch (const FatalError&) {
      ended = true;
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::fclose(full);
    EXPECT_TRUE(ended) << "level " << level;
    EXPECT_EQ(err, "x.tulvo: No space left on device\n") << "level " << level;
    EXPECT_EQ(testing::withoutProgress(out), at("f") + " 100000 -> failed\n") << "level " << level;
    // Seen within the first blocks of the file, not at its end.
    EXPECT_LT(std::count(out.begin(), out.end(), '\b'), 12 * 4) << "level " << level;
  }
}

std::string headerLinesOf(ResourceMeter& meter, const InputList& list) {
  TrackedString lines(meter);
  list.entries.appendHeaderLines(lines);
  return lines.c_str();
}

TEST_F(FileFlow, InputListLinesAndStoredNames) {
  put("x/y/z.txt", "zed");
  put("x/y/empty", "");
  fs::create_directories(at("x/y/nothing"));
  InputList list(meter_, status_);
  const std::string file = at("x/y/z.txt");
  const std::int32_t prefix = static_cast<std::int32_t>(at("x/y/").size());
  EXPECT_EQ(expandInputPath(list, file.c_str(), prefix), 1);
  EXPECT_EQ(headerLinesOf(meter_, list), "3\tz.txt\r\n");
  EXPECT_EQ(std::string(list.entries.sourcePath(0)), file);
  EXPECT_EQ(expandInputPath(list, at("x/y/empty").c_str(), prefix), 1);
  EXPECT_EQ(headerLinesOf(meter_, list), "3\tz.txt\r\n0\tempty\r\n");
  // An empty directory is an entry of its own (in the trailer), not a header line.
  EXPECT_EQ(expandInputPath(list, at("x/y/nothing").c_str(), prefix), 1);
  EXPECT_EQ(list.entries[2].kind, EntryKind::kDirectory);
  EXPECT_STREQ(list.entries.name(2), "nothing");
  EXPECT_EQ(expandInputPath(list, at("x/none").c_str(), prefix), 0);
  EXPECT_EQ(status_.problemsReported, 0);

  InputList tree(meter_, status_);
  const std::int32_t treePrefix = static_cast<std::int32_t>(at("x/").size());
  // The directory y, its two files and the empty directory below it.
  EXPECT_EQ(expandInputPath(tree, at("x/y").c_str(), treePrefix), 4);
  finishInputList(tree);
  EXPECT_EQ(tree.entries.headerFileCount(), 2);
  const std::string lines = headerLinesOf(meter_, tree);
  EXPECT_NE(lines.find("3\ty/z.txt\r\n"), std::string::npos);
  EXPECT_NE(lines.find("0\ty/empty\r\n"), std::string::npos);
  EXPECT_EQ(lines.size(), std::string("3\ty/z.txt\r\n0\ty/empty\r\n").size());
}

}  // namespace
}  // namespace tulvo
