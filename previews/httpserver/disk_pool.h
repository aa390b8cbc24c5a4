// A bounded pool of threads for file-system work that may stall.
//
// On a share that stops answering, an open, a listing or a read waits
// without end. The server's workers hand such work to a pool and go on with
// their other connections, so that a stuck job holds one of the pool's
// threads and nothing else. At most `threads` jobs run at once and at most
// `queued` more wait; past that Submit refuses, and the caller answers for
// itself. Threads start as jobs come and end once idle for `idle`.
//
// Threads: any thread may Submit, including one of the pool's jobs. The
// destructor drops the jobs still waiting and waits for none of those
// running: a stuck job keeps its thread until it returns or the process
// ends, the pool's state staying alive through that thread's own
// reference. A job must therefore own what it uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace previews {

struct DiskPoolLimits {
  int threads = 8;
  std::size_t queued = 1024;
  std::chrono::milliseconds idle{5000};
};

class DiskPool {
 public:
  explicit DiskPool(DiskPoolLimits limits);
  DiskPool() : DiskPool(DiskPoolLimits{}) {}
  ~DiskPool();
  DiskPool(const DiskPool&) = delete;
  DiskPool& operator=(const DiskPool&) = delete;

  // Runs `job` on one of the pool's threads, after those already waiting;
  // false (and `job` is dropped) when the queue is full or no thread can be
  // had.
  bool Submit(std::function<void()> job);

  // What the pool is doing, for tests: jobs running and jobs waiting.
  std::size_t Running() const;
  std::size_t Waiting() const;

 private:
  struct State;
  // One thread of the pool, holding the state it shares with the pool.
  static void runJobs(const std::shared_ptr<State>& s);

  std::shared_ptr<State> state_;
};

}  // namespace previews
