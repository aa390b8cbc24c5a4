/*
 * Checks that RunFolders makes empty tmp and repo folders inside its own folder, and removes the
 * whole tree when it goes out of scope.
 */
#include "platform/testing/run_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

TEST(RunFoldersTest, MakesTheRunsFoldersAndTakesThemAway) {
  // Kept outside the block so that the path can still be checked after RunFolders is destroyed.
  std::string path;
  {
    RunFolders dirs("runfolders");
    path = dirs.path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(dirs.tmp(), path + "/tmp");
    EXPECT_EQ(dirs.repo(), path + "/repo");
    EXPECT_TRUE(fs::is_directory(dirs.tmp()));
    EXPECT_TRUE(fs::is_directory(dirs.repo()));
    EXPECT_TRUE(fs::is_empty(dirs.tmp()));
    EXPECT_TRUE(fs::is_empty(dirs.repo()));
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace platform::testing
