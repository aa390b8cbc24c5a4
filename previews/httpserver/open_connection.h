// One open connection of the server: its socket, what it has sent and the
// reader of its requests, the answer on its way out, its event stream and
// its parked request; it is the Connection its handlers are given. Only the
// worker whose epoll set holds it serves it, holding its lock `mu`, which
// also makes the hand-over from one worker to another (through epoll)
// visible to race checkers. Which fields other threads touch, and under
// which lock, is said field by field. Used by the server alone.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/unique_fd.h"
#include "previews/httpserver/answer.h"
#include "previews/httpserver/answer_writer.h"
#include "previews/httpserver/connection.h"
#include "previews/httpserver/read_buffer.h"
#include "previews/httpserver/request_reader.h"

namespace previews::http {

using SteadyClock = std::chrono::steady_clock;

// A connection's socket reports what it is sent and when it can take more
// of an answer or a stream that waits.
constexpr std::uint32_t kConnEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

struct OpenConnection;
struct OpenStream;
struct Worker;

// The answer that a request's offloaded work is making on a disk pool,
// handed to the connection's worker under `mu` once `done`.
struct OffloadedAnswer {
  std::mutex mu;
  bool done = false;  // guarded by mu, as is `answer`
  Answer answer;
};

// What a connection asks of its server for the requests its handlers hold
// or park.
class ConnectionHost {
 public:
  // The worker `w` is about to wait inside the handler of the connection it
  // is serving: its other connections go to free workers, and it gets no new
  // ones until Back.
  virtual void Leave(Worker& w) = 0;
  virtual void Back(Worker& w) = 0;
  // What wakes the parked request of `c`: callable from any thread.
  virtual std::function<void()> Waker(OpenConnection& c) = 0;

 protected:
  ~ConnectionHost() = default;
};

struct OpenConnection final : Connection, std::enable_shared_from_this<OpenConnection> {
  // `host` and `heads` must outlive the connection.
  OpenConnection(platform::UniqueFd s, ConnectionHost& host, HeadBudget& heads)
      : sock(std::move(s)), fd(sock.get()), host(host), buffer(fd), reader(heads) {}

  // The Connection of the request being answered, for its handler, which
  // runs on `runner` with `mu` held.
  void Hold() override;
  std::shared_ptr<const std::function<void()>> Park(std::chrono::milliseconds limit,
                                                    Answer expiredAnswer) override;
  void Unpark() override;
  bool Resumed() const override;
  bool Offload(std::shared_ptr<DiskPool> pool, OffloadedWork work) override;
  // Defined in open_stream.cc, where an OpenStream is whole.
  std::shared_ptr<EventStream> Stream(std::function<void()> onEnd) override;

  void Busy() { idle.store(false, std::memory_order_relaxed); }
  void Idle() {
    since.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    idle.store(true, std::memory_order_relaxed);
  }

  // Closed by the worker that ends the connection, once it is out of the
  // server's table; `fd` is its number for everyone else.
  platform::UniqueFd sock;
  const int fd;
  ConnectionHost& host;
  std::mutex mu;
  // Guarded by mu:
  ReadBuffer buffer;
  RequestReader reader;
  // The worker serving the connection while it does (null between events).
  Worker* runner = nullptr;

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
  std::shared_ptr<OpenStream> stream;
  OutgoingAnswer answer;

  // Guarded by mu, for a request its handler parked: asked by the handler
  // (it returns without an answer), the answer at the limit, whether the
  // connection closes after the answer, and the waker the handler gave out.
  bool parkAsked = false;
  bool parkClose = false;
  bool resumed = false;                    // the handler runs again for the request it parked
  SteadyClock::time_point parkDeadline{};  // set from the request's first park on
  std::optional<Answer> expired;
  std::shared_ptr<const std::function<void()>> waker;
  // Guarded by mu, for a request its handler answers off the event loop:
  // the pool and the work asked for (the work until the handler returns),
  // then the answer being made there, and whether the connection closes
  // after it.
  std::shared_ptr<DiskPool> offloadPool;
  OffloadedWork offloadWork;
  std::shared_ptr<OffloadedAnswer> offloaded;
  bool offloadClose = false;
  // Written under the server's lock: waiting with the event loop for its
  // waker or its deadline, and whether the waker has been called since the
  // handler parked it.
  std::atomic<bool> parked{false};
  std::atomic<bool> woken{false};
  std::atomic<SteadyClock::rep> parkedUntil{0};

  // Guarded by the server's lock:
  Worker* home = nullptr;   // the worker whose epoll set holds it
  bool dropped = false;     // closed for idling or to make room
  std::uint64_t acked = 0;  // what its client had acknowledged when last looked at
};

// Ends the wait of a handler of `c` that held its request; the worker takes
// new connections again.
void endHold(OpenConnection& c);

}  // namespace previews::http
