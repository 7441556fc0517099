// Archive integrity through the program: every kind of damage to an archive is reported with a
// failing exit status and never leaves a wrong file under a stored name; archives of the plain
// format (no trailer) still extract; permission bits and modification times come back; --test
// and --list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/checksum.h"
#include "support/archive_format.h"
#include "support/cli_harness.h"

namespace tulvo::testing {
namespace {

namespace fs = std::filesystem;

// The archived tree: text, machine-code-like bytes, a small and an empty file.
struct Input {
  const char* name;
  std::string content;
};

std::vector<Input> inputs() {
  std::string text;
  for (int i = 0; text.size() < 12000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the integrity test\n";
  std::string code;
  for (std::uint32_t i = 0; code.size() < 8000; ++i) {
    code += '\xE8';
    for (int k = 0; k < 4; ++k) code += static_cast<char>((i * 2654435761u) >> (8 * k));
    code += "\x48\x89\xC7";
  }
  return {{"t/text.txt", text}, {"t/code.bin", code}, {"t/small", "small"}, {"t/empty", ""}};
}

std::string bitFlipped(std::string archive, std::size_t at, int bit) {
  archive.at(at) = static_cast<char>(archive.at(at) ^ (1 << bit));
  return archive;
}

// Where a damage lands, found from the archive itself.
struct ArchiveLayout {
  std::size_t headerLength;   // through the 0x1A
  std::size_t trailerLength;
  std::size_t size;
  std::size_t bodyStart() const { return headerLength; }
  std::size_t bodyEnd() const { return size - trailerLength; }  // one past the body's last byte
};

ArchiveLayout layoutOf(const std::string& archive) {
  return {archive.find('\x1A') + 1, trailerOf(archive).size(), archive.size()};
}

struct DamageCase {
  std::string name;
  std::string (*damage)(const std::string& archive, const ArchiveLayout& at);
};

std::vector<DamageCase> damageCases() {
  std::vector<DamageCase> cases = {
      {"headerLevelDigit", [](const std::string& a, const ArchiveLayout&) { return bitFlipped(a, 7, 0); }},
      {"headerMarker", [](const std::string& a, const ArchiveLayout&) { return bitFlipped(a, 10, 1); }},
      // "t/text.txt": a name that still looks like one, and a size digit.
      {"headerName", [](const std::string& a, const ArchiveLayout&) { return bitFlipped(a, a.find("text.txt"), 0); }},
      {"headerSize", [](const std::string& a, const ArchiveLayout&) { return bitFlipped(a, a.find("\r\n") + 2, 0); }},
      {"headerEnd", [](const std::string& a, const ArchiveLayout& at) { return bitFlipped(a, at.headerLength - 1, 2); }},
      {"bodyStart", [](const std::string& a, const ArchiveLayout& at) { return bitFlipped(a, at.bodyStart(), 0); }},
      {"bodyMiddle", [](const std::string& a, const ArchiveLayout& at) { return bitFlipped(a, (at.bodyStart() + at.bodyEnd()) / 2, 4); }},
      {"bodyEnd", [](const std::string& a, const ArchiveLayout& at) { return bitFlipped(a, at.bodyEnd() - 1, 0); }},
      {"trailerPad", [](const std::string& a, const ArchiveLayout& at) { return bitFlipped(a, at.bodyEnd(), 7); }},
      {"trailerRecord", [](const std::string& a, const ArchiveLayout& at) { return bitFlipped(a, at.bodyEnd() + 9 + 3, 5); }},
      {"trailerChecksum", [](const std::string& a, const ArchiveLayout& at) { return bitFlipped(a, at.size - 20, 0); }},
      {"trailerMagic", [](const std::string& a, const ArchiveLayout& at) { return bitFlipped(a, at.size - 1, 1); }},
  };
  for (int sixteenth = 1; sixteenth < 16; ++sixteenth) {
    cases.push_back({"cut" + std::to_string(sixteenth) + "of16", nullptr});
  }
  for (int missing = 1; missing <= 8; ++missing) cases.push_back({"last" + std::to_string(missing) + "BytesMissing", nullptr});
  return cases;
}

std::string damaged(const std::string& archive, const std::string& caseName) {
  const ArchiveLayout at = layoutOf(archive);
  if (caseName.rfind("cut", 0) == 0) {
    const std::size_t sixteenth = std::stoul(caseName.substr(3));
    return archive.substr(0, archive.size() * sixteenth / 16);
  }
  if (caseName.rfind("last", 0) == 0) return archive.substr(0, archive.size() - std::stoul(caseName.substr(4)));
  for (const DamageCase& c : damageCases()) {
    if (c.name == caseName) return c.damage(archive, at);
  }
  ADD_FAILURE() << "no damage case " << caseName;
  return archive;
}

struct DamageParam {
  int level;
  std::string caseName;
};

class CliDamage : public CliTest, public ::testing::WithParamInterface<DamageParam> {
 protected:
  // Archives the inputs at the level; returns the archive's bytes.
  std::string makeArchive(int level) {
    for (const Input& input : inputs()) put(input.name, input.content);
    const CliResult created = run({"-" + std::to_string(level), "t"});
    EXPECT_EQ(created.exitCode, 0) << created.out << created.err;
    return get("t.tulvo");
  }

  // Every file the extraction left must be the archived file of that name; nothing else may be
  // there.
  void expectNoWrongFile(const std::string& directory) {
    std::vector<std::string> expected;
    for (const Input& input : inputs()) expected.push_back(input.name);
    if (!fs::exists(at(directory))) return;
    for (const auto& entry : fs::recursive_directory_iterator(at(directory))) {
      if (!entry.is_regular_file()) continue;
      const std::string name = fs::relative(entry.path(), at(directory)).string();
      bool known = false;
      for (const Input& input : inputs()) {
        if (name != input.name) continue;
        known = true;
        EXPECT_EQ(readFile(entry.path().string()), input.content) << "wrong contents under " << name;
      }
      EXPECT_TRUE(known) << "stray file " << name;
    }
  }
};

TEST_P(CliDamage, IsReportedAndLeavesNoWrongFile) {
  const DamageParam& p = GetParam();
  const std::string archive = makeArchive(p.level);
  put("bad.tulvo", damaged(archive, p.caseName));
  const CliResult extracted = run({"-d", "bad.tulvo", "out"});
  EXPECT_NE(extracted.exitCode, 0) << extracted.out << extracted.err;
  expectNoWrongFile("out");
  // The same archive tested: a failure, nothing written.
  const CliResult tested = run({"--test", "bad.tulvo"});
  EXPECT_NE(tested.exitCode, 0) << tested.out << tested.err;
  // Compared against the right files: a failure too, and the files stay as they were.
  for (const Input& input : inputs()) put(std::string("cmp/") + input.name, input.content);
  const CliResult compared = run({"-d", "bad.tulvo", "cmp"});
  EXPECT_NE(compared.exitCode, 0) << compared.out << compared.err;
  expectNoWrongFile("cmp");
}

std::vector<DamageParam> damageParams() {
  std::vector<DamageParam> params;
  for (int level : {0, 1, 5}) {
    for (const DamageCase& c : damageCases()) params.push_back({level, c.name});
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(LevelsAndPlaces, CliDamage, ::testing::ValuesIn(damageParams()),
                         [](const ::testing::TestParamInfo<DamageParam>& param) {
                           return "level" + std::to_string(param.param.level) + "_" + param.param.caseName;
                         });

using CliIntegrity = CliTest;

TEST_F(CliIntegrity, PlainFormatArchivesStillExtract) {
  // Built byte by byte as the plain format defines it: no marker, no trailer.
  put("plain.tulvo", level0Archive({{"a", "alpha"}, {"d/b", "beta"}, {"e", ""}}));
  const CliResult result = run({"-d", "plain.tulvo", "out"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("plain.tulvo: archive carries no checksums; its files cannot be verified\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(get("out/a"), "alpha");
  EXPECT_EQ(get("out/d/b"), "beta");
  EXPECT_EQ(get("out/e"), "");

  // Our modelled archive with marker and trailer taken away is a plain-format archive.
  for (const Input& input : inputs()) put(input.name, input.content);
  ASSERT_EQ(run({"-5", "t"}).exitCode, 0);
  put("t5.tulvo", plainFormatArchive(get("t.tulvo")));
  const CliResult modelled = run({"-d", "t5.tulvo", "out5"});
  EXPECT_EQ(modelled.exitCode, 0) << modelled.out << modelled.err;
  EXPECT_NE(modelled.out.find("carries no checksums"), std::string::npos);
  EXPECT_EQ(compareTrees(at("t"), at("out5/t")), "");
}

TEST_F(CliIntegrity, PermissionBitsAndModificationTimesComeBack) {
  struct Meta {
    const char* name;
    mode_t mode;
    mode_t restored;
    std::int64_t seconds;
    long nanoseconds;
  };
  // Set-id and sticky bits are archived but never restored.
  const Meta files[] = {{"m/plain", 0644, 0644, 1000000000, 0},
                        {"m/private", 0600, 0600, 1600000000, 999999999},
                        {"m/script", 0755, 0755, 1700000000, 123456789},
                        {"m/setid", 06755, 0755, 1234567890, 5},
                        {"m/empty", 0640, 0640, 86400, 1}};
  for (const Meta& f : files) {
    put(f.name, std::string(f.name) == "m/empty" ? "" : f.name);
    ASSERT_EQ(::chmod(at(f.name).c_str(), f.mode), 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(f.seconds), f.nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(f.name).c_str(), times, 0), 0);
  }
  for (const char* level : {"-0", "-2"}) {
    fs::remove_all(at("out"));
    fs::remove(at("m.tulvo"));
    ASSERT_EQ(run({level, "m"}).exitCode, 0) << level;
    const CliResult result = run({"-d", "m.tulvo", "out"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    for (const Meta& f : files) {
      struct stat info;
      ASSERT_EQ(::stat(at(std::string("out/") + f.name).c_str(), &info), 0) << f.name;
      EXPECT_EQ(info.st_mode & 07777, f.restored) << level << " " << f.name;
      EXPECT_EQ(info.st_mtim.tv_sec, f.seconds) << level << " " << f.name;
      EXPECT_EQ(info.st_mtim.tv_nsec, f.nanoseconds) << level << " " << f.name;
    }
  }
}

// The trailer (version 1) of a one-file level-0 archive, spelled out field by field, and the
// archive built from those bytes reads back: the layout is pinned by more than digests.
std::string bigEndian(std::uint64_t value, int bytes) {
  std::string text;
  for (int k = bytes - 1; k >= 0; --k) text += static_cast<char>(value >> (8 * k));
  return text;
}

std::uint64_t checksumOf(const std::string& bytes) { return Checksum64::of(bytes.data(), bytes.size()); }

TEST_F(CliIntegrity, VersionOneTrailerOfAOneFileArchiveFieldByField) {
  const std::string content = "tulvo trailer";
  put("f", content);
  ASSERT_EQ(::chmod(at("f").c_str(), 0640), 0);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(1700000000), 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0);
  ASSERT_EQ(run({"-0", "arc", "f"}).exitCode, 0);

  const std::string header = std::string("tulvo -0 xxh3\r\n13\tf\r\n\x1A", 22);
  const std::string body = std::string("\0\0\0\0\x0D", 5) + content;  // one plain segment
  std::string trailer;
  trailer += std::string(4, '\xFF');              // read-ahead pad
  trailer += '\x01';                              // version
  trailer += bigEndian(1, 4);                     // file count
  trailer += bigEndian(checksumOf(content), 8);   // the file's checksum
  trailer += '\0';                                // flags
  trailer += bigEndian(0640, 4);                  // permission bits
  trailer += bigEndian(1700000000, 8);            // modification time, seconds
  trailer += bigEndian(123456789, 4);             // and nanoseconds
  trailer += bigEndian(body.size(), 8);           // body length
  trailer += bigEndian(checksumOf(header), 8);    // header checksum
  trailer += bigEndian(checksumOf(body), 8);      // body checksum
  trailer += bigEndian(checksumOf(trailer), 8);   // checksum of the trailer so far
  trailer += bigEndian(trailer.size() + 4 + 8, 4);  // the trailer's length
  trailer += "tulvoTRL";                          // magic
  ASSERT_EQ(trailer.size(), 9u + 25u + 44u);
  // The program writes the same header and body, then a version 3 trailer (spelled out in
  // frontend_trailer_test); the version 1 trailer above is one it still reads.
  const std::string archive = get("arc.tulvo");
  EXPECT_EQ(archive.substr(0, header.size()), header);
  EXPECT_EQ(archive.substr(header.size(), body.size()), body);
  EXPECT_EQ(archive.size(), header.size() + body.size() + trailerOf(archive).size());
  EXPECT_EQ(trailerOf(archive).substr(0, 7), std::string("\xFF\xFF\xFF\xFF\x03\x01\x00", 7));

  // The spelled-out bytes, not the program's, extract with their mode and time.
  put("pinned.tulvo", header + body + trailer);
  const CliResult extracted = run({"-d", "pinned.tulvo", "out"});
  ASSERT_EQ(extracted.exitCode, 0) << extracted.out << extracted.err;
  EXPECT_EQ(get("out/f"), content);
  struct stat info;
  ASSERT_EQ(::stat(at("out/f").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 123456789);
}

// A level-0 archive of one file "f" of six listed bytes whose last three are zeros, with a trailer
// spelled out as version 2 would be written: flags, version byte and real length as given (33-byte
// records when version2Records), every checksum and length computed, so that only the field under
// test can make it wrong.
std::string shrunkArchive(std::uint8_t version, bool version2Records, std::uint8_t flags, std::uint64_t realLength) {
  const std::string header = std::string("tulvo -0 xxh3\r\n6\tf\r\n\x1A", 21);
  const std::string content("abc\0\0\0", 6);
  const std::string body = std::string("\0\0\0\0\x06", 5) + content;
  std::string trailer = std::string(4, '\xFF') + static_cast<char>(version) + bigEndian(1, 4);
  trailer += bigEndian(checksumOf(content), 8) + static_cast<char>(flags) + bigEndian(0644, 4) + bigEndian(1700000000, 8) +
             bigEndian(0, 4);
  if (version2Records) trailer += bigEndian(realLength, 8);
  trailer += bigEndian(body.size(), 8) + bigEndian(checksumOf(header), 8) + bigEndian(checksumOf(body), 8);
  trailer += bigEndian(checksumOf(trailer), 8);
  trailer += bigEndian(trailer.size() + 12, 4) + "tulvoTRL";
  return header + body + trailer;
}

struct ShrunkRecordCase {
  const char* name;
  std::string archive;
  int exitCode;
  const char* err;
  std::optional<std::string> extracted;  // none: no file
};

class CliShrunkRecord : public CliTest, public ::testing::WithParamInterface<ShrunkRecordCase> {};

TEST_P(CliShrunkRecord, RealLengthIsWrittenOrTheTrailerRefused) {
  const ShrunkRecordCase& c = GetParam();
  put("a.tulvo", c.archive);
  const CliResult result = run({"-d", "a.tulvo", "out"});
  EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
  EXPECT_EQ(result.err, c.err) << result.out;
  if (c.extracted.has_value()) {
    EXPECT_EQ(get("out/f"), *c.extracted);
  } else {
    EXPECT_FALSE(fileExists(at("out/f")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliShrunkRecord,
    ::testing::Values(
        ShrunkRecordCase{"shrank", shrunkArchive(2, true, 2, 3), 1, "out/f: shrank from 6 to 3 bytes while it was archived\n", "abc"},
        ShrunkRecordCase{"shrankToNothing", shrunkArchive(2, true, 2, 0), 1, "out/f: shrank from 6 to 0 bytes while it was archived\n", ""},
        // A version-2 trailer without a shrunk file is not what the program writes, but reads.
        ShrunkRecordCase{"version2WithoutShrink", shrunkArchive(2, true, 0, 0), 0, "", std::string("abc\0\0\0", 6)},
        ShrunkRecordCase{"realLengthNotShorter", shrunkArchive(2, true, 2, 6), 2, "a.tulvo: archive truncated or damaged\n", std::nullopt},
        ShrunkRecordCase{"realLengthLonger", shrunkArchive(2, true, 2, 7), 2, "a.tulvo: archive truncated or damaged\n", std::nullopt},
        ShrunkRecordCase{"realLengthNegative", shrunkArchive(2, true, 2, ~std::uint64_t{0}), 2, "a.tulvo: archive truncated or damaged\n", std::nullopt},
        ShrunkRecordCase{"realLengthWithoutFlag", shrunkArchive(2, true, 0, 3), 2, "a.tulvo: archive truncated or damaged\n", std::nullopt},
        ShrunkRecordCase{"shrankAndNotArchived", shrunkArchive(2, true, 3, 3), 2, "a.tulvo: archive truncated or damaged\n", std::nullopt},
        ShrunkRecordCase{"unknownFlag", shrunkArchive(2, true, 4, 0), 2, "a.tulvo: archive truncated or damaged\n", std::nullopt},
        ShrunkRecordCase{"shrankFlagInVersion1", shrunkArchive(1, false, 2, 0), 2, "a.tulvo: archive truncated or damaged\n", std::nullopt},
        ShrunkRecordCase{"version1ByteWithLongRecords", shrunkArchive(1, true, 2, 3), 2, "a.tulvo: archive truncated or damaged\n", std::nullopt},
        ShrunkRecordCase{"version2ByteWithShortRecords", shrunkArchive(2, false, 0, 0), 2, "a.tulvo: archive truncated or damaged\n", std::nullopt},
        ShrunkRecordCase{"version3", shrunkArchive(3, true, 2, 3), 2, "a.tulvo: archive truncated or damaged\n", std::nullopt}),
    [](const ::testing::TestParamInfo<ShrunkRecordCase>& param) { return std::string(param.param.name); });

TEST_F(CliIntegrity, TestChecksEverythingAndWritesNothing) {
  for (const Input& input : inputs()) put(input.name, input.content);
  ASSERT_EQ(run({"-3", "t"}).exitCode, 0);
  fs::remove_all(at("t"));
  const CliResult good = run({"--test", "t.tulvo"});
  EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
  EXPECT_EQ(good.out.rfind("Testing 4 file(s) from t.tulvo -3\n", 0), 0u) << good.out;
  for (const Input& input : inputs()) {
    EXPECT_NE(good.out.find("Testing " + std::string(input.name) + " " + std::to_string(input.content.size()) + " -> "),
              std::string::npos)
        << input.name;
    EXPECT_FALSE(fileExists(at(input.name))) << input.name;
  }
  EXPECT_EQ(good.err, "");

  // A damaged body: the file where the damage lies fails, and the run ends.
  const std::string archive = get("t.tulvo");
  put("bad.tulvo", damaged(archive, "bodyMiddle"));
  const CliResult bad = run({"--test", "bad.tulvo"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("archive"), std::string::npos) << bad.err;

  // Without checksums only the structure can be checked; the run says so.
  put("plain.tulvo", plainFormatArchive(archive));
  const CliResult plain = run({"--test", "plain.tulvo"});
  EXPECT_EQ(plain.exitCode, 0) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("carries no checksums"), std::string::npos);

  // --test takes exactly one archive.
  EXPECT_EQ(run({"--test"}).exitCode, 2);
  EXPECT_EQ(run({"--test", "t.tulvo", "more"}).exitCode, 2);
}

TEST_F(CliIntegrity, ListShowsLevelChecksumsSizesTimesAndNames) {
  put("l/a", "alpha");
  put("l/b", "");
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("l/a").c_str(), times, 0), 0);
  ASSERT_EQ(run({"-4", "l"}).exitCode, 0);
  const CliResult listed = run({"--list", "l.tulvo"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("Archive l.tulvo: level 4, with checksums, 2 file(s)\n", 0), 0u) << listed.out;
  char when[32];
  const std::time_t seconds = 1700000000;
  struct tm local;
  ::localtime_r(&seconds, &local);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  // As tar -tv: type and mode, owner, size, time, name; the directory l too; then the total.
  struct stat info;
  ASSERT_EQ(::stat(at("l/a").c_str(), &info), 0);
  const std::string owner = std::to_string(info.st_uid) == "0" ? "root/root" : "";
  char line[160];
  std::snprintf(line, sizeof line, "%s %-13s %12d %-19s %s\n", "-rw-r--r--", owner.c_str(), 5, when, "l/a");
  if (!owner.empty()) {
    EXPECT_NE(listed.out.find(line), std::string::npos) << line << listed.out;
  }
  EXPECT_NE(listed.out.find(" " + std::string(when) + " l/a\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\nd"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" l\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\n3 entries, 5 bytes, archive " + std::to_string(get("l.tulvo").size()) + " bytes\n"), std::string::npos)
      << listed.out;
  EXPECT_EQ(listed.out.find("Time "), std::string::npos);  // nothing decoded, no summary

  // The body is not decoded: damage there does not stop the listing.
  const std::string archive = get("l.tulvo");
  put("body.tulvo", damaged(archive, "bodyMiddle"));
  EXPECT_EQ(run({"--list", "body.tulvo"}).exitCode, 0);
  // The trailer and the header are checked.
  for (const char* place : {"trailerRecord", "headerSize", "last3BytesMissing"}) {
    put("bad.tulvo", damaged(archive, place));
    const CliResult bad = run({"--list", "bad.tulvo"});
    EXPECT_EQ(bad.exitCode, 2) << place << bad.out;
    EXPECT_EQ(bad.err, "bad.tulvo: archive truncated or damaged\n") << place;
  }
  // A plain-format archive lists without times.
  put("plain.tulvo", level0Archive({{"x", "1234"}}));
  const CliResult plain = run({"--list", "plain.tulvo"});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.out, "Archive plain.tulvo: level 0, no checksums, 1 file(s)\n-????????? -                        4 -                   x\n"
                       "1 entry, 4 bytes, archive " + std::to_string(get("plain.tulvo").size()) + " bytes\n");
}

TEST_F(CliIntegrity, FileThatVanishesBeforeItsTurnIsMarkedNotArchived) {
  // The first file takes seconds at level 1; the second is removed once the list is made (the
  // temporary archive stands only after it), while the first is being coded.
  put("first.bin", randomBytes(1 << 20, 7));
  put("victim", "listed, then gone");
  put("keep", "kept");
  CliOptions options;
  bool removed = false;
  options.duringRun = [&](pid_t) {
    removed = waitUntil([&] { return !temporaryArchivesIn(dir_).empty(); }) && ::unlink(at("victim").c_str()) == 0;
  };
  const CliResult created = run({"-1", "arc", "first.bin", "victim", "keep"}, options);
  ASSERT_TRUE(removed) << created.out << created.err;
  EXPECT_EQ(created.exitCode, 1) << created.out << created.err;
  EXPECT_NE(created.err.find("victim: No such file or directory; not archived"), std::string::npos) << created.err;
  ASSERT_TRUE(fileExists(at("arc.tulvo")));

  const CliResult listed = run({"--list", "arc.tulvo"});
  EXPECT_NE(listed.out.find("victim  (not archived)\n"), std::string::npos) << listed.out;
  const CliResult extracted = run({"-d", "arc.tulvo", "out"});
  EXPECT_EQ(extracted.exitCode, 1) << extracted.out << extracted.err;
  EXPECT_NE(extracted.out.find("Skipping out/victim 17 -> not archived\n"), std::string::npos) << extracted.out;
  EXPECT_FALSE(fileExists(at("out/victim")));
  EXPECT_EQ(get("out/keep"), "kept");
  EXPECT_EQ(get("out/first.bin"), get("first.bin"));
}

}  // namespace
}  // namespace tulvo::testing
