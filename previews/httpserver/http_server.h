// The local HTTP server of the preview site.
//
// Serve's thread accepts; a few workers, one per core, each wait on their
// own connections and answer whichever has sent a whole request, and serve
// the event streams among them. Answers are written without waiting: what
// the socket does not take waits with the connection until it can take more,
// a body read from a file or given by a provider is asked for a piece at a
// time as the socket takes the last, and no further request of the connection is read
// meanwhile, so that a client that does not read holds one answer's piece
// and no thread. A handler that cannot answer yet (a request held at the
// rebuild gate) parks its request with Connection::Park and returns: the
// connection waits with its event loop, holding no thread, until it is woken
// (the handler then runs again for the same request) or its limit passes
// (its `expired` answer goes out, checked by the reaper at least every
// 250 ms). A handler whose work may stall on a file system (a share that
// stops answering) hands it to a disk pool with Connection::Offload and
// returns: the connection waits with its event loop, holding no worker,
// until the pool has made the answer, whose file or provider is then read
// on that pool a piece at a time too (disk_pool.h), so that a stuck read
// holds up its own request and one of the pool's threads, nothing more.
// A handler about to wait on its client says so with
// Connection::Hold: its worker first hands its other connections to free
// workers, starting one when none is free.
// A connection has kRequestHeadTimeout to send a complete request, from its
// accept and again from the end of every answer; once a request is being
// answered (parked included) nothing times it out but a client that takes
// no byte of its answer for kStalledClient (an event stream: kStalledStream),
// which is then reset. The connections open at once are capped well below the process's
// descriptor limit: at the cap the connection idle the longest is closed to
// make room.
//
// Requests are read with http-parser (heads up to 1 MiB in all, any line
// length within it; past it 431, or 414 for the request line, and the
// connection closes; the heads being read on all of a server's connections
// together hold at most 64 MiB beyond their first 16 KiB each, counted as
// they are held, past which a head gets 431), strictly: what two readers
// could take for different requests is refused with 400 and a close. A
// request body is read and dropped before the answer, up to 1 MiB; past that the answer goes out at
// once and the connection closes. A connection is closed gracefully: its
// sending side first, then what the client still sends is dropped for a
// moment, so that no answer is cut by a reset. Requests go to one handler
// (the request-log wrapper around the route table) as a Request with the
// request's Connection, and its Answer (bytes, a range of an open file, or a
// provider of pieces) is written back as the client takes it;
// `Request::target` is the request target as sent, but for an absolute-form
// target ("http://host/x?q"), which becomes its path and query ("/x?q") with
// its host in place of the Host field. Trailer fields of a chunked body are
// read and dropped, counted with the body.
//
// A response that lasts (the reload stream) is an EventStream: once its
// handler has returned, the event loop serves it, and each event is a short
// write to its socket (queued when the socket is full), so that no thread
// waits for a stream.
//
// The pieces, one job each: the listeners (listener.h), accepting under the
// cap (acceptor.h), the table of open connections (connection_table.h), the
// workers (worker.h) and their hand-over (worker_pool.h), what a worker
// does with a ready connection (connection_loop.h, with open_connection.h
// and open_stream.h), request heads (request_reader.h), answers on their
// way out (answer_writer.h), graceful closes (lingering.h) and the reaper
// (reaper.h), and the disk pool for work that may stall (disk_pool.h);
// server_core.h is what they share, with the handler
// (handler.h) and the default limits (limits.h) that this header also
// gives its users.
//
// Threads and locks:
// - Serve's thread accepts and admits connections; the reaper thread closes
//   idle and stalled ones; each worker thread alone reads, parses and
//   answers the connections of its epoll set, runs the handler on its own
//   thread and writes what the socket takes.
// - The server's lock (ServerCore::mu) guards the connection table, the
//   workers' sets and their waiting flags. It is never held while a handler
//   runs or while a socket is waited on. A connection's own lock
//   (OpenConnection::mu) is held by the worker serving it and guards its
//   stream, its request reader, its waiting answer and its parked request;
//   the server's lock may be taken while holding it (a worker handing its
//   other connections away), never the other way.
// - A handler runs on the worker serving its connection, holding the
//   connection's lock, and may use the Connection it is given only while it
//   runs. A PieceProvider's `next` runs there too, after its handler has
//   returned, once per piece of the body; it must not wait. The work of an
//   offloaded request, and the pieces of its body, run on its disk pool
//   with no lock of the server held, one at a time for a connection.
// - EventStream::Send takes its connection's lock and never waits on the
//   socket; it may be called from any thread but the one running the
//   stream's own handler. A stream's end callback runs on a worker with no
//   lock held and may wait for the thread that sends to the stream, which
//   must therefore never wait on a worker.
// - A parked request's waker may be called from any thread, with no lock of
//   the server held; it takes the server's lock and never waits.
// - A handler may wait on its own queues once it has said so with
//   Connection::Hold (which hands its worker's other connections away
//   first); it must not wait for another request to be answered, and it
//   takes no lock of the server.
//
// Threads: Serve blocks its caller until Stop; Stop may be called from any
// thread but a worker and waits until every worker has finished and every
// connection is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/error.h"
#include "previews/httpserver/answer.h"
#include "previews/httpserver/connection.h"
#include "previews/httpserver/handler.h"
#include "previews/httpserver/limits.h"
#include "previews/httpserver/request.h"

namespace previews {

class HTTPServer {
 public:
  explicit HTTPServer(HTTPHandler handler);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds `host`:`port` (port 0 picks a free one) and gives the bound port;
  // may be called for several addresses, all of which Serve accepts on. An
  // address this machine does not have fails with kind
  // http::kAddressUnavailable (listener.h).
  platform::Result<int> Bind(const std::string& host, int port);
  // Overrides the connection cap (by default a quarter of the descriptor
  // limit), the request-head time-out and the time a client may take no
  // byte of its answer; before Serve.
  void SetLimits(std::size_t maxConnections, std::chrono::milliseconds headTimeout,
                 std::chrono::milliseconds stalledClient = kStalledClient);
  // Serves until Stop; gives the error that ended it.
  platform::Error Serve();
  void Stop();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace previews
