// Extraction never reaches outside its output directory, and never leaves a file under a stored
// name that was not completely written and checked.
//
// Links: whatever links stand in the output directory (to a directory outside, two levels deep,
// to a directory inside, at the file's own name, leading nowhere), no link below the output
// directory is followed, for writing or for comparing: the file is skipped with "a symbolic link
// stands in its path", the run goes on and ends with 1, and the tree outside, listed with every
// entry's type, mode, size, time and content before and after, is exactly as it was. The output
// directory itself may be a link: the user named it.
//
// Atomic files: an extraction killed outright leaves no file under the stored name (the next run
// extracts it, it does not compare with a fragment), a run that fails for memory leaves none
// either, and a file that appears under the name while it is being extracted is left as it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/address_sanitizer.h"
#include "support/cli_harness.h"

namespace tulvo::testing {
namespace {

namespace fs = std::filesystem;

// One line per entry at and below root, sorted: relative name, type, permission bits, size,
// modification time to the nanosecond, and the content of a file or the target of a link. Any
// entry made, removed, written, chmodded or touched shows as a difference (a directory's time
// moves when an entry is made or removed in it, even one removed again).
std::vector<std::string> describeTree(const std::string& root) {
  std::vector<std::string> lines;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string relative = pending.back();
    pending.pop_back();
    const std::string path = relative.empty() ? root : root + "/" + relative;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
      lines.push_back(relative + " missing");
      continue;
    }
    std::string line = (relative.empty() ? "." : relative) + " mode=" + std::to_string(info.st_mode) +
                       " size=" + std::to_string(info.st_size) + " mtime=" + std::to_string(info.st_mtim.tv_sec) + "." +
                       std::to_string(info.st_mtim.tv_nsec);
    if (S_ISREG(info.st_mode)) {
      line += " content=" + readFile(path);
    } else if (S_ISLNK(info.st_mode)) {
      line += " target=" + fs::read_symlink(path).string();
    } else if (S_ISDIR(info.st_mode)) {
      for (const auto& entry : fs::directory_iterator(path)) {
        pending.push_back(relative.empty() ? entry.path().filename().string() : relative + "/" + entry.path().filename().string());
      }
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The archive every layout extracts: stored sub/f, sub2/deep/g and top, and the directories sub,
// sub2 and sub2/deep (restored once the files are written, so reported after them).
struct LinkLayout {
  const char* name;
  // Builds the layout in the test's directory: out/ (or what outputDirectory names) with its
  // links, and outside/, which must not change.
  void (*arrange)(const std::string& dir);
  const char* outputDirectory;
  int expectedExit;
  std::string expectedErr;
  std::vector<std::string> expectedLines;  // each somewhere in standard output
  std::vector<std::string> links;          // links below the test's directory that must stay as they are
};

class CliLinkLayout : public CliTest, public ::testing::WithParamInterface<LinkLayout> {};

TEST_P(CliLinkLayout, NothingOutsideTheOutputDirectoryChanges) {
  const LinkLayout& c = GetParam();
  put("mk/sub/f", "EVIL\n");
  put("mk/sub2/deep/g", "DEEP\n");
  put("mk/top", "top\n");
  ASSERT_EQ(run({"-0", "a", "mk/sub", "mk/sub2", "mk/top"}).exitCode, 0);
  fs::create_directories(at("outside"));
  c.arrange(dir_);
  std::vector<std::string> targets;
  for (const std::string& link : c.links) targets.push_back(fs::read_symlink(at(link)).string());
  const std::vector<std::string> outsideBefore = describeTree(at("outside"));

  const CliResult result = run({"-d", "a.tulvo", c.outputDirectory});
  EXPECT_EQ(result.exitCode, c.expectedExit) << result.out << result.err;
  EXPECT_EQ(result.err, c.expectedErr) << result.out;
  for (const std::string& line : c.expectedLines) EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
  EXPECT_EQ(result.out.find("identical"), std::string::npos) << result.out;
  EXPECT_EQ(describeTree(at("outside")), outsideBefore);
  for (std::size_t k = 0; k < c.links.size(); ++k) {
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(at(c.links[k])))) << c.links[k];
    EXPECT_EQ(fs::read_symlink(at(c.links[k])).string(), targets[k]) << c.links[k];
  }
  // Nothing is left under a temporary name either.
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

const std::string kLinkInPath = ": a symbolic link stands in its path, skipping\n";

INSTANTIATE_TEST_SUITE_P(
    Layouts, CliLinkLayout,
    ::testing::Values(
        LinkLayout{"linkToAnOutsideDirectory",
                   [](const std::string& dir) {
                     fs::create_directories(dir + "/outside/dir");
                     fs::create_directories(dir + "/out");
                     fs::create_directory_symlink(dir + "/outside/dir", dir + "/out/sub");
                   },
                   "out", 1, "out/sub/f" + kLinkInPath + "out/sub" + kLinkInPath,
                   {"Skipping out/sub/f 5 -> not extracted\n", "Extracting out/sub2/deep/g 5 -> done", "Extracting out/top 4 -> done"},
                   {"out/sub"}},
        // The file is there, identical: comparing would read it through the link.
        LinkLayout{"linkToAnOutsideDirectoryHoldingTheFile",
                   [](const std::string& dir) {
                     fs::create_directories(dir + "/outside/dir");
                     writeFile(dir + "/outside/dir/f", "EVIL\n");
                     fs::create_directories(dir + "/out");
                     fs::create_directory_symlink(dir + "/outside/dir", dir + "/out/sub");
                   },
                   "out", 1, "out/sub/f" + kLinkInPath + "out/sub" + kLinkInPath, {"Skipping out/sub/f 5 -> not extracted\n"},
                   {"out/sub"}},
        LinkLayout{"twoLevelsDeep",
                   [](const std::string& dir) {
                     fs::create_directories(dir + "/outside/elsewhere/deep");
                     fs::create_directories(dir + "/out");
                     fs::create_directory_symlink(dir + "/outside/elsewhere", dir + "/out/sub2");
                   },
                   "out", 1, "out/sub2/deep/g" + kLinkInPath + "out/sub2" + kLinkInPath + "out/sub2/deep" + kLinkInPath,
                   {"Extracting out/sub/f 5 -> done", "Skipping out/sub2/deep/g 5 -> not extracted\n"},
                   {"out/sub2"}},
        // Inside, but still a link: nothing below the output directory is followed.
        LinkLayout{"linkToADirectoryInside",
                   [](const std::string& dir) {
                     fs::create_directories(dir + "/out/inner");
                     fs::create_directory_symlink("inner", dir + "/out/sub");
                   },
                   "out", 1, "out/sub/f" + kLinkInPath + "out/sub" + kLinkInPath, {"Skipping out/sub/f 5 -> not extracted\n"},
                   {"out/sub"}},
        LinkLayout{"leafLinkToAnOutsideFile",
                   [](const std::string& dir) {
                     writeFile(dir + "/outside/target", "original");
                     fs::create_directories(dir + "/out");
                     fs::create_symlink(dir + "/outside/target", dir + "/out/top");
                   },
                   "out", 1, "out/top" + kLinkInPath, {"Skipping out/top 4 -> not extracted\n", "Extracting out/sub/f 5 -> done"},
                   {"out/top"}},
        LinkLayout{"danglingLeafLink",
                   [](const std::string& dir) {
                     fs::create_directories(dir + "/out");
                     fs::create_symlink(dir + "/outside/none", dir + "/out/top");
                   },
                   "out", 1, "out/top" + kLinkInPath, {"Skipping out/top 4 -> not extracted\n"}, {"out/top"}},
        LinkLayout{"danglingLinkInThePath",
                   [](const std::string& dir) {
                     fs::create_directories(dir + "/out");
                     fs::create_directory_symlink(dir + "/outside/missing", dir + "/out/sub");
                   },
                   "out", 1, "out/sub/f" + kLinkInPath + "out/sub" + kLinkInPath,
                   {"Skipping out/sub/f 5 -> not extracted\n", "Extracting out/top 4 -> done"},
                   {"out/sub"}},
        // The output directory named on the command line may be a link, and so may its parent.
        LinkLayout{"outputDirectoryIsALink",
                   [](const std::string& dir) {
                     fs::create_directories(dir + "/real/out");
                     fs::create_directory_symlink("real", dir + "/parent");
                   },
                   "parent/out", 0, "",
                   {"Extracting parent/out/sub/f 5 -> done", "Extracting parent/out/sub2/deep/g 5 -> done",
                    "Extracting parent/out/top 4 -> done"},
                   {"parent"}}),
    [](const ::testing::TestParamInfo<LinkLayout>& param) { return std::string(param.param.name); });

TEST_F(CliTest, OutputDirectoryThatIsALinkReceivesTheFiles) {
  put("mk/sub/f", "EVIL\n");
  ASSERT_EQ(run({"-0", "a", "mk/sub"}).exitCode, 0);
  fs::create_directories(at("real"));
  fs::create_directory_symlink(at("real"), at("out"));
  const CliResult result = run({"-d", "a.tulvo", "out"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(get("real/sub/f"), "EVIL\n");
  // The mode and time came with it, through the descriptor.
  EXPECT_EQ(fs::last_write_time(at("real/sub/f")), fs::last_write_time(at("mk/sub/f")));
  EXPECT_EQ(fs::status(at("real/sub/f")).permissions(), fs::status(at("mk/sub/f")).permissions());
}

// Only a file to be created needs a writable directory: comparing an extracted tree made
// read-only still works (a probe is made only where a file is missing). Root writes anyway, so
// this holds there trivially; the unprivileged run of the suite is where it bites.
TEST_F(CliTest, ComparingAReadOnlyTreeNeedsNoWrite) {
  put("mk/sub/f", "EVIL\n");
  put("mk/top", "top\n");
  ASSERT_EQ(run({"-0", "a", "mk/sub", "mk/top"}).exitCode, 0);
  ASSERT_EQ(run({"-d", "a.tulvo", "out"}).exitCode, 0);
  ::chmod(at("out/sub").c_str(), 0555);
  ::chmod(at("out").c_str(), 0555);
  const CliResult result = run({"-d", "a.tulvo", "out"});
  ::chmod(at("out").c_str(), 0755);
  ::chmod(at("out/sub").c_str(), 0755);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Comparing out/sub/f 5 -> identical"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Comparing out/top 4 -> identical"), std::string::npos) << result.out;
}

// Every name in the directory that is not the stored one is a temporary.
std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Large enough that level 1 takes a while to decode it.
constexpr std::size_t kLargeSize = 1000000;

TEST_F(CliTest, KilledExtractionLeavesNoFileUnderItsNameAndTheNextRunExtractsIt) {
  const std::string input = randomBytes(kLargeSize, 31);
  put("big", input);
  ASSERT_EQ(run({"-1", "arc", "big"}).exitCode, 0);
  fs::remove(at("big"));
  fs::create_directories(at("out"));
  CliOptions options;
  bool sawTemporary = false;
  options.duringRun = [&](pid_t child) {
    sawTemporary = waitUntil([&] { return !temporariesOf(at("out"), "big").empty(); });
    ::usleep(100000);  // some of the file written
    ::kill(child, SIGKILL);
  };
  const CliResult killed = run({"-d", "arc.tulvo", "out"}, options);
  ASSERT_TRUE(sawTemporary) << killed.out << killed.err;
  ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << "the run ended before it was killed: " << killed.out;
  EXPECT_FALSE(fileExists(at("out/big")));
  // What is left stands under a temporary name only, next to the stored one.
  for (const std::string& name : namesIn(at("out"))) EXPECT_EQ(name.rfind("big.tmp-", 0), 0u) << name;

  const CliResult again = run({"-d", "arc.tulvo", "out"});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Extracting out/big 1000000 -> done"), std::string::npos) << again.out;
  EXPECT_EQ(get("out/big"), input);
}

// A link put in place of a directory while the run goes on: the file being written stays in the
// directory it was created in (it is reached through that directory's descriptor, never by its
// path again), and the next file's path meets the link and is refused.
TEST_F(CliTest, LinkPlacedWhileTheRunGoesOnIsNotFollowed) {
  const std::string input = randomBytes(kLargeSize, 33);
  put("mk/sub/big", input);
  put("mk2/sub/next", "next");
  // Two arguments, so that sub/big is surely the first file and sub/next the second.
  ASSERT_EQ(run({"-1", "arc", "mk/sub", "mk2/sub"}).exitCode, 0);
  fs::create_directories(at("out/sub"));
  fs::create_directories(at("outside"));
  const std::vector<std::string> outsideBefore = describeTree(at("outside"));
  CliOptions options;
  bool swapped = false;
  options.duringRun = [&](pid_t) {
    if (!waitUntil([&] { return !temporariesOf(at("out/sub"), "big").empty(); })) return;
    fs::rename(at("out/sub"), at("out/moved"));
    fs::create_directory_symlink(at("outside"), at("out/sub"));
    swapped = true;
  };
  const CliResult result = run({"-d", "arc.tulvo", "out"}, options);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("Extracting out/sub/big 1000000 -> done"), std::string::npos) << result.out;
  // Then the two directory entries named sub (one per argument), restored after the files, find
  // the link too and are left alone.
  EXPECT_EQ(result.err, "out/sub/next" + kLinkInPath + "out/sub" + kLinkInPath + "out/sub" + kLinkInPath);
  EXPECT_EQ(get("out/moved/big"), input);
  EXPECT_EQ(describeTree(at("outside")), outsideBefore);
}

TEST_F(CliTest, FileThatAppearsWhileItIsExtractedIsNeverReplaced) {
  const std::string input = randomBytes(kLargeSize, 32);
  put("big", input);
  put("small", "small");
  ASSERT_EQ(run({"-1", "arc", "big", "small"}).exitCode, 0);
  fs::remove(at("big"));
  fs::create_directories(at("out"));
  CliOptions options;
  bool placed = false;
  options.duringRun = [&](pid_t) {
    placed = waitUntil([&] { return !temporariesOf(at("out"), "big").empty(); });
    if (placed) writeFile(at("out/big"), "someone else's");
  };
  const CliResult result = run({"-d", "arc.tulvo", "out"}, options);
  ASSERT_TRUE(placed);
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("Extracting out/big 1000000 -> failed\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "out/big: appeared while it was being extracted; left as it is\n");
  EXPECT_EQ(get("out/big"), "someone else's");
  EXPECT_EQ(get("out/small"), "small");  // the run went on
  EXPECT_EQ(namesIn(at("out")), (std::vector<std::string>{"big", "small"}));
}

TEST_F(CliTest, ExtractionThatRunsOutOfMemoryLeavesNoFile) {
#if TULVO_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
  // A level-9 archive (its model needs over 3 GB) in the plain format: nothing about its body
  // matters, since the run cannot get past its model (or, refused by the memory check first,
  // cannot even start it).
  put("arc.tulvo", std::string("tulvo -9\r\n5\tf\r\n\x1A", 16) + std::string(64, '\x55'));
  CliOptions limited;
  limited.addressSpaceLimit = std::int64_t{1000} << 20;
  const CliResult result = run({"-d", "arc.tulvo", "out"}, limited);
  EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
  EXPECT_NE(result.err.find("memory"), std::string::npos) << result.err;
  EXPECT_FALSE(fileExists(at("out/f")));
  if (fs::exists(at("out"))) {
    EXPECT_EQ(namesIn(at("out")), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tulvo::testing
