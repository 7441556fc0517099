// A file of more than 2 GiB at level 0: its size is listed in full, it is cut into chunks that
// each stay below 2^31 bytes, and it is compared and extracted back to the same size and bytes.
// Sparse on disk; the archive and the extracted copy take about 2 GiB each.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "frontend/archive_trailer.h"
#include "support/cli_harness.h"

namespace tulvo::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSize = (std::int64_t{1} << 31) + 12345;

// FNV-1a over the whole file, read in large blocks.
std::uint64_t fileHash(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr) << path;
  if (file == nullptr) return 0;
  std::uint64_t hash = 14695981039346656037ull;
  static unsigned char buffer[1 << 20];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    for (std::size_t i = 0; i < got; ++i) hash = (hash ^ buffer[i]) * 1099511628211ull;
  }
  std::fclose(file);
  return hash;
}

void writeAt(int descriptor, std::int64_t offset, const std::string& bytes) {
  ASSERT_EQ(::pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
}

using LargeFile = CliTest;

TEST_F(LargeFile, LevelZeroRoundTripAboveTwoGiB) {
  const std::string original = at("big");
  const int descriptor = ::open(original.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(::ftruncate(descriptor, static_cast<off_t>(kSize)), 0);
  // Content at the start, across the 2^31 boundary, and at the very end.
  writeAt(descriptor, 0, randomBytes(100000, 1));
  writeAt(descriptor, (std::int64_t{1} << 31) - 5000, randomBytes(10000, 2));
  writeAt(descriptor, kSize - 7, "the end");
  ::close(descriptor);

  const CliResult created = run({"-0", "big"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  const std::string header = std::string("tulvo -0") + kTrailerMarker + "\r\n" + std::to_string(kSize) + "\tbig\r\n\x1A";
  std::string start(header.size(), '\0');
  std::FILE* archive = std::fopen(at("big.tulvo").c_str(), "rb");
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(std::fread(start.data(), 1, start.size(), archive), start.size());
  std::fclose(archive);
  EXPECT_EQ(start, header);
  // 512 chunks of 4 MiB and one of 12345 bytes, each one plain segment of 5 header bytes; then
  // the trailer with one file: pad, version, two counts, checksum, nanoseconds, then at most 10
  // bytes of seconds, 2 of mode, uid and gid runs each, the empty owner tables and 2 of flags.
  const std::int64_t archiveSize = static_cast<std::int64_t>(fs::file_size(at("big.tulvo")));
  const std::int64_t trailerSize = archiveSize - static_cast<std::int64_t>(header.size()) - kSize - 5 * 513;
  EXPECT_GE(trailerSize, 4 + 1 + 2 + 4 + 4 + 1 + 2 + 2 + 2 + 2 + 2 + kTrailerTailBytes);
  EXPECT_LE(trailerSize, 4 + 1 + 2 + 4 + 4 + 10 + 3 + 6 + 6 + 2 + 2 + kTrailerTailBytes);

  const CliResult compared = run({"big.tulvo"});
  EXPECT_EQ(compared.exitCode, 0) << compared.err;
  EXPECT_NE(compared.out.find("identical\n"), std::string::npos);

  const CliResult extracted = run({"-d", "big.tulvo", "out"});
  ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
  EXPECT_NE(extracted.out.find("Extracting out/big " + std::to_string(kSize) + " -> "), std::string::npos);
  EXPECT_NE(extracted.out.find("done\n"), std::string::npos);
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(at("out/big"))), kSize);
  EXPECT_EQ(fileHash(at("out/big")), fileHash(original));
}

}  // namespace
}  // namespace tulvo::testing
