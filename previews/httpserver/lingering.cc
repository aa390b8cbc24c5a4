/*
 * Shuts the sending side, marks the connection lingering, then reads and drops what the client
 * sends without waiting until the socket has nothing left.
 */
#include "previews/httpserver/lingering.h"

#include <errno.h>
#include <sys/socket.h>

#include "previews/httpserver/open_connection.h"

namespace previews::http {

bool linger(OpenConnection& c) {
  ::shutdown(c.fd, SHUT_WR);
  c.lingering.store(true, std::memory_order_relaxed);
  return drainReceived(c.fd);
}

bool drainReceived(int sock) {
  char drop[4096];
  for (;;) {
    ssize_t n = ::recv(sock, drop, sizeof drop, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the client is still there with nothing pending; a read of 0 (it closed) or any
    // other error gives false.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace previews::http
