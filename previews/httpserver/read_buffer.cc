/*
 * Refills the buffer with one non-blocking recv, retried on EINTR; it resets the buffer first, so
 * callers must have consumed it.
 */
#include "previews/httpserver/read_buffer.h"

#include <errno.h>
#include <sys/socket.h>

namespace previews::http {

ReadBuffer::Fill ReadBuffer::FillNow() {
  start_ = end_ = 0;
  ssize_t n;
  do {
    n = ::recv(sock_, buf_, sizeof buf_, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // A short read means the socket had no more. A full 16 KiB read may leave bytes that no new
    // edge will report.
    drained_ = static_cast<std::size_t>(n) < sizeof buf_;
    end_ = static_cast<std::size_t>(n);
    return Fill::kData;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fill::kAgain;
  return Fill::kClosed;
}

}  // namespace previews::http
