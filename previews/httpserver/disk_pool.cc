#include "previews/httpserver/disk_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace previews {

struct DiskPool::State {
  explicit State(DiskPoolLimits l) : limits(l) {}
  const DiskPoolLimits limits;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu:
  std::deque<std::function<void()>> jobs;
  int threads = 0;  // started and not yet ended
  int idle = 0;     // of those, waiting for a job
  std::size_t running = 0;
  bool ending = false;
};

// Takes jobs until the pool ends or none comes for the idle time. Its
// reference keeps the state alive past the pool.
void DiskPool::runJobs(const std::shared_ptr<DiskPool::State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->idle;
    const bool got = s->cv.wait_for(lock, s->limits.idle,
                                    [&] { return s->ending || !s->jobs.empty(); });
    --s->idle;
    if (s->ending || !got) break;
    std::function<void()> job = std::move(s->jobs.front());
    s->jobs.pop_front();
    ++s->running;
    lock.unlock();
    job();
    // What the job owned goes before the lock is taken again: its end may
    // wait for nothing of the pool.
    job = nullptr;
    lock.lock();
    --s->running;
  }
  --s->threads;
}

DiskPool::DiskPool(DiskPoolLimits limits) : state_(std::make_shared<State>(limits)) {}

DiskPool::~DiskPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->ending = true;
    dropped.swap(state_->jobs);
  }
  state_->cv.notify_all();
}

bool DiskPool::Submit(std::function<void()> job) {
  std::unique_lock lock(state_->mu);
  State& s = *state_;
  if (s.ending || s.jobs.size() >= s.limits.queued) return false;
  // A thread more when every one is busy with a job or has one waiting.
  const bool start = s.threads < s.limits.threads &&
                     static_cast<std::size_t>(s.idle) <= s.jobs.size();
  if (start) {
    try {
      std::thread([st = state_] { runJobs(st); }).detach();
      ++s.threads;
    } catch (const std::system_error&) {
      if (s.threads == 0) return false;  // nothing would ever run it
    }
  }
  s.jobs.push_back(std::move(job));
  lock.unlock();
  s.cv.notify_one();
  return true;
}

std::size_t DiskPool::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

std::size_t DiskPool::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->jobs.size();
}

}  // namespace previews
