// Test helpers: a free loopback port, a raw HTTP/1.1 client that sends a
// request target exactly as given, and a server run on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"
#include "previews/httpserver/http_server.h"

namespace previews::testing {

// The threads of this process.
inline long ThreadCount() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A loopback port that was free a moment ago.
inline int FreePort() {
  const platform::UniqueFd owned(::socket(AF_INET, SOCK_STREAM, 0));
  const int s = owned.get();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A connection to 127.0.0.1:port with a 10 s receive time-out.
class RawConn {
 public:
  explicit RawConn(int port) {
    sock_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    fd_ = sock_.get();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return ok_; }
  void Close() {
    sock_.reset();
    fd_ = -1;
  }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads whatever arrives within `wait`; false at end of stream or error.
  bool ReadSome(std::string& out, std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Reads until `needle` has arrived (bounded by `limit`); true when it has.
  bool ReadUntil(std::string& out, std::string_view needle,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!ReadSome(out, std::chrono::milliseconds(50))) return out.find(needle) != out.npos;
    }
    return true;
  }
  std::string ReadAll() {
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  int fd() const { return fd_; }

 private:
  platform::UniqueFd sock_;
  int fd_ = -1;  // sock_'s number while open
  bool ok_ = false;
};

inline RawResponse ParseResponse(const std::string& raw) {
  RawResponse r;
  r.raw = raw;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  std::size_t pos = head.find("\r\n");
  std::string status = head.substr(0, pos);
  if (status.size() >= 12) r.status = std::stoi(status.substr(9, 3));
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    pos = next;
  }
  return r;
}

// One request on a connection of its own ("Connection: close").
inline RawResponse Fetch(int port, const std::string& target,
                         const std::vector<std::string>& headers = {},
                         const std::string& method = "GET") {
  RawConn c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  if (!c.ok() || !c.Send(req)) return {};
  return ParseResponse(c.ReadAll());
}

// An HTTPServer serving `handler` on 127.0.0.1 (a free port) from a thread
// of its own, from construction until it goes.
class RunningServer {
 public:
  explicit RunningServer(HTTPHandler handler)
      : http_(std::make_unique<HTTPServer>(std::move(handler))) {
    auto port = http_->Bind("127.0.0.1", 0);
    port_ = port ? *port : 0;
    if (port) thread_ = std::thread([this] { (void)http_->Serve(); });
  }
  ~RunningServer() { Stop(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // 0 when the server could not bind.
  int port() const { return port_; }
  // Stops the server and waits for it; once only.
  void Stop() {
    http_->Stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<HTTPServer> http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace previews::testing
