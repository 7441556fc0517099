// OutputTree on its own, with each resolver (openat2 where the kernel has it, and the walk of
// one directory at a time that stands in for it elsewhere): what a stored path resolves to when
// real directories, links of every kind and files stand in it, what is made when directories are
// missing, and that nothing is ever made through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/resource_meter.h"
#include "common/tracked_string.h"
#include "frontend/output_tree.h"
#include "support/cli_harness.h"

namespace tulvo {
namespace {

namespace fs = std::filesystem;
using Resolution = OutputTree::Resolution;

struct ResolveCase {
  const char* name;
  const char* storedName;
  bool create;
  Resolution expected;
  int expectedError;           // for kFailed
  const char* expectedParent;  // the directory the resolution stopped at, relative to out ("" for out)
  std::vector<std::string> createdLines;
  const char* shownParent = nullptr;  // how messages name that directory, when not expectedParent
};

// Below the test directory: out/ with d/ (holding e/), file, linkOut -> ../outside, linkIn -> d,
// dangling -> ../outside/none, d/linkDeep -> ../../outside; outside/ next to it.
void buildLayout(const std::string& root) {
  fs::create_directories(root + "/out/d/e");
  fs::create_directories(root + "/outside/x");
  testing::writeFile(root + "/out/file", "in the way");
  fs::create_directory_symlink("../outside", root + "/out/linkOut");
  fs::create_directory_symlink("d", root + "/out/linkIn");
  fs::create_directory_symlink("../outside/none", root + "/out/dangling");
  fs::create_directory_symlink("../../outside", root + "/out/d/linkDeep");
}

class OutputTreeResolution : public ::testing::TestWithParam<std::tuple<OutputTree::Resolver, ResolveCase>> {};

TEST_P(OutputTreeResolution, NeverPassesALink) {
  const auto& [resolver, c] = GetParam();
  testing::TempDirectory temporary("output-tree");
  const std::string root = temporary.path();
  buildLayout(root);
  ResourceMeter meter;
  OutputTree tree(meter, (root + "/out/").c_str(), resolver);
  ASSERT_EQ(tree.open(false), 0);
  OutputTree::ResolvedPath resolved;
  ::testing::internal::CaptureStdout();
  const Resolution resolution = tree.resolveParent(c.storedName, c.create, resolved);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(resolution, c.expected);
  std::string expectedOut;
  for (const std::string& line : c.createdLines) expectedOut += "Created directory " + root + "/out/" + line + "\n";
  EXPECT_EQ(out, expectedOut);
  if (c.expected == Resolution::kFailed) {
    EXPECT_EQ(resolved.error, c.expectedError);
  }
  if (c.expected == Resolution::kLinkInPath) {
    EXPECT_FALSE(fs::exists(root + "/out/d/new"));
  }
  if (c.expected == Resolution::kResolved || c.expected == Resolution::kMissing) {
    ASSERT_TRUE(resolved.parent.valid());
    struct stat got;
    struct stat wanted;
    ASSERT_EQ(::fstat(resolved.parent.get(), &got), 0);
    ASSERT_EQ(::stat((root + "/out/" + c.expectedParent).c_str(), &wanted), 0);
    EXPECT_EQ(got.st_ino, wanted.st_ino);
    TrackedString shown(meter);
    const std::string shownParent = c.shownParent != nullptr ? c.shownParent : c.expectedParent;
    const std::string expectedName = shownParent.empty() ? root + "/out" : root + "/out/" + shownParent;
    EXPECT_EQ(tree.directoryName(c.storedName, resolved.parentLength, shown), expectedName);
  }
  // Nothing appeared outside, nor where a link leads nowhere.
  std::vector<std::string> outside;
  for (const auto& entry : fs::recursive_directory_iterator(root + "/outside")) outside.push_back(entry.path().string());
  EXPECT_EQ(outside, std::vector<std::string>{root + "/outside/x"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputTreeResolution,
    ::testing::Combine(
        ::testing::Values(OutputTree::Resolver::kBestAvailable, OutputTree::Resolver::kComponentWalk),
        ::testing::Values(
            ResolveCase{"atTheTop", "f", false, Resolution::kResolved, 0, "", {}},
            ResolveCase{"inADirectory", "d/e/f", false, Resolution::kResolved, 0, "d/e", {}},
            // Named in messages as stored.
            ResolveCase{"dotAndEmptyComponents", "d/./e//f", false, Resolution::kResolved, 0, "d/e", {}, "d/./e/"},
            ResolveCase{"missingAtTheTop", "new/f", false, Resolution::kMissing, 0, "", {}},
            ResolveCase{"missingBelow", "d/new/more/f", false, Resolution::kMissing, 0, "d", {}},
            ResolveCase{"made", "d/new/more/f", true, Resolution::kResolved, 0, "d/new/more", {"d/new", "d/new/more"}},
            ResolveCase{"linkOutside", "linkOut/x/f", false, Resolution::kLinkInPath, 0, "", {}},
            ResolveCase{"linkOutsideCreating", "linkOut/y/f", true, Resolution::kLinkInPath, 0, "", {}},
            ResolveCase{"linkInside", "linkIn/e/f", true, Resolution::kLinkInPath, 0, "", {}},
            ResolveCase{"danglingCreating", "dangling/f", true, Resolution::kLinkInPath, 0, "", {}},
            ResolveCase{"deepLink", "d/linkDeep/x/f", true, Resolution::kLinkInPath, 0, "", {}},
            // Refused before anything is made behind the link.
            ResolveCase{"linkBeforeMissing", "linkIn/new/f", true, Resolution::kLinkInPath, 0, "", {}},
            ResolveCase{"fileInTheWay", "file/f", true, Resolution::kFailed, ENOTDIR, "", {}},
            ResolveCase{"namesADirectory", "d/e/", false, Resolution::kFailed, EISDIR, "", {}})),
    [](const ::testing::TestParamInfo<std::tuple<OutputTree::Resolver, ResolveCase>>& param) {
      return std::string(std::get<0>(param.param) == OutputTree::Resolver::kComponentWalk ? "walk_" : "best_") +
             std::get<1>(param.param).name;
    });

TEST(OutputTree, OpensALinkedOutputDirectoryAndMakesAMissingOne) {
  testing::TempDirectory temporary("output-tree");
  const std::string root = temporary.path();
  fs::create_directories(root + "/real");
  fs::create_directory_symlink("real", root + "/named");
  ResourceMeter meter;
  OutputTree linked(meter, (root + "/named/").c_str());
  EXPECT_EQ(linked.open(false), 0);  // the user named it: followed
  EXPECT_EQ(std::string(linked.displayName()), root + "/named");
  OutputTree missing(meter, (root + "/named/a/b/").c_str());
  EXPECT_EQ(missing.open(false), ENOENT);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(missing.open(true), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Created directory " + root + "/named/a\nCreated directory " + root + "/named/a/b\n");
  EXPECT_TRUE(fs::is_directory(root + "/real/a/b"));
  // A probe leaves nothing behind.
  EXPECT_EQ(missing.probeWritable(missing.rootDescriptor()), 0);
  EXPECT_TRUE(fs::is_empty(root + "/real/a/b"));
}

}  // namespace
}  // namespace tulvo
