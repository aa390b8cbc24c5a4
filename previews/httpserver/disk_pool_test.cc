// The disk pool: bounded threads and queue, stuck jobs that hold only their
// own thread, an end that waits for no stuck job.
#include "previews/httpserver/disk_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "previews/httpserver/http_server_testing.h"

namespace previews {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// What stuck jobs wait on until the test lets them go; shared, so that a
// job may outlive the test's own view of it.
struct Release {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;  // guarded by mu
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
};

class DiskPoolTest : public ::testing::Test {
 protected:
  // A job that waits for the release, then counts itself done.
  std::function<void()> Stuck() {
    return [release = release_, done = done_] {
      release->Wait();
      done->fetch_add(1);
    };
  }
  std::function<void()> Quick() {
    return [done = done_] { done->fetch_add(1); };
  }
  void TearDown() override { release_->Open(); }

  std::shared_ptr<Release> release_ = std::make_shared<Release>();
  std::shared_ptr<std::atomic<int>> done_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(DiskPoolTest, RunsAtMostItsThreadsAtOnceAndQueuesTheRest) {
  DiskPool pool({.threads = 2, .queued = 8, .idle = 5s});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit(Stuck())) << i;
  ASSERT_TRUE(eventually([&] { return pool.Running() == 2; }));
  EXPECT_EQ(pool.Waiting(), 3u);
  release_->Open();
  EXPECT_TRUE(eventually([&] { return done_->load() == 5; }));
  EXPECT_TRUE(eventually([&] { return pool.Running() == 0 && pool.Waiting() == 0; }));
}

TEST_F(DiskPoolTest, AFullQueueRefusesTheNextJob) {
  DiskPool pool({.threads = 1, .queued = 2, .idle = 5s});
  ASSERT_TRUE(pool.Submit(Stuck()));
  ASSERT_TRUE(eventually([&] { return pool.Running() == 1; }));
  EXPECT_TRUE(pool.Submit(Quick()));
  EXPECT_TRUE(pool.Submit(Quick()));
  EXPECT_FALSE(pool.Submit(Quick()));
  release_->Open();
  EXPECT_TRUE(eventually([&] { return done_->load() == 3; }));
  // Room again once the queue has drained.
  EXPECT_TRUE(pool.Submit(Quick()));
  EXPECT_TRUE(eventually([&] { return done_->load() == 4; }));
}

TEST_F(DiskPoolTest, AStuckJobHoldsOnlyItsOwnThread) {
  DiskPool pool({.threads = 3, .queued = 64, .idle = 5s});
  ASSERT_TRUE(pool.Submit(Stuck()));
  ASSERT_TRUE(pool.Submit(Stuck()));
  ASSERT_TRUE(eventually([&] { return pool.Running() == 2; }));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(pool.Submit(Quick())) << i;
  EXPECT_TRUE(eventually([&] { return done_->load() == 40; }));
  EXPECT_EQ(pool.Running(), 2u);
}

TEST_F(DiskPoolTest, EndingWaitsForNoStuckJobAndDropsTheWaitingOnes) {
  auto pool = std::make_unique<DiskPool>(DiskPoolLimits{.threads = 1, .queued = 8, .idle = 5s});
  ASSERT_TRUE(pool->Submit(Stuck()));
  ASSERT_TRUE(eventually([&] { return pool->Running() == 1; }));
  ASSERT_TRUE(pool->Submit(Quick()));
  const auto before = std::chrono::steady_clock::now();
  pool.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // The stuck job ends on its own thread once let go; the waiting one never
  // runs.
  release_->Open();
  EXPECT_TRUE(eventually([&] { return done_->load() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(done_->load(), 1);
}

// Threads waiting for work end with the pool, not at their idle time.
TEST_F(DiskPoolTest, IdleThreadsEndWithThePool) {
  auto tid = std::make_shared<std::atomic<pid_t>>(0);
  {
    DiskPool pool({.threads = 1, .queued = 8, .idle = 60s});
    ASSERT_TRUE(pool.Submit([tid] { tid->store(::gettid()); }));
    ASSERT_TRUE(eventually([&] { return tid->load() != 0 && pool.Running() == 0; }));
  }
  const std::string task = "/proc/self/task/" + std::to_string(tid->load());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(task); }, 2s)) << task;
}

TEST_F(DiskPoolTest, IdleThreadsEnd) {
  const long before = testing::ThreadCount();
  {
    DiskPool pool({.threads = 4, .queued = 64, .idle = 20ms});
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit(Stuck()));
    ASSERT_TRUE(eventually([&] { return pool.Running() == 4; }));
    EXPECT_EQ(testing::ThreadCount(), before + 4);
    release_->Open();
    EXPECT_TRUE(eventually([&] { return testing::ThreadCount() == before; }));
    // And start again for new work.
    ASSERT_TRUE(pool.Submit(Quick()));
    EXPECT_TRUE(eventually([&] { return done_->load() == 5; }));
  }
}

}  // namespace
}  // namespace previews
