// What the pieces of one server share: its handler, its limits, the stop
// signal, the bound on request heads, and the server's lock with the table
// of open connections it guards. Owned by the server; the acceptor, the
// workers, the connection loop and the reaper hold it by reference.
//
// Threads and locks: the handler, the stop descriptor and the limits are set
// before Serve starts any thread and then only read; `stopping` and `heads`
// are safe from any thread; `conns` (and the pool's state) are guarded by
// `mu`, which is never held while a handler runs or a socket is waited on.
#pragma once

#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/unique_fd.h"
#include "previews/httpserver/connection_table.h"
#include "previews/httpserver/handler.h"
#include "previews/httpserver/limits.h"
#include "previews/httpserver/request_reader.h"

namespace previews::http {

struct ServerCore {
  explicit ServerCore(HTTPHandler h) : handler(std::move(h)), stopFd(::eventfd(0, EFD_CLOEXEC)) {}

  // The Keep-Alive time-out an answer announces: the head time-out, in
  // whole seconds.
  std::chrono::seconds KeepAlive() const {
    return std::max(std::chrono::seconds(1),
                    std::chrono::duration_cast<std::chrono::seconds>(headTimeout));
  }

  const HTTPHandler handler;
  // Signalled once at Stop; every worker's epoll set and the acceptor watch it.
  const platform::UniqueFd stopFd;
  // What keeps the server alive while its threads run; set by Serve before
  // it starts any.
  std::weak_ptr<void> owner;
  std::size_t maxConnections = 0;
  std::chrono::milliseconds headTimeout{kRequestHeadTimeout};
  std::chrono::milliseconds stalledClient{kStalledClient};
  std::atomic<bool> stopping{false};
  HeadBudget heads;

  std::mutex mu;
  // Wakes the reaper at a stop, and Stop once Serve has ended.
  std::condition_variable cv;
  ConnectionTable conns;  // guarded by mu
};

}  // namespace previews::http
