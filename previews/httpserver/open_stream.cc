/*
 * Queues stream pieces in `out` under the connection's lock and writes them without waiting. What
 * the socket does not take stays queued for a later Flush. Flush also keeps stalledSince, which
 * the reaper reads to reset a client that takes nothing. endStream gives the end callback to its
 * caller to run outside the lock.
 */
#include "previews/httpserver/open_stream.h"

#include <errno.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <mutex>

#include "previews/httpserver/open_connection.h"

namespace previews::http {

bool OpenStream::Send(std::string_view data) {
  // The stream holds its connection weakly, so Send fails once the connection is gone.
  const std::shared_ptr<OpenConnection> c = conn.lock();
  if (c == nullptr) return false;
  std::lock_guard lock(c->mu);
  if (ended || !live) return false;
  // The head goes out once, ahead of the first piece; swapping with an empty string frees its
  // memory.
  if (!head.empty()) {
    out += head;
    std::string().swap(head);
  }
  if (chunked) {
    // Chunked framing: a piece "hello" becomes "5\r\nhello\r\n", with the size in hex.
    out += fmt::format("{:x}\r\n", data.size());
    out.append(data);
    out += "\r\n";
  } else {
    out.append(data);
  }
  // Past the queue cap the stream fails and the connection is shut down, rather than the queue
  // keep growing.
  if (out.size() > kMaxQueuedStream) {
    Fail(*c);
    return false;
  }
  return Flush(*c);
}

bool OpenStream::Flush(OpenConnection& c) {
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
    c.stalledSince.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  return true;
}

void OpenStream::Fail(OpenConnection& c) {
  ended = true;
  ::shutdown(c.fd, SHUT_RDWR);
}

// OpenConnection::Stream lives here, where the stream is whole.
std::shared_ptr<EventStream> OpenConnection::Stream(std::function<void()> onEnd) {
  if (runner == nullptr) return nullptr;
  if (stream == nullptr) {
    stream = std::make_shared<OpenStream>(weak_from_this(), std::move(onEnd));
  }
  return stream;
}

std::function<void()> endStream(OpenConnection& c) {
  std::lock_guard lock(c.mu);
  if (c.stream == nullptr) return {};
  c.stream->ended = true;
  std::function<void()> end;
  // The callback is returned only if the event loop was serving the stream; it is cleared either
  // way, so a later call returns none.
  if (c.stream->live) end = std::move(c.stream->onEnd);
  c.stream->onEnd = nullptr;
  return end;
}

}  // namespace previews::http
