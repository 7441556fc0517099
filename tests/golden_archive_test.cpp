// Pinned archives: the digest (support/digest.h) of the archives of a few inputs generated here,
// at levels 0, 1, 3 and 5. Any change of the coded format, intended or not, changes them. When a
// change is meant (a model's inputs, a table size), the failure message lists the new values to
// paste below; say why in the commit message.
//
// Two digests per archive: of the whole archive as written (the inputs get fixed permission bits
// and modification times, which the trailer records), and of the plain format's bytes, the
// archive with its trailer marker and trailer taken away. The second must stay what the format
// alone defines: those bytes are the ones pinned before the trailer existed. The trailer also
// records the inputs' owner (ids and names): the inputs are given to root, so the whole-archive
// digest is pinned for a run as root (as CI runs); another user's run checks the plain digest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "support/archive_format.h"
#include "support/cli_harness.h"
#include "support/digest.h"
#include "support/roundtrip_harness.h"
#include "support/test_data.h"

namespace tulvo {
namespace {

using testing::Bytes;

struct GoldenArchive {
  int level;
  std::uint64_t archiveDigest;  // the whole archive
  std::uint64_t plainDigest;    // its plain-format bytes
};

// Archive of text.txt, code.bin, records.dat, noise.bin (in this order) named golden.tulvo.
constexpr GoldenArchive kGoldenArchives[] = {
    {0, 0x18823737f149fad9ull, 0x622a8c70db28b194ull},
    {1, 0x18fb69fddbb367e2ull, 0x3a8c8e8af3d73aa3ull},
    {3, 0xe0187b6eab95d0e2ull, 0xb33d39cd57a5c3a9ull},
    {5, 0xf753640750ee28ebull, 0x09ec74ac6143ccc3ull},
};

struct Digests {
  std::uint64_t archive;
  std::uint64_t plain;
};

Digests archiveDigests(int level) {
  const testing::TempDirectory scratch("golden");
  const char* const names[] = {"text.txt", "code.bin", "records.dat", "noise.bin"};
  testing::writeBytes(scratch / names[0], roundtrip::wordText(6000, 1));
  testing::writeBytes(scratch / names[1], roundtrip::callPatternCode(8000, 3));
  testing::writeBytes(scratch / names[2], roundtrip::recordTable(4000));
  testing::writeBytes(scratch / names[3], testing::bytesOf(testing::randomBytes(1000, 3)));
  std::int64_t second = 1700000000;
  for (const char* name : names) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {second++, 250000000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (scratch / name).c_str(), times, 0), 0);
    EXPECT_EQ(::chmod((scratch / name).c_str(), 0644), 0);
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown((scratch / name).c_str(), 0, 0), 0);
    }
  }
  testing::CliOptions options;
  options.workingDirectory = scratch.path();
  const testing::CliResult run =
      testing::runTulvoBinary({"-" + std::to_string(level), "golden", names[0], names[1], names[2], names[3]}, options);
  const Bytes archive = testing::readBytes(scratch / "golden.tulvo");
  EXPECT_FALSE(archive.empty()) << run.out << run.err;
  const std::string plain = testing::plainFormatArchive(std::string(archive.begin(), archive.end()));
  return {testing::digestOf(archive), testing::digestOf(Bytes(plain.begin(), plain.end()))};
}

std::string hex(std::uint64_t value) {
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

TEST(GoldenArchive, SameDigestsAsPinned) {
  std::string replacement;
  bool allMatch = true;
  for (const GoldenArchive& golden : kGoldenArchives) {
    const Digests actual = archiveDigests(golden.level);
    replacement += "    {" + std::to_string(golden.level) + ", " + hex(actual.archive) + "ull, " + hex(actual.plain) + "ull},\n";
    const bool ownersPinned = ::geteuid() == 0;
    if ((ownersPinned && actual.archive != golden.archiveDigest) || actual.plain != golden.plainDigest) {
      allMatch = false;
      ADD_FAILURE() << "level " << golden.level << ": archive digest " << hex(actual.archive) << ", pinned "
                    << hex(golden.archiveDigest) << "; plain-format digest " << hex(actual.plain) << ", pinned "
                    << hex(golden.plainDigest);
    }
  }
  if (!allMatch) std::printf("New pinned values for kGoldenArchives:\n%s", replacement.c_str());
}
// The digest is 64-bit FNV-1a: the published values for a few texts.
TEST(GoldenArchive, DigestOfKnownTexts) {
  EXPECT_EQ(testing::digestOf({}), 0xcbf29ce484222325ull);
  EXPECT_EQ(testing::digestOf(testing::bytesOf("a")), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(testing::digestOf(testing::bytesOf("foobar")), 0x85944171f73967e8ull);
  // A word goes in as its four bytes, lowest first.
  testing::Digest word;
  word.addWord(0x62626f66u);  // "fobb"
  EXPECT_EQ(word.value(), testing::digestOf(testing::bytesOf("fobb")));
}

}  // namespace
}  // namespace tulvo
