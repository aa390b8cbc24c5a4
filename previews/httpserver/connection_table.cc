/*
 * Keeps each open connection under its descriptor number and counts those not yet dropped against
 * the cap. Lookup and removal compare the stored pointer with the given connection, so a
 * descriptor number already reused by a newer connection is left untouched. Dropping only shuts
 * the socket down and uncounts it; the connection stays in the table.
 */
#include "previews/httpserver/connection_table.h"

#include <sys/socket.h>

#include <chrono>
#include <utility>

#include "previews/httpserver/open_connection.h"
#include "previews/httpserver/worker.h"

namespace previews::http {

void ConnectionTable::InsertLocked(std::shared_ptr<OpenConnection> c) {
  const int fd = c->fd;
  conns_.emplace(fd, std::move(c));
  ++counted_;
}

std::shared_ptr<OpenConnection> ConnectionTable::RemoveLocked(OpenConnection& c) {
  auto it = conns_.find(c.fd);
  if (it == conns_.end() || it->second.get() != &c) return nullptr;
  // A dropped connection was already uncounted by DropLocked, so it is not uncounted twice.
  if (!c.dropped) --counted_;
  if (c.home != nullptr) c.home->conns.erase(&c);
  std::shared_ptr<OpenConnection> kept = std::move(it->second);
  conns_.erase(it);
  return kept;
}

void ConnectionTable::DiscardLocked(OpenConnection& c) {
  if (c.home != nullptr) c.home->conns.erase(&c);
  if (!c.dropped) --counted_;
  // The descriptor is copied first because erasing may release the last reference and end `c`.
  const int fd = c.fd;
  c.sock.reset();
  conns_.erase(fd);  // may end `c`
}

bool ConnectionTable::ContainsLocked(const OpenConnection& c) const {
  auto it = conns_.find(c.fd);
  return it != conns_.end() && it->second.get() == &c;
}

void ConnectionTable::DropLocked(OpenConnection& c) {
  if (c.dropped) return;
  c.dropped = true;
  --counted_;
  ::shutdown(c.fd, SHUT_RDWR);
}

bool ConnectionTable::EvictIdleLocked() {
  OpenConnection* victim = nullptr;
  std::chrono::steady_clock::rep oldest = 0;
  for (const auto& [sock, c] : conns_) {
    if (c->dropped || !c->idle.load(std::memory_order_relaxed)) continue;
    const auto since = c->since.load(std::memory_order_relaxed);
    // Strict less-than keeps the earlier entry on ties, which is the lower descriptor in map
    // order.
    if (victim == nullptr || since < oldest) {
      victim = c.get();
      oldest = since;
    }
  }
  if (victim == nullptr) return false;
  DropLocked(*victim);
  return true;
}

void ConnectionTable::ClearLocked() {
  for (auto& [sock, c] : conns_) c->sock.reset();
  conns_.clear();
  counted_ = 0;
}

}  // namespace previews::http
