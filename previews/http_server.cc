#include "previews/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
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

// A socket stream without time-outs that gives up once the server stops.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(int sock, int stopFd) : sock_(sock), stopFd_(stopFd) {}

  bool is_readable() const override { return start_ < end_ || waitSocket(sock_, POLLIN, stopFd_); }
  bool is_writable() const override { return waitSocket(sock_, POLLOUT, stopFd_); }

  ssize_t read(char* ptr, size_t size) override {
    if (start_ == end_) {
      // Try first: after the keep-alive wait the bytes are usually there.
      ssize_t n;
      for (;;) {
        n = ::recv(sock_, buf_, sizeof buf_, MSG_DONTWAIT);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
        if (!waitSocket(sock_, POLLIN, stopFd_)) return -1;
      }
      if (n == 0) return 0;
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(size, end_ - start_);
    std::memcpy(ptr, buf_ + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }

  // Never blocks inside send, so that a client that stops reading cannot
  // hold a connection thread past the server's stop.
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
      if (!waitSocket(sock_, POLLOUT, stopFd_)) return -1;
    }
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
  const int sock_;
  const int stopFd_;
  mutable std::string remoteIP_, localIP_;
  mutable int remotePort_ = -1, localPort_ = -1;
  char buf_[16 * 1024];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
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
    // A browser reuses its connections for many requests.
    set_keep_alive_max_count(1u << 30);
    // SO_REUSEADDR alone: the library's default also sets SO_REUSEPORT, which
    // would let a second preview share a port that is already in use.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (Connection* c = CurrentConnection(); c != nullptr && c->closeAfter()) {
        res.set_header("Connection", "close");
      }
      handler_(req, res);
      return HandlerResponse::Handled;
    });
    new_task_queue = [this] { return new PerConnection(*this); };
  }
  ~Impl() override {
    if (stopFd_ >= 0) ::close(stopFd_);
  }

  platform::Result<int> Bind(const std::string& host, int port) {
    errno = 0;
    int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    if (bound > 0) {
      // The library listens with a backlog of 5, which drops connections
      // when a browser (or a load test) opens many at once.
      ::listen(svr_sock_, SOMAXCONN);
      return bound;
    }
    int err = errno;
    std::string hostPart = host == "0.0.0.0" ? "" : host;
    return platform::Fail(
        platform::Error::New(fmt::format("listen tcp {}:{}: bind: {}", hostPart, port,
                                         err != 0 ? platform::ErrnoText(err) : "cannot bind")));
  }

  platform::Error Serve() {
    if (stopSignalled(stopFd_)) return platform::Error::New("http: Server closed");
    bool ok = listen_after_bind();
    if (stopSignalled(stopFd_)) return platform::Error::New("http: Server closed");
    if (!ok) return platform::Error::New("http: accept failed");
    return platform::Error::New("http: Server closed");
  }

  void Stop() {
    std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
      ::shutdown(s, SHUT_RDWR);
      ::close(s);
    }
    threads_.WaitZero();
  }

 private:
  class PerConnection : public httplib::TaskQueue {
   public:
    explicit PerConnection(Impl& owner) : owner_(owner) {}
    void enqueue(std::function<void()> fn) override {
      owner_.threads_.Inc();
      auto keep = owner_.shared_from_this();
      try {
        std::thread([fn, keep] {
          fn();
          keep->threads_.Dec();
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: serve this connection on the accepting
        // thread rather than drop it.
        fn();
        owner_.threads_.Dec();
      }
    }
    void shutdown() override {}

   private:
    Impl& owner_;
  };

  bool process_and_close_socket(socket_t sock) override {
    Connection conn(sock, stopFd_);
    tlsConnection = &conn;
    ConnStream strm(sock, stopFd_);
    // Headers and body leave in separate writes; without this the body
    // waits for the client's delayed acknowledgement.
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    bool ret = false;
    for (std::size_t count = keep_alive_max_count_; count > 0; --count) {
      if (!strm.buffered() && !waitSocket(sock, POLLIN, stopFd_)) break;
      bool closed = false;
      bool parsed = false;
      ret = process_request(strm, count == 1, closed, [&conn, &parsed](httplib::Request& req) {
        parsed = true;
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
      });
      // After a request that could not be parsed (answered 400 or 414),
      // nothing more on the connection can be trusted.
      if (!ret || closed || !parsed || conn.closeAfter()) break;
    }
    tlsConnection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  HTTPHandler handler_;
  int stopFd_ = -1;
  ThreadCount threads_;
};

HTTPServer::HTTPServer(HTTPHandler handler) : impl_(std::make_shared<Impl>(std::move(handler))) {}

HTTPServer::~HTTPServer() { Stop(); }

platform::Result<int> HTTPServer::Bind(const std::string& host, int port) {
  return impl_->Bind(host, port);
}

platform::Error HTTPServer::Serve() { return impl_->Serve(); }

void HTTPServer::Stop() { impl_->Stop(); }

}  // namespace previews

// ---------------------------------------------------------------------------
// PreviewServer: routes and the HTTP server's task.

#include "previews/broker.h"
#include "previews/http_server_internal.h"

namespace previews {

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

platform::Result<int> PreviewServer::startHTTPServerOn(const std::string& host, int port) {
  ServingState& st = servingState(*this);
  const Router* router = &st.router;
  st.http = std::make_unique<HTTPServer>(
      logHandler([router](const httplib::Request& req, httplib::Response& res) {
        if (!router->Dispatch(req, res)) {
          res.status = 404;
          res.set_content("404 page not found\n", "text/plain; charset=utf-8");
        }
      }));
  st.serveError = serveError;
  auto bound = st.http->Bind(host, port);
  st.httpThread = std::thread([http = st.http.get(), bound, q = serveError] {
    platform::Error err = bound ? http->Serve() : bound.error();
    if (q) q->Send(err);
  });
  return bound;
}

void PreviewServer::startHTTPServer(int port) { (void)startHTTPServerOn("0.0.0.0", port); }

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
