// The file flow on its own: files that changed size since they were listed, a file that cannot be
// opened, the progress counter, and the input list's lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "coder/arithmetic_coder.h"
#include "frontend/file_flow.h"
#include "frontend/input_list.h"
#include "frontend/run_status.h"
#include "modelling/model_state.h"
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
  void SetUp() override {
    CliTest::SetUp();
    runStatus.reset();
    resetModelState(0);
  }

  // The level-0 body that compressFile writes for the file, listed with listedSize bytes, with
  // its stdout and stderr.
  std::string compress(const std::string& name, std::int64_t listedSize) {
    std::FILE* archive = std::tmpfile();
    ArithmeticCoder coder(kCompress, archive);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    compressFile(at(name).c_str(), listedSize, coder, archive);
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    const std::string body = streamContents(archive);
    std::fclose(archive);
    return body;
  }

  std::string out_;
  std::string err_;
};

TEST_F(FileFlow, ShrunkFileIsPaddedToItsListedSizeAndFails) {
  put("f", "0123456789");
  EXPECT_EQ(compress("f", 14), plainSegment(std::string("0123456789") + std::string(4, '\0')));
  EXPECT_NE(err_.find("file shrank to 10 bytes since it was listed with 14"), std::string::npos) << err_;
  EXPECT_EQ(out_.find("Transform fails"), std::string::npos);
  EXPECT_TRUE(runStatus.fileFailed);
}

TEST_F(FileFlow, ShrunkFileKeepsTheChunksStillOnDisk) {
  // At level 0 the first chunk (4 MiB) is complete on disk and goes through the transforms; the
  // second is gone and is coded as zeros.
  const std::string data = testing::randomBytes(4u << 20, 9);
  put("f", data);
  const std::string body = compress("f", (4 << 20) + 100);
  EXPECT_EQ(body, plainSegment(data) + plainSegment(std::string(100, '\0')));
  EXPECT_TRUE(runStatus.fileFailed);
}

TEST_F(FileFlow, GrownFileIsReadOnlyToItsListedSize) {
  put("f", "0123456789");
  EXPECT_EQ(compress("f", 6), plainSegment("012345"));
  EXPECT_NE(err_.find("file grew to 10 bytes since it was listed with 6"), std::string::npos) << err_;
  EXPECT_FALSE(runStatus.fileFailed);
}

TEST_F(FileFlow, VanishedFileEndsTheRun) {
  std::FILE* archive = std::tmpfile();
  ArithmeticCoder coder(kCompress, archive);
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(compressFile(at("gone").c_str(), 5, coder, archive), FatalError);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(at("gone") + ": ", 0), 0u);
  std::fclose(archive);
}

TEST_F(FileFlow, ProgressAtPositiveMultiplesOf4096Only) {
  ::testing::internal::CaptureStdout();
  for (std::int64_t count : {std::int64_t{0}, std::int64_t{1}, std::int64_t{4095}, std::int64_t{4096},
                             std::int64_t{4097}, std::int64_t{1} << 33}) {
    showProgress(count);
  }
  const std::string backspaces(12, '\b');
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "        4096" + backspaces + "  8589934592" + backspaces);
}

TEST_F(FileFlow, InputListLinesAndStoredNames) {
  put("x/y/z.txt", "zed");
  put("x/y/empty", "");
  fs::create_directories(at("x/y/nothing"));
  TrackedString list;
  TrackedString names;
  const std::string file = at("x/y/z.txt");
  const std::int32_t prefix = static_cast<std::int32_t>(at("x/y/").size());
  EXPECT_EQ(expandInputPath(list, names, file.c_str(), prefix), 1);
  EXPECT_STREQ(list.c_str(), "3\tz.txt\r\n");
  EXPECT_EQ(std::string(names.c_str()), file + "\n");
  EXPECT_EQ(expandInputPath(list, names, at("x/y/empty").c_str(), prefix), 1);
  EXPECT_STREQ(list.c_str(), "3\tz.txt\r\n0\tempty\r\n");
  EXPECT_EQ(expandInputPath(list, names, at("x/y/nothing").c_str(), prefix), 0);
  EXPECT_EQ(expandInputPath(list, names, at("x/none").c_str(), prefix), 0);
  EXPECT_EQ(runStatus.problemsReported, 0);

  TrackedString treeList;
  TrackedString treeNames;
  const std::int32_t treePrefix = static_cast<std::int32_t>(at("x/").size());
  EXPECT_EQ(expandInputPath(treeList, treeNames, at("x/y").c_str(), treePrefix), 2);
  const std::string lines = treeList.c_str();
  EXPECT_NE(lines.find("3\ty/z.txt\r\n"), std::string::npos);
  EXPECT_NE(lines.find("0\ty/empty\r\n"), std::string::npos);
  EXPECT_EQ(lines.size(), std::string("3\ty/z.txt\r\n0\ty/empty\r\n").size());
}

}  // namespace
}  // namespace tulvo
