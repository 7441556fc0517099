// Pipes: "-" as a file reads standard input, "-" as the archive to create writes it to standard
// output, -d ARCHIVE --stdout writes the files' bytes to standard output, and -d - reads the
// archive from standard input. Each form round-trips a tree through tar in a shell pipeline, and
// what standard output carries is exactly the data, with the run's own lines on standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/archive_format.h"
#include "support/cli_harness.h"
#include "support/test_data.h"

namespace tulvo::testing {
namespace {

namespace fs = std::filesystem;

// The stored names of an archive's header, in order.
std::vector<std::string> archiveNames(const std::string& archive) {
  std::vector<std::string> names;
  std::size_t at = archive.find("\r\n") + 2;
  while (at < archive.size() && archive[at] != '\x1A') {
    const std::size_t tab = archive.find('\t', at);
    const std::size_t end = archive.find("\r\n", tab);
    names.push_back(archive.substr(tab + 1, end - tab - 1));
    at = end + 2;
  }
  return names;
}

class CliPipes : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    put("tree/a.txt", "some text\n");
    put("tree/sub/b.bin", randomBytes(30000, 7));
    put("tree/sub/deeper/c", "");
    put("tree/d.txt", std::string(9000, 'd'));
  }

  // Runs a shell command line in the test's directory; "TULVO" in it stands for the program.
  CliResult shell(std::string script, CliOptions options = {}) const {
    for (std::size_t at; (at = script.find("TULVO")) != std::string::npos;) script.replace(at, 5, "'" + std::string(TULVO_BINARY) + "'");
    options.workingDirectory = dir_;
    return runProcess("/bin/sh", {"-c", "set -e; " + script}, options);
  }

  // The tree extracted by tar from restored/ equals the original.
  void expectRestored() {
    EXPECT_EQ(compareTrees(at("tree"), at("restored/tree")), "");
  }
};

TEST_F(CliPipes, StandardInputIsSpooledAndStoredAsStdinOrUnderItsName) {
  const CliResult created = shell("tar -cf - tree | TULVO -1 s -");
  ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
  EXPECT_NE(created.out.find("Creating archive s.tulvo with 1 file(s)...\nstdin "), std::string::npos) << created.out;
  EXPECT_EQ(archiveNames(get("s.tulvo")), std::vector<std::string>{"stdin"});
  // --name in both forms, before or after the level.
  for (const char* script : {"tar -cf - tree | TULVO -1 --name tree.tar n -", "tar -cf - tree | TULVO --name=tree.tar -0 m -"}) {
    const CliResult named = shell(script);
    ASSERT_EQ(named.exitCode, 0) << named.err;
  }
  EXPECT_EQ(archiveNames(get("n.tulvo")), std::vector<std::string>{"tree.tar"});
  EXPECT_EQ(archiveNames(get("m.tulvo")), std::vector<std::string>{"tree.tar"});
  const CliResult extracted = shell("TULVO -d n.tulvo out && mkdir restored && tar -xf out/tree.tar -C restored");
  ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
  expectRestored();
  // Standard input with files beside it, and an empty standard input.
  const CliResult mixed = shell("printf 'piped' | TULVO -0 mix tree/a.txt -");
  ASSERT_EQ(mixed.exitCode, 0) << mixed.err;
  EXPECT_EQ(archiveNames(get("mix.tulvo")), (std::vector<std::string>{"a.txt", "stdin"}));
  EXPECT_EQ(shell("TULVO -0 empty - < /dev/null").exitCode, 0);
  EXPECT_EQ(archiveNames(get("empty.tulvo")), std::vector<std::string>{"stdin"});
  ASSERT_EQ(shell("TULVO -d mix.tulvo mixed").exitCode, 0);
  EXPECT_EQ(get("mixed/stdin"), "piped");
}

TEST_F(CliPipes, StandardInputOnceAndOnlyUnderANameAnArchiveCanHold) {
  struct Case {
    const char* script;
    const char* err;
  };
  const Case cases[] = {
      {"echo x | TULVO -0 twice - -", "-: standard input is given twice\n"},
      // The spool goes to $TMPDIR; one that cannot be made ends the run before the archive exists.
      {"echo x | TMPDIR=/nonexistent/dir TULVO -0 bad -",
       "standard input: cannot create a temporary file to spool it in (No such file or directory)\n"},
      {"echo x | TULVO -0 --name ../up bad -", "--name ../up: an archive cannot store this name (empty, absolute, with a \"..\" component, or holding CR, LF, TAB or 0x1A)\n"},
      {"echo x | TULVO -0 --name= bad -", "--name : an archive cannot store this name (empty, absolute, with a \"..\" component, or holding CR, LF, TAB or 0x1A)\n"},
      {"echo x | TULVO -0 --name /abs bad -", "--name /abs: an archive cannot store this name (empty, absolute, with a \"..\" component, or holding CR, LF, TAB or 0x1A)\n"},
  };
  for (const Case& c : cases) {
    const CliResult result = shell(c.script);
    EXPECT_EQ(result.exitCode, 2) << c.script;
    EXPECT_EQ(result.err, c.err) << c.script;
    EXPECT_EQ(result.out, "") << c.script;
  }
  EXPECT_FALSE(fileExists(at("twice.tulvo")));
  EXPECT_FALSE(fileExists(at("bad.tulvo")));
  EXPECT_EQ(temporaryArchivesIn(dir_), std::vector<std::string>{});
}

TEST_F(CliPipes, ArchiveToStandardOutputIsTheArchiveAFileWouldHold) {
  const CliResult piped = shell("TULVO -1 - tree > piped.tulvo");
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  // The run's own lines go to standard error; standard output is only the archive.
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err.rfind("Creating archive standard output with 4 file(s)...\n", 0), 0u) << piped.err;
  EXPECT_NE(piped.err.find(" bits per byte)\n"), std::string::npos) << piped.err;
  ASSERT_EQ(run({"-1", "filed", "tree"}).exitCode, 0);
  EXPECT_EQ(get("piped.tulvo"), get("filed.tulvo"));
  EXPECT_EQ(temporaryArchivesIn(dir_), std::vector<std::string>{});
  // Standard input straight to standard output, then through tar again.
  const CliResult both = shell("tar -cf - tree | TULVO -1 - - > both.tulvo && TULVO -d both.tulvo out && mkdir restored && "
                               "tar -xf out/stdin -C restored");
  ASSERT_EQ(both.exitCode, 0) << both.err;
  expectRestored();
}

TEST_F(CliPipes, ArchiveIsNeverWrittenToATerminal) {
  ASSERT_TRUE(pseudoTerminalAvailable());
  CliOptions terminal;
  terminal.terminalColumns = 80;
  const CliResult result = run({"-0", "-", "tree"}, terminal);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err, "-: standard output is a terminal; an archive is not written to it (redirect or pipe it)\n");
  EXPECT_EQ(result.out, "");
}

TEST_F(CliPipes, FilesToStandardOutputInArchiveOrderEachCheckedFirst) {
  const CliResult created = shell("tar -cf - tree | TULVO -1 --name tree.tar t - && TULVO -0 files tree");
  ASSERT_EQ(created.exitCode, 0) << created.err;
  const CliResult restored = shell("mkdir restored && TULVO -d t.tulvo --stdout | tar -xf - -C restored");
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  expectRestored();
  EXPECT_NE(restored.err.find("Writing tree.tar "), std::string::npos) << restored.err;
  // Selected files, in the archive's order whatever the order of the names; nothing else.
  const CliResult selected = shell("TULVO -d files.tulvo --stdout tree/d.txt tree/a.txt > selected");
  ASSERT_EQ(selected.exitCode, 0) << selected.err;
  const std::vector<std::string> order = archiveNames(get("files.tulvo"));
  std::string expected;
  for (const std::string& name : order) {
    if (name == "tree/a.txt" || name == "tree/d.txt") expected += get(name);
  }
  EXPECT_EQ(get("selected"), expected);
  EXPECT_FALSE(fileExists(at("tree.tulvo")));
  // A name that selects nothing is reported, the rest still written.
  const CliResult missing = shell("TULVO -d files.tulvo --stdout tree/a.txt nothing > one");
  EXPECT_EQ(missing.exitCode, 1);
  // With the bytes on standard output, every line of the run goes to standard error.
  EXPECT_NE(missing.err.find("\nnothing: not in the archive\nWriting tree/a.txt 10 -> done\n"), std::string::npos) << missing.err;
  EXPECT_EQ(get("one"), "some text\n");
  // A damaged archive writes nothing at all: the trailer is checked before the first file.
  std::string damaged = get("files.tulvo");
  damaged[damaged.size() / 2] ^= 0x20;
  put("damaged.tulvo", damaged);
  const CliResult refused = shell("TULVO -d damaged.tulvo --stdout > written");
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(get("written"), "");
}

TEST_F(CliPipes, ArchiveFromStandardInputIsSpooledAndCheckedBeforeAnyFileIsWritten) {
  // All four forms in one pipeline: tar into standard input, the archive through two pipes, the
  // bytes out to tar again.
  const CliResult chain =
      shell("mkdir restored && tar -cf - tree | TULVO -1 - - | TULVO -d - --stdout | tar -xf - -C restored");
  ASSERT_EQ(chain.exitCode, 0) << chain.err;
  expectRestored();
  fs::remove_all(at("restored"));
  // Read from standard input into a directory.
  ASSERT_EQ(run({"-0", "arc", "tree"}).exitCode, 0);
  const CliResult extracted = shell("TULVO -d - out < arc.tulvo");
  ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
  EXPECT_EQ(extracted.out.rfind("Extracting 4 file(s) from standard input -0\n", 0), 0u) << extracted.out;
  EXPECT_EQ(compareTrees(at("tree"), at("out/tree")), "");
  EXPECT_EQ(shell("TULVO --test - < arc.tulvo").exitCode, 0);
  EXPECT_EQ(shell("TULVO --list - < arc.tulvo").exitCode, 0);
  // Damaged or cut short: refused before any directory or file is made.
  std::string damaged = get("arc.tulvo");
  damaged[damaged.size() - 30] ^= 0x01;
  put("damaged.tulvo", damaged);
  put("short.tulvo", get("arc.tulvo").substr(0, get("arc.tulvo").size() - 5));
  for (const char* archive : {"damaged.tulvo", "short.tulvo"}) {
    const CliResult refused = shell(std::string("TULVO -d - refused < ") + archive);
    EXPECT_EQ(refused.exitCode, 2) << archive;
    EXPECT_EQ(refused.err, "standard input: archive truncated or damaged\n") << archive;
    EXPECT_FALSE(fileExists(at("refused"))) << archive;
  }
}

}  // namespace
}  // namespace tulvo::testing
