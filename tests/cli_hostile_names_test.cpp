// Names that would act on a terminal never reach it raw. Linux names may hold any byte but '/'
// and NUL, so a tree of real files can carry terminal escapes (a title, a clear screen, a link, a
// C1 CSI) and bytes that are not UTF-8; an archive may carry anything. Every run that prints such
// a name (creating, listing, testing, extracting, comparing, and the errors about missing,
// refused, unmatched and damaged names) must show it escaped: the output, standard output on a
// pseudo-terminal and standard error alike, holds no control byte but LF, CR and backspace (the
// progress uses the last two), no DEL, no C1 control and nothing that is not valid UTF-8.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/archive_format.h"
#include "support/cli_harness.h"

namespace tulvo::testing {
namespace {

struct HostileName {
  const char* label;
  std::string raw;      // the bytes of the name
  std::string escaped;  // how every message shows them
};

// Every case is a name that is valid on Linux and fits an archive header (no CR, LF, TAB, 0x1A).
const std::vector<HostileName>& hostileNames() {
  static const std::vector<HostileName> names = {
      {"title", "t\x1b]0;OWNED\x07x", "t\\x1b]0;OWNED\\x07x"},
      {"clear", "c\x1b[2Jx", "c\\x1b[2Jx"},
      {"link", "l\x1b]8;;https:evil.example\x1b\\text\x1b]8;;\x1b\\x", "l\\x1b]8;;https:evil.example\\x1b\\text\\x1b]8;;\\x1b\\x"},
      {"c1csi", "k\xc2\x9b" "31mx", "k\\xc2\\x9b31mx"},
      {"loneff", "f\xffx", "f\\xffx"},
      {"soh", "s\x01x", "s\\x01x"},
      {"del", "d\x7fx", "d\\x7fx"},
      {"utf8", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // valid UTF-8 stays as it is
  };
  return names;
}

// Length of the valid UTF-8 sequence at text[p] (1 to 4), 0 when none starts there. Written from
// the encoding's rules, independently of the program's own check.
std::size_t utf8SequenceAt(const std::string& text, std::size_t p) {
  const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned lead = byte(p);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (byte(p + 1) < low || byte(p + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(p + k) & 0xC0u) != 0x80u) return 0;
  }
  return length;
}

// "" when the output is safe for a terminal, else where and what the first unsafe byte is.
std::string unsafeByteIn(const std::string& output) {
  for (std::size_t p = 0; p < output.size();) {
    const auto c = static_cast<unsigned char>(output[p]);
    const std::size_t length = utf8SequenceAt(output, p);
    std::string problem;
    if (length == 0) {
      problem = "invalid UTF-8";
    } else if (length == 1 && ((c < 0x20 && c != '\n' && c != '\r' && c != '\b') || c == 0x7F)) {
      problem = "control byte";
    } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(output[p + 1]) < 0xA0) {
      problem = "C1 control";
    }
    if (!problem.empty()) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", c);
      const std::size_t from = p >= 40 ? p - 40 : 0;
      return problem + " " + hex + " at " + std::to_string(p) + " after \"" + output.substr(from, p - from) + "\"";
    }
    p += length;
  }
  return "";
}

CliOptions onTerminal() {
  CliOptions options;
  // Without a pseudo-terminal standard output goes to a file; the check holds there too.
  options.terminalColumns = pseudoTerminalAvailable() ? 120 : 0;
  return options;
}

class HostileNames : public CliTest {
 protected:
  // Runs the program and checks both of its outputs; returns the result for further checks.
  CliResult runChecked(const std::string& what, const std::vector<std::string>& arguments) {
    CliOptions options = onTerminal();
    options.workingDirectory = dir_;
    const CliResult result = runTulvoBinary(arguments, options);
    EXPECT_EQ(unsafeByteIn(result.out), "") << what << ": standard output";
    EXPECT_EQ(unsafeByteIn(result.err), "") << what << ": standard error";
    return result;
  }
};

TEST_F(HostileNames, RealFilesAreShownEscapedInEveryRun) {
  // Each name as a directory and as a file inside it, so that the extraction reports the
  // directories it creates, too.
  for (const HostileName& name : hostileNames()) {
    put("src/" + name.raw + "/" + name.raw, std::string("content of ") + name.label);
  }
  // The archive's own name is hostile too.
  const std::string archive = "arc\x1b]0;A\x07";
  const std::string archiveShown = "arc\\x1b]0;A\\x07";
  const CliResult created = runChecked("create", {"-0", archive, "src"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_NE(created.out.find("Creating archive " + archiveShown + ".tulvo"), std::string::npos) << created.out;
  for (const HostileName& name : hostileNames()) {
    EXPECT_NE(created.out.find("src/" + name.escaped + "/" + name.escaped), std::string::npos) << name.label;
  }

  const CliResult listed = runChecked("list", {"--list", archive + ".tulvo"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("Archive " + archiveShown + ".tulvo"), std::string::npos) << listed.out;
  for (const HostileName& name : hostileNames()) {
    EXPECT_NE(listed.out.find("src/" + name.escaped + "/" + name.escaped), std::string::npos) << name.label;
  }

  const CliResult tested = runChecked("test", {"--test", archive + ".tulvo"});
  EXPECT_EQ(tested.exitCode, 0) << tested.err;

  const CliResult extracted = runChecked("extract", {"-d", archive + ".tulvo", "out"});
  EXPECT_EQ(extracted.exitCode, 0) << extracted.err;
  EXPECT_EQ(compareTrees(at("src"), at("out/src")), "");
  for (const HostileName& name : hostileNames()) {
    EXPECT_NE(extracted.out.find("Created directory out/src/" + name.escaped), std::string::npos) << name.label;
  }

  const CliResult compared = runChecked("compare", {"-d", archive + ".tulvo", "out"});
  EXPECT_EQ(compared.exitCode, 0) << compared.err;

  // Error messages about names: a selection that matches nothing, an argument that is missing,
  // a path that is neither extracted nor compared because a directory stands there.
  const HostileName& title = hostileNames()[0];
  const CliResult unmatched = runChecked("unmatched", {"-d", archive + ".tulvo", "again", "src/" + title.raw + "/nothing"});
  EXPECT_EQ(unmatched.exitCode, 1);
  EXPECT_NE(unmatched.err.find("src/" + title.escaped + "/nothing: not in the archive"), std::string::npos) << unmatched.err;

  const CliResult missing = runChecked("missing", {"-0", "other", "src", "gone" + title.raw});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("gone" + title.escaped + ": not found"), std::string::npos) << missing.err;

  ASSERT_EQ(::mkdir(at("blocked").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(at("blocked/src").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(at("blocked/src/" + title.raw).c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(at("blocked/src/" + title.raw + "/" + title.raw).c_str(), 0777), 0);
  const CliResult blocked = runChecked("blocked", {"-d", archive + ".tulvo", "blocked"});
  EXPECT_EQ(blocked.exitCode, 1);
  EXPECT_NE(blocked.err.find("src/" + title.escaped + "/" + title.escaped + ": exists and is not a regular file"),
            std::string::npos)
      << blocked.err;
}

TEST_F(HostileNames, ArchiveAndFileNamesInErrorsAreEscaped) {
  const std::string bad = "bad\x1b[2J\xff.tulvo";
  const std::string badShown = "bad\\x1b[2J\\xff.tulvo";
  put(bad, "not an archive at all\r\n");
  const CliResult notArchive = runChecked("not an archive", {"-d", bad, "out"});
  EXPECT_EQ(notArchive.exitCode, 2);
  EXPECT_NE(notArchive.err.find(badShown + ": not a tulvo file"), std::string::npos) << notArchive.err;

  // A header cut before its end.
  put(bad, "tulvo -0\r\n5\tname\r\n");
  const CliResult cut = runChecked("cut header", {"--list", bad});
  EXPECT_EQ(cut.exitCode, 2);
  EXPECT_NE(cut.err.find(badShown + ": header corrupted at"), std::string::npos) << cut.err;

  const CliResult absent = runChecked("absent archive", {"--list", "no\x1b]0;T\x07.tulvo"});
  EXPECT_EQ(absent.exitCode, 2);
  EXPECT_NE(absent.err.find("no\\x1b]0;T\\x07.tulvo: "), std::string::npos) << absent.err;

  const CliResult option = runChecked("unknown option", {"--\x1b[2Jx", "a"});
  EXPECT_EQ(option.exitCode, 2);
  EXPECT_NE(option.err.find("--\\x1b[2Jx"), std::string::npos) << option.err;
}

TEST_F(HostileNames, InterruptedRunShowsTheArchiveNameEscaped) {
  put("big", randomBytes(600000, 51));
  CliOptions options = onTerminal();
  options.workingDirectory = dir_;
  options.duringRun = [&](pid_t child) {
    waitUntil([&] { return !temporaryArchivesIn(dir_).empty(); });
    ::kill(child, SIGINT);
  };
  const CliResult result = runTulvoBinary({"-1", "arc\x1b[2J\x9b", "big"}, options);
  EXPECT_EQ(result.exitCode, 128 + SIGINT) << result.err;
  EXPECT_EQ(unsafeByteIn(result.out), "");
  EXPECT_EQ(unsafeByteIn(result.err), "");
  EXPECT_NE(result.err.find("arc\\x1b[2J\\x9b.tulvo: interrupted by signal 2"), std::string::npos) << result.err;
}

TEST_F(HostileNames, CraftedStoredNamesAreEscapedWhenListedExtractedAndRefused) {
  // Stored names no file system made: every control a header can hold, C1 controls and invalid
  // UTF-8, some of them refused (absolute, with ".."), one whose data is damaged.
  std::vector<StoredFile> files;
  for (const HostileName& name : hostileNames()) files.push_back({"n/" + name.raw, name.label});
  std::string controls = "all";
  for (int c = 1; c < 0x20; ++c) {
    if (c != '\r' && c != '\n' && c != '\t' && c != 0x1A) controls += static_cast<char>(c);
  }
  controls += "\x7f\xc2\x80\xc2\x9f\xed\xa0\x80\xf8\x80";
  files.push_back({"n/" + controls, "controls"});
  files.push_back({"/abs\x1b]0;X\x07", "absolute"});
  files.push_back({"n/../up\x1b[2J", "dotdot"});
  const std::string archive = level0Archive(files);
  put("crafted.tulvo", archive);

  const CliResult listed = runChecked("list", {"--list", "crafted.tulvo"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  for (const HostileName& name : hostileNames()) EXPECT_NE(listed.out.find("n/" + name.escaped), std::string::npos) << name.label;
  EXPECT_NE(listed.out.find("n/all\\x01\\x02"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\\x1f\\x7f\\xc2\\x80\\xc2\\x9f\\xed\\xa0\\x80\\xf8\\x80"), std::string::npos) << listed.out;

  const CliResult extracted = runChecked("extract", {"-d", "crafted.tulvo", "out"});
  EXPECT_EQ(extracted.exitCode, 1);
  EXPECT_NE(extracted.err.find("/abs\\x1b]0;X\\x07: stored name is absolute"), std::string::npos) << extracted.err;
  EXPECT_NE(extracted.err.find("n/../up\\x1b[2J: stored name is absolute"), std::string::npos) << extracted.err;
  for (const HostileName& name : hostileNames()) EXPECT_EQ(get("out/n/" + name.raw), name.label) << name.label;

  // An archive cut inside the first file's data: the run ends with a report naming it.
  const std::size_t position = archive.find("title");
  ASSERT_NE(position, std::string::npos);
  put("cut.tulvo", archive.substr(0, position + 2));
  const CliResult cut = runChecked("cut", {"-d", "cut.tulvo", "out2"});
  EXPECT_EQ(cut.exitCode, 2);
  EXPECT_NE(cut.err.find("out2/n/" + hostileNames()[0].escaped + ": archive truncated"), std::string::npos) << cut.err;
  EXPECT_FALSE(fileExists(at("out2/n/" + hostileNames()[0].raw)));
}

}  // namespace
}  // namespace tulvo::testing
