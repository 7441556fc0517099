// The command line: options and mode, the usage text, the pause step, archive names, output
// directories and refused stored names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/archive_format.h"
#include "support/cli_harness.h"

namespace tulvo::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built program with chosen argument lists and checks its exit status, both output
// streams and the files it leaves. A test puts input files into its scratch directory, calls run,
// then reads results back with get. Archives are compared with level0Archive, which builds the
// expected bytes from names and contents, once plainFormatArchive has stripped marker and trailer
// from what the program wrote. Runs within one test share the directory, so results are removed or
// --force is given between rounds; an archive left standing would make the next creating run fail.
// Refused options, output directories and their messages are tables of parameterized cases.
bool endsWith(const std::string& text, const std::string& tail) {
  // The size test has to come first: for a text shorter than the tail the subtraction would wrap
  // around, and compare would throw std::out_of_range.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

using CliOptionsTest = CliTest;

// The usage after its first line, as --help prints it (cli_help_test pins the text).
std::string usageBody() {
  // Calls the free function rather than the fixture's run, so this helper works outside a test
  // class.
  const std::string help = runTulvoBinary({"--help"}).out;
  // Were there no newline, find would give npos, npos + 1 wraps to 0, and the whole text would
  // come back.
  return help.substr(help.find('\n') + 1);
}

// Zero columns stands for redirected output, 80 for a terminal of that width; both rounds must
// give the same result.
TEST_F(CliOptionsTest, UsageWithoutArgumentsFailsWithoutPausing) {
  // Redirected and on a terminal alike: the usage on stderr, exit 2, and nothing waits for ENTER.
  for (const int columns : {0, 80}) {
    // Where no pseudo terminal can be had, the terminal round is left out and the redirected one
    // alone decides the test.
    if (columns > 0 && !pseudoTerminalAvailable()) continue;
    CliOptions options;
    options.terminalColumns = columns;
    const CliResult result = run({}, options);
    EXPECT_EQ(result.exitCode, 2);
    // Cuts stderr after its first newline just as usageBody cuts the help text, so the two first
    // lines may differ without failing the test.
    EXPECT_EQ(result.err.substr(result.err.find('\n') + 1), usageBody());
    EXPECT_EQ(result.out, "") << columns;
  }
}

// A level with no names after it leaves nothing to do, which counts as a usage error like an empty
// command line.
TEST_F(CliOptionsTest, UsageAfterAnOptionAloneDoesNotPause) {
  const CliResult result = run({"-5"});
  EXPECT_EQ(result.exitCode, 2);
  // Compares the tail alone, so what stderr holds ahead of the usage body stays open.
  EXPECT_TRUE(endsWith(result.err, usageBody())) << result.err;
  EXPECT_EQ(result.out, "");
}

// Another tool's option, or a typo, is never taken for an archive or a file name.
struct RefusedCase {
  // Becomes part of the test's name through the generator at the table's end, so it must be unique
  // and hold nothing but letters, digits and underscores, as GoogleTest requires.
  const char* name;
  std::vector<std::string> arguments;
  // The whole of stderr without its last newline, which the test adds; text before or after the
  // message fails the case.
  std::string err;
};

class CliRefusedOptions : public CliTest, public ::testing::WithParamInterface<RefusedCase> {};

// Sets up files under names the cases use (arc, file, a.tulvo), so that a run which wrongly
// accepted its options would have something to read, overwrite or extract, and the checks at the
// end would show it.
TEST_P(CliRefusedOptions, EndTheRunBeforeAnythingIsTouched) {
  const RefusedCase& c = GetParam();
  put("arc", "a file");
  put("file", "data");
  put("a.tulvo", level0Archive({{"inside", "x"}}));
  const std::string before = get("a.tulvo");
  for (const int columns : {0, 80}) {
    if (columns > 0 && !pseudoTerminalAvailable()) continue;
    CliOptions options;
    options.terminalColumns = columns;
    const CliResult result = run(c.arguments, options);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, c.err + "\n");
    EXPECT_EQ(result.out, "") << "no pause, nothing else: " << result.out;
  }
  // Lists the directory after the runs and expects exactly the three files put there, so a new
  // archive, an extracted file or a leftover temporary fails the test. Directory order is
  // unspecified, hence the sort; the expected names must stand in sorted order too, with a.tulvo
  // before arc because '.' sorts below 'r'.
  EXPECT_EQ(std::vector<std::string>({"a.tulvo", "arc", "file"}), [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }());
  // The listing compares names alone; this catches an archive rewritten under its old name.
  EXPECT_EQ(get("a.tulvo"), before);
}

// The cases append this to a std::string, not to a literal: adding two character arrays with +
// would not compile.
constexpr char kLevels[] = " (levels are -0 to -9; put -- before a file name that begins with -)";
constexpr char kOneMode[] = " cannot be combined (a run takes one of -0 to -9, -d, --test, --list)";

// Takes the value in the form the program prints, not the raw argument: for an argument holding
// the ESC byte the caller passes the four characters \x1b, written "\\x1b" in the source.
std::string invalidThreads(const std::string& quotedValue) {
  return "invalid --threads value '" + quotedValue + "' (give a count of threads from 1 to 64)";
}

// The order of the options picks the message: -5 then -d gets the general "cannot be combined",
// with both named in the order given, while -d then -5 gets the one about the level an archive was
// made with. In threadsNegative the -1 after --threads is taken as its value, not as level 1, and
// threadsWithoutValue ends the command line right where the value would stand. In "\x1b[2J" the
// bracket ends the hex escape; a hex digit there would be drawn into it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliRefusedOptions,
    ::testing::Values(RefusedCase{"zstdLevel", {"-19", "arc", "file"}, std::string("unknown option -19") + kLevels},
                      RefusedCase{"threads", {"-T4", "x", "file"}, std::string("unknown option -T4") + kLevels},
                      RefusedCase{"twelve", {"-0", "-12", "file"}, std::string("unknown option -12") + kLevels},
                      RefusedCase{"letter", {"-x"}, std::string("unknown option -x") + kLevels},
                      RefusedCase{"afterALongOption", {"--force", "-xz", "arc"}, std::string("unknown option -xz") + kLevels},
                      RefusedCase{"controlInIt", {"-\x1b[2J", "arc"}, std::string("unknown option -\\x1b[2J") + kLevels},
                      RefusedCase{"levelThenExtract", {"-5", "-d", "a.tulvo", "dir"}, std::string("-5 and -d") + kOneMode},
                      RefusedCase{"twoLevels", {"-5", "-6", "arc", "file"}, std::string("-5 and -6") + kOneMode},
                      RefusedCase{"extractThenTest", {"-d", "--test", "a.tulvo"}, std::string("-d and --test") + kOneMode},
                      RefusedCase{"levelAfterExtract", {"-d", "-5", "a.tulvo"},
                                  "-5 after -d: an archive is read at the level it was made with"},
                      RefusedCase{"levelAfterList", {"--list", "-9", "a.tulvo"},
                                  "-9 after --list: an archive is read at the level it was made with"},
                      RefusedCase{"quietAndVerbose", {"-q", "-v", "-0", "arc", "file"}, "--quiet and --verbose cannot be combined"},
                      RefusedCase{"stdoutWithoutExtract", {"-0", "--stdout", "arc", "file"},
                                  "--stdout goes with -d: tulvo -d ARCHIVE --stdout [NAMES...]"},
                      // A thread count is decimal digits alone, 1 to 64, however it is given;
                      // a reading run, which ignores the count, refuses a wrong one all the same.
                      RefusedCase{"threadsZero", {"--threads", "0", "-5", "arc", "file"}, invalidThreads("0")},
                      RefusedCase{"threadsAboveLimit", {"-5", "--threads=65", "arc", "file"}, invalidThreads("65")},
                      RefusedCase{"threadsNegative", {"-5", "--threads", "-1", "arc", "file"}, invalidThreads("-1")},
                      RefusedCase{"threadsTrailingLetter", {"--threads=2x", "-5", "arc", "file"}, invalidThreads("2x")},
                      RefusedCase{"threadsEmpty", {"-5", "--threads", "", "arc", "file"}, invalidThreads("")},
                      RefusedCase{"threadsEmptyAfterEquals", {"--threads=", "arc", "file"}, invalidThreads("")},
                      RefusedCase{"threadsLeadingSpaces", {"--threads", "  3", "-5", "arc", "file"}, invalidThreads("  3")},
                      RefusedCase{"threadsPlusSign", {"--threads=+2", "-5", "arc", "file"}, invalidThreads("+2")},
                      RefusedCase{"threadsHuge", {"--threads", "99999999999999999999", "-5", "arc", "file"},
                                  invalidThreads("99999999999999999999")},
                      RefusedCase{"threadsControl", {"--threads=\x1b[2J", "-5", "arc", "file"}, invalidThreads("\\x1b[2J")},
                      RefusedCase{"threadsOnExtraction", {"-d", "--threads", "2x", "a.tulvo", "out"}, invalidThreads("2x")},
                      RefusedCase{"threadsWithoutValue", {"-5", "--threads"},
                                  "--threads needs a value (--threads=VALUE, or the value as the next argument)"}),
    [](const ::testing::TestParamInfo<RefusedCase>& param) { return std::string(param.param.name); });

// Three orders of the same options must give the same archive, byte for byte once marker and
// trailer are stripped.
TEST_F(CliOptionsTest, ShortAndLongOptionsInAnyOrderBeforeTheArchive) {
  put("f", "data");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-q", "-0", "arc", "f"}, {"-0", "--quiet", "arc", "f"}, {"--quiet", "--force", "-0", "arc", "f"}}) {
    const CliResult result = run(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "") << "quiet: only errors";
    EXPECT_EQ(plainFormatArchive(get("arc.tulvo")), level0Archive({{"f", "data"}}));
    // Needed before the next round: the second argument list has no --force and would be refused
    // over an existing arc.tulvo.
    fs::remove(at("arc.tulvo"));
  }
  // -h and -V are --help and --version.
  EXPECT_EQ(run({"-h"}).out, run({"--help"}).out);
  EXPECT_EQ(run({"-V"}).out, run({"--version"}).out);
  EXPECT_EQ(run({"-V"}).exitCode, 0);
}

// First writes a reference archive without the option, then repeats the same command with each
// thread count and compares complete files, trailer included.
TEST_F(CliOptionsTest, ThreadCountLeavesTheArchiveByteForByteTheSame) {
  // Text and bytes of no structure, at a modelling level and at the default one: every count,
  // given before or right after the level, writes the archive the run without it writes.
  put("text", [] {
    // The multiplier shuffles the numbers: the lines carry 0, 919, 838, 757 and so on. As 7919 and
    // 1000 share no factor, no number repeats within the 300 lines.
    std::string text;
    for (int line = 0; line < 300; ++line) text += "line " + std::to_string(line * 7919 % 1000) + " of the thread count test\n";
    return text;
  }());
  put("noise", randomBytes(20000, 77));
  struct Variant {
    std::vector<std::string> before;  // options before the level
    std::vector<std::string> after;   // options right after it
  };
  // Covers both spellings, --threads N and --threads=N, and both places around the level. 64 is
  // the highest count accepted, and 007 shows that leading zeros pass, being digits like the rest.
  const std::vector<Variant> everyForm{
      {{"--threads", "2"}, {}}, {{}, {"--threads", "2"}}, {{"--threads=1"}, {}}, {{}, {"--threads=1"}},
      {{"--threads", "3"}, {}}, {{}, {"--threads", "3"}}, {{"--threads=64"}, {}}, {{"--threads", "007"}, {}},
  };
  // Without a level (the default, 5, and its larger tables) a few of them.
  const std::vector<Variant> someForms{{{"--threads", "2"}, {}}, {{"--threads=1"}, {}}, {{"--threads=64"}, {}}};
  // The empty string stands for a command line without a level; it must not reach the program as
  // an argument, hence the tests of *level below.
  for (const char* level : {"-2", ""}) {
    const std::vector<Variant>& variants = *level != '\0' ? everyForm : someForms;
    std::vector<std::string> plain;
    if (*level != '\0') plain.push_back(level);
    plain.insert(plain.end(), {"arc", "text", "noise"});
    const CliResult reference = run(plain);
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    // The reference is read into memory and its file removed, because every variant writes to the
    // same archive name.
    const std::string expected = get("arc.tulvo");
    fs::remove(at("arc.tulvo"));
    for (const Variant& variant : variants) {
      std::vector<std::string> arguments = variant.before;
      if (*level != '\0') arguments.push_back(level);
      arguments.insert(arguments.end(), variant.after.begin(), variant.after.end());
      arguments.insert(arguments.end(), {"arc", "text", "noise"});
      std::string shown;
      for (const std::string& argument : arguments) shown += argument + " ";
      const CliResult result = run(arguments);
      ASSERT_EQ(result.exitCode, 0) << shown << result.err;
      EXPECT_EQ(result.err, "") << shown;
      // Compares inside EXPECT_TRUE so that a mismatch prints the argument list and not the bytes
      // of two archives.
      EXPECT_TRUE(get("arc.tulvo") == expected) << shown << ": the archive differs from the one without --threads";
      fs::remove(at("arc.tulvo"));
    }
  }
}

// Gives the count to extraction, testing and listing in turn, and holds the last two against the
// same run without it.
TEST_F(CliOptionsTest, ReadingRunsAcceptAThreadCountAndIgnoreIt) {
  put("src/a", "archived a");
  put("src/b", randomBytes(3000, 5));
  ASSERT_EQ(run({"-2", "arc", "src"}).exitCode, 0);
  const CliResult extracted = run({"-d", "--threads", "2", "arc.tulvo", "out"});
  ASSERT_EQ(extracted.exitCode, 0) << extracted.out << extracted.err;
  EXPECT_EQ(compareTrees(at("src"), at("out/src")), "");
  const CliResult tested = run({"--threads=3", "--test", "arc.tulvo"});
  EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
  // The same lines as without the count, up to the run's time.
  const auto untimed = [](const std::string& out) { return out.substr(0, out.rfind("\nTime ")); };
  // The cut is at the last "Time " line, since elapsed time differs between runs. Output without
  // such a line is compared whole, because rfind then returns npos.
  EXPECT_EQ(untimed(tested.out), untimed(run({"--test", "arc.tulvo"}).out));
  EXPECT_NE(tested.out.find("Testing src/a 10 -> ok\n"), std::string::npos) << tested.out;
  const CliResult listed = run({"--list", "--threads", "1", "arc.tulvo"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  // A listing decodes nothing and prints no time, so its output can be compared uncut.
  EXPECT_EQ(listed.out, run({"--list", "arc.tulvo"}).out);
}

// Shows that quiet silences stdout while the exit status and stderr still tell of a missing input.
TEST_F(CliOptionsTest, QuietPrintsOnlyErrorsAndVerboseAddsEachFilesTime) {
  put("f", "data");
  put("g", "more data");
  // The missing name lowers the status to 1 but f is archived all the same; the extraction below
  // relies on that archive.
  const CliResult quiet = run({"-q", "-0", "arc", "f", "missing"});
  EXPECT_EQ(quiet.exitCode, 1);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "missing: not found, skipping...\n");
  const CliResult extracted = run({"-q", "-d", "arc.tulvo", "out"});
  EXPECT_EQ(extracted.exitCode, 0) << extracted.err;
  EXPECT_EQ(extracted.out + extracted.err, "");
  EXPECT_EQ(get("out/f"), "data");

  // At level 0 a short file costs five bytes on top of its content, so f goes from 4 to 9 and g
  // from 9 to 14.
  const CliResult verbose = run({"-v", "-0", "both", "f", "g"});
  ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
  // Each file's line ends in its time: "f 4 -> 9  (0.00 s)".
  for (const char* line : {"\nf 4 -> 9  (", "\ng 9 -> 14  ("}) {
    const std::size_t at = verbose.out.find(line);
    ASSERT_NE(at, std::string::npos) << verbose.out;
    // Starts one past the match, because the pattern itself begins with a newline and the search
    // would otherwise stop there.
    const std::size_t end = verbose.out.find('\n', at + 1);
    EXPECT_EQ(verbose.out.substr(end - 3, 3), " s)") << verbose.out;
  }
}

// Tries both single-argument forms, an archive to extract and a file to compress, and looks for
// the ENTER prompt in the output.
TEST_F(CliOptionsTest, SingleArgumentDoesNotPauseUnlessBothEndsAreTerminals) {
  // Standard input is a file here: neither redirected nor on a terminal does the run wait, and
  // nothing of the input is read.
  put("a.tulvo", level0Archive({{"x", "data"}}));
  put("y", "to compress");
  for (const int columns : {0, 80}) {
    if (columns > 0 && !pseudoTerminalAvailable()) continue;
    CliOptions options;
    // Starts with a newline, so a run that did wait would find its ENTER at once; the missing
    // prompt, not a hang, is what the test goes by.
    options.input = "\nmore input";
    options.terminalColumns = columns;
    const CliResult extracted = run({"a.tulvo"}, options);
    EXPECT_EQ(extracted.exitCode, 0);
    EXPECT_EQ(extracted.out.find("ENTER"), std::string::npos) << extracted.out;
    const CliResult created = run({"y"}, options);
    EXPECT_EQ(created.exitCode, 0) << created.err;
    EXPECT_EQ(created.out.find("ENTER"), std::string::npos) << created.out;
    // Clears both results for the terminal round: an existing x would be compared instead of
    // extracted, and an existing y.tulvo would be refused.
    fs::remove(at("x"));
    fs::remove(at("y.tulvo"));
  }
}

TEST_F(CliOptionsTest, ArchiveSuffixSelectsExtractionOnlyWithoutALevel) {
  put("a.TULVO", level0Archive({{"x", "upper"}}));
  EXPECT_EQ(run({"a.TULVO"}).exitCode, 0);
  EXPECT_EQ(get("x"), "upper");
  put("b.TuLvO", level0Archive({{"y", "mixed"}}));
  // --force is an option but not a level, so the suffix still selects extraction.
  EXPECT_EQ(run({"--force", "b.TuLvO"}).exitCode, 0);
  EXPECT_EQ(get("y"), "mixed");
}

// The counterpart of the test above: once a level is given, the suffix no longer means extraction.
TEST_F(CliOptionsTest, WithALevelAnArchiveNameEndingInTheSuffixIsTheArchiveToCreate) {
  put("file", "data");
  put("other", "more");
  // Created under the name as given (the suffix is not doubled), holding only the files after it.
  const CliResult created = run({"-0", "new.tulvo", "file", "other"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(created.out.rfind("Creating archive new.tulvo with 2 file(s)...\n", 0), 0u) << created.out;
  EXPECT_EQ(plainFormatArchive(get("new.tulvo")), level0Archive({{"file", "data"}, {"other", "more"}}));
  EXPECT_FALSE(fileExists(at("new.tulvo.tulvo")));
  // Any case; an existing one is refused, never extracted.
  const CliResult again = run({"-5", "NEW.TULVO", "file"});
  // A readable archive on purpose: if the run extracted it, the file named inside would appear,
  // which is checked below.
  put("old.Tulvo", level0Archive({{"inside", "x"}}));
  const CliResult existing = run({"-9", "old.Tulvo", "file"});
  EXPECT_EQ(existing.exitCode, 2);
  EXPECT_EQ(existing.err, "old.Tulvo: already exists (--force replaces it)\n");
  EXPECT_FALSE(fileExists(at("inside")));
  // Alone, the name is only the archive's: nothing to compress.
  const CliResult alone = run({"-0", "only.tulvo"});
  EXPECT_EQ(alone.exitCode, 2);
  EXPECT_EQ(alone.err, "Nothing to compress\n\n");
  EXPECT_FALSE(fileExists(at("only.tulvo")));
  // Succeeds although new.tulvo exists, since on a case-sensitive file system NEW.TULVO is another
  // name; where case is ignored this run would be refused.
  EXPECT_EQ(again.exitCode, 0) << again.err;
}

TEST_F(CliOptionsTest, AnExistingArchiveIsReplacedOnlyWithForce) {
  put("f", "new data");
  put("arc.tulvo", "an older archive");
  ::chmod(at("arc.tulvo").c_str(), 0640);
  // The argument lacks the suffix, so the name checked for is arc.tulvo, the one the archive would
  // get.
  const CliResult refused = run({"-0", "arc", "f"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "arc.tulvo: already exists (--force replaces it)\n");
  EXPECT_EQ(get("arc.tulvo"), "an older archive");
  EXPECT_EQ(temporaryArchivesIn(dir_), std::vector<std::string>{});
  // Whatever stands there counts: a dangling link and a directory too.
  fs::create_symlink("nowhere", at("link.tulvo"));
  // The link's target does not exist, so a check that followed the link would find the name free;
  // the refusal shows that the link itself counts.
  EXPECT_EQ(run({"-0", "link", "f"}).err, "link.tulvo: already exists (--force replaces it)\n");
  EXPECT_TRUE(fs::is_symlink(at("link.tulvo")));
  fs::create_directory(at("dir.tulvo"));
  EXPECT_EQ(run({"-0", "dir", "f"}).exitCode, 2);
  // --force, before or after the level, replaces the archive in one rename.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--force", "-0", "arc", "f"}, {"-0", "--force", "arc", "f"}}) {
    // Puts the older archive back for each round. Otherwise the second round would start from the
    // first one's result, which has the expected content even if nothing were written.
    put("arc.tulvo", "an older archive");
    const CliResult forced = run(arguments);
    ASSERT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_EQ(plainFormatArchive(get("arc.tulvo")), level0Archive({{"f", "new data"}}));
    EXPECT_EQ(temporaryArchivesIn(dir_), std::vector<std::string>{});
  }
}

// Goes through what can stand at a stored name: a longer file, an identical one, a link at the
// name itself and a link further up the path. It ends with an archive that breaks off.
TEST_F(CliOptionsTest, ForceOnExtractionReplacesExistingFilesOnceTheyAreChecked) {
  put("src/a", "archived a");
  put("src/b", "archived b");
  put("src/c", "archived c");
  ASSERT_EQ(run({"-0", "arc", "src"}).exitCode, 0);
  // Longer than the ten archived bytes, so writing over it in place without truncating would leave
  // a visible tail.
  put("out/src/a", "an older a, longer than the archived one");
  put("out/src/b", "archived b");  // identical: replaced all the same, nothing compared
  // The link made next is resolved from its own directory, out/src, so ../elsewhere is this file.
  put("out/elsewhere", "the link's target");
  fs::create_symlink("../elsewhere", at("out/src/c"));
  const CliResult forced = run({"-d", "--force", "arc.tulvo", "out"});
  EXPECT_EQ(forced.exitCode, 0) << forced.out << forced.err;
  EXPECT_NE(forced.out.find("Extracting out/src/a 10 -> done\n"), std::string::npos) << forced.out;
  EXPECT_NE(forced.out.find("Extracting out/src/b 10 -> done\n"), std::string::npos) << forced.out;
  EXPECT_EQ(forced.out.find("Comparing"), std::string::npos) << forced.out;
  EXPECT_EQ(get("out/src/a"), "archived a");
  EXPECT_EQ(get("out/src/b"), "archived b");
  // A link at the file's own name is replaced by the file, never written through: its target
  // keeps its content.
  EXPECT_NE(forced.out.find("Extracting out/src/c 10 -> done\n"), std::string::npos) << forced.out;
  EXPECT_FALSE(fs::is_symlink(at("out/src/c")));
  EXPECT_EQ(get("out/src/c"), "archived c");
  EXPECT_EQ(get("out/elsewhere"), "the link's target");
  EXPECT_EQ(temporaryArchivesIn(at("out/src")), std::vector<std::string>{});
  // A link in the file's path is still neither followed nor replaced.
  fs::create_directories(at("outside"));
  fs::create_directories(at("linked"));
  // Following this link would put src/a at outside/a; the empty directory checked below proves
  // that nothing went through it.
  fs::create_directory_symlink(at("outside"), at("linked/src"));
  const CliResult throughLink = run({"-d", "--force", "arc.tulvo", "linked"});
  EXPECT_EQ(throughLink.exitCode, 1) << throughLink.out << throughLink.err;
  EXPECT_NE(throughLink.err.find("linked/src/a: a symbolic link stands in its path, skipping\n"), std::string::npos) << throughLink.err;
  EXPECT_TRUE(fs::is_symlink(at("linked/src")));
  EXPECT_TRUE(fs::is_empty(at("outside")));
  // Without --force the same run compares.
  put("out/src/a", "an older a, longer than the archived one");
  const CliResult compared = run({"-d", "arc.tulvo", "out"});
  // Offsets count from 0: both texts begin with 'a', then the archived 'r' meets the older 'n',
  // which gives "differ at 1".
  EXPECT_NE(compared.out.find("Comparing out/src/a 10 -> differ at 1"), std::string::npos) << compared.out;
  EXPECT_EQ(get("out/src/a"), "an older a, longer than the archived one");
  // An archive that fails inside the file leaves the older file as it was.
  const std::string cut = level0Archive({{"f", "new content of f"}});
  // The plain format has no trailer, so the cut takes the last 4 of the 16 content bytes and the
  // archive ends inside f.
  put("cut.tulvo", cut.substr(0, cut.size() - 4));
  put("cutout/f", "the older f");
  const CliResult failed = run({"-d", "--force", "cut.tulvo", "cutout"});
  EXPECT_EQ(failed.exitCode, 2);
  EXPECT_EQ(failed.err, "cutout/f: archive truncated\n");
  EXPECT_EQ(get("cutout/f"), "the older f");
  EXPECT_EQ(temporaryArchivesIn(at("cutout")), std::vector<std::string>{});
}

// The name has no suffix, so without -d nothing would mark it as an archive.
TEST_F(CliOptionsTest, DashDExtractsWhateverTheName) {
  put("plain-name", level0Archive({{"x", "via -d"}}));
  EXPECT_EQ(run({"-d", "plain-name"}).exitCode, 0);
  EXPECT_EQ(get("x"), "via -d");
}

// The name is nothing but the suffix, with no archive name in front, so unlike only.tulvo it is an
// input and gets the suffix once more.
TEST_F(CliOptionsTest, SixCharacterSuffixAloneIsAFileToCompress) {
  put(".tulvo", "not an archive name");
  const CliResult result = run({"-0", ".tulvo"});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(plainFormatArchive(get(".tulvo.tulvo")), level0Archive({{".tulvo", "not an archive name"}}));
}

TEST_F(CliOptionsTest, FirstArgumentThatNamesNothingOnlyNamesTheArchive) {
  put("f1", "one");
  put("f2", "two");
  const CliResult result = run({"-0", "arc", "f1", "f2"});
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err.find("not found"), std::string::npos);
  EXPECT_EQ(plainFormatArchive(get("arc.tulvo")), level0Archive({{"f1", "one"}, {"f2", "two"}}));
  // Now that a file of that name exists, the argument does both jobs: it names the archive and is
  // the first file stored.
  put("arc", "first");
  ASSERT_EQ(run({"-0", "--force", "arc", "f1"}).exitCode, 0);
  EXPECT_EQ(plainFormatArchive(get("arc.tulvo")), level0Archive({{"arc", "first"}, {"f1", "one"}}));
}

// A missing name beside a good one costs a message and status 1; when nothing is left to compress
// the status is 2 and no archive is made.
TEST_F(CliOptionsTest, MissingInputs) {
  put("f1", "one");
  const CliResult later = run({"-0", "arc", "f1", "nothing-here"});
  EXPECT_EQ(later.exitCode, 1);
  EXPECT_EQ(later.err, "nothing-here: not found, skipping...\n");
  EXPECT_EQ(plainFormatArchive(get("arc.tulvo")), level0Archive({{"f1", "one"}}));

  const CliResult only = run({"-0", "nothing-here"});
  EXPECT_EQ(only.exitCode, 2);
  EXPECT_EQ(only.err, "nothing-here: not found, skipping...\nNothing to compress\n\n");
  EXPECT_EQ(only.out, "");
  EXPECT_FALSE(fileExists(at("nothing-here.tulvo")));
}

// The suffix is appended to the argument as it stands, slash included, so the archive is
// dir/.tulvo, inside the directory being archived.
TEST_F(CliOptionsTest, ArgumentWithTrailingSlashNamesTheArchiveAsTyped) {
  put("dir/a", "A");
  put("dir/sub/b", "B");
  const CliResult result = run({"-0", "dir/"});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  const std::string archive = get("dir/.tulvo");
  // Looks for single header lines, each a size, a tab, the name and CR LF, which leaves the order
  // of the two files open.
  EXPECT_NE(archive.find("1\tdir/a\r\n"), std::string::npos);
  EXPECT_NE(archive.find("1\tdir/sub/b\r\n"), std::string::npos);
}

// One argument is relative and the other absolute, yet both are stored from their last component
// on: z.txt and tree/t. The archive still stands beside the first argument, under its full path.
TEST_F(CliOptionsTest, StoredNamesDropTheArgumentsParentDirectory) {
  put("x/y/z.txt", "zed");
  put("x/y/tree/t", "tee");
  const CliResult result = run({"-0", "x/y/z.txt", at("x/y/tree")});
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(plainFormatArchive(get("x/y/z.txt.tulvo")), level0Archive({{"z.txt", "zed"}, {"tree/t", "tee"}}));
  // Each file's line names it as stored (and as --list shows and -d selects it), not as given.
  EXPECT_NE(result.out.find("\nz.txt 3 -> 8\ntree/t 3 -> 8\n"), std::string::npos) << result.out;
  // The search starts at the first newline, because the opening line names the archive itself and
  // that path does contain x/y/.
  EXPECT_EQ(result.out.find("x/y/", result.out.find('\n')), std::string::npos) << result.out;
}

struct DirectoryCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* archivePath;  // where the archive is put
  // A part of stdout, not a whole line; it pins the directory as the program prints it.
  const char* expectedLine;
  const char* extractedPath;
};

class CliOutputDirectory : public CliTest, public ::testing::WithParamInterface<DirectoryCase> {};

// Each case stores the same seven-byte file f, so only the arguments decide where it lands and
// what path is printed.
TEST_P(CliOutputDirectory, ExtractsBesideTheArchiveOrIntoTheGivenDirectory) {
  const DirectoryCase& c = GetParam();
  put(c.archivePath, level0Archive({{"f", "content"}}));
  const CliResult result = run(c.arguments);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find(c.expectedLine), std::string::npos) << result.out;
  EXPECT_EQ(get(c.extractedPath), "content");
}

// Without a second argument the archive's own directory is used, printed as "./" when the name has
// none. In backslash the part before the '\\' counts as a directory, giving sub/f. In deep the
// given directory a wins over the archive's a/b.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliOutputDirectory,
    ::testing::Values(DirectoryCase{"sub", {"sub/arc.tulvo"}, "sub/arc.tulvo", "Extracting sub/f 7 -> done", "sub/f"},
                      DirectoryCase{"here", {"arc.tulvo"}, "arc.tulvo", "Extracting ./f 7 -> done", "f"},
                      DirectoryCase{"backslash", {"-d", "sub\\arc"}, "sub\\arc", "Extracting sub/f 7 -> done", "sub/f"},
                      DirectoryCase{"second", {"arc.tulvo", "out"}, "arc.tulvo", "Extracting out/f 7 -> done", "out/f"},
                      DirectoryCase{"deep", {"a/b/arc.tulvo", "a"}, "a/b/arc.tulvo", "Extracting a/f 7 -> done", "a/f"}),
    [](const ::testing::TestParamInfo<DirectoryCase>& param) { return std::string(param.param.name); });

TEST_F(CliOptionsTest, RefusedStoredNamesAreSkippedAndLaterFilesStillExtracted) {
  // Covers climbing with "..", at the start, inside and at the end, with either kind of slash, as
  // well as an absolute path, a drive prefix and an empty name.
  const std::vector<std::string> refused{"../x", "/abs", "C:drive", "", "a/../b", "..", "a\\..\\b", "a/.."};
  std::vector<StoredFile> files;
  for (const std::string& name : refused) files.push_back({name, "bad:" + name});
  files.push_back({"good", "kept"});
  fs::create_directories(at("out"));
  put("arc.tulvo", level0Archive(files));
  const CliResult result = run({"-d", "arc.tulvo", "out"});
  EXPECT_EQ(result.exitCode, 1);
  for (const std::string& name : refused) {
    // Each content is "bad:" plus the name, so the size printed is 4 + the name's length: 8 for
    // ../x and 4 for the empty name.
    EXPECT_NE(result.out.find("Skipping out/" + name + " " + std::to_string(4 + name.size()) + " -> not extracted\n"),
              std::string::npos)
        << name << "\n" << result.out;
  }
  // Stands last in the archive, so reaching it means the content of every refused file was passed
  // over correctly.
  EXPECT_EQ(get("out/good"), "kept");
  // These are the places the refused names would resolve to from out: ../x gives x beside it, and
  // a/../b gives out/b.
  EXPECT_FALSE(fileExists(at("x")));
  EXPECT_FALSE(fileExists(at("b")));
  EXPECT_FALSE(fileExists(at("out/b")));
  EXPECT_NE(result.err.find("not written"), std::string::npos);
}

// Dots climb only when a path component is exactly "..", so ..x, x.. and ... are ordinary names,
// and a leading dash has no meaning in a stored name.
TEST_F(CliOptionsTest, NamesThatLookOddButStayInsideAreWritten) {
  put("arc.tulvo", level0Archive({{"..x", "1"}, {"x..", "2"}, {"a/.../b", "3"}, {"-dash", "4"}}));
  fs::create_directories(at("out"));
  const CliResult result = run({"-d", "arc.tulvo", "out"});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(get("out/..x"), "1");
  EXPECT_EQ(get("out/x.."), "2");
  EXPECT_EQ(get("out/a/.../b"), "3");
  EXPECT_EQ(get("out/-dash"), "4");
}

}  // namespace
}  // namespace tulvo::testing
