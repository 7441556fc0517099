// Partial extraction: "tulvo -d archive dir name..." extracts (or compares) only the stored files
// the names select, a name selecting a file or a whole directory below it; the other files are
// decoded and dropped, their checksums still checked; a name that selects nothing is reported
// on stderr and fails the run. At level 0 and at a modelled level, where every later file
// depends on the model having seen the skipped ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/checksum.h"
#include "support/archive_format.h"
#include "support/cli_harness.h"

namespace tulvo::testing {
namespace {

namespace fs = std::filesystem;

// The archived tree, in the order the archive lists it (each argument in turn).
const std::vector<StoredFile>& tree() {
  static const std::vector<StoredFile> files = [] {
    std::string text;
    for (int i = 0; text.size() < 9000; ++i) text += "entry " + std::to_string(i * 31 % 97) + " of the partial test\n";
    return std::vector<StoredFile>{
        {"a.txt", text},
        {"docs/x.txt", text.substr(100, 5000)},
        {"docs/sub/y.txt", "why"},
        {"docs2/z.txt", text.substr(7)},
        {"b.bin", randomBytes(6000, 11)},
    };
  }();
  return files;
}

struct PartialCase {
  const char* name;
  std::vector<std::string> names;     // after the output directory
  std::set<std::string> extracted;    // the stored names that must come out
  int exitCode;
  std::string err;                    // all of stderr
};

const PartialCase kCases[] = {
    {"oneFile", {"docs/x.txt"}, {"docs/x.txt"}, 0, ""},
    {"directory", {"docs"}, {"docs/x.txt", "docs/sub/y.txt"}, 0, ""},
    {"directoryWithSlash", {"docs/sub/"}, {"docs/sub/y.txt"}, 0, ""},
    {"firstAndLast", {"b.bin", "a.txt"}, {"a.txt", "b.bin"}, 0, ""},
    {"notPresent", {"nothing"}, {}, 1, "nothing: not in the archive\n"},
    // "doc" and "docs/x" are beginnings of stored names, not components of them.
    {"partOfAName", {"doc", "docs/x"}, {}, 1, "doc: not in the archive\ndocs/x: not in the archive\n"},
    {"mixed",
     {"b.bin", "gone", "docs/sub", "gone", "docs2/z.txt/"},
     {"b.bin", "docs/sub/y.txt", "docs2/z.txt"},
     1,
     "gone: not in the archive\n"},
};

class CliPartial : public CliTest, public ::testing::WithParamInterface<int> {
 protected:
  void makeArchive(int level) {
    for (const StoredFile& file : tree()) put("in/" + file.name, file.content);
    CliOptions options;
    options.workingDirectory = at("in");
    const CliResult created = runTulvoBinary({"-" + std::to_string(level), "../arc", "a.txt", "docs", "docs2", "b.bin"}, options);
    ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
  }

  // The regular files under a directory of the test, as names relative to it.
  std::set<std::string> filesUnder(const std::string& directory) {
    std::set<std::string> names;
    if (!fs::exists(at(directory))) return names;
    for (const auto& entry : fs::recursive_directory_iterator(at(directory))) {
      if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), at(directory)).string());
    }
    return names;
  }
};

TEST_P(CliPartial, OnlyTheSelectedFilesComeOut) {
  makeArchive(GetParam());
  for (const PartialCase& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at("out"));
    std::vector<std::string> arguments = {"-d", "arc.tulvo", "out"};
    arguments.insert(arguments.end(), c.names.begin(), c.names.end());
    const CliResult result = run(arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(filesUnder("out"), c.extracted);
    for (const StoredFile& file : tree()) {
      const bool selected = c.extracted.count(file.name) != 0;
      if (selected) {
        EXPECT_EQ(get("out/" + file.name), file.content) << file.name;
      }
      // A file that is not selected has no line at all.
      EXPECT_EQ(result.out.find(file.name) != std::string::npos, selected) << file.name << "\n" << result.out;
    }

    // Again over what came out: the selected files are compared, nothing else is touched.
    put("out/stray", "not in the archive, not touched");
    const CliResult again = run(arguments);
    EXPECT_EQ(again.exitCode, c.exitCode) << again.out << again.err;
    std::size_t identical = 0;
    for (std::size_t p = again.out.find("identical"); p != std::string::npos; p = again.out.find("identical", p + 1)) ++identical;
    EXPECT_EQ(identical, c.extracted.size()) << again.out;
    EXPECT_EQ(get("out/stray"), "not in the archive, not touched");
  }
}

TEST_P(CliPartial, SkippedFilesAreStillChecked) {
  // The checksum of docs2/z.txt (the fourth record) is changed and the trailer's own checksum
  // made to fit: only that file's check can find it. Selecting the first file, the run extracts
  // it, then fails on the skipped file, naming it; selecting the last, the run ends before it.
  makeArchive(GetParam());
  std::string archive = get("arc.tulvo");
  const std::string trailer = trailerOf(archive);
  ASSERT_FALSE(trailer.empty());
  const std::size_t trailerStart = archive.size() - trailer.size();
  // The checksums stand after the pad, the version and the two one-byte counts, 4 bytes each.
  archive[trailerStart + 7 + 3 * 4] ^= 1;
  const std::size_t sealAt = archive.size() - 20;
  std::uint64_t seal = Checksum64::of(archive.data() + trailerStart, sealAt - trailerStart);
  for (int k = 7; k >= 0; --k, seal >>= 8) archive[sealAt + static_cast<std::size_t>(k)] = static_cast<char>(seal & 255u);
  put("bad.tulvo", archive);

  const CliResult first = run({"-d", "bad.tulvo", "out", "a.txt"});
  EXPECT_EQ(first.exitCode, 2) << first.out << first.err;
  EXPECT_EQ(first.err, "docs2/z.txt: checksum mismatch (archive damaged)\n");
  EXPECT_EQ(get("out/a.txt"), tree()[0].content);
  const CliResult last = run({"-d", "bad.tulvo", "out2", "b.bin"});
  EXPECT_EQ(last.exitCode, 2);
  EXPECT_FALSE(fs::exists(at("out2/b.bin")));
}

TEST_F(CliTest, NotesOfSkippedFilesAreNotShown) {
  fs::copy_file(std::string(TULVO_SOURCE_DIR) + "/tests/fixtures/jpeg/colour420.jpg", at("colour.jpg"));
  put("a.txt", "text after the picture");
  ASSERT_EQ(run({"-1", "arc", "colour.jpg", "a.txt"}).exitCode, 0);
  const CliResult skipped = run({"-d", "arc.tulvo", "out", "a.txt"});
  EXPECT_EQ(skipped.exitCode, 0) << skipped.err;
  EXPECT_EQ(skipped.out.find("JPEG"), std::string::npos) << skipped.out;
  EXPECT_EQ(get("out/a.txt"), "text after the picture");
  const CliResult selected = run({"-d", "arc.tulvo", "out", "colour.jpg"});
  EXPECT_NE(selected.out.find("\nJPEG 96x64\nExtracting out/colour.jpg "), std::string::npos) << selected.out;
}

INSTANTIATE_TEST_SUITE_P(Levels, CliPartial, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& param) { return "level" + std::to_string(param.param); });

}  // namespace
}  // namespace tulvo::testing
