// The server's workers: a few threads, one per core, each waiting on an
// epoll set of its own, edge-triggered, so that a request costs no
// registration and workers never contend for one set. New connections go to
// the free workers in turn. A worker whose handler is about to wait (a held
// request) hands its other connections to free workers first, starting an
// extra worker when none is free; an extra worker ends once it has been
// idle for a while and enough others are free.
//
// Threads and locks: the pool's state and each worker's connections are
// guarded by the server's lock (ServerCore::mu); the rest of a Worker is its
// own thread's. The ...Locked methods are called with the server's lock
// held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/unique_fd.h"
#include "previews/httpserver/worker.h"

namespace previews::http {

struct OpenConnection;
struct ServerCore;

// What a worker does with a connection that has become ready.
class ReadyConnections {
 public:
  virtual void Serve(Worker& w, OpenConnection& c, std::uint32_t events) = 0;

 protected:
  ~ReadyConnections() = default;
};

// Workers kept waiting for ready connections: one per core, as a request
// costs little CPU and never waits on the disk for long.
int baseWorkers();

// Has the connection's worker look at it again: registering it anew reports
// what its socket is ready for. Called with the server's lock held.
void pokeLocked(OpenConnection& c);

class WorkerPool {
 public:
  // `core` and `ready` must outlive the pool.
  WorkerPool(ServerCore& core, ReadyConnections& ready) : core_(core), ready_(ready) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the base workers; false when not one could be started.
  bool StartLocked();
  // A free worker for a connection, in turn; a new one when none is free,
  // null when none can be started.
  Worker* PickLocked();
  // The worker with the fewest connections, for a connection that has no
  // free worker to go to.
  Worker* LeastBusyLocked();
  // Has `to` serve `c`; a connection it cannot take is closed.
  void AddLocked(OpenConnection& c, Worker& to);

  // The calling worker is about to wait on the client of the connection it
  // is answering: its other connections go to free workers (a new one when
  // none is free), and it gets no new ones until it is Back.
  void Leave(Worker& me);
  void Back(Worker& me);

  // Waits until every worker has ended (the stop signal ends them).
  void WaitEnded();
  // Forgets the ended workers.
  void ClearLocked();

 private:
  // Counts running threads so that a stop can wait for them.
  class ThreadCount {
   public:
    void Inc();
    void Dec();
    void WaitZero();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;  // guarded by mu_
  };

  Worker* startWorkerLocked(bool extra);
  void setWaitingLocked(Worker& w, bool waiting);
  void unfreeLocked(Worker& w);
  bool endIdle(Worker& me);
  void work(Worker& me);

  ServerCore& core_;
  ReadyConnections& ready_;
  ThreadCount threads_;
  // Guarded by the server's lock. The free workers are kept apart, so that
  // picking one does not cost more with the number of those waiting.
  std::vector<std::shared_ptr<Worker>> workers_;
  std::vector<Worker*> free_;  // the workers not waiting
  std::size_t turn_ = 0;
};

}  // namespace previews::http
