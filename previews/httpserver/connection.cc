/*
 * Implements the server side of a handler's Connection and the writer behind an event stream.
 * Thread-local state ties a handler call to its worker: tlsWorker holds the connection being
 * answered and a wait count through which the host learns when the worker leaves and comes back.
 * Park, Unpark, Resumed and Stream act only on the connection this thread is answering, and rely
 * on the worker holding that connection's lock. Stream sends go out without blocking, under the
 * connection's lock.
 */
#include "previews/httpserver/connection.h"

#include <errno.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

namespace previews {
namespace http {

constinit thread_local Connection* tlsConnection = nullptr;
constinit thread_local WorkerState tlsWorker;

// Nested waits count: only the first BeginWait tells the host the worker leaves, and only the
// matching last EndWait tells it the worker is back. With no host, both do nothing.
void WorkerState::BeginWait() {
  if (host != nullptr && waits++ == 0) host->Leave(*this);
}
void WorkerState::EndWait() {
  if (host != nullptr && --waits == 0) host->Back(*this);
}

// Undoes a Hold once: clearing the flag keeps a second call from dropping the wait count again.
void endHold() {
  if (!tlsWorker.held) return;
  tlsWorker.held = false;
  tlsWorker.EndWait();
}

// False on timeout, on a poll error, or when stopFd becomes readable; an interrupted poll is
// retried.
bool waitSocket(int sock, short events, int stopFd, int timeoutMs) {
  WaitScope waiting;
  for (;;) {
    pollfd fds[2] = {{sock, events, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

bool StreamImpl::Send(std::string_view data) {
  const std::shared_ptr<Conn> c = conn.lock();
  if (c == nullptr) return false;
  std::lock_guard lock(c->mu);
  if (ended || !live) return false;
  // The head leaves with the first piece only, then its memory is released.
  if (!head.empty()) {
    out += head;
    std::string().swap(head);
  }
  // A 5-byte piece goes out as "5\r\n", the data, then "\r\n".
  if (chunked) {
    out += fmt::format("{:x}\r\n", data.size());
    out.append(data);
    out += "\r\n";
  } else {
    out.append(data);
  }
  // Past the bound the stream ends rather than queue more.
  if (out.size() > kMaxQueuedStream) {
    Fail(*c);
    return false;
  }
  return Flush(*c);
}

// Sends until the socket would block and keeps the unsent rest. stalledSince is zero when nothing
// waits, and is set to now when bytes went or a stall begins, so it marks the last progress.
bool StreamImpl::Flush(Conn& c) {
  std::size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(c.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Fail(c);
    return false;
  }
  out.erase(0, sent);
  if (out.empty()) {
    std::string().swap(out);
    c.stalledSince.store(0, std::memory_order_relaxed);
  } else if (sent > 0 || c.stalledSince.load(std::memory_order_relaxed) == 0) {
    c.stalledSince.store(SteadyClock::now().time_since_epoch().count(),
                         std::memory_order_relaxed);
  }
  return true;
}

void StreamImpl::Fail(Conn& c) {
  ended = true;
  ::shutdown(c.fd, SHUT_RDWR);
}

// Returns onEnd only for a started stream, and clears it so it runs at most once; the caller runs
// it outside the lock.
std::function<void()> endStream(Conn& c) {
  std::lock_guard lock(c.mu);
  if (c.stream == nullptr) return {};
  c.stream->ended = true;
  std::function<void()> end;
  if (c.stream->live) end = std::move(c.stream->onEnd);
  c.stream->onEnd = nullptr;
  return end;
}

}  // namespace http

using namespace http;

// A negative cancelFd means none. Incoming bytes are read and dropped, so a readable socket does
// not wake poll again and again.
void Connection::WaitClosed(int cancelFd) const {
  WaitScope waiting;
  for (;;) {
    pollfd fds[3] = {{sock_, POLLIN | POLLRDHUP, 0}, {stopFd_, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    int n = ::poll(fds, cancelFd >= 0 ? 3 : 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (fds[1].revents != 0 || (cancelFd >= 0 && fds[2].revents != 0)) return;
    if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return;
    if (fds[0].revents & POLLIN) {
      char drop[512];
      ssize_t r = ::recv(sock_, drop, sizeof drop, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }
}

bool Connection::WaitWritable(std::chrono::milliseconds timeout) const {
  return waitSocket(sock_, POLLOUT, stopFd_, static_cast<int>(timeout.count()));
}

void Connection::Hold() {
  // Only for the connection this thread answers under a host, and once per request.
  if (tlsWorker.host == nullptr || tlsWorker.held || CurrentConnection() != this) return;
  tlsWorker.held = true;
  tlsWorker.BeginWait();
}

std::shared_ptr<const std::function<void()>> Connection::Park(std::chrono::milliseconds limit,
                                                              httplib::Response expired) {
  Conn* c = tlsWorker.current;
  if (c == nullptr || &c->conn != this || tlsWorker.host == nullptr || c->stream != nullptr) {
    return nullptr;
  }
  // The worker answering the connection holds its lock.
  if (c->parkDeadline == SteadyClock::time_point{}) c->parkDeadline = SteadyClock::now() + limit;
  c->parkAsked = true;
  c->expired = std::move(expired);
  // Cleared before the new waker exists, so only a call after this Park counts.
  c->woken.store(false);
  c->waker = std::make_shared<const std::function<void()>>(tlsWorker.host->Waker(*c));
  return c->waker;
}

void Connection::Unpark() {
  Conn* c = tlsWorker.current;
  if (c == nullptr || &c->conn != this) return;
  c->parkAsked = false;
  c->expired.reset();
  c->waker.reset();
}

bool Connection::Resumed() const {
  const Conn* c = tlsWorker.current;
  return c != nullptr && &c->conn == this && c->resumed;
}

Connection* CurrentConnection() { return tlsConnection; }

std::shared_ptr<EventStream> Connection::Stream(std::function<void()> onEnd) {
  Conn* c = tlsWorker.current;
  if (c == nullptr || &c->conn != this) return nullptr;
  // The worker answering the connection holds its lock.
  if (c->stream == nullptr) {
    // A later call returns the same stream and drops its own onEnd.
    c->stream = std::make_shared<StreamImpl>(c->weak_from_this(), std::move(onEnd));
  }
  return c->stream;
}

}  // namespace previews
