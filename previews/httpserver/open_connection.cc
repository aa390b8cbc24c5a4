/*
 * Implements the Connection calls a handler makes while a worker serves its request: holding the
 * worker, parking the request until it is woken or reaches its deadline, and offloading work to a
 * disk pool. Each call does nothing, or fails, when no worker is running the connection.
 */
#include "previews/httpserver/open_connection.h"

#include "previews/httpserver/worker.h"

namespace previews::http {

void OpenConnection::Hold() {
  // Holds at most once: a repeated Hold does not call Leave again, and endHold calls Back only
  // while held.
  if (runner == nullptr || runner->held) return;
  runner->held = true;
  host.Leave(*runner);
}

void endHold(OpenConnection& c) {
  Worker* w = c.runner;
  if (w == nullptr || !w->held) return;
  w->held = false;
  c.host.Back(*w);
}

std::shared_ptr<const std::function<void()>> OpenConnection::Park(std::chrono::milliseconds limit,
                                                                  Answer expiredAnswer) {
  if (runner == nullptr || stream != nullptr) return nullptr;
  // The first park of a request fixes the deadline; a later park with another limit keeps it.
  if (parkDeadline == SteadyClock::time_point{}) parkDeadline = SteadyClock::now() + limit;
  parkAsked = true;
  expired = std::move(expiredAnswer);
  woken.store(false);
  waker = std::make_shared<const std::function<void()>>(host.Waker(*this));
  return waker;
}

void OpenConnection::Unpark() {
  if (runner == nullptr) return;
  parkAsked = false;
  expired.reset();
  waker.reset();
}

bool OpenConnection::Offload(std::shared_ptr<DiskPool> pool, OffloadedWork work) {
  // Offloading is refused while the request is parked or has a stream.
  if (runner == nullptr || pool == nullptr || parkAsked || stream != nullptr) return false;
  offloadPool = std::move(pool);
  offloadWork = std::move(work);
  return true;
}

bool OpenConnection::Resumed() const { return runner != nullptr && resumed; }

}  // namespace previews::http
