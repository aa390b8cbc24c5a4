#include "embeddedbuild/copy.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "embeddedbuild/copier.h"
#include "embeddedbuild/fs.h"
#include "embeddedbuild/test_util.h"
#include "embeddedbuild/threads.h"
#include "platform/fsutil.h"
#include "platform/testing/file_size_limit.h"
#include "platform/testing/read_file.h"
#include "platform/testing/temp_dir.h"
#include "platform/unique_fd.h"

namespace embeddedbuild {
namespace {

using platform::testing::ReadFile;
using platform::testing::TempDir;
using testing::modeOf;
using testing::writeFile;

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }
  TempDir dir_;
  mode_t old_mask_ = 0;
};

TEST_F(CopyTest, CopyFileKeepsModeAndCreatesParents) {
  writeFile(dir_ / "src/a.md", "hello");
  ::chmod((dir_ / "src/a.md").c_str(), 0600);
  ASSERT_FALSE(copyFile(dir_ / "src/a.md", dir_ / "out/x/y/a.md"));
  EXPECT_EQ(ReadFile(dir_ / "out/x/y/a.md"), "hello");
  EXPECT_EQ(modeOf(dir_ / "out/x/y/a.md"), 0600u);
  EXPECT_EQ(modeOf(dir_ / "out/x/y"), 0740u);
  EXPECT_EQ(modeOf(dir_ / "out/x"), 0740u);
}

TEST_F(CopyTest, CopyFileReplacesExistingContent) {
  writeFile(dir_ / "a", "new");
  writeFile(dir_ / "b", "old and longer");
  ASSERT_FALSE(copyFile(dir_ / "a", dir_ / "b"));
  EXPECT_EQ(ReadFile(dir_ / "b"), "new");
}

TEST_F(CopyTest, CopyFileEmptyAndMissingSource) {
  writeFile(dir_ / "empty", "");
  ASSERT_FALSE(copyFile(dir_ / "empty", dir_ / "out/empty"));
  EXPECT_EQ(ReadFile(dir_ / "out/empty"), "");
  platform::Error err = copyFile(dir_ / "missing", dir_ / "out/m");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + (dir_ / "missing") + ": no such file or directory");
}

TEST_F(CopyTest, CopyFileLargerThanOneBuffer) {
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  writeFile(dir_ / "big", big);
  ASSERT_FALSE(copyFile(dir_ / "big", dir_ / "out/big"));
  EXPECT_EQ(ReadFile(dir_ / "out/big"), big);
}

// A file with holes is copied byte for byte and takes no more disk than
// its source.
TEST_F(CopyTest, CopyFileKeepsTheHolesOfASparseFile) {
  constexpr off_t kMiB = 1 << 20;
  struct Piece {
    off_t at;
    std::string data;
  };
  struct Case {
    std::string name;
    off_t size;
    std::vector<Piece> pieces;
  } cases[] = {
      {"nothing but a hole", 4 * kMiB, {}},
      {"data, then a hole to the end", 4 * kMiB, {{0, "head"}}},
      {"a hole, then data at the end", 4 * kMiB, {{4 * kMiB - 4, "tail"}}},
      {"data between holes", 4 * kMiB, {{2 * kMiB, std::string(300000, 'm')}, {3 * kMiB + 5, "x"}}},
      {"data at both ends", 4 * kMiB, {{0, "head"}, {4 * kMiB - 4, "tail"}}},
  };
  // Copied in the kernel on one file system, and by reads and writes onto
  // another (a folder in memory) where the kernel copies only within one.
  std::vector<std::string> outs = {dir_ / "out"};
  struct stat here, shm;
  std::optional<TempDir> elsewhere;
  if (::stat(dir_.path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
      here.st_dev != shm.st_dev) {
    elsewhere.emplace("copytest", "/dev/shm");
    if (!elsewhere->path().empty()) outs.push_back(elsewhere->path());
  }
  for (const std::string& out_dir : outs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " into " + out_dir);
      const std::string src = dir_ / "sparse", dst = out_dir + "/sparse";
      {
        platform::UniqueFd fd(::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        for (const Piece& p : c.pieces) {
          ASSERT_EQ(::pwrite(fd.get(), p.data.data(), p.data.size(), p.at),
                    static_cast<ssize_t>(p.data.size()));
        }
        ASSERT_EQ(::ftruncate(fd.get(), c.size), 0);
      }
      struct stat in, out;
      ASSERT_EQ(::stat(src.c_str(), &in), 0);
      if (in.st_blocks * 512 >= in.st_size) GTEST_SKIP() << "this file system keeps no holes";
      ASSERT_FALSE(copyFile(src, dst));
      ASSERT_EQ(::stat(dst.c_str(), &out), 0);
      EXPECT_EQ(out.st_size, c.size);
      // A copy that filled the holes would take 8,192 blocks.
      EXPECT_LE(out.st_blocks, in.st_blocks + 128);
      EXPECT_TRUE(ReadFile(dst) == ReadFile(src)) << "the content differs";
    }
  }
}

// A copy that cannot be completed leaves no part of the file behind, also in
// place of an older whole copy, and nothing of it on the disk.
TEST_F(CopyTest, CopyFileThatFailsLeavesNothingOfTheFile) {
  writeFile(dir_ / "src/big", std::string(300000, 'b'));
  writeFile(dir_ / "src/small", "small");
  writeFile(dir_ / "static/a", "A");
  writeFile(dir_ / "static/b", std::string(300000, 'b'));
  writeFile(dir_ / "out/old", "an older copy");
  // Files may grow no larger than 64 KiB: the big copies fail part way.
  std::string got = platform::testing::WithFileSizeLimit(64 << 10, [&]() -> std::string {
    std::string problems;
    for (const std::string& dst : {dir_ / "out/new", dir_ / "out/old"}) {
      platform::Error err = copyFile(dir_ / "src/big", dst);
      if (err.message() != "write " + dst + ": file too large") {
        problems += dst + ": error \"" + err.message() + "\"\n";
      }
      if (std::filesystem::exists(dst)) problems += dst + " is left behind\n";
    }
    if (copyFile(dir_ / "src/small", dir_ / "out/small")) problems += "a small copy failed\n";
    FileCopier copier(2);
    if (!copyDir(dir_ / "static", dir_ / "build/static", &copier)) problems += "copyDir succeeded\n";
    if (std::filesystem::exists(dir_ / "build/static/b")) problems += "static/b is left behind\n";
    if (ReadFile(dir_ / "build/static/a") != "A") problems += "static/a is not whole\n";
    return problems;
  });
  EXPECT_EQ(got, "");
  EXPECT_EQ(ReadFile(dir_ / "out/small"), "small");
}

TEST_F(CopyTest, CopyDirCopiesTreeSkipsLinksKeepsModes) {
  writeFile(dir_ / "static/a.png", "A");
  writeFile(dir_ / "static/sub/b.txt", "B");
  writeFile(dir_ / "static/.well-known/.c", "C");  // dot files are static files too
  ::chmod((dir_ / "static/sub/b.txt").c_str(), 0600);
  std::filesystem::create_directories(dir_ / "static/empty");
  ::chmod((dir_ / "static/sub").c_str(), 0750);
  ::symlink("a.png", (dir_ / "static/link.png").c_str());
  ::symlink("sub", (dir_ / "static/linkdir").c_str());
  ::mkdir((dir_ / "build").c_str(), 0755);

  ASSERT_FALSE(copyDir(dir_ / "static", dir_ / "build/static"));
  EXPECT_EQ(ReadFile(dir_ / "build/static/a.png"), "A");
  EXPECT_EQ(ReadFile(dir_ / "build/static/sub/b.txt"), "B");
  EXPECT_EQ(ReadFile(dir_ / "build/static/.well-known/.c"), "C");
  EXPECT_EQ(modeOf(dir_ / "build/static/sub/b.txt"), 0600u);
  EXPECT_EQ(modeOf(dir_ / "build/static/sub"), 0750u);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "build/static/empty"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / "build/static/link.png")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / "build/static/linkdir")));
}

TEST_F(CopyTest, CopyDirDestinationAlreadyExists) {
  writeFile(dir_ / "static/a.png", "A");
  writeFile(dir_ / "build/static/old.png", "old");
  platform::Error err = copyDir(dir_ / "static", dir_ / "build/static");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "destination already exists");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "build/static/a.png"));
  EXPECT_EQ(ReadFile(dir_ / "build/static/old.png"), "old");
}

TEST_F(CopyTest, CopyDirSourceErrors) {
  writeFile(dir_ / "file", "x");
  platform::Error err = copyDir(dir_ / "file", dir_ / "out");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "source is not a directory");
  err = copyDir(dir_ / "nothing", dir_ / "out");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "stat " + (dir_ / "nothing") + ": no such file or directory");
}

TEST_F(CopyTest, CopyDirUnreadableFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  writeFile(dir_ / "static/locked/a", "x");
  ::chmod((dir_ / "static/locked").c_str(), 0);
  platform::Error err = copyDir(dir_ / "static", dir_ / "out");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("permission denied"), std::string::npos);
}

// On the pool, the first failed copy is the error also when it ends after
// the walk has failed further on. The pool's worker waits until the walk has
// passed the copy and gone on to the next folder; by then the copy's source
// is gone. The walk then fails at a folder whose destination is too long a
// path (the destination lies deep, the source does not).
TEST_F(CopyTest, CopyDirOnThePoolEarlierCopyFailureWinsOverALaterWalkFailure) {
  std::string deep = dir_ / "d";
  while (deep.size() < 3900) deep += "/" + std::string(200, 'd');
  std::filesystem::create_directories(deep);
  const std::string dst = deep + "/out";
  const std::string too_long(250, 'z');
  ASSERT_GE(dst.size() + 1 + too_long.size(), std::size_t{PATH_MAX});
  writeFile(dir_ / "static/a", "A");
  std::filesystem::create_directories(dir_ / "static/m");
  std::filesystem::create_directories(dir_ / ("static/" + too_long));

  std::latch gate(1);
  std::optional<ThreadStarterForTest> gated(std::in_place, [&gate](std::function<void()> fn) {
    return std::jthread([&gate, fn = std::move(fn)] {
      gate.wait();
      fn();
    });
  });
  FileCopier copier(1);
  gated.reset();
  platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), (dir_ / "static/m").c_str(), IN_OPEN), 0);
  bool walk_went_on = false;
  std::jthread release([&] {
    pollfd p{watch.get(), POLLIN, 0};
    walk_went_on = ::poll(&p, 1, 20000) == 1;
    // Also after the time-out, so that the copy and the test end.
    std::filesystem::remove(dir_ / "static/a");
    gate.count_down();
  });
  platform::Error err = copyDir(dir_ / "static", dst, &copier);
  release.join();
  EXPECT_TRUE(walk_went_on);
  EXPECT_EQ(err.message(), "open " + (dir_ / "static/a") + ": no such file or directory");
}

TEST_F(CopyTest, CopyDirCleansPaths) {
  writeFile(dir_ / "static/a", "A");
  ASSERT_FALSE(copyDir(dir_ / "static/./", dir_ / "x/../out//"));
  EXPECT_EQ(ReadFile(dir_ / "out/a"), "A");
}

// A build folder removed from under a build is never made again: with a
// floor, folders are made only below it, and a missing floor is an error.
TEST_F(CopyTest, MkdirAllMakesNothingAtOrAboveItsFloor) {
  struct Case {
    std::string name, floor, path;
    bool made;
    std::string untouched;  // must not exist afterwards
  };
  const Case cases[] = {
      {"below an existing floor", "out", "out/a/b", true, ""},
      {"the floor itself missing", "gone", "gone/a", false, "gone"},
      {"an ancestor of the floor missing", "gone/deeper", "gone/deeper/a", false, "gone"},
      {"outside the floor", "out", "elsewhere/a", false, "elsewhere"},
      {"a sibling whose name begins with the floor's", "out", "out-more/a", false, "out-more"},
      {"the floor, existing", "out", "out", true, ""},
      {"no floor", "", "free/a/b", true, ""},
  };
  std::filesystem::create_directories(dir_ / "out");
  for (const Case& c : cases) {
    const std::string floor = c.floor.empty() ? "" : dir_ / c.floor;
    platform::Error err = mkdirAll(dir_ / c.path, 0755, floor);
    EXPECT_EQ(!err, c.made) << c.name << ": " << err.message();
    EXPECT_EQ(std::filesystem::is_directory(dir_ / c.path), c.made) << c.name;
    if (!c.made) {
      EXPECT_TRUE(err.Is(platform::kNotExist)) << c.name << ": " << err.message();
    }
    if (!c.untouched.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir_ / c.untouched)) << c.name;
    }
  }
}

TEST_F(CopyTest, CopiesIntoAVanishedBuildFolderFailAndMakeNothing) {
  writeFile(dir_ / "static/sub/a", "A");
  writeFile(dir_ / "page.md", "page");
  const std::string build = dir_ / "buildassets";
  EXPECT_TRUE(copyFile(dir_ / "page.md", build + "/en-US/page.md", build));
  {
    FileCopier copier(2, build);
    EXPECT_TRUE(copyDir(dir_ / "static", build + "/static", &copier));
  }
  EXPECT_FALSE(std::filesystem::exists(build));
}

// What a read or a copy saw of its source: the state as opened, permission
// bits included, and whether the source stayed so until the read was done.
TEST(SourceReadTest, AReadIsSteadyOnlyWhenTheSourceStayedAsOpened) {
  TempDir dir("sourceread");
  const std::string src = dir.path() + "/page.md";
  writeFile(src, "---\ntitle: A\n---\n");
  ::chmod(src.c_str(), 0640);
  platform::FileRead copied;
  ASSERT_FALSE(copyFile(src, dir.path() + "/out/page.md", {}, false, &copied));
  EXPECT_TRUE(copied.steady);
  EXPECT_EQ(copied.state, *platform::FileStateOfPath(src));
  EXPECT_EQ(copied.state.perm, 0640u);
  platform::FileRead read;
  ASSERT_TRUE(readRegularFile(src, 1 << 20, {}, &read).has_value());
  EXPECT_EQ(read, copied);

  const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const platform::FileState opened = *platform::FileStateOfFd(fd);
  EXPECT_TRUE(readOf(fd, opened).steady);
  writeFile(src, "---\ntitle: B, longer\n---\n");
  const platform::FileRead during = readOf(fd, opened);
  EXPECT_FALSE(during.steady) << "written while it was read";
  EXPECT_EQ(during.state, opened);
  ::close(fd);
}

}  // namespace
}  // namespace embeddedbuild
