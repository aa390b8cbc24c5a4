#include "previews/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fsutil.h"
#include "platform/log.h"

namespace previews {
namespace {

thread_local Connection* tlsConnection = nullptr;

bool stopSignalled(int stopFd) {
  pollfd p{stopFd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Waits for `events` on the socket or for the stop signal; true when the
// socket is ready (or failed, so that the next call on it fails at once).
bool waitSocket(int sock, short events, int stopFd, int timeoutMs = -1) {
  for (;;) {
    pollfd fds[2] = {{sock, events, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

void addressOf(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// A socket stream for one connection. Reads block (the server wakes them by
// shutting the socket down); writes always send everything they are given,
// waiting while the client reads, and give up once the server stops. The
// head of a response is held back until its body's first bytes (or the end
// of the response), so that a small response leaves in one packet.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(int sock, int stopFd) : sock_(sock), stopFd_(stopFd) {}

  bool is_readable() const override { return start_ < end_ || waitSocket(sock_, POLLIN, stopFd_); }
  bool is_writable() const override { return waitSocket(sock_, POLLOUT, stopFd_); }

  ssize_t read(char* ptr, size_t size) override {
    if (start_ == end_) {
      ssize_t n;
      do {
        n = ::recv(sock_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(size, end_ - start_);
    std::memcpy(ptr, buf_ + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (holdHead_) {
      holdHead_ = false;
      if (size <= kHeldLimit) {
        held_.assign(ptr, size);
        return static_cast<ssize_t>(size);
      }
    }
    if (!held_.empty()) {
      if (size <= kHeldLimit) {
        held_.append(ptr, size);
        return Flush() ? static_cast<ssize_t>(size) : -1;
      }
      if (!Flush()) return -1;
    }
    return sendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
  }

  // The next write is a response's head.
  void HoldHead() { holdHead_ = true; }
  // Sends what is held back; false when the connection failed.
  bool Flush() {
    holdHead_ = false;
    bool ok = held_.empty() || sendAll(held_.data(), held_.size());
    held_.clear();
    return ok;
  }

  // Asked for every request; the answers never change on one connection.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (remotePort_ < 0) addressOf(sock_, true, remoteIP_, remotePort_);
    ip = remoteIP_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (localPort_ < 0) addressOf(sock_, false, localIP_, localPort_);
    ip = localIP_;
    port = localPort_;
  }
  socket_t socket() const override { return sock_; }

  bool buffered() const { return start_ < end_; }

 private:
  static constexpr std::size_t kHeldLimit = 16 * 1024;

  // Never blocks inside send, so that a client that stops reading cannot
  // hold a connection thread past the server's stop.
  bool sendAll(const char* ptr, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        ptr += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!waitSocket(sock_, POLLOUT, stopFd_)) return false;
    }
    return true;
  }

  const int sock_;
  const int stopFd_;
  mutable std::string remoteIP_, localIP_;
  mutable int remotePort_ = -1, localPort_ = -1;
  char buf_[16 * 1024];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool holdHead_ = false;
  std::string held_;
};

// Counts running connection threads so that a stop can wait for them.
class ThreadCount {
 public:
  void Inc() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void Dec() {
    {
      std::lock_guard lock(mu_);
      --n_;
    }
    cv_.notify_all();
  }
  void WaitZero() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

using SteadyClock = std::chrono::steady_clock;

// Connections open at once: a quarter of the descriptors the process may
// hold (each connection may hold a file and a stream's event descriptor
// besides its socket), leaving the rest to builds and the watcher.
std::size_t connectionCapFromLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
  const auto soft = static_cast<std::size_t>(rl.rlim_cur);
  return std::clamp<std::size_t>(soft > 256 ? (soft - 256) / 4 : 16, 16, 16384);
}

std::string listenAddress(const std::string& host, int port) {
  if (host == "0.0.0.0") return fmt::format(":{}", port);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

void Connection::WaitClosed(int cancelFd) const {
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

Connection* CurrentConnection() { return tlsConnection; }

bool isLocalHost(std::string_view host) {
  if (host.empty()) return true;  // HTTP/1.0 clients may name none
  std::string name(host);
  if (name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string::npos) return false;
    std::string rest = name.substr(close + 1);
    if (!rest.empty() &&
        (rest.front() != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) {
      return false;
    }
    in6_addr a6{};
    return ::inet_pton(AF_INET6, name.substr(1, close - 1).c_str(), &a6) == 1;
  }
  if (auto colon = name.rfind(':'); colon != std::string::npos) {
    if (name.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
    name.resize(colon);
  }
  in_addr a4{};
  if (::inet_pton(AF_INET, name.c_str(), &a4) == 1) return true;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"));
}

void Router::Handle(std::string pattern, HTTPHandler handler) {
  if (!pattern.empty() && pattern.back() == '/') {
    subtrees_.emplace_back(std::move(pattern), std::move(handler));
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  } else {
    exact_[std::move(pattern)] = std::move(handler);
  }
}

bool Router::Dispatch(const httplib::Request& req, httplib::Response& res) const {
  const std::string path = requestURLPath(req);
  // An exact pattern is longer than any subtree pattern it lies in, and
  // equal to the path, so it wins whenever it matches.
  if (auto it = exact_.find(path); it != exact_.end()) {
    it->second(req, res);
    return true;
  }
  // A subtree's root named without its trailing "/" is sent to the subtree.
  for (const auto& [prefix, handler] : subtrees_) {
    if (prefix.size() == path.size() + 1 && prefix.starts_with(path)) {
      std::string location = prefix;
      if (auto q = req.target.find('?'); q != std::string::npos) location += req.target.substr(q);
      res.status = 301;
      res.set_header("Location", location);
      if (req.method == "GET" || req.method == "HEAD") {
        res.set_content(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", location),
                        "text/html; charset=utf-8");
      }
      return true;
    }
  }
  for (const auto& [prefix, handler] : subtrees_) {
    if (path.starts_with(prefix)) {
      handler(req, res);
      return true;
    }
  }
  return false;
}

HTTPHandler logHandler(HTTPHandler next) {
  return [next = std::move(next)](const httplib::Request& req, httplib::Response& res) {
    if (auto ev = platform::log::Trace(); ev.enabled()) {
      ev.Msg(fmt::format("Received Request: {} {}", req.method, req.target));
    }
    next(req, res);
  };
}

class HTTPServer::Impl : public httplib::Server, public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(HTTPHandler handler) : handler_(std::move(handler)) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    // A browser reuses its connections for many requests. The time-out the
    // library announces is the one this server keeps: an idle connection has
    // that long to send its next request's head.
    set_keep_alive_max_count(1u << 30);
    set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(headerTimeout_).count());
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (Connection* c = CurrentConnection(); c != nullptr && c->closeAfter()) {
        res.set_header("Connection", "close");
      }
      handler_(req, res);
      return HandlerResponse::Handled;
    });
  }
  ~Impl() override {
    for (int s : listeners_) ::close(s);
    if (stopFd_ >= 0) ::close(stopFd_);
  }

  void SetLimits(std::size_t maxConnections, std::chrono::milliseconds headerTimeout) {
    maxConnections_ = maxConnections;
    headerTimeout_ = headerTimeout;
    set_keep_alive_timeout(std::max<time_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(headerTimeout).count()));
  }

  platform::Result<int> Bind(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<std::uint16_t>(port));
      if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1)
        return bindError(host, port, EINVAL);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<std::uint16_t>(port));
      if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1)
        return bindError(host, port, EINVAL);
      len = sizeof *a;
    }
    // Non-blocking, so that a connection gone between poll and accept
    // cannot hold up the other address.
    int sock = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) return bindError(host, port, errno);
    // SO_REUSEADDR alone: SO_REUSEPORT would let a second preview share a
    // port that is already in use.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (v6) ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(sock, SOMAXCONN) != 0) {
      int err = errno;
      ::close(sock);
      return bindError(host, port, err);
    }
    int bound = port;
    if (port == 0) {
      std::string ip;
      addressOf(sock, false, ip, bound);
    }
    std::lock_guard lock(mu_);
    listeners_.push_back(sock);
    return bound;
  }

  platform::Error Serve() {
    if (stopSignalled(stopFd_)) return platform::Error::New("http: Server closed");
    std::vector<int> socks;
    {
      std::lock_guard lock(mu_);
      socks = listeners_;
    }
    if (maxConnections_ == 0) maxConnections_ = connectionCapFromLimit();
    // The library ends content providers once this is invalid.
    if (!socks.empty()) svr_sock_ = socks.front();
    std::thread reaper([self = shared_from_this()] { self->reap(); });
    bool ok = acceptLoop(socks);
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      svr_sock_ = INVALID_SOCKET;
      for (int s : listeners_) ::close(s);
      listeners_.clear();
    }
    cv_.notify_all();
    reaper.join();
    if (stopSignalled(stopFd_) || ok) return platform::Error::New("http: Server closed");
    return platform::Error::New("http: accept failed");
  }

  void Stop() {
    std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      svr_sock_ = INVALID_SOCKET;
      // Wakes every connection thread blocked on its socket.
      for (auto& [sock, _] : conns_) ::shutdown(sock, SHUT_RDWR);
    }
    cv_.notify_all();
    threads_.WaitZero();
  }

 private:
  // What a connection is doing, as the reaper and the admission see it.
  struct Tracked {
    // Waiting for a request's head since `since`; only such a connection is
    // closed for idling or to make room.
    std::atomic<bool> idle{true};
    std::atomic<SteadyClock::rep> since{SteadyClock::now().time_since_epoch().count()};
    void Busy() { idle.store(false, std::memory_order_relaxed); }
    void Idle() {
      since.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
      idle.store(true, std::memory_order_relaxed);
    }
  };

  static platform::Result<int> bindError(const std::string& host, int port, int err) {
    std::string text =
        fmt::format("listen tcp {}: bind: {}", listenAddress(host, port), platform::ErrnoText(err));
    if (err == EADDRNOTAVAIL || err == EAFNOSUPPORT) {
      return platform::Fail(platform::Error::WithKind(std::string(kAddressUnavailable), text));
    }
    return platform::Fail(platform::Error::New(text));
  }

  // False when accepting failed for another reason than a stop.
  bool acceptLoop(const std::vector<int>& socks) {
    std::vector<pollfd> fds;
    for (int s : socks) fds.push_back({s, POLLIN, 0});
    fds.push_back({stopFd_, POLLIN, 0});
    for (;;) {
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (fds.back().revents != 0) return true;
      for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          admit(c);
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
          // Out of descriptors for now: make room and let the client wait in
          // the backlog meanwhile.
          evictIdle();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED && errno != EPROTO &&
                   errno != EPERM) {
          return false;
        }
      }
    }
  }

  // Registers the connection and starts its thread; at the cap, the
  // connection idle the longest is closed first, and without one the new
  // connection is refused.
  void admit(int sock) {
    auto tracked = std::make_shared<Tracked>();
    {
      std::lock_guard lock(mu_);
      if (stopping_ || (conns_.size() >= maxConnections_ && !evictIdleLocked())) {
        ::close(sock);
        return;
      }
      conns_.emplace(sock, tracked);
    }
    threads_.Inc();
    auto keep = shared_from_this();
    try {
      std::thread([keep, sock, tracked] {
        keep->serveConnection(sock, *tracked);
        keep->threads_.Dec();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve this connection on the accepting thread
      // rather than drop it.
      serveConnection(sock, *tracked);
      threads_.Dec();
    }
  }

  void evictIdle() {
    std::lock_guard lock(mu_);
    evictIdleLocked();
  }

  bool evictIdleLocked() {
    int victim = -1;
    SteadyClock::rep oldest = 0;
    for (const auto& [sock, t] : conns_) {
      if (!t->idle.load(std::memory_order_relaxed)) continue;
      const auto since = t->since.load(std::memory_order_relaxed);
      if (victim < 0 || since < oldest) {
        victim = sock;
        oldest = since;
      }
    }
    if (victim < 0) return false;
    ::shutdown(victim, SHUT_RDWR);
    conns_.erase(victim);
    return true;
  }

  // Closes connections that have not sent a complete request head in time.
  void reap() {
    const auto step = std::clamp<std::chrono::milliseconds>(
        headerTimeout_ / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    std::unique_lock lock(mu_);
    while (!stopping_) {
      cv_.wait_for(lock, step);
      const auto limit = (SteadyClock::now() - headerTimeout_).time_since_epoch().count();
      for (auto it = conns_.begin(); it != conns_.end();) {
        const Tracked& t = *it->second;
        if (t.idle.load(std::memory_order_relaxed) &&
            t.since.load(std::memory_order_relaxed) < limit) {
          ::shutdown(it->first, SHUT_RDWR);
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void serveConnection(int sock, Tracked& tracked) {
    Connection conn(sock, stopFd_);
    tlsConnection = &conn;
    ConnStream strm(sock, stopFd_);
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    for (std::size_t count = keep_alive_max_count_; count > 0; --count) {
      bool closed = false;
      bool parsed = false;
      bool ret = process_request(strm, count == 1, closed, [&](httplib::Request& req) {
        parsed = true;
        tracked.Busy();
        strm.HoldHead();
        // Ranges are answered by the file handler, and responses are sent
        // as they are (no compression), as the browser asked for them.
        req.ranges.clear();
        req.headers.erase("Accept-Encoding");
        // The handlers read no request body, so the connection cannot
        // carry another request after one that has a body.
        if (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") {
          conn.CloseAfterResponse();
        }
        if (req.has_header("Transfer-Encoding")) conn.CloseAfterResponse();
        // An HTTP/1.0 client expects the connection to close unless it asked
        // to keep it.
        if (req.version == "HTTP/1.0" &&
            ::strcasecmp(req.get_header_value("Connection").c_str(), "keep-alive") != 0) {
          conn.CloseAfterResponse();
        }
      });
      const bool flushed = strm.Flush();
      tracked.Idle();
      // After a request that could not be parsed (answered 400 or 414),
      // nothing more on the connection can be trusted.
      if (!ret || !flushed || closed || !parsed || conn.closeAfter()) break;
    }
    tlsConnection = nullptr;
    {
      // Out of the table before the descriptor is closed, so that nobody
      // shuts down a reused descriptor number.
      std::lock_guard lock(mu_);
      if (auto it = conns_.find(sock); it != conns_.end() && it->second.get() == &tracked) {
        conns_.erase(it);
      }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

  HTTPHandler handler_;
  int stopFd_ = -1;
  std::size_t maxConnections_ = 0;  // set before Serve
  std::chrono::milliseconds headerTimeout_{kRequestHeadTimeout};
  ThreadCount threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> listeners_;                     // guarded by mu_
  std::map<int, std::shared_ptr<Tracked>> conns_;  // guarded by mu_
  bool stopping_ = false;                          // guarded by mu_
};

HTTPServer::HTTPServer(HTTPHandler handler) : impl_(std::make_shared<Impl>(std::move(handler))) {}

HTTPServer::~HTTPServer() { Stop(); }

platform::Result<int> HTTPServer::Bind(const std::string& host, int port) {
  return impl_->Bind(host, port);
}

platform::Error HTTPServer::Serve() { return impl_->Serve(); }

void HTTPServer::Stop() { impl_->Stop(); }

void HTTPServer::SetLimits(std::size_t maxConnections, std::chrono::milliseconds headTimeout) {
  impl_->SetLimits(maxConnections, headTimeout);
}

}  // namespace previews

// ---------------------------------------------------------------------------
// PreviewServer: routes and the HTTP server's task.

#include "previews/broker.h"
#include "previews/http_server_internal.h"

namespace previews {

namespace {

// Binds every address on one port (the first one's, when `port` is 0). An
// IPv6 loopback address that the machine does not have is left out; any other
// failure, a port in use included, is the server's error.
platform::Result<int> bindAll(HTTPServer& http, const std::vector<std::string>& hosts, int port) {
  platform::Result<int> first =
      platform::Fail(platform::Error::New("http: no address to listen on"));
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto bound = http.Bind(hosts[i], i == 0 ? port : *first);
    if (i == 0) {
      first = bound;
      if (!bound) return bound;
    } else if (!bound) {
      if (hosts[i] == "::1" && bound.error().Is(kAddressUnavailable)) continue;
      return bound;
    }
  }
  return first;
}

}  // namespace

PreviewServer::ServingState::~ServingState() { Stop(); }

void PreviewServer::ServingState::Stop() {
  if (http) http->Stop();
  // The server's task may be waiting to hand its error to a serve loop that
  // has already returned.
  if (serveError) serveError->Close();
  if (httpThread.joinable()) httpThread.join();
  if (consoleThread.joinable()) {
    if (consoleDone->load()) {
      consoleThread.join();
    } else {
      // Still blocked on the console; the process ends after Serve anyway.
      consoleThread.detach();
    }
  }
}

void PreviewServer::ServingStateDeleter::operator()(ServingState* s) const { delete s; }

PreviewServer::ServingState& servingState(PreviewServer& s) {
  if (!s.serving) s.serving.reset(new PreviewServer::ServingState());
  return *s.serving;
}

std::shared_ptr<Broker> PreviewServer::configureServer(const std::string& fsDir,
                                                       const std::string& staticDir,
                                                       const std::string& assetsDir) {
  Router& router = servingState(*this).router;
  router.Handle(
      "/", validateCaseSensitivePathAndServe("", platform::JoinPath(staticDir, "static"), true));
  router.Handle("/builds",
                [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  router.Handle("/builds/", validateCaseSensitivePathAndServe("/builds", fsDir, false));
  router.Handle("/builds/assets/",
                validateCaseSensitivePathAndServe("/builds/assets", assetsDir, false));
  platform::log::Debug().Msg("Starting SSE endpoint for automatic refreshes.");
  std::shared_ptr<Broker> b = NewSSEHandler();
  router.Handle("/file-change-stream", [b](const httplib::Request& req, httplib::Response& res) {
    b->ServeHTTP(req, res);
  });
  broker = b;
  return b;
}

platform::Result<int> startServing(PreviewServer& server, const std::vector<std::string>& hosts,
                                   int port) {
  PreviewServer::ServingState& st = servingState(server);
  const auto& serveError = server.serveError;
  const Router* router = &st.router;
  st.http = std::make_unique<HTTPServer>(
      logHandler([router](const httplib::Request& req, httplib::Response& res) {
        // A page elsewhere can reach this server through a name of its own
        // that resolves to the loopback address; such a name is refused.
        if (!isLocalHost(req.get_header_value("Host"))) {
          res.status = 403;
          res.set_content(std::string(kForeignHostText) + "\n", "text/plain; charset=utf-8");
          return;
        }
        if (!router->Dispatch(req, res)) {
          res.status = 404;
          res.set_content("404 page not found\n", "text/plain; charset=utf-8");
        }
      }));
  st.serveError = serveError;
  auto bound = bindAll(*st.http, hosts, port);
  st.httpThread = std::thread([http = st.http.get(), bound, q = serveError] {
    platform::Error err = bound ? http->Serve() : bound.error();
    if (q) q->Send(err);
  });
  return bound;
}

platform::Result<int> PreviewServer::startHTTPServerOn(const std::string& host, int port) {
  return startServing(*this, {host}, port);
}

void PreviewServer::startHTTPServer(int port) { (void)startServing(*this, kLoopbackHosts, port); }

void PreviewServer::stopServing() {
  if (!serving) return;
  if (serving->consoleThread.joinable() && !serving->consoleDone->load()) {
    // The console task is still blocked reading the console and is left to
    // the end of the process; it keeps the reader it reads from.
    serving->consoleKeep->reader = std::move(ConsoleReader);
  }
  serving->Stop();
}

}  // namespace previews
