// What a worker does with a connection that has become ready: goes on with
// the answer that waits, reads and answers every whole request the client
// has sent, one at a time, runs the handler (which may park its request or
// turn its answer into an event stream or answer it off the event loop, on
// a disk pool), serves event streams, refuses what
// cannot be read, and closes the connection at its end.
//
// Threads and locks: Serve runs on the connection's worker and holds the
// connection's lock throughout; it takes the server's lock only briefly,
// never while a handler runs or a socket is waited on. Waker's function may
// be called from any thread with no lock of the server held.
#pragma once

#include <cstdint>
#include <functional>

#include "previews/httpserver/open_connection.h"
#include "previews/httpserver/worker_pool.h"

namespace previews::http {

struct ServerCore;

class ConnectionLoop final : public ReadyConnections, public ConnectionHost {
 public:
  // `core` and `pool` must outlive the loop.
  ConnectionLoop(ServerCore& core, WorkerPool& pool) : core_(core), pool_(pool) {}
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  void Serve(Worker& me, OpenConnection& c, std::uint32_t events) override;

  void Leave(Worker& w) override { pool_.Leave(w); }
  void Back(Worker& w) override { pool_.Back(w); }
  std::function<void()> Waker(OpenConnection& c) override;

 private:
  // What became of an answer's sending.
  enum class Sent { kKeep, kClose, kFailed, kWaiting };

  static bool serveStream(OpenConnection& c, std::uint32_t events);
  bool serveReady(OpenConnection& c);
  bool afterAnswer(OpenConnection& c, Sent sent);
  Sent send(OpenConnection& c);
  bool answer(OpenConnection& c, bool mustClose);
  void startStream(OpenConnection& c, const Request& req, const Answer& res);
  void refuse(OpenConnection& c);
  void wake(OpenConnection& c);
  bool park(OpenConnection& c);
  bool offload(OpenConnection& c, Answer& res, bool close);
  bool takeOffloaded(OpenConnection& c);
  bool readPiece(OpenConnection& c);
  std::function<void()> poker(OpenConnection& c);
  bool resumeParked(OpenConnection& c, bool& parkedAgain);
  static void endPark(OpenConnection& c);
  void close(OpenConnection& c);

  ServerCore& core_;
  WorkerPool& pool_;
};

}  // namespace previews::http
