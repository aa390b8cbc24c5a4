#include "embeddedbuild/copier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <new>

#include "embeddedbuild/test_util.h"

namespace embeddedbuild {
namespace {

namespace fs = std::filesystem;
using testing::inChild;
using testing::ThreadLimit;

class FileCopierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("copier_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "src");
    std::ofstream(dir_ / "src/a") << "a";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string src(const std::string& name) const { return (dir_ / "src" / name).string(); }
  std::string out(const std::string& name) const { return (dir_ / "out" / name).string(); }
  fs::path dir_;
};

TEST_F(FileCopierTest, CopiesEverythingQueued) {
  for (int i = 0; i < 200; ++i) std::ofstream(dir_ / "src" / std::to_string(i)) << i;
  {
    FileCopier copier(8);
    FileCopier::Group g;
    for (int i = 0; i < 200; ++i) {
      copier.Submit(g, src(std::to_string(i)),
                    out(std::to_string(i % 7) + "/" + std::to_string(i)));
    }
    EXPECT_FALSE(copier.Wait(g).error);
  }
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(out(std::to_string(i % 7) + "/" + std::to_string(i)));
    int v = -1;
    in >> v;
    EXPECT_EQ(v, i);
  }
}

// A group ends at its earliest failed copy, with that copy's mark, and
// makes no copy after it; another group is not affected.
TEST_F(FileCopierTest, AGroupFailsWithItsEarliestFailedCopy) {
  FileCopier copier(1);  // one worker: the copies run in the order queued
  FileCopier::Group first, second;
  copier.Submit(first, src("a"), out("1/a"), 10);
  copier.Submit(first, src("missing"), out("1/missing"), 11);
  copier.Submit(second, src("a"), out("2/a"), 20);
  copier.Submit(first, src("gone"), out("1/gone"), 12);
  copier.Submit(first, src("a"), out("1/again"), 13);
  copier.Submit(second, src("a"), out("2/again"), 21);
  FileCopier::Outcome got = copier.Wait(first);
  EXPECT_EQ(got.error.message(), "open " + src("missing") + ": no such file or directory");
  EXPECT_EQ(got.mark, 11u);
  EXPECT_FALSE(copier.Wait(second).error);
  EXPECT_TRUE(fs::exists(out("1/a")));
  EXPECT_FALSE(fs::exists(out("1/again")));
  EXPECT_TRUE(fs::exists(out("2/again")));
}

TEST_F(FileCopierTest, DestructorWaits) {
  {
    FileCopier copier(2);
    FileCopier::Group g;
    copier.Submit(g, src("a"), out("a"));
  }
  EXPECT_TRUE(fs::exists(out("a")));
}

TEST_F(FileCopierTest, WithoutThreadsCopiesOnTheCaller) {
  for (int allowed : {0, 2}) {
    ThreadLimit limit(allowed);
    FileCopier copier(4);
    EXPECT_EQ(copier.workers(), static_cast<size_t>(allowed));
    FileCopier::Group g;
    copier.Submit(g, src("a"), out(std::to_string(allowed) + "/a"));
    copier.Submit(g, src("missing"), out(std::to_string(allowed) + "/m"), 7);
    if (allowed == 0) {
      EXPECT_TRUE(fs::exists(out("0/a")));  // copied before Submit returned
      EXPECT_TRUE(copier.failed(g));
    }
    EXPECT_EQ(copier.Wait(g).mark, 7u) << allowed;
  }
}

// A failure other than a refused thread leaves the constructor with no
// worker waiting to be joined; in a child, so that a hang ends there.
TEST_F(FileCopierTest, OtherThreadFailureDoesNotHang) {
  std::string got = inChild({.seconds = 20}, [] {
    ThreadLimit limit(2, [] { throw std::bad_alloc(); });
    try {
      FileCopier copier(4);
    } catch (const std::bad_alloc&) {
      return std::string();
    }
    return std::string("no exception");
  });
  EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace embeddedbuild
