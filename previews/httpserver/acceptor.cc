/*
 * Runs Serve's accept loop. It polls every listener together with the server's stop descriptor,
 * accepts each ready client, and admits it under the server's lock: the connection either goes
 * into the connection set and to a worker, or is dropped. When descriptors or memory run out, it
 * asks the connection set to evict an idle connection and pauses briefly, so pending clients wait
 * in the kernel backlog. Accept errors tied to one client are skipped; any other ends the loop.
 * The default cap comes from the process's descriptor limit.
 */
#include "previews/httpserver/acceptor.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "previews/httpserver/open_connection.h"
#include "previews/httpserver/server_core.h"
#include "previews/httpserver/worker_pool.h"

namespace previews::http {

// Sets 256 descriptors aside and gives a quarter of the rest, clamped to 16..16384; with no limit
// or a failed query the cap is 4096. A soft limit of 1024 gives (1024-256)/4 = 192, 65536 gives
// 16320, and 300 gives 11, raised to 16.
std::size_t connectionCapFromLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
  const auto soft = static_cast<std::size_t>(rl.rlim_cur);
  return std::clamp<std::size_t>(soft > 256 ? (soft - 256) / 4 : 16, 16, 16384);
}

bool Acceptor::Run(const std::vector<int>& listeners) {
  std::vector<pollfd> fds;
  for (int s : listeners) fds.push_back({s, POLLIN, 0});
  // The stop descriptor goes last, so fds.back() is it, and the listener loop below stops one
  // short of it.
  fds.push_back({core_.stopFd.get(), POLLIN, 0});
  for (;;) {
    int n = ::poll(fds.data(), fds.size(), -1);
    // An interrupted poll is retried; any other poll failure ends Serve with an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Stop wins over pending clients: once it is signalled, nothing more is accepted even if
    // listeners are ready.
    if (fds.back().revents != 0) return true;
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // One accept per ready listener per round; further pending clients are taken on the next
      // poll, which reports the listener again.
      platform::UniqueFd c(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (c) {
        admit(std::move(c));
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
        // Out of descriptors for now: make room and let the client wait in
        // the backlog meanwhile.
        evictIdle();
        // The pause keeps the loop from spinning on a listener that poll keeps reporting ready
        // while no descriptor is free.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED && errno != EPROTO &&
                 errno != EPERM) {
        // Errors of one aborted client or a passing state are ignored; anything else counts as a
        // failure of accepting.
        return false;
      }
    }
  }
}

void Acceptor::admit(platform::UniqueFd sock) {
  int yes = 1;
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  std::shared_ptr<OpenConnection> c;
  try {
    c = std::make_shared<OpenConnection>(std::move(sock), host_, core_.heads);
  } catch (const std::bad_alloc&) {
    return;
  }
  std::lock_guard lock(core_.mu);
  Worker* to = nullptr;
  // Refused when stopping, when the cap is reached and no idle connection could be evicted, or
  // when neither PickLocked nor the fallback LeastBusyLocked gives a worker; c is then dropped on
  // return.
  if (core_.stopping.load() ||
      (core_.conns.countedLocked() >= core_.maxConnections && !core_.conns.EvictIdleLocked()) ||
      ((to = pool_.PickLocked()) == nullptr && (to = pool_.LeastBusyLocked()) == nullptr)) {
    return;
  }
  // The reference is taken before c moves into the set, which owns it from then on; the pool is
  // handed the same object.
  OpenConnection& added = *c;
  core_.conns.InsertLocked(std::move(c));
  pool_.AddLocked(added, *to);
}

// Takes the lock itself, since Run holds none while it polls.
void Acceptor::evictIdle() {
  std::lock_guard lock(core_.mu);
  core_.conns.EvictIdleLocked();
}

}  // namespace previews::http
