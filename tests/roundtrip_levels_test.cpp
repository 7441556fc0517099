// Round trips through the tulvo binary at every modelling level: a tree of real and synthetic
// files (text, an executable, a JPEG, random bytes, records, an empty file, nested directories)
// is archived, extracted elsewhere and compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "support/archive_format.h"
#include "support/roundtrip_harness.h"

namespace tulvo {
namespace {

using roundtrip::Bytes;
using roundtrip::ScratchDirectory;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::uint64_t treeBytes(const std::vector<std::pair<std::string, Bytes>>& tree) {
  std::uint64_t total = 0;
  for (const auto& entry : tree) total += entry.second.size();
  return total;
}

// Archives `name` (a file or directory inside the scratch directory) at the level, extracts it
// into out/ and expects the same tree. Returns the archive.
Bytes archiveAndExtract(const ScratchDirectory& scratch, const std::string& name, int level) {
  std::string output;
  EXPECT_EQ(roundtrip::runTulvo(scratch.path(), {"-" + std::to_string(level), name}, &output), 0) << output;
  const Bytes archive = roundtrip::readAll(scratch / (name + ".tulvo"));
  EXPECT_FALSE(archive.empty()) << output;
  EXPECT_EQ(roundtrip::runTulvo(scratch.path(), {"-d", name + ".tulvo", "out"}, &output), 0) << output;
  EXPECT_EQ(roundtrip::treeContents(scratch / ("out/" + name)), roundtrip::treeContents(scratch / name)) << output;
  return archive;
}

// The mixed tree: about 90 KB, so all levels together stay quick even in a sanitizer build.
void writeMixedTree(const std::string& root) {
  roundtrip::writeAll(root + "/text/sources.txt", roundtrip::projectSources(24 * 1024));
  roundtrip::writeAll(root + "/text/words.txt", roundtrip::wordText(6 * 1024, 3));
  roundtrip::writeAll(root + "/bin/program", roundtrip::installedExecutable(32 * 1024));
  roundtrip::writeAll(root + "/bin/calls.bin", roundtrip::callPatternCode(8 * 1024, 8));
  roundtrip::writeAll(root + "/photo.jpg", roundtrip::baselineJpeg(64, 48));
  roundtrip::writeAll(root + "/noise.bin", roundtrip::pseudoRandomBytes(4 * 1024, 21));
  roundtrip::writeAll(root + "/empty.txt", {});
  roundtrip::writeAll(root + "/deep/a/b/records.dat", roundtrip::recordTable(8 * 1024));
  roundtrip::writeAll(root + "/deep/a/empty.dat", {});
}

class RoundTripLevels : public ::testing::TestWithParam<int> {};

TEST_P(RoundTripLevels, MixedTreeRestoresExactly) {
  ScratchDirectory scratch("levels");
  writeMixedTree(scratch / "tree");
  const auto input = roundtrip::treeContents(scratch / "tree");
  ASSERT_GT(treeBytes(input), 80000u);
  const Bytes archive = archiveAndExtract(scratch, "tree", GetParam());
  ASSERT_FALSE(archive.empty());
  EXPECT_EQ(archive[7], '0' + GetParam());
  EXPECT_LT(archive.size(), treeBytes(input) * 3 / 4);
}

INSTANTIATE_TEST_SUITE_P(AllModellingLevels, RoundTripLevels, ::testing::Range(1, 9));

// Level 9 needs several GB of (mostly untouched) tables: one small file only.
TEST(RoundTripLevels, LevelNineOnASmallText) {
  ScratchDirectory scratch("level9");
  roundtrip::writeAll(scratch / "notes.txt", roundtrip::projectSources(16 * 1024));
  const Bytes archive = archiveAndExtract(scratch, "notes.txt", 9);
  EXPECT_LT(archive.size(), 16u * 1024u / 2u);
}

// No bit is coded for empty files: the body is the flush byte alone, 0x00.
TEST(RoundTripLevels, ArchiveOfEmptyFilesHasAOneByteBody) {
  for (int level : {1, 5, 9}) {
    SCOPED_TRACE(level);
    ScratchDirectory scratch("empty");
    roundtrip::writeAll(scratch / "hollow/a.txt", {});
    roundtrip::writeAll(scratch / "hollow/sub/b.txt", {});
    const Bytes ours = archiveAndExtract(scratch, "hollow", level);
    const std::string plain = testing::plainFormatArchive(std::string(ours.begin(), ours.end()));
    const Bytes archive(plain.begin(), plain.end());
    ASSERT_GE(archive.size(), 2u);
    EXPECT_EQ(archive[archive.size() - 2], 0x1A);
    EXPECT_EQ(archive.back(), 0x00);
    EXPECT_EQ(std::count(archive.begin(), archive.end(), 0x1A), 1);
  }
}

// A damaged body decodes into wrong bytes (arbitrary segment headers, JPEG and image headers
// included) that every model must survive; the program ends normally.
TEST(RoundTripLevels, DamagedBodyIsDecodedWithoutCrashing) {
  for (int level : {2, 4}) {
    SCOPED_TRACE(level);
    ScratchDirectory scratch("damaged");
    const Bytes original = concat({roundtrip::wordText(3000, 4), roundtrip::baselineJpeg(32, 32), roundtrip::callPatternCode(6000, 3)});
    roundtrip::writeAll(scratch / "data.bin", original);
    std::string output;
    ASSERT_EQ(roundtrip::runTulvo(scratch.path(), {"-" + std::to_string(level), "data.bin"}, &output), 0) << output;
    Bytes archive = roundtrip::readAll(scratch / "data.bin.tulvo");
    const std::size_t body = static_cast<std::size_t>(std::find(archive.begin(), archive.end(), 0x1A) - archive.begin()) + 1;
    ASSERT_LT(body + 64, archive.size());
    for (std::size_t i = body + 16; i < archive.size(); i += 97) archive[i] ^= 0x5A;
    roundtrip::writeAll(scratch / "data.bin.tulvo", archive);
    const int status = roundtrip::runTulvo(scratch.path(), {"-d", "data.bin.tulvo", "out"}, &output);
    EXPECT_GE(status, 0) << "the program must end normally:\n" << output.substr(0, 2000);
    EXPECT_NE(roundtrip::readAll(scratch / "out/data.bin"), original);
  }
}

// Several inputs in one run share one continuous model across file boundaries.
TEST(RoundTripLevels, SeveralArgumentsInOneArchive) {
  ScratchDirectory scratch("arguments");
  roundtrip::writeAll(scratch / "one.txt", roundtrip::wordText(5000, 1));
  roundtrip::writeAll(scratch / "two.bin", roundtrip::callPatternCode(9000, 2));
  roundtrip::writeAll(scratch / "dir/three.txt", roundtrip::wordText(5000, 1));
  std::string output;
  ASSERT_EQ(roundtrip::runTulvo(scratch.path(), {"-2", "bundle", "one.txt", "two.bin", "dir"}, &output), 0);
  ASSERT_EQ(roundtrip::runTulvo(scratch.path(), {"-d", "bundle.tulvo", "out"}, &output), 0) << output;
  for (const char* name : {"one.txt", "two.bin", "dir/three.txt"}) {
    EXPECT_EQ(roundtrip::readAll(scratch / ("out/" + std::string(name))), roundtrip::readAll(scratch / name)) << name;
  }
  // The third file repeats the first, which the model still remembers.
  const Bytes archive = roundtrip::readAll(scratch / "bundle.tulvo");
  EXPECT_LT(archive.size(), 9000u);
}

}  // namespace
}  // namespace tulvo
