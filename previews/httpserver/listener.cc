/*
 * Parses a literal IPv4 or IPv6 host into a socket address, then binds and listens on a
 * non-blocking socket and reports the port actually bound. Every failure, an unparsable host
 * included, goes through bindError. bindError writes the address as listenAddress does and gives
 * an address this machine lacks its own error kind, so that callers can tell it apart.
 */
#include "previews/httpserver/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <utility>

#include "platform/fsutil.h"

namespace previews::http {
namespace {

int boundPort(int sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Gives 0 when the name cannot be read or the family is neither IPv4 nor IPv6.
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

std::string listenAddress(const std::string& host, int port) {
  if (host == "0.0.0.0") return fmt::format(":{}", port);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

platform::Result<Listener> bindError(const std::string& host, int port, int err) {
  std::string text =
      fmt::format("listen tcp {}: bind: {}", listenAddress(host, port), platform::ErrnoText(err));
  // Only these two errnos mark a missing address; any other bind error carries no kind.
  if (err == EADDRNOTAVAIL || err == EAFNOSUPPORT) {
    return platform::Fail(platform::Error::WithKind(std::string(kAddressUnavailable), text));
  }
  return platform::Fail(platform::Error::New(text));
}

}  // namespace

platform::Result<Listener> listenOn(const std::string& host, int port) {
  // Any colon marks an IPv6 literal. Names are not resolved, so inet_pton rejects them and they
  // fail as EINVAL.
  const bool v6 = host.find(':') != std::string::npos;
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) {
      return bindError(host, port, EINVAL);
    }
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
      return bindError(host, port, EINVAL);
    }
    len = sizeof *a;
  }
  // Non-blocking, so that a connection gone between poll and accept cannot
  // hold up the other address.
  platform::UniqueFd owned(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!owned) return bindError(host, port, errno);
  const int sock = owned.get();
  // SO_REUSEADDR alone: SO_REUSEPORT would let a second preview share a
  // port that is already in use.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // IPV6_V6ONLY keeps an IPv6 listener from also taking IPv4 connections, so an IPv4 listener can
  // bind the same port.
  if (v6) ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(sock, SOMAXCONN) != 0) {
    return bindError(host, port, errno);
  }
  Listener l{std::move(owned), port};
  // For port 0 the kernel picks the port, and getsockname reads it back; the port stays 0 if that
  // fails.
  if (port == 0) l.port = boundPort(sock);
  return l;
}

}  // namespace previews::http
