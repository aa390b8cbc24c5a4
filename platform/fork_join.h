// Work that splits into parts run at once, each joined in the order its
// caller needs them: a tree walk forks a job per sub-folder and joins them
// in name order.
//
// A job that no worker has begun when it is joined runs on the joining
// thread, so a job may fork and join jobs of its own without ever waiting
// for a worker that waits for it, and a pool that got no thread at all
// (a machine that refuses them) runs every job where it is joined. An
// exception a job throws comes out of its Join.
//
// Threads: Fork and Join may be called from any thread, workers included.
// Every forked job must be joined before the pool goes; the destructor
// stops the workers once the queue is empty.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class ForkJoin {
 public:
  using Starter = std::function<std::jthread(std::function<void()>)>;

  class Job {
   public:
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    explicit Job(std::function<void()> fn) : fn_(std::move(fn)) {}

   private:
    friend class ForkJoin;
    enum class State { kQueued, kRunning, kDone };
    std::function<void()> fn_;
    State state_ = State::kQueued;  // guarded by the pool's mu_
    std::exception_ptr failure_;    // written by the runner before kDone
  };

  // Starts up to `workers` threads through `start` (a plain thread when
  // empty); a refused thread (std::system_error) leaves the pool smaller.
  // Other failures propagate, with no thread left running.
  explicit ForkJoin(unsigned workers, Starter start = {});
  ~ForkJoin();
  ForkJoin(const ForkJoin&) = delete;
  ForkJoin& operator=(const ForkJoin&) = delete;

  // Queues fn; a worker takes it, or Join runs it.
  std::shared_ptr<Job> Fork(std::function<void()> fn);
  // Returns once the job has run, running it here when no worker has begun
  // it; rethrows what it threw.
  void Join(Job& job);
  // Runs here each job of `jobs` that no worker has begun, then waits for
  // the rest; every job is joined, also past one that threw, and the first
  // exception in the list's order is rethrown.
  void JoinAll(const std::vector<std::shared_ptr<Job>>& jobs);

  std::size_t workers() const { return threads_.size(); }

  // Workers enough to keep the cores this process may use busy: one per
  // core, within 2 to 8, since the jobs this pool serves are short.
  static unsigned CoreWorkers();

 private:
  void work();
  void run(Job& job);
  void stop();

  std::mutex mu_;
  std::condition_variable queued_;  // a job was queued, or the pool closes
  std::condition_variable done_;    // a running job ended
  std::deque<std::shared_ptr<Job>> jobs_;  // guarded by mu_
  bool closing_ = false;                   // guarded by mu_
  std::vector<std::jthread> threads_;
};

}  // namespace platform
