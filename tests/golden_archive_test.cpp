// Pinned archives: the SHA-256 of the archives of a few inputs generated here, at levels 1, 3
// and 5. Any change of the coded format, intended or not, changes them. When a change is meant
// (a model's inputs, a table size), the failure message lists the new values to paste below; say
// why in the commit message.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/roundtrip_harness.h"
#include "support/roundtrip_sha256.h"

namespace tulvo {
namespace {

using roundtrip::Bytes;

struct GoldenArchive {
  int level;
  const char* sha256;
};

// Archive of text.txt, code.bin, records.dat, noise.bin (in this order) named golden.tulvo.
constexpr GoldenArchive kGoldenArchives[] = {
    {1, "d4097a882556d4f9a8b60aa2380f48d0c4e24dbacd465b12e58c441c7cbdee80"},
    {3, "525580f3ed1dc5ada693f5cc32d2d66b486892027d0f5134df4633f87f75072e"},
    {5, "593dd5a1036f2080865d770cfb27e629f4fa52e53aa18528d2c0bca176387a5b"},
};

std::string archiveHash(int level) {
  roundtrip::ScratchDirectory scratch("golden");
  roundtrip::writeAll(scratch / "text.txt", roundtrip::wordText(6000, 1));
  roundtrip::writeAll(scratch / "code.bin", roundtrip::callPatternCode(8000, 2));
  roundtrip::writeAll(scratch / "records.dat", roundtrip::recordTable(4000));
  roundtrip::writeAll(scratch / "noise.bin", roundtrip::pseudoRandomBytes(1000, 3));
  std::string output;
  roundtrip::runTulvo(scratch.path(), {"-" + std::to_string(level), "golden", "text.txt", "code.bin", "records.dat", "noise.bin"},
                      &output);
  const Bytes archive = roundtrip::readAll(scratch / "golden.tulvo");
  EXPECT_FALSE(archive.empty()) << output;
  return roundtrip::sha256Hex(archive);
}

TEST(GoldenArchive, SameHashesAsPinned) {
  std::string replacement;
  bool allMatch = true;
  for (const GoldenArchive& golden : kGoldenArchives) {
    const std::string actual = archiveHash(golden.level);
    replacement += "    {" + std::to_string(golden.level) + ", \"" + actual + "\"},\n";
    if (actual != golden.sha256) {
      allMatch = false;
      ADD_FAILURE() << "level " << golden.level << ": archive hash " << actual << ", pinned " << golden.sha256;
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
