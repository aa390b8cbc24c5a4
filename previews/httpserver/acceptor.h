// Accepting connections and keeping their number under the cap: Serve's
// thread accepts on every listener until the stop signal and hands each
// connection to a worker; at the cap the connection idle the longest is
// closed to make room, and without one the new connection is refused. Runs
// on Serve's thread alone; takes the server's lock to admit.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/unique_fd.h"

namespace previews::http {

class ConnectionHost;
class WorkerPool;
struct ServerCore;

// Connections open at once by default: a quarter of the descriptors the
// process may hold (each connection may hold a file and a stream's event
// descriptor besides its socket), leaving the rest to builds and the
// watcher.
std::size_t connectionCapFromLimit();

class Acceptor {
 public:
  // Every argument must outlive the acceptor.
  Acceptor(ServerCore& core, WorkerPool& pool, ConnectionHost& host)
      : core_(core), pool_(pool), host_(host) {}

  // Accepts on `listeners` until the stop signal; false when accepting
  // failed for another reason.
  bool Run(const std::vector<int>& listeners);

 private:
  void admit(platform::UniqueFd sock);
  void evictIdle();

  ServerCore& core_;
  WorkerPool& pool_;
  ConnectionHost& host_;
};

}  // namespace previews::http
