// The server's connections and workers as the pieces of the server share
// them: a connection with its reader, waiting answer and stream, a worker
// with its epoll set, and the calling thread's worker and connection. Used
// by the server alone.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/unique_fd.h"
#include "previews/httpserver/answer.h"
#include "previews/httpserver/http_server.h"
#include "previews/httpserver/request_reader.h"

namespace previews::http {

using SteadyClock = std::chrono::steady_clock;

// A connection's socket reports what it is sent and when it can take more
// of an answer or a stream that waits.
constexpr std::uint32_t kConnEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

// The thread-locals shared between files are constinit, so that other files
// reach them without a TLS init call (which UBSan takes for a null object).
extern constinit thread_local Connection* tlsConnection;

// What a worker is doing, as the waits inside a request see it. A worker
// about to wait inside a handler (a request held at the rebuild gate, a wait
// on its client) first hands its other connections to workers that are free.
class WorkerHost;
struct Worker;
struct Conn;
struct WorkerState {
  WorkerHost* host = nullptr;  // null outside a worker
  Worker* self = nullptr;
  Conn* current = nullptr;  // the connection it is answering
  int waits = 0;
  bool held = false;

  void BeginWait();
  void EndWait();
};
extern constinit thread_local WorkerState tlsWorker;

class WorkerHost {
 public:
  virtual void Leave(WorkerState& w) = 0;
  virtual void Back(WorkerState& w) = 0;
  // What wakes the parked request of `c`: callable from any thread.
  virtual std::function<void()> Waker(Conn& c) = 0;

 protected:
  ~WorkerHost() = default;
};

// Marks the calling worker as waiting on one client for its lifetime.
class WaitScope {
 public:
  WaitScope() { tlsWorker.BeginWait(); }
  ~WaitScope() { tlsWorker.EndWait(); }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;
};

// Ends the wait of a handler that held its request.
void endHold();

// Waits for `events` on the socket or for the stop signal; true when the
// socket is ready (or failed, so that the next call on it fails at once).
bool waitSocket(int sock, short events, int stopFd, int timeoutMs = -1);

// One open connection. Only the worker whose epoll set holds it handles it;
// `mu` makes the hand-over from one worker to another (which goes through
// epoll) visible to race checkers.
struct StreamImpl;
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(platform::UniqueFd s, int stopFd)
      : sock(std::move(s)), fd(sock.get()), conn(fd, stopFd), strm(fd) {}
  // Closed by the worker that ends the connection, once it is out of the
  // server's table; `fd` is its number for everyone else.
  platform::UniqueFd sock;
  const int fd;
  std::mutex mu;
  Connection conn;
  ConnStream strm;
  RequestReader reader;
  // Waiting for a request since `since` (the accept, or the end of the last
  // answer); only such a connection is closed for idling or to make room.
  std::atomic<bool> idle{true};
  std::atomic<SteadyClock::rep> since{SteadyClock::now().time_since_epoch().count()};
  // Its sending side shut down after its last answer: what the client still
  // sends is read and dropped until it closes, so that the answer is not cut
  // by a reset.
  std::atomic<bool> lingering{false};
  // Carries an event stream, served from the event loop; set by its worker.
  std::atomic<bool> streaming{false};
  // Since when the stream or the answer has had bytes its socket did not
  // take, or last took some of them (0: none waiting).
  std::atomic<SteadyClock::rep> stalledSince{0};
  // Guarded by mu: the stream its handler asked for, and the answer on its
  // way out (no further request is read while one waits).
  std::shared_ptr<StreamImpl> stream;
  Answer answer;
  // Guarded by mu, for a request its handler parked: asked by the handler
  // (it returns without an answer), the answer at the limit, whether the
  // connection closes after the answer, and the waker the handler gave out.
  bool parkAsked = false;
  bool parkClose = false;
  bool resumed = false;  // the handler runs again for the request it parked
  SteadyClock::time_point parkDeadline{};  // set from the request's first park on
  std::optional<httplib::Response> expired;
  std::shared_ptr<const std::function<void()>> waker;
  // Written under the server's lock: waiting with the event loop for its
  // waker or its deadline, and whether the waker has been called since the
  // handler parked it.
  std::atomic<bool> parked{false};
  std::atomic<bool> woken{false};
  std::atomic<SteadyClock::rep> parkedUntil{0};
  // Guarded by the server's lock:
  Worker* home = nullptr;
  bool dropped = false;  // closed for idling or to make room
  std::uint64_t acked = 0;  // what its client had acknowledged when last looked at
  void Busy() { idle.store(false, std::memory_order_relaxed); }
  void Idle() {
    since.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    idle.store(true, std::memory_order_relaxed);
  }
};

// A worker waits on an epoll set of its own, edge-triggered, so that a
// request costs no registration and workers never contend for one set. New
// connections go to the free workers in turn.
struct Worker {
  explicit Worker(bool extra) : extra(extra) {}
  const bool extra;  // started for want of a free worker; ends when idle
  platform::UniqueFd epoll;
  static constexpr int kBatch = 64;
  epoll_event batch[kBatch];
  int next = 0;
  int count = 0;
  // Guarded by the server's lock:
  bool waiting = false;  // waiting on one client; gets no connection
  std::size_t freeAt = 0;  // its place among the free workers, when not waiting
  std::unordered_set<Conn*> conns;
};

// The event stream of one connection. Every field is guarded by the
// connection's lock.
struct StreamImpl final : EventStream {
  explicit StreamImpl(std::weak_ptr<Conn> c, std::function<void()> end)
      : conn(std::move(c)), onEnd(std::move(end)) {}

  bool Send(std::string_view data) override;
  // Sends what waits, as far as the socket takes it; false (and the stream
  // ended) when the connection failed.
  bool Flush(Conn& c);
  // Ends the stream; its worker then sees the connection fail and closes it.
  void Fail(Conn& c);

  const std::weak_ptr<Conn> conn;
  std::function<void()> onEnd;
  bool live = false;   // its handler has returned, the event loop serves it
  bool ended = false;  // nothing more is sent
  bool chunked = true;
  std::string head;  // sent with the first piece
  std::string out;   // what the socket has not taken yet
};


// Ends the stream of a connection about to close; gives its end callback,
// to be run with no lock held.
std::function<void()> endStream(Conn& c);

}  // namespace previews::http
