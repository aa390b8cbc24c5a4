// The local HTTP server of the preview site.
//
// Serve's thread accepts; a few workers, one per core, each wait on their
// own connections and answer whichever has sent a whole request, and serve
// the event streams among them. Answers are written without waiting: what
// the socket does not take waits with the connection until it can take more,
// a body given by a provider is asked for a piece at a time as the socket
// takes the last, and no further request of the connection is read
// meanwhile, so that a client that does not read holds one answer's piece
// and no thread. A handler that cannot answer yet (a request held at the
// rebuild gate) parks its request with Connection::Park and returns: the
// connection waits with its event loop, holding no thread, until it is woken
// (the handler then runs again for the same request) or its limit passes
// (its `expired` answer goes out, checked by the reaper at least every
// 250 ms). A handler about to wait on its client says so with
// Connection::Hold: its worker first hands its other connections to free
// workers, starting one when none is free.
// A connection has kRequestHeadTimeout to send a complete request, from its
// accept and again from the end of every answer; once a request is being
// answered (parked included) nothing times it out but a client that takes no byte of its
// answer for kStalledClient (an event stream: kStalledStream), which is then
// reset. The connections open at once are capped well below the process's
// descriptor limit: at the cap the connection idle the longest is closed to
// make room.
//
// Requests are read with http-parser (heads up to 1 MiB in all, any line
// length within it; past it 431, or 414 for the request line, and the
// connection closes; the heads being read on all connections together hold
// at most 64 MiB beyond their first 16 KiB each, counted as they are held,
// past which a head gets 431),
// strictly: what two readers could take for different requests is refused
// with 400 and a close. A request body is read and
// dropped before the answer, up to 1 MiB; past that the answer goes out at
// once and the connection closes. A connection is closed gracefully: its
// sending side first, then what the client still sends is dropped for a
// moment, so that no answer is cut by a reset. Requests go to one handler
// (the request-log wrapper around the route table) as httplib::Request, and
// its httplib::Response (text or content provider) is written back as the
// client takes it; `Request::target` is the request target as sent, but for
// an absolute-form target ("http://host/x?q"), which becomes its path and
// query ("/x?q") with its host in place of the Host field. Trailer fields of
// a chunked body are read and dropped, counted with the body.
//
// A response that lasts (the reload stream) is an EventStream: once its
// handler has returned, the event loop serves it, and each event is a short
// write to its socket (queued when the socket is full), so that no thread
// waits for a stream. Console lines a handler logs go through the console
// backlog (console_backlog.h), so that a console nobody reads never holds up
// a request.
//
// Threads and locks:
// - Serve's thread accepts and admits connections; the reaper thread closes
//   idle and stalled ones; each worker thread alone reads, parses and
//   answers the connections of its epoll set, runs the handler on its own
//   thread and writes what the socket takes.
// - The server's lock (Impl::mu_) guards the connection table, the workers'
//   sets and their waiting flags. It is never held while a handler runs or
//   while a socket is waited on. A connection's own lock (Conn::mu) is held
//   by the worker serving it and guards its stream, its request reader and
//   its waiting answer; the server's lock may be taken while holding it (a
//   worker handing its other connections away), never the other way.
// - A response's content provider runs on a worker, holding the connection's
//   lock, after its handler has returned, once per piece of the body; it
//   must not wait.
// - EventStream::Send takes its connection's lock and never waits on the
//   socket; it may be called from any thread but the one running the
//   stream's own handler. A stream's end callback runs on a worker with no
//   lock held and may wait for the thread that sends to the stream, which
//   must therefore never wait on a worker.
// - A parked request's waker may be called from any thread, with no lock of
//   the server held; it takes the server's lock and never waits.
// - A handler may block on its client (Connection::WaitClosed,
//   WaitWritable: both hand its other connections away first, as Hold does)
//   and on its own queues; it must not wait for
//   another request to be answered, and it takes no lock of the server.
//
// Threads: Serve blocks its caller until Stop; Stop may be called from any
// thread but a worker and waits until every worker has finished and every
// connection is closed.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace previews {

// What answers a request: it fills in the response, a text or a content
// provider that the server asks for the body as the client takes it.
using HTTPHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

inline constexpr std::chrono::seconds kRequestHeadTimeout{10};

// The addresses the preview listens on: both loopback addresses, so that
// "localhost" reaches it whichever the system resolves first.
inline const std::vector<std::string> kLoopbackHosts = {"127.0.0.1", "::1"};

// The kind of a bind error for an address this machine does not have.
inline constexpr std::string_view kAddressUnavailable = "address_unavailable";

// The answer (status 403) to a request whose Host is not a loopback name.
inline constexpr std::string_view kForeignHostText =
    "Forbidden: the preview answers only requests for localhost or an IP address";

// Whether a Host header value names this machine in a way no other site can
// lend its name to: "localhost", a name ending in ".localhost", or an IP
// address (with or without a port). An absent Host passes.
bool isLocalHost(std::string_view host);

// A response served by the event loop for as long as its client stays: its
// head is sent with the first piece, each piece as one chunk (for HTTP/1.0
// as it is, the connection closing at its end). A stream whose socket has
// taken nothing of what waits for kStalledStream, or that has more than
// kMaxQueuedStream bytes waiting, has a client that stopped reading and ends.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Sends `data` as one piece without waiting; what the socket cannot take
  // at once goes out as the client reads. False once the stream has ended.
  virtual bool Send(std::string_view data) = 0;
};

inline constexpr std::chrono::seconds kStalledStream{10};
// A client that has taken no byte of its answer for this long is gone: its
// connection is closed, so that it holds neither the answer nor its file.
inline constexpr std::chrono::seconds kStalledClient{60};
inline constexpr std::size_t kMaxQueuedStream = 64 * 1024;

// The connection of the request that the calling thread is handling.
class Connection {
 public:
  Connection(int sock, int stopFd) : sock_(sock), stopFd_(stopFd) {}

  // Waits until the client has closed its side (or reset the connection),
  // the server stops, or `cancelFd` (an eventfd, -1 for none) is signalled.
  // Bytes the client sends meanwhile are read and dropped.
  void WaitClosed(int cancelFd) const;

  // Waits until the socket can take more bytes; false on time-out, failure
  // or server stop.
  bool WaitWritable(std::chrono::milliseconds timeout) const;

  // The current request lasts (a stream held open): the calling worker
  // leaves the other connections to the rest until the request ends.
  void Hold();

  // Parks the current request, for a handler that cannot answer it yet:
  // once the handler returns, the connection waits with its event loop,
  // holding no thread, and the handler runs again for the same request when
  // the returned waker is called (from any thread, any number of times); at
  // `limit` after the request was first parked, `expired` is its answer
  // instead. Null outside the server's event loop, where the handler must
  // wait itself.
  std::shared_ptr<const std::function<void()>> Park(std::chrono::milliseconds limit,
                                                    httplib::Response expired);
  // Takes back the current request's Park: the handler answers it now.
  void Unpark();
  // Whether the handler is running again for a request it parked.
  bool Resumed() const;

  // Makes the current response an event stream once the handler returns
  // with status 200 (with another status the stream ends unstarted and the
  // response goes out as it is). `onEnd` runs once the started stream has
  // ended: the client went away, stalled, or the server stopped.
  std::shared_ptr<EventStream> Stream(std::function<void()> onEnd);

  // The connection is closed after the current response.
  void CloseAfterResponse() { closeAfter_ = true; }
  bool closeAfter() const { return closeAfter_; }

 private:
  const int sock_;
  const int stopFd_;
  std::atomic<bool> closeAfter_{false};
};

// Null outside a request being answered by an HTTPServer.
Connection* CurrentConnection();

class HTTPServer {
 public:
  explicit HTTPServer(HTTPHandler handler);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds `host`:`port` (port 0 picks a free one) and gives the bound port;
  // may be called for several addresses, all of which Serve accepts on.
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
