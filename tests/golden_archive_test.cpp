// Pinned archives: the SHA-256 of the archives of a few inputs generated here, at levels 0, 1, 3
// and 5. Any change of the coded format, intended or not, changes them. When a change is meant
// (a model's inputs, a table size), the failure message lists the new values to paste below; say
// why in the commit message.
//
// Two hashes per archive: of the whole archive as written (the inputs get fixed permission bits
// and modification times, which the trailer records), and of the plain format's bytes, the
// archive with its trailer marker and trailer taken away. The second must stay what the format
// alone defines: it is the same value that was pinned before the trailer existed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "support/archive_format.h"
#include "support/roundtrip_harness.h"
#include "support/roundtrip_sha256.h"

namespace tulvo {
namespace {

using roundtrip::Bytes;

struct GoldenArchive {
  int level;
  const char* archiveSha256;  // the whole archive
  const char* plainSha256;    // its plain-format bytes
};

// Archive of text.txt, code.bin, records.dat, noise.bin (in this order) named golden.tulvo.
constexpr GoldenArchive kGoldenArchives[] = {
    {0, "a115e7c0e1eee8460fcd269f8694e13e5664e45eacc1430853197c74bdda9f79",
     "b9877877acdfe90a91a78a0f3dd73b33bccc1937d96088bbe92ebb049feef114"},
    {1, "feac81b1f58fbe67d1c9f374bb0cd794d0b1986836424c1565aadd31d496598b",
     "d4097a882556d4f9a8b60aa2380f48d0c4e24dbacd465b12e58c441c7cbdee80"},
    {3, "46101bc632ec2656a77c4462bfe843a3a327aea3f3f4b69294e71e65a6128460",
     "525580f3ed1dc5ada693f5cc32d2d66b486892027d0f5134df4633f87f75072e"},
    {5, "41978cbfc8b92d352c9bcd300e0094fa327a9a479c7ad1f797a209b5627577fd",
     "593dd5a1036f2080865d770cfb27e629f4fa52e53aa18528d2c0bca176387a5b"},
};

struct Hashes {
  std::string archive;
  std::string plain;
};

Hashes archiveHashes(int level) {
  roundtrip::ScratchDirectory scratch("golden");
  const char* const names[] = {"text.txt", "code.bin", "records.dat", "noise.bin"};
  roundtrip::writeAll(scratch / names[0], roundtrip::wordText(6000, 1));
  roundtrip::writeAll(scratch / names[1], roundtrip::callPatternCode(8000, 2));
  roundtrip::writeAll(scratch / names[2], roundtrip::recordTable(4000));
  roundtrip::writeAll(scratch / names[3], roundtrip::pseudoRandomBytes(1000, 3));
  std::int64_t second = 1700000000;
  for (const char* name : names) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {second++, 250000000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (scratch / name).c_str(), times, 0), 0);
    EXPECT_EQ(::chmod((scratch / name).c_str(), 0644), 0);
  }
  std::string output;
  roundtrip::runTulvo(scratch.path(), {"-" + std::to_string(level), "golden", names[0], names[1], names[2], names[3]},
                      &output);
  const Bytes archive = roundtrip::readAll(scratch / "golden.tulvo");
  EXPECT_FALSE(archive.empty()) << output;
  const std::string plain = testing::plainFormatArchive(std::string(archive.begin(), archive.end()));
  return {roundtrip::sha256Hex(archive), roundtrip::sha256Hex(Bytes(plain.begin(), plain.end()))};
}

TEST(GoldenArchive, SameHashesAsPinned) {
  std::string replacement;
  bool allMatch = true;
  for (const GoldenArchive& golden : kGoldenArchives) {
    const Hashes actual = archiveHashes(golden.level);
    replacement += "    {" + std::to_string(golden.level) + ", \"" + actual.archive + "\",\n     \"" + actual.plain + "\"},\n";
    if (actual.archive != golden.archiveSha256 || actual.plain != golden.plainSha256) {
      allMatch = false;
      ADD_FAILURE() << "level " << golden.level << ": archive hash " << actual.archive << ", pinned " << golden.archiveSha256
                    << "; plain-format hash " << actual.plain << ", pinned " << golden.plainSha256;
    }
  }
  if (!allMatch) std::printf("New pinned values for kGoldenArchives:\n%s", replacement.c_str());
}

TEST(GoldenArchive, Sha256OfKnownTexts) {
  EXPECT_EQ(roundtrip::sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(roundtrip::sha256Hex(Bytes(abc.begin(), abc.end())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(roundtrip::sha256Hex(Bytes(two.begin(), two.end())),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(roundtrip::sha256Hex(Bytes(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace tulvo
