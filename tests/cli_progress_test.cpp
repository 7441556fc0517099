// What the program shows while it works, on a terminal and elsewhere: on a terminal, counters at
// every positive multiple of 4096 bytes counted and, once the screen has settled, exactly the
// lines that a redirected run writes; written to a file, no counter, backspace or carriage return
// at all, and the models' notes on lines of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_harness.h"
#include "support/test_data.h"

namespace tulvo::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kColumns = 200;

CliOptions onTerminal() {
  CliOptions options;
  options.terminalColumns = kColumns;
  return options;
}

// The counters drawn, in order: each drawing is its text followed by as many backspaces, and its
// first 12 columns are the counter. A drawing whose counter columns are blank is the overall
// figure alone, drawn as a line opens: no counter.
std::vector<long long> counters(const std::string& out) {
  std::vector<long long> found;
  for (std::size_t p = out.find('\b'); p != std::string::npos; p = out.find('\b', p)) {
    std::size_t end = p;
    while (end < out.size() && out[end] == '\b') ++end;
    const std::size_t drawn = end - p;
    const std::string field = drawn >= 12 && p >= drawn ? out.substr(p - drawn, 12) : "";
    if (field != std::string(12, ' ')) found.push_back(field.empty() ? -1 : std::stoll(field));
    p = end;
  }
  return found;
}

// The screen a terminal shows after the output: backspace and carriage return move the cursor,
// every other character overwrites the cell under it. Trailing blanks are dropped.
std::string settledScreen(const std::string& out) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (const char c : out) {
    if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\b') {
      if (column > 0) --column;
    } else {
      std::string& line = lines.back();
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  std::string screen;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    while (!line.empty() && line.back() == ' ') line.pop_back();
    screen += line;
    if (i + 1 < lines.size()) screen += '\n';
  }
  return screen;
}

// The output up to the summary's time, which differs from run to run.
std::string beforeTime(const std::string& out) { return out.substr(0, out.find("Time ")); }

class CliProgress : public CliTest {
 protected:
  void SetUp() override {
    if (!pseudoTerminalAvailable()) GTEST_SKIP() << "no pseudo-terminal here";
    CliTest::SetUp();
  }

  // Runs the arguments redirected and on a terminal (from the same starting files: whatever the
  // first run wrote is removed first) and checks that the terminal settles on the redirected
  // lines. Gives the terminal's output.
  std::string runBoth(const std::vector<std::string>& arguments, const std::vector<std::string>& written) {
    const CliResult file = run(arguments);
    EXPECT_EQ(file.exitCode, 0) << file.out << file.err;
    EXPECT_EQ(file.out.find('\b'), std::string::npos) << file.out;
    EXPECT_EQ(file.out.find('\r'), std::string::npos) << file.out;
    for (const std::string& name : written) fs::remove_all(at(name));
    const CliResult terminal = run(arguments, onTerminal());
    EXPECT_EQ(terminal.exitCode, 0) << terminal.out << terminal.err;
    EXPECT_EQ(settledScreen(beforeTime(terminal.out)), settledScreen(beforeTime(file.out)));
    return terminal.out;
  }
};

TEST_F(CliProgress, CountersAtEveryMultipleOf4096BelowTheBytesCountedNeverAtZero) {
  struct Case {
    std::size_t size;
    std::vector<long long> compressing;  // counts the segment stream: 5 header bytes more
    std::vector<long long> extracting;   // counts the file's bytes
  };
  const Case cases[] = {
      {4091, {}, {}},
      {4092, {4096}, {}},
      {4096, {4096}, {}},
      {4097, {4096}, {4096}},
      {8192, {4096, 8192}, {4096}},
      {12289, {4096, 8192, 12288}, {4096, 8192, 12288}},
  };
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(c.size);
    put(name, std::string(c.size, 'a'));
    EXPECT_EQ(counters(runBoth({"-0", name}, {name + ".tulvo"})), c.compressing) << c.size;
    fs::rename(at(name), at(name + ".original"));
    EXPECT_EQ(counters(runBoth({"-d", name + ".tulvo", "."}, {name})), c.extracting) << c.size;
    // Comparing with the file just extracted.
    EXPECT_EQ(counters(runBoth({"-d", name + ".tulvo", "."}, {})), c.extracting) << c.size;
    EXPECT_EQ(get(name), get(name + ".original"));
  }
}

TEST_F(CliProgress, SecondChunkCountsFromItsOffset) {
  // 5 MiB at level 0: chunks of 4 MiB and 1 MiB, each with a 5-byte segment header.
  put("big", randomBytes(5u << 20, 3));
  const std::vector<long long> drawn = counters(runBoth({"-0", "big"}, {"big.tulvo"}));
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.front(), 4096);
  EXPECT_EQ(drawn.back(), 5242880);
  for (std::size_t i = 1; i < drawn.size(); ++i) EXPECT_LE(drawn[i - 1], drawn[i]) << i;
}

TEST_F(CliProgress, NotesOnLinesOfTheirOwnAtLevelsZeroAndOne) {
  const std::string fixtures = std::string(TULVO_SOURCE_DIR) + "/tests/fixtures/";
  fs::copy_file(fixtures + "image/photo_128x96.bmp", at("photo.bmp"));
  fs::copy_file(fixtures + "jpeg/colour420.jpg", at("colour.jpg"));
  fs::copy_file(fixtures + "jpeg/bad_huffman_length.jpg", at("bad.jpg"));
  std::string text;
  for (int line = 0; text.size() < 20000; ++line) text += "line " + std::to_string(line) + " of some text\n";
  put("text", text);
  for (const char* level : {"-0", "-1"}) {
    fs::remove(at("arc.tulvo"));
    const std::string created = runBoth({level, "arc", "photo.bmp", "colour.jpg", "bad.jpg", "text"}, {"arc.tulvo"});
    fs::remove_all(at("out"));
    const CliResult redirected = run({"-d", "arc.tulvo", "out"});
    ASSERT_EQ(redirected.exitCode, 0) << redirected.err;
    const std::string& out = redirected.out;
    if (level[1] == '0') {
      // Level 0 runs no model: no notes.
      EXPECT_EQ(out.find("JPEG"), std::string::npos) << out;
      EXPECT_EQ(out.find("BMP"), std::string::npos) << out;
      continue;
    }
    // Each note is a line of its own, right before the line of the file it was found in.
    EXPECT_NE(out.find("\nBMP 128x96\nExtracting out/photo.bmp "), std::string::npos) << out;
    EXPECT_NE(out.find("\nJPEG 96x64\nExtracting out/colour.jpg "), std::string::npos) << out;
    EXPECT_NE(out.find(", line 2337: p==end\nExtracting out/bad.jpg "), std::string::npos) << out;
    EXPECT_EQ(out.find("JPEG 96x64 "), std::string::npos) << out;
    EXPECT_NE(created.find("\rBMP 128x96\n"), std::string::npos) << created;
    for (const char* name : {"photo.bmp", "colour.jpg", "bad.jpg", "text"}) {
      EXPECT_EQ(get(std::string("out/") + name), get(name)) << name;
    }
  }
}

TEST_F(CliProgress, OverallFigureFromTheFirstFileOfATreeOfSmallFiles) {
  // 60 files of 100 bytes: none reaches a counter, yet every line shows the figure as it opens,
  // counting the files done of all, from the first line on, when compressing and extracting.
  // No two alike, so that none is stored as a copy of another.
  for (int i = 0; i < 60; ++i) {
    put("tree/f" + std::to_string(100 + i), std::string(97, static_cast<char>('a' + i % 26)) + std::to_string(100 + i));
  }
  const std::string created = runBoth({"-1", "arc", "tree"}, {"arc.tulvo"});
  EXPECT_EQ(counters(created), std::vector<long long>{});
  const std::size_t header = created.find("with 60 file(s)...\n");
  ASSERT_NE(header, std::string::npos) << created;
  const std::size_t firstLine = header + std::string("with 60 file(s)...\n").size();
  const std::size_t firstOpening = created.find(" 100 -> ", firstLine);
  ASSERT_NE(firstOpening, std::string::npos);
  // Right behind the first line's opening: the blank counter and the figure, with 0 of 60 done.
  EXPECT_EQ(created.substr(firstOpening + 8, 24), std::string(12, ' ') + "  0/60 files") << created.substr(firstLine, 200);
  std::size_t figures = 0;
  for (std::size_t at = created.find(" files "); at != std::string::npos; at = created.find(" files ", at + 1)) ++figures;
  EXPECT_EQ(figures, 60u) << "one per line";
  EXPECT_NE(created.find("/60 files  "), std::string::npos);
  const std::string extracted = runBoth({"-d", "arc.tulvo", "out"}, {"out"});
  // The first file's line, whichever file the directory listed first.
  const std::size_t firstExtracted = extracted.find(" 100 -> ", extracted.find("Extracting out/tree/f"));
  ASSERT_NE(firstExtracted, std::string::npos) << extracted.substr(0, 400);
  EXPECT_EQ(extracted.substr(firstExtracted + 8, 30), std::string(12, ' ') + "  0/60 files    0%") << extracted.substr(0, 400);
  EXPECT_EQ(compareTrees(at("tree"), at("out/tree")), "");
}

}  // namespace
}  // namespace tulvo::testing
