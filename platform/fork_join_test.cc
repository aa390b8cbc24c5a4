#include "platform/fork_join.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Sums 1..n by forking a job per half, as a tree walk forks a job per folder.
long forkedSum(ForkJoin& pool, long from, long to, std::atomic<int>& runs) {
  ++runs;
  if (to - from < 4) {
    long sum = 0;
    for (long i = from; i <= to; ++i) sum += i;
    return sum;
  }
  const long mid = (from + to) / 2;
  long left = 0, right = 0;
  std::vector<std::shared_ptr<ForkJoin::Job>> jobs{
      pool.Fork([&] { left = forkedSum(pool, from, mid, runs); }),
      pool.Fork([&] { right = forkedSum(pool, mid + 1, to, runs); })};
  pool.JoinAll(jobs);
  return left + right;
}

ForkJoin::Starter refusingAfter(int allowed, bool refuse_by_system_error) {
  auto started = std::make_shared<std::atomic<int>>(0);
  return [=](std::function<void()> fn) {
    if (++*started > allowed) {
      if (refuse_by_system_error) throw std::system_error(EAGAIN, std::generic_category());
      throw std::bad_alloc();
    }
    return std::jthread(std::move(fn));
  };
}

// Nested forks and joins end with every job run once, whatever threads the
// pool got, none included: a job nobody took runs where it is joined.
TEST(ForkJoinTest, NestedJobsRunOnceWithAnyNumberOfWorkers) {
  struct Case {
    unsigned workers;
    int allowed;  // threads the machine gives
    std::size_t want_workers;
  } cases[] = {{0, 8, 0}, {1, 8, 1}, {4, 8, 4}, {8, 8, 8}, {8, 3, 3}, {8, 0, 0}};
  for (const Case& c : cases) {
    ForkJoin pool(c.workers, refusingAfter(c.allowed, true));
    EXPECT_EQ(pool.workers(), c.want_workers) << c.workers << "/" << c.allowed;
    std::atomic<int> runs{0};
    EXPECT_EQ(forkedSum(pool, 1, 1000, runs), 500500) << c.workers << "/" << c.allowed;
    EXPECT_EQ(runs.load(), 511) << c.workers << "/" << c.allowed;
  }
}

// A start that fails otherwise than by a refusal comes out of the
// constructor, with the threads already started stopped (not waited for
// without end).
TEST(ForkJoinTest, OtherStartFailurePropagatesWithNoThreadLeft) {
  EXPECT_THROW(ForkJoin(4, refusingAfter(2, false)), std::bad_alloc);
}

// What a job throws comes out of its Join; JoinAll still joins every job
// before it gives the first exception.
TEST(ForkJoinTest, ExceptionsComeOutOfTheJoinAfterEveryJobRan) {
  for (unsigned workers : {0u, 3u}) {
    ForkJoin pool(workers);
    std::atomic<int> ran{0};
    std::vector<std::shared_ptr<ForkJoin::Job>> jobs;
    for (int i = 0; i < 6; ++i) {
      jobs.push_back(pool.Fork([&ran, i] {
        ++ran;
        if (i == 1) throw std::runtime_error("first");
        if (i == 4) throw std::logic_error("second");
      }));
    }
    try {
      pool.JoinAll(jobs);
      ADD_FAILURE() << "no exception with " << workers << " workers";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(ran.load(), 6) << workers;
    EXPECT_THROW(pool.Join(*jobs[4]), std::logic_error) << "joined again";
  }
}

// A job a worker is running is waited for, not run a second time.
TEST(ForkJoinTest, JoinWaitsForTheWorkerRunningTheJob) {
  ForkJoin pool(1);
  std::promise<void> started, release;
  std::atomic<int> runs{0};
  auto job = pool.Fork([&] {
    ++runs;
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    pool.Join(*job);
    joined = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(joined.load()) << "Join returned while the job ran";
  release.set_value();
  joiner.join();
  EXPECT_TRUE(joined.load());
  EXPECT_EQ(runs.load(), 1);
}

// While the only worker is held by the first job, the joining thread runs
// the later ones itself rather than waiting on the first with them queued.
TEST(ForkJoinTest, JoinAllRunsTheQueuedJobsWhileAWorkerHoldsOne) {
  ForkJoin pool(1);
  std::promise<void> started, release;
  std::vector<std::shared_ptr<ForkJoin::Job>> jobs{pool.Fork([&] {
    started.set_value();
    release.get_future().wait();
  })};
  started.get_future().wait();
  std::atomic<int> later{0};
  std::thread::id ranOn;
  for (int i = 0; i < 3; ++i) {
    jobs.push_back(pool.Fork([&] {
      ranOn = std::this_thread::get_id();
      ++later;
    }));
  }
  std::thread joiner([&] { pool.JoinAll(jobs); });
  const std::thread::id joinerId = joiner.get_id();
  for (int i = 0; i < 500 && later.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(later.load(), 3) << "the later jobs waited for the first";
  release.set_value();
  joiner.join();
  EXPECT_EQ(ranOn, joinerId);
}

// A process held to fewer cores than the machine has gets workers for those.
TEST(ForkJoinTest, CoreWorkersFollowTheCoresThisProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 4) GTEST_SKIP() << "needs 4 cores to hold it to 3";
  cpu_set_t three;
  CPU_ZERO(&three);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 3; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &three);
      ++n;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof three, &three), 0);
  const unsigned workers = ForkJoin::CoreWorkers();
  ::sched_setaffinity(0, sizeof all, &all);
  EXPECT_EQ(workers, 3u);
}

}  // namespace
}  // namespace platform
