// The archive header component: line reading, header parsing, output directories, refused stored
// names, the archive-name rule and the chunk size.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/fatal_error.h"
#include "common/resource_meter.h"
#include "common/tracked_string.h"
#include "frontend/archive_header.h"
#include "frontend/command_line.h"
#include "frontend/file_flow.h"
#include "frontend/input_list.h"

namespace tulvo {
namespace {

// The stream reads straight from the string's own buffer, so the string must outlive it and must
// not be changed or resized while it is open. The caller closes the stream. The parameter is a
// non-const reference, so callers make a named copy of their literal first.
std::FILE* memoryStream(std::string& bytes) {
  return fmemopen(bytes.data(), bytes.size(), "rb");
}

// The results are read in order from one stream. A null need not be the last of them, and a list
// may stop before the stream is used up.
struct LineCase {
  std::string input;
  std::vector<std::optional<std::string>> lines;  // successive results; nullopt for null
};

TEST(ReadHeaderLine, DropsCrAndStopsAtLfEndOfFileOrEofMark) {
  const std::string longLine(10000, 'x');
  // One buffer for every case, so lines after the long one are read into a grown buffer.
  ResourceMeter meter;
  TrackedString buffer(meter);
  // A CR is dropped wherever it stands, not just before an LF: "a\r\r\rb" reads as "ab". The EOF
  // mark gives null and is consumed, so the next call returns "b". Text that ends without an LF is
  // null too, while an empty line is "". Literals holding a NUL need their explicit length, 11 for
  // "nul\0inside\n".
  const std::vector<LineCase> cases{
      {"abc\r\ndef\n", {"abc", "def", std::nullopt}},
      {"a\r\r\rb\n", {"ab", std::nullopt}},
      {std::string("a\x1A" "b\n", 4), {std::nullopt, "b"}},
      {"no end", {std::nullopt}},
      {"\n\n", {"", "", std::nullopt}},
      {longLine + "\nshort\n", {longLine, "short"}},
      {std::string("nul\0inside\n", 11), {std::string("nul\0inside", 10)}},
  };
  for (const LineCase& c : cases) {
    std::string bytes = c.input;
    std::FILE* stream = bytes.empty() ? nullptr : memoryStream(bytes);
    ASSERT_NE(stream, nullptr);
    for (const auto& expected : c.lines) {
      const char* line = readHeaderLine(stream, buffer);
      // After a null the loop goes on with the same stream, which is how the line behind an EOF
      // mark is checked.
      if (!expected) {
        EXPECT_EQ(line, nullptr) << c.input;
        continue;
      }
      ASSERT_NE(line, nullptr) << c.input;
      // Lines holding a NUL are compared up to the expected length.
      EXPECT_EQ(std::string(line, expected->size()), *expected);
    }
    std::fclose(stream);
  }
}

TEST(ReadArchiveHeader, ListsNamesAndSizesAndStopsAtTheBody) {
  // The lines take 10 + 12 + 5 + 16 bytes and the mark one more: 44. BODY is appended separately
  // because its B would otherwise be read as a further hex digit of \x1A.
  std::string bytes = std::string("tulvo -3\r\n12\tdir/a b\r\n0\tc\r\n4294967296\tbig\r\n\x1A", 44) + "BODY";
  std::FILE* stream = memoryStream(bytes);
  ResourceMeter meter;
  ArchiveContents contents(meter);
  ::testing::internal::CaptureStdout();
  readArchiveHeader(stream, "x.tulvo", contents);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(contents.level, 3);
  EXPECT_FALSE(contents.hasTrailer);
  ASSERT_EQ(contents.fileCount, 3);
  EXPECT_EQ(contents.headerLength, 44);
  EXPECT_STREQ(contents.names[0], "dir/a b");
  EXPECT_STREQ(contents.names[1], "c");
  EXPECT_STREQ(contents.names[2], "big");
  EXPECT_EQ(contents.sizes[0], 12);
  EXPECT_EQ(contents.sizes[1], 0);
  // 2^32 is the first value past 32 bits, so a size cut to 32 bits would show up as 0.
  EXPECT_EQ(contents.sizes[2], std::int64_t{1} << 32);
  // The EOF mark has been consumed, so the stream stands on the first body byte, in line with
  // headerLength.
  EXPECT_EQ(std::fgetc(stream), 'B');
  std::fclose(stream);
}

// A size is what a writer prints: decimal digits only, directly followed by the TAB, of a value
// that fits 63 bits. Anything else makes the header corrupted at the end of the line's name.
struct SizeTextCase {
  std::string text;
  std::int64_t size;  // -1: corrupted
};

TEST(ReadArchiveHeader, SizeIsPlainDecimalDigitsOrTheHeaderIsCorrupted) {
  // INT64_MAX has 19 digits and is the largest size accepted; one more is refused although it also
  // has 19. Leading zeros pass, as in "007", until the text reaches 20 digits.
  const SizeTextCase cases[] = {
      {"0", 0},
      {"6", 6},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"abc", -1},
      {"+6", -1},
      {"-0", -1},
      {"-6", -1},
      {"", -1},
      {" 6", -1},
      {"6 ", -1},
      {"0x10", -1},
      {"6a", -1},
      {"00000000000000000006", -1},  // 20 digits: more than any size needs
      {"9223372036854775808", -1},
      {"99999999999999999999", -1},
  };
  for (const SizeTextCase& c : cases) {
    std::string bytes = "tulvo -0\r\n" + c.text + "\tname\r\n\x1A";
    std::FILE* stream = memoryStream(bytes);
    ResourceMeter meter;
    ArchiveContents contents(meter);
    ::testing::internal::CaptureStderr();
    bool corrupted = false;
    // The exception is caught here so that the stderr capture is ended and the stream closed for
    // either outcome.
    try {
      readArchiveHeader(stream, "x.tulvo", contents);
    } catch (const FatalError&) {
      corrupted = true;
    }
    const std::string out = ::testing::internal::GetCapturedStderr();  // where the report goes
    std::fclose(stream);
    if (c.size < 0) {
      EXPECT_TRUE(corrupted) << '"' << c.text << '"';
      // The last three bytes are CR, LF and the mark, so size - 3 is the offset just past the
      // name. For "abc" the header has 21 bytes and the report says 18.
      EXPECT_EQ(out, "x.tulvo: header corrupted at " + std::to_string(bytes.size() - 3) + "\n") << '"' << c.text << '"';
    } else {
      ASSERT_FALSE(corrupted) << '"' << c.text << "\" " << out;
      ASSERT_EQ(contents.fileCount, 1);
      EXPECT_EQ(contents.sizes[0], c.size) << c.text;
      EXPECT_STREQ(contents.names[0], "name");
    }
  }
}

TEST(ReadArchiveHeader, NotAnArchiveIsFatal) {
  // In turn: no dash before the level, the wrong letter case, and a text without any line end.
  for (std::string bytes : {std::string("tulvo 0\r\n\x1A"), std::string("TULVO -0\r\n\x1A"), std::string("x")}) {
    std::FILE* stream = memoryStream(bytes);
    ResourceMeter meter;
    ArchiveContents contents(meter);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(readArchiveHeader(stream, "y", contents), FatalError);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "y: not a tulvo file\n");
    std::fclose(stream);
  }
}

struct DirectoryCase {
  const char* archiveName;
  const char* secondArgument;
  const char* expected;
};

TEST(DeriveOutputDirectory, ArchiveDirectoryOrSecondArgument) {
  // The directory runs to the last separator of either kind, which becomes '/'; earlier
  // backslashes stay, so a\b\c.tulvo gives a\b/. A second argument gets a '/' even if it has one
  // already, but a drive or an empty text is left as it is. Null means no argument and differs
  // from "".
  const DirectoryCase cases[] = {
      {"dir1/archive.tulvo", nullptr, "dir1/"},
      {"archive.tulvo", nullptr, "./"},
      {"C:archive.tulvo", nullptr, "C:"},
      {"a\\b\\c.tulvo", nullptr, "a\\b/"},
      {"a/b\\c.tulvo", nullptr, "a/b/"},
      {"/x.tulvo", nullptr, "/"},
      {"/srv/x.tulvo", nullptr, "/srv/"},
      {"dir1/archive.tulvo", "out", "out/"},
      {"dir1/archive.tulvo", "out/", "out//"},
      {"dir1/archive.tulvo", "D:", "D:"},
      {"dir1/archive.tulvo", "", ""},
  };
  for (const DirectoryCase& c : cases) {
    ResourceMeter meter;
    TrackedString directory(meter);
    deriveOutputDirectory(directory, c.archiveName, c.secondArgument);
    EXPECT_STREQ(directory.c_str(), c.expected) << c.archiveName << " " << (c.secondArgument ? c.secondArgument : "-");
  }
}

TEST(StoredNameRefused, AbsoluteDriveEmptyAndParentComponents) {
  // Both separators split a name into components, and one component equal to ".." is enough to
  // refuse it. A drive is a single letter before a colon, which is why "ab:c" passes below.
  for (const char* name : {"", "/x", "\\x", "C:x", "c:", "..", "../x", "x/..", "a/../b", "a\\..\\b", "a/..\\b", "x/../"}) {
    EXPECT_TRUE(storedNameRefused(name)) << name;
  }
  for (const char* name : {"x", "a/b", "..x", "x..", "a/.../b", ".", "./x", "a/./b", "-x", "ab:c", "ab:", "x/"}) {
    EXPECT_FALSE(storedNameRefused(name)) << name;
  }
}

TEST(NamesArchive, SuffixLongerThanSixCharactersAnyCase) {
  // ".tulvo" itself has six characters and nothing before the suffix, so it is no archive name,
  // while "..tulvo" has seven and is one.
  for (const char* name : {"a.tulvo", "a.TULVO", "dir/x.TuLvO", "..tulvo"}) EXPECT_TRUE(namesArchive(name)) << name;
  for (const char* name : {".tulvo", "tulvo", "a.tulv", "a.tulvox", "a_tulvo", "a.tulvo/"}) {
    EXPECT_FALSE(namesArchive(name)) << name;
  }
}

TEST(NameFitsHeader, RefusesLineBreaksTabsAndTheEofMark) {
  EXPECT_TRUE(nameFitsHeader("plain name/\xc3\xa4"));
  // These bytes structure the header: TAB ends the size, LF ends the line, CR is dropped on
  // reading and 0x1A ends the list. A name holding one would not read back as it was written.
  for (const char* name : {"a\rb", "a\nb", "a\tb", "a\x1A" "b"}) EXPECT_FALSE(nameFitsHeader(name));
}

TEST(ChunkSize, DoublesWithTheLevelAndStaysBelowTwoGiB) {
  EXPECT_EQ(chunkSizeForLevel(0), 4 << 20);
  EXPECT_EQ(chunkSizeForLevel(1), 8 << 20);
  EXPECT_EQ(chunkSizeForLevel(8), std::int64_t{1} << 30);
  // Doubling would give 4 MiB * 2^9 = 2^31, one more than a signed 32-bit count can hold, so the
  // top level gets one byte less.
  EXPECT_EQ(chunkSizeForLevel(9), (std::int64_t{1} << 31) - 1);
}

}  // namespace
}  // namespace tulvo
