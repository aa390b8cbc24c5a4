#include "platform/fork_join.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace platform {

ForkJoin::ForkJoin(unsigned workers, Starter start) {
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    auto fn = [this] { work(); };
    try {
      threads_.push_back(start ? start(fn) : std::jthread(fn));
    } catch (const std::system_error&) {
      break;  // the jobs run where they are joined
    } catch (...) {
      stop();  // no destructor runs for this pool
      throw;
    }
  }
}

ForkJoin::~ForkJoin() { stop(); }

namespace {

// The cores this process may run on: a container or a `taskset` may give it
// fewer than the machine has, and workers beyond them only take turns.
unsigned usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

unsigned ForkJoin::CoreWorkers() { return std::clamp(usableCores(), 2u, 8u); }

void ForkJoin::stop() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  queued_.notify_all();
  threads_.clear();
}

std::shared_ptr<ForkJoin::Job> ForkJoin::Fork(std::function<void()> fn) {
  auto job = std::make_shared<Job>(std::move(fn));
  if (threads_.empty()) return job;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(job);
  }
  queued_.notify_one();
  return job;
}

void ForkJoin::Join(Job& job) {
  std::unique_lock lock(mu_);
  if (job.state_ == Job::State::kQueued) {
    // Left in the queue: a worker that takes it later passes over it.
    job.state_ = Job::State::kRunning;
    lock.unlock();
    run(job);
  } else {
    done_.wait(lock, [&] { return job.state_ == Job::State::kDone; });
  }
  if (job.failure_) std::rethrow_exception(job.failure_);
}

void ForkJoin::JoinAll(const std::vector<std::shared_ptr<Job>>& jobs) {
  // Every job of the list that no worker has begun runs here first, so the
  // joining thread never waits on one job while later ones sit queued.
  for (const std::shared_ptr<Job>& job : jobs) {
    std::unique_lock lock(mu_);
    if (job->state_ != Job::State::kQueued) continue;
    job->state_ = Job::State::kRunning;
    lock.unlock();
    run(*job);
  }
  std::exception_ptr first;
  for (const std::shared_ptr<Job>& job : jobs) {
    try {
      Join(*job);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void ForkJoin::run(Job& job) {
  try {
    job.fn_();
  } catch (...) {
    job.failure_ = std::current_exception();
  }
  job.fn_ = nullptr;  // what it captured goes now, on the thread that ran it
  {
    std::lock_guard lock(mu_);
    job.state_ = Job::State::kDone;
  }
  done_.notify_all();
}

void ForkJoin::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    queued_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    std::shared_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    if (job->state_ != Job::State::kQueued) continue;
    job->state_ = Job::State::kRunning;
    lock.unlock();
    run(*job);
    job.reset();
    lock.lock();
  }
}

}  // namespace platform
