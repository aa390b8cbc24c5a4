#include "embeddedbuild/copier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <stop_token>
#include <string>
#include <thread>

#include "embeddedbuild/test_util.h"
#include "platform/testing/temp_dir.h"
#include "platform/unique_fd.h"

namespace embeddedbuild {
namespace {

namespace fs = std::filesystem;
using testing::inChild;
using testing::ThreadLimit;

class FileCopierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "src");
    std::ofstream(dir_ / "src/a") << "a";
  }
  std::string src(const std::string& name) const { return dir_ / ("src/" + name); }
  std::string out(const std::string& name) const { return dir_ / ("out/" + name); }
  platform::testing::TempDir dir_{"copier_test"};
};

TEST_F(FileCopierTest, CopiesEverythingQueued) {
  for (int i = 0; i < 200; ++i) std::ofstream(src(std::to_string(i))) << i;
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

// Once its build is stopped, a copier makes no copy that has not begun.
TEST_F(FileCopierTest, AStoppedCopierCopiesNothingMore) {
  std::stop_source stop;
  FileCopier copier(2, {}, stop.get_token());
  FileCopier::Group g;
  copier.Submit(g, src("a"), out("1/a"));
  EXPECT_FALSE(copier.Wait(g).error);
  stop.request_stop();
  copier.Submit(g, src("a"), out("2/a"));
  EXPECT_EQ(copier.Wait(g).error.message(), "build stopped");
  EXPECT_TRUE(fs::exists(out("1/a")));
  EXPECT_FALSE(fs::exists(out("2")));
}

// A copy into a pipe: it opens and fills the pipe, then waits until the
// test drains it, and fails once drained (a copy must land in a file). So the
// test says in which order copies that run at once end.
class PipeCopy {
 public:
  explicit PipeCopy(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    if (::mkfifo(path_.c_str(), 0600) == 0) {
      reader_.reset(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
  }
  PipeCopy(const PipeCopy&) = delete;
  PipeCopy& operator=(const PipeCopy&) = delete;

  const std::string& path() const { return path_; }
  // Whether the copy has written into the pipe, within a bounded wait.
  bool started() { return readable(); }
  // Reads the pipe to its end, which comes when the copy closes it.
  bool drain() {
    char buf[65536];
    while (readable()) {
      ssize_t n = ::read(reader_.get(), buf, sizeof buf);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return false;
  }

 private:
  bool readable() {
    pollfd p{reader_.get(), POLLIN, 0};
    return reader_ && ::poll(&p, 1, 20000) == 1;
  }
  std::string path_;
  platform::UniqueFd reader_;
};

// The same when copies of a group end out of order: whichever of two
// failing copies ends first, the earlier one's failure is the group's, and a
// copy that starts after a failure is skipped. In a child, so that a copy
// stuck on its pipe ends there.
TEST_F(FileCopierTest, TheEarliestFailureWinsInEitherOrderOfEnding) {
  std::ofstream(dir_ / "src/big") << std::string(1 << 20, 'x');  // more than a pipe holds
  fs::create_directories(dir_ / "out");
  for (bool earlier_ends_first : {true, false}) {
    std::string got = inChild({.seconds = 60}, [&]() -> std::string {
      fs::remove(out("after"));
      PipeCopy earlier(out("earlier")), later(out("later"));
      FileCopier copier(2);
      if (copier.workers() != 2) return "the pool got too few threads";
      FileCopier::Group g;
      copier.Submit(g, src("big"), earlier.path(), 10);
      copier.Submit(g, src("big"), later.path(), 11);
      copier.Submit(g, src("a"), out("after"), 12);
      if (!earlier.started() || !later.started()) return "the copies do not run at once";
      PipeCopy& first = earlier_ends_first ? earlier : later;
      PipeCopy& second = earlier_ends_first ? later : earlier;
      if (!first.drain()) return "the first copy does not end";
      bool failed = false;
      for (int i = 0; i < 2000 && !failed; ++i) {
        failed = static_cast<bool>(copier.failed(g));
        if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!failed) return "the first copy to end did not fail the group";
      if (!second.drain()) return "the second copy does not end";
      FileCopier::Outcome outcome = copier.Wait(g);
      std::string problems;
      if (outcome.error.message() != "write " + earlier.path() + ": not a regular file") {
        problems += "error: " + outcome.error.message() + "\n";
      }
      if (outcome.mark != 10) problems += "mark: " + std::to_string(outcome.mark) + "\n";
      if (fs::exists(out("after"))) problems += "the copy after the failures was made\n";
      return problems;
    });
    EXPECT_EQ(got, "") << (earlier_ends_first ? "the earlier copy ends first"
                                               : "the later copy ends first");
  }
}

TEST_F(FileCopierTest, DestructorWaits) {
  {
    // The group outlives the copier, whose destructor ends the copy.
    FileCopier::Group g;
    FileCopier copier(2);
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
