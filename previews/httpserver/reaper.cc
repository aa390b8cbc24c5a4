#include "previews/httpserver/reaper.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "previews/httpserver/lingering.h"
#include "previews/httpserver/open_connection.h"
#include "previews/httpserver/server_core.h"
#include "previews/httpserver/socket_info.h"
#include "previews/httpserver/worker_pool.h"

namespace previews::http {
namespace {

// The moments before which a connection has waited too long, in steady-clock
// ticks.
struct Limits {
  SteadyClock::time_point now;
  SteadyClock::rep head;    // for a complete request head
  SteadyClock::rep linger;  // for a closing client to close its side
  SteadyClock::rep stream;  // for a stream's client to take a byte
  SteadyClock::rep answer;  // for an answer's client to take a byte
};

Limits limitsAt(const ServerCore& core, SteadyClock::time_point now) {
  const auto tick = [](SteadyClock::time_point t) { return t.time_since_epoch().count(); };
  return {now, tick(now - core.headTimeout),
          tick(now - std::min<SteadyClock::duration>(kLinger, core.headTimeout)),
          tick(now - kStalledStream), tick(now - core.stalledClient)};
}

// A connection whose socket takes nothing of what waits: the socket reports
// room only once much of its buffer is free, so what the client acknowledges
// tells whether it is still taking bytes. One that took none for the limit
// is reset, which frees what its socket holds at once.
void checkStalledLocked(ServerCore& core, OpenConnection& c, SteadyClock::rep stalled,
                        const Limits& at) {
  if (c.dropped) return;
  const std::optional<std::uint64_t> acked = bytesAcked(c.fd);
  if (acked && *acked != c.acked) {
    c.acked = *acked;
    // Unless its worker has just seen progress or the end of what waited.
    c.stalledSince.compare_exchange_strong(stalled, at.now.time_since_epoch().count(),
                                           std::memory_order_relaxed);
    return;
  }
  if (stalled >= (c.streaming.load(std::memory_order_relaxed) ? at.stream : at.answer)) return;
  const struct linger reset { 1, 0 };
  ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  core.conns.DropLocked(c);
}

void reapLocked(ServerCore& core, const Limits& at) {
  const auto now = at.now.time_since_epoch().count();
  for (const auto& [sock, c] : core.conns.allLocked()) {
    if (c->parked.load() && c->parkedUntil.load() <= now) pokeLocked(*c);
    const auto stalled = c->stalledSince.load(std::memory_order_relaxed);
    if (stalled != 0) checkStalledLocked(core, *c, stalled, at);
    if (!c->idle.load(std::memory_order_relaxed)) continue;
    const auto since = c->since.load(std::memory_order_relaxed);
    if (since < at.head || (c->lingering.load(std::memory_order_relaxed) && since < at.linger)) {
      core.conns.DropLocked(*c);
    }
  }
}

}  // namespace

void runReaper(ServerCore& core) {
  // Often enough that a parked request gets its answer soon after its limit.
  const auto step = std::clamp<std::chrono::milliseconds>(
      std::min(core.headTimeout, core.stalledClient) / 4, std::chrono::milliseconds(10),
      std::chrono::milliseconds(250));
  std::unique_lock lock(core.mu);
  while (!core.stopping.load()) {
    core.cv.wait_for(lock, step);
    reapLocked(core, limitsAt(core, SteadyClock::now()));
  }
}

}  // namespace previews::http
