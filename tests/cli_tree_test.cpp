// Trees through the program: types, contents, modes, owners, times to the nanosecond, link targets,
// hard-link counts and empty directories come back as find shows them of the original; identical
// files cost one copy; the trailer stays small; a reader of the plain format still gets every
// header file exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/archive_format.h"
#include "support/cli_harness.h"
#include "support/test_data.h"

namespace tulvo::testing {
namespace {

namespace fs = std::filesystem;

// One line per entry below root, sorted: type, mode, owner, group, link count, size (not for
// directories, whose size is the file system's), modification time in nanoseconds, name, link
// target, and for a regular file its contents.
std::string describeTree(const std::string& root) {
  const std::string command = "cd '" + root + "' && find . -mindepth 0 -printf '%y %m %u %g %n %s %T@ %P -> %l\\n'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "find failed";
  std::string text;
  char block[4096];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;) text.append(block, got);
  ::pclose(pipe);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string type, mode, user, group, links, size, time, rest;
    fields >> type >> mode >> user >> group >> links >> size >> time;
    std::getline(fields, rest);
    if (type == "d") size = "-";
    std::string entry = type + " " + mode + " " + user + " " + group + " " + links + " " + size + " " + time + rest;
    const std::string name = rest.substr(1, rest.find(" -> ") - 1);
    if (type == "f") entry += " [" + readFile(root + "/" + name) + "]";
    lines.push_back(entry);
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const std::string& line : lines) joined += line + "\n";
  return joined;
}

void setTime(const std::string& path, std::int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct TreeCase {
  const char* name;
  // Builds the tree under the directory given (which is named "t" and archived).
  std::function<void(const std::string&)> build;
};

class CliTree : public CliTest, public ::testing::WithParamInterface<std::tuple<TreeCase, int>> {};

TEST_P(CliTree, RoundTripsAsFindShowsIt) {
  const TreeCase& c = std::get<0>(GetParam());
  const int level = std::get<1>(GetParam());
  const std::string root = at("t");
  fs::create_directories(root);
  c.build(root);
  const std::string before = describeTree(root);
  const CliResult created = run({"-" + std::to_string(level), "arc", "t"});
  ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
  const CliResult tested = run({"--test", "arc.tulvo"});
  EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
  const CliResult extracted = run({"-d", "arc.tulvo", "out"});
  ASSERT_EQ(extracted.exitCode, 0) << extracted.out << extracted.err;
  EXPECT_EQ(extracted.err, "");
  EXPECT_EQ(describeTree(at("out/t")), before) << extracted.out;
  // Once more over what came out: everything is found identical and nothing changes.
  const CliResult again = run({"-d", "arc.tulvo", "out"});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("done"), std::string::npos) << again.out;
  EXPECT_EQ(describeTree(at("out/t")), before);
}

const TreeCase kTrees[] = {
    {"filesModesAndTimes",
     [](const std::string& t) {
       writeFile(t + "/a.txt", "alpha");
       writeFile(t + "/b.bin", randomBytes(5000, 4));
       writeFile(t + "/empty", "");
       ::chmod((t + "/a.txt").c_str(), 0640);
       ::chmod((t + "/b.bin").c_str(), 0755);
       setTime(t + "/a.txt", 1600000000, 123456789);
       setTime(t + "/b.bin", 1500000001, 999999999);
       setTime(t + "/empty", 0, 1);
       setTime(t, 1700000000, 5);
     }},
    {"emptyDirectoriesAndTheirTimes",
     [](const std::string& t) {
       fs::create_directories(t + "/a/b/c");
       fs::create_directories(t + "/d");
       writeFile(t + "/a/f", "inside");
       ::chmod((t + "/a/b").c_str(), 0700);
       ::chmod((t + "/d").c_str(), 0555);
       setTime(t + "/a/b/c", 1400000000, 1);
       setTime(t + "/a/b", 1400000001, 2);
       setTime(t + "/a", 1400000002, 3);
       setTime(t + "/d", 1400000003, 4);
       setTime(t, 1400000004, 5);
     }},
    {"symbolicLinks",
     [](const std::string& t) {
       writeFile(t + "/target", "pointed at");
       fs::create_directories(t + "/dir");
       fs::create_symlink("target", t + "/relative");
       fs::create_symlink("/etc/passwd", t + "/absolute");
       fs::create_symlink("nowhere/at/all", t + "/dangling");
       fs::create_symlink("../dir", t + "/dir/up");
       fs::create_symlink("relative", t + "/chain");
       fs::create_directory_symlink("dir", t + "/dirlink");
       setTime(t + "/relative", 1300000000, 7);
       setTime(t + "/dangling", 1300000001, 8);
       setTime(t + "/dir", 1300000002, 9);
       setTime(t, 1300000003, 10);
     }},
    {"hardLinks",
     [](const std::string& t) {
       writeFile(t + "/one", "the same inode");
       fs::create_directories(t + "/sub");
       ::link((t + "/one").c_str(), (t + "/sub/two").c_str());
       ::link((t + "/one").c_str(), (t + "/three").c_str());
       writeFile(t + "/other", "the same inode");  // equal bytes, another inode
       ::chmod((t + "/other").c_str(), 0600);
       setTime(t + "/one", 1200000000, 11);
       setTime(t + "/other", 1200000001, 12);
       setTime(t + "/sub", 1200000002, 13);
       setTime(t, 1200000003, 14);
     }},
    {"identicalFilesWithTheirOwnMetadata",
     [](const std::string& t) {
       const std::string content = randomBytes(20000, 9);
       fs::create_directories(t + "/x");
       writeFile(t + "/x/first", content);
       writeFile(t + "/second", content);
       writeFile(t + "/x/third", content);
       writeFile(t + "/near", content.substr(0, 19999) + "!");
       ::chmod((t + "/second").c_str(), 0600);
       ::chmod((t + "/x/third").c_str(), 0444);
       setTime(t + "/x/first", 1100000000, 15);
       setTime(t + "/second", 1100000001, 16);
       setTime(t + "/x/third", 1100000002, 17);
       setTime(t + "/x", 1100000003, 18);
       setTime(t, 1100000004, 19);
     }},
    {"owners",
     [](const std::string& t) {
       writeFile(t + "/owned", "by someone else");
       fs::create_directories(t + "/theirs");
       fs::create_symlink("owned", t + "/link");
       // Ids without names on this machine are restored as ids; root's by its name. Only root
       // can give files away (and restore owners): in an unprivileged run every entry is the
       // runner's, and comes back so.
       if (::geteuid() == 0) {
         ASSERT_EQ(::lchown((t + "/owned").c_str(), 4321, 8765), 0);
         ASSERT_EQ(::lchown((t + "/theirs").c_str(), 4322, 0), 0);
         ASSERT_EQ(::lchown((t + "/link").c_str(), 4323, 8766), 0);
       }
       setTime(t + "/link", 1000000000, 20);
       setTime(t + "/theirs", 1000000001, 21);
       setTime(t, 1000000002, 22);
     }},
};

INSTANTIATE_TEST_SUITE_P(Trees, CliTree, ::testing::Combine(::testing::ValuesIn(kTrees), ::testing::Values(0, 1)),
                         [](const ::testing::TestParamInfo<std::tuple<TreeCase, int>>& param) {
                           return std::string(std::get<0>(param.param).name) + "_level" + std::to_string(std::get<1>(param.param));
                         });

// Two identical 3 MB random files at level 1 (whose history is 1 MB, too short to find the
// second) cost one copy; with --no-dedup both are coded.
TEST_F(CliTest, IdenticalFilesCostOneCopy) {
  const std::string content = randomBytes(3u << 20, 21);
  put("d/a", content);
  put("d/b", content);
  ASSERT_EQ(run({"-1", "one", "d"}).exitCode, 0);
  const std::size_t once = get("one.tulvo").size();
  EXPECT_LT(once, content.size() + content.size() / 20) << once;
  // Without deduplication every file is coded (level 0 shows it at once, byte for byte).
  ASSERT_EQ(run({"-0", "--no-dedup", "two", "d"}).exitCode, 0);
  EXPECT_GT(get("two.tulvo").size(), 2 * content.size()) << get("two.tulvo").size();
  ASSERT_EQ(run({"-0", "three", "d"}).exitCode, 0);
  EXPECT_LT(get("three.tulvo").size(), content.size() + 1000) << get("three.tulvo").size();
  // Extracting only the copy gives it the bytes on its own.
  const CliResult copyAlone = run({"-d", "three.tulvo", "out", "d/b"});
  ASSERT_EQ(copyAlone.exitCode, 0) << copyAlone.out << copyAlone.err;
  EXPECT_EQ(get("out/d/b"), content);
  EXPECT_FALSE(fs::exists(at("out/d/a")));
}

// A hard link selected alone takes the bytes itself.
TEST_F(CliTest, HardLinkExtractedAlone) {
  put("d/a", "linked bytes");
  ASSERT_EQ(::link(at("d/a").c_str(), at("d/b").c_str()), 0);
  ASSERT_EQ(run({"-0", "arc", "d"}).exitCode, 0);
  const CliResult alone = run({"-d", "arc.tulvo", "out", "d/b"});
  ASSERT_EQ(alone.exitCode, 0) << alone.out << alone.err;
  EXPECT_EQ(get("out/d/b"), "linked bytes");
  EXPECT_FALSE(fs::exists(at("out/d/a")));
}

// 2,000 files with distinct nanosecond times over a month: the trailer's bytes per file, all its
// metadata included, stay at most 12 on average (a property of the format).
TEST_F(CliTest, TrailerBytesPerFileOnTwoThousandFiles) {
  TestRandom random(5);
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "t/d" + std::to_string(i % 40) + "/f" + std::to_string(i);
    put(name, "file " + std::to_string(i));  // no two alike, so none is a copy
    setTime(at(name), 1700000000 + static_cast<std::int64_t>(random.next() % (86400u * 30u)), static_cast<long>(random.next() % 1000000000u));
  }
  ASSERT_EQ(run({"-0", "t"}).exitCode, 0);
  const std::size_t trailer = trailerOf(get("t.tulvo")).size();
  const double perFile = static_cast<double>(trailer) / kFiles;
  std::printf("trailer: %zu bytes for %d files and 41 directories, %.2f bytes per file\n", trailer, kFiles, perFile);
  EXPECT_LE(perFile, 12.0);
}

// --list as tar -tv: type and mode, owner, size, time and name, links with their targets, hard
// links and copies with their originals, then the total line.
TEST_F(CliTest, ListShowsEveryKind) {
  put("t/a", "same bytes");
  put("t/b", "same bytes");
  ASSERT_EQ(::link(at("t/a").c_str(), at("t/h").c_str()), 0);
  fs::create_symlink("a", at("t/l"));
  fs::create_directories(at("t/e"));
  ::chmod(at("t/a").c_str(), 0640);
  ::chmod(at("t/e").c_str(), 0750);
  ASSERT_EQ(run({"-0", "t"}).exitCode, 0);
  const CliResult listed = run({"--list", "t.tulvo"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const std::string& out = listed.out;
  EXPECT_EQ(out.rfind("Archive t.tulvo: level 0, with checksums, 1 file(s)\n", 0), 0u) << out;
  EXPECT_NE(out.find("\n-rw-r----- "), std::string::npos) << out;
  EXPECT_NE(out.find("\nhrw-r----- "), std::string::npos) << out;
  EXPECT_NE(out.find("\ndrwxr-x--- "), std::string::npos) << out;
  EXPECT_NE(out.find("\nlrwxrwxrwx "), std::string::npos) << out;
  EXPECT_NE(out.find(" t/l -> a\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" t/h link to t/a\n") != std::string::npos || out.find(" t/a link to t/h\n") != std::string::npos, false) << out;
  EXPECT_NE(out.find(" (copy of t/"), std::string::npos) << out;
  if (::geteuid() == 0) {
    EXPECT_NE(out.find(" root/root "), std::string::npos) << out;
  }
  // t, t/e, t/a or t/h coded, its link, the copy t/b and the link t/l: 6 entries, 30 bytes.
  EXPECT_NE(out.find("\n6 entries, 30 bytes, archive " + std::to_string(get("t.tulvo").size()) + " bytes\n"), std::string::npos) << out;
}

// Archives joined end to end (cat a.tulvo b.tulvo) read as one: listed, tested, extracted and
// partly extracted member after member; an archive without a trailer may stand first. Every
// member is checked before any file is touched.
TEST_F(CliTest, JoinedArchivesReadAsOne) {
  put("a/x", "first member");
  fs::create_symlink("x", at("a/l"));
  put("b/y", randomBytes(4000, 3));
  put("b/z", "third");
  ASSERT_EQ(run({"-0", "a"}).exitCode, 0);
  ASSERT_EQ(run({"-1", "b"}).exitCode, 0);
  const std::string plain = level0Archive({{"p", "plain first"}});
  put("ab.tulvo", get("a.tulvo") + get("b.tulvo"));
  put("pab.tulvo", plain + get("a.tulvo") + get("b.tulvo"));

  const CliResult listed = run({"--list", "ab.tulvo"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find(" a/x\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" a/l -> x\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" b/y\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\n6 entries, " + std::to_string(12 + 4000 + 5) + " bytes, archive " + std::to_string(get("ab.tulvo").size())),
            std::string::npos)
      << listed.out;

  const CliResult tested = run({"--test", "pab.tulvo"});
  EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
  EXPECT_NE(tested.out.find("Testing 1 file(s) from pab.tulvo -0 (member 1 of 3)\n"), std::string::npos) << tested.out;
  EXPECT_NE(tested.out.find("Testing b/z 5 -> ok"), std::string::npos) << tested.out;

  const CliResult extracted = run({"-d", "pab.tulvo", "out"});
  EXPECT_EQ(extracted.exitCode, 0) << extracted.out << extracted.err;
  EXPECT_EQ(get("out/p"), "plain first");
  EXPECT_EQ(get("out/a/x"), "first member");
  EXPECT_EQ(fs::read_symlink(at("out/a/l")).string(), "x");
  EXPECT_EQ(get("out/b/y"), get("b/y"));
  EXPECT_EQ(get("out/b/z"), "third");

  const CliResult partial = run({"-d", "ab.tulvo", "part", "b/z", "a/l"});
  EXPECT_EQ(partial.exitCode, 0) << partial.out << partial.err;
  EXPECT_EQ(get("part/b/z"), "third");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at("part/a/l"))));
  EXPECT_FALSE(fs::exists(at("part/a/x")));
  EXPECT_FALSE(fs::exists(at("part/b/y")));

  // The second member's body damaged: refused before the first member's files are written.
  std::string damaged = get("ab.tulvo");
  damaged[get("a.tulvo").size() + 40] ^= 0x10;
  put("bad.tulvo", damaged);
  const CliResult bad = run({"-d", "bad.tulvo", "badout"});
  EXPECT_EQ(bad.exitCode, 2) << bad.out << bad.err;
  EXPECT_FALSE(fs::exists(at("badout/a/x")));
}

// --quiet holds for the lines of links, copies and directories too.
// A stored link never leads a later entry out of the output directory: a member whose link points
// outside, followed by a member whose directory and file lie below the link's name, writes
// nothing outside (the link is made, the entries below it are refused); in the other order the
// link finds the directory in its place and is not made.
TEST_F(CliTest, StoredLinkDoesNotLeadLaterEntriesOutside) {
  fs::create_directories(at("outside"));
  fs::create_directories(at("m1"));
  fs::create_symlink(at("outside"), at("m1/evil"));
  put("m2/evil/f", "EVIL");
  put("m2/evil/sub/g", "EVIL too");
  CliOptions inM1;
  inM1.workingDirectory = at("m1");
  ASSERT_EQ(run({"-1", "../p1", "evil"}, inM1).exitCode, 0);
  CliOptions inM2;
  inM2.workingDirectory = at("m2");
  ASSERT_EQ(run({"-0", "../p2", "evil"}, inM2).exitCode, 0);
  put("joined.tulvo", get("p1.tulvo") + get("p2.tulvo"));
  const std::string outsideBefore = describeTree(at("outside"));

  const CliResult joined = run({"-d", "joined.tulvo", "out"});
  EXPECT_EQ(joined.exitCode, 1) << joined.out << joined.err;
  EXPECT_NE(joined.err.find("out/evil/f: a symbolic link stands in its path, skipping"), std::string::npos) << joined.err;
  EXPECT_EQ(describeTree(at("outside")), outsideBefore);
  EXPECT_TRUE(fs::is_empty(at("outside")));
  EXPECT_EQ(fs::read_symlink(at("out/evil")).string(), at("outside"));

  // The directory and its file first, the link in the member after: the link's name is taken.
  fs::remove_all(at("m3"));
  fs::create_directories(at("m3/a"));
  fs::create_symlink(at("outside"), at("m3/a/evil"));
  put("m3/b/evil/f", "EVIL");
  CliOptions inA;
  inA.workingDirectory = at("m3/a");
  ASSERT_EQ(run({"-1", "../../pa", "evil"}, inA).exitCode, 0);
  CliOptions inB;
  inB.workingDirectory = at("m3/b");
  ASSERT_EQ(run({"-1", "../../pb", "evil"}, inB).exitCode, 0);
  put("reverse.tulvo", get("pb.tulvo") + get("pa.tulvo"));
  const CliResult reverse = run({"-d", "reverse.tulvo", "out2"});
  EXPECT_NE(reverse.exitCode, 0) << reverse.out << reverse.err;
  EXPECT_EQ(get("out2/evil/f"), "EVIL");
  EXPECT_FALSE(fs::is_symlink(at("out2/evil")));
  EXPECT_TRUE(fs::is_empty(at("outside")));
}

TEST_F(CliTest, QuietTreeExtractionPrintsNothing) {
  put("t/a", "same");
  put("t/b", "same");
  fs::create_symlink("a", at("t/l"));
  fs::create_directories(at("t/e"));
  ASSERT_EQ(run({"-0", "t"}).exitCode, 0);
  const CliResult quiet = run({"-q", "-d", "t.tulvo", "out"});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(get("out/t/b"), "same");
  EXPECT_TRUE(fs::is_directory(at("out/t/e")));
}

// What a reader of the plain format sees of a tree archive (no trailer): every header file,
// exactly; copies, links and directories are invisible to it.
TEST_F(CliTest, PlainFormatReaderGetsEveryHeaderFile) {
  put("t/a", "first");
  put("t/sub/b", randomBytes(3000, 2));
  put("t/copy", "first");
  fs::create_symlink("a", at("t/link"));
  ASSERT_EQ(run({"-1", "arc", "t"}).exitCode, 0);
  put("plain.tulvo", plainFormatArchive(get("arc.tulvo")));
  const CliResult extracted = run({"-d", "plain.tulvo", "out"});
  ASSERT_EQ(extracted.exitCode, 0) << extracted.out << extracted.err;
  EXPECT_EQ(get("out/t/sub/b"), get("t/sub/b"));
  EXPECT_EQ(fs::exists(at("out/t/a")) ? get("out/t/a") : get("out/t/copy"), "first");
  EXPECT_FALSE(fs::exists(at("out/t/link")));
}

}  // namespace
}  // namespace tulvo::testing
