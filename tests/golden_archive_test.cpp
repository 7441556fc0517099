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
    {1, ""},
    {3, ""},
    {5, ""},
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
            "248d6a61d20638b8e5c026930c3e6039a33ce45964f3cec3e7da31f5a6a2a9f0");
}

}  // namespace
}  // namespace tulvo
