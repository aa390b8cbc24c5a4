// Every open connection of a server, by descriptor number, and how many of
// them count against the cap (those not dropped yet). A connection is
// dropped (its socket shut down, for its worker to close it) when it idles
// too long, to make room at the cap, or when its client stalls. Guarded by
// the server's lock (ServerCore::mu): every method is called with it held.
#pragma once

#include <cstddef>
#include <map>
#include <memory>

namespace previews::http {

struct OpenConnection;

class ConnectionTable {
 public:
  using Map = std::map<int, std::shared_ptr<OpenConnection>>;

  void InsertLocked(std::shared_ptr<OpenConnection> c);
  // Takes `c` out of the table and out of its worker's set; gives it, so
  // that it lives until its socket is closed (null when it was not in).
  std::shared_ptr<OpenConnection> RemoveLocked(OpenConnection& c);
  // Closes a connection that no worker has and none would ever look at;
  // may end `c`.
  void DiscardLocked(OpenConnection& c);
  // Whether `c` is still open (its descriptor not yet taken by another).
  bool ContainsLocked(const OpenConnection& c) const;

  // Shuts the connection down for its worker to close; it no longer counts
  // against the cap.
  void DropLocked(OpenConnection& c);
  // Drops the connection idle the longest; false when none is idle.
  bool EvictIdleLocked();

  // Closes every socket and forgets every connection, once no worker is left.
  void ClearLocked();

  std::size_t countedLocked() const { return counted_; }
  const Map& allLocked() const { return conns_; }

 private:
  Map conns_;
  std::size_t counted_ = 0;  // those not dropped
};

}  // namespace previews::http
