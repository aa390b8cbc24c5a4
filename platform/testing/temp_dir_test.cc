/*
 * Checks three things about TempDir: how it names and places its folder, that removing it gets
 * past folders whose permissions were taken away, and that it removes symbolic links without
 * touching what they point to.
 */
#include "platform/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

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

// Permissions bind only a user other than root, so as root the folders are
// made and removed by a child that has become the user nobody.
TEST(TempDirTest, GoesWithEverythingInItEvenFoldersTakenAway) {
  // The work runs in a child process so that dropping root affects only the child, and the child's
  // exit code carries the result.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    bool gone = false;
    {
      TempDir base("base", "/tmp");
      std::string path;
      {
        TempDir dir("sample", base.path());
        path = dir.path();
        std::error_code ec;
        fs::create_directories(dir / "a/b/c", ec);
        std::ofstream(dir / "a/b/c/file") << "data";
        std::ofstream(dir / "a/top") << "data";
        // The deepest folder, its parent and the top folder itself all lose every permission, so
        // the destructor must open each one before it can walk into it or delete it.
        if (::chmod((dir / "a/b/c").c_str(), 0) != 0 || ::chmod((dir / "a/b").c_str(), 0) != 0 ||
            ::chmod(dir.path().c_str(), 0) != 0) {
          ::_exit(3);
        }
      }
      // The base must be empty too, so that nothing was left beside the folder.
      gone = !path.empty() && !fs::exists(path) && fs::is_empty(base.path());
    }
    ::_exit(gone ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: something was left; 2, 3: the test could not run";
}

TEST(TempDirTest, LinksAreRemovedNotFollowed) {
  TempDir outside("outside");
  std::ofstream(outside / "kept") << "kept";
  // Mode 0500 makes any chmod through a followed link show up as a change to 0700.
  ASSERT_EQ(::chmod(outside.path().c_str(), 0500), 0);
  {
    TempDir dir("sample");
    fs::create_directory_symlink(outside.path(), dir / "link");
  }
  {
    // A test that put a link in the folder's own place.
    TempDir dir("sample");
    // The folder is swapped for a link to outside. The destructor's lstat sees no folder there, so
    // it only removes the link.
    fs::remove(dir.path());
    fs::create_directory_symlink(outside.path(), dir.path());
  }
  struct stat st;
  ASSERT_EQ(::stat(outside.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  EXPECT_TRUE(fs::exists(outside / "kept"));
}

}  // namespace
}  // namespace platform::testing
