#include "platform/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, IsANewEmptyFolderOfItsOwnBelowTheBase) {
  TempDir base("base");
  TempDir a("sample", base.path());
  TempDir b("sample", base.path());
  ASSERT_FALSE(a.path().empty());
  EXPECT_NE(a.path(), b.path());
  EXPECT_EQ(fs::path(a.path()).parent_path(), fs::path(base.path()));
  EXPECT_EQ(fs::path(a.path()).filename().string().rfind("sample-", 0), 0u) << a.path();
  EXPECT_TRUE(fs::is_directory(a.path()));
  EXPECT_TRUE(fs::is_empty(a.path()));
  EXPECT_EQ(a / "x/y", a.path() + "/x/y");
}

TEST(TempDirTest, GoesWithEverythingInItEvenFoldersTakenAway) {
  TempDir base("base");
  std::string path;
  {
    TempDir dir("sample", base.path());
    path = dir.path();
    fs::create_directories(dir / "a/b/c");
    std::ofstream(dir / "a/b/c/file") << "data";
    std::ofstream(dir / "a/top") << "data";
    ASSERT_EQ(::chmod((dir / "a/b/c").c_str(), 0), 0);
    ASSERT_EQ(::chmod((dir / "a/b").c_str(), 0), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0), 0);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(base.path()));
}

TEST(TempDirTest, LinksAreRemovedNotFollowed) {
  TempDir outside("outside");
  std::ofstream(outside / "kept") << "kept";
  ASSERT_EQ(::chmod(outside.path().c_str(), 0500), 0);
  {
    TempDir dir("sample");
    fs::create_directory_symlink(outside.path(), dir / "link");
  }
  struct stat st;
  ASSERT_EQ(::stat(outside.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  EXPECT_TRUE(fs::exists(outside / "kept"));
}

}  // namespace
}  // namespace platform::testing
