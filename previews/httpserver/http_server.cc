#include "previews/httpserver/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "platform/fsutil.h"
#include "previews/httpserver/answer.h"
#include "previews/httpserver/connection.h"
#include "previews/httpserver/console_backlog.h"
#include "previews/httpserver/request_reader.h"
#include "previews/httpserver/socket_info.h"

namespace previews {
namespace {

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

// How long a closing connection's client has to take the end of its answer
// and close its side.
constexpr std::chrono::seconds kLinger{2};

// Counts running threads so that a stop can wait for them.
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

// Connections open at once: a quarter of the descriptors the process may
// hold (each connection may hold a file and a stream's event descriptor
// besides its socket), leaving the rest to builds and the watcher.
std::size_t connectionCapFromLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
  const auto soft = static_cast<std::size_t>(rl.rlim_cur);
  return std::clamp<std::size_t>(soft > 256 ? (soft - 256) / 4 : 16, 16, 16384);
}

// Workers kept waiting for ready connections: one per core, as a request
// costs little CPU and never waits on the disk for long.
int baseWorkers() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 64u));
}

std::string listenAddress(const std::string& host, int port) {
  if (host == "0.0.0.0") return fmt::format(":{}", port);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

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

using namespace http;

class HTTPServer::Impl : public WorkerHost, public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(HTTPHandler handler)
      : handler_(std::move(handler)), stopFd_(::eventfd(0, EFD_CLOEXEC)) {}

  void SetLimits(std::size_t maxConnections, std::chrono::milliseconds headerTimeout,
                 std::chrono::milliseconds stalledClient) {
    maxConnections_ = maxConnections;
    headerTimeout_ = headerTimeout;
    stalledClient_ = stalledClient;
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
    platform::UniqueFd owned(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!owned) return bindError(host, port, errno);
    const int sock = owned.get();
    // SO_REUSEADDR alone: SO_REUSEPORT would let a second preview share a
    // port that is already in use.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (v6) ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(sock, SOMAXCONN) != 0) {
      return bindError(host, port, errno);
    }
    int bound = port;
    if (port == 0) {
      std::string ip;
      addressOf(sock, false, ip, bound);
    }
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(owned));
    return bound;
  }

  platform::Error Serve() {
    std::vector<int> socks;
    {
      std::lock_guard lock(mu_);
      if (stopping_.load() || serving_) return platform::Error::New("http: Server closed");
      serving_ = true;
      for (const platform::UniqueFd& s : listeners_) socks.push_back(s.get());
    }
    if (maxConnections_ == 0) maxConnections_ = connectionCapFromLimit();
    StartConsoleBacklog();
    std::thread reaper([self = shared_from_this()] { self->reap(); });
    bool started;
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < baseWorkers(); ++i) (void)startWorkerLocked(false);
      started = !workers_.empty();
    }
    const bool ok = started && acceptLoop(socks);
    endAll();
    reaper.join();
    // The workers are gone: the streams end here, before their sockets close.
    std::vector<std::shared_ptr<Conn>> open;
    {
      std::lock_guard lock(mu_);
      for (auto& [sock, c] : conns_) open.push_back(c);
    }
    std::vector<std::function<void()>> ends;
    for (const auto& c : open) {
      if (auto end = endStream(*c)) ends.push_back(std::move(end));
    }
    {
      std::lock_guard lock(mu_);
      for (auto& [sock, c] : conns_) c->sock.reset();
      conns_.clear();
      counted_ = 0;
      workers_.clear();
      free_.clear();
      listeners_.clear();
      serving_ = false;
    }
    for (const auto& end : ends) end();
    cv_.notify_all();
    if (!started) return platform::Error::New("http: no thread could be started to serve with");
    if (ok) return platform::Error::New("http: Server closed");
    return platform::Error::New("http: accept failed");
  }

  void Stop() {
    std::uint64_t one = 1;
    (void)!::write(stopFd_.get(), &one, sizeof one);
    endAll();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !serving_; });
  }

  // The calling worker is about to wait on the client of the connection it
  // is answering: its other connections go to free workers (a new one when
  // none is free), and it gets no new ones until it is back.
  void Leave(WorkerState& w) override {
    Worker& me = *w.self;
    std::lock_guard lock(mu_);
    setWaitingLocked(me, true);
    for (auto it = me.conns.begin(); it != me.conns.end();) {
      Conn* c = *it;
      if (c == w.current) {
        ++it;
        continue;
      }
      Worker* to = pickLocked();
      if (to == nullptr) break;  // no thread to be had: the rest wait for this one
      ::epoll_ctl(me.epoll.get(), EPOLL_CTL_DEL, c->fd, nullptr);
      it = me.conns.erase(it);
      addLocked(*c, *to);
    }
    // The events it took along for connections that have gone are reported
    // again where they went.
    int kept = me.next;
    for (int i = me.next; i < me.count; ++i) {
      auto* c = static_cast<Conn*>(me.batch[i].data.ptr);
      if (c == nullptr || me.conns.contains(c)) me.batch[kept++] = me.batch[i];
    }
    me.count = kept;
  }

  void Back(WorkerState& w) override {
    std::lock_guard lock(mu_);
    setWaitingLocked(*w.self, false);
  }

  std::function<void()> Waker(Conn& c) override {
    return [server = weak_from_this(), conn = c.weak_from_this()] {
      const std::shared_ptr<Impl> self = server.lock();
      const std::shared_ptr<Conn> parked = conn.lock();
      if (self != nullptr && parked != nullptr) self->wake(*parked);
    };
  }

 private:
  static platform::Result<int> bindError(const std::string& host, int port, int err) {
    std::string text =
        fmt::format("listen tcp {}: bind: {}", listenAddress(host, port), platform::ErrnoText(err));
    if (err == EADDRNOTAVAIL || err == EAFNOSUPPORT) {
      return platform::Fail(platform::Error::WithKind(std::string(kAddressUnavailable), text));
    }
    return platform::Fail(platform::Error::New(text));
  }

  // Marks the connection's parked request woken; its worker is told when
  // the request is parked already, else it sees the mark as it parks it.
  void wake(Conn& c) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(c.fd);
    if (it == conns_.end() || it->second.get() != &c) return;
    c.woken.store(true);
    if (c.parked.load()) pokeLocked(c);
  }

  // Has the connection's worker look at it again: registering it anew
  // reports what its socket is ready for (it can take bytes: nothing of the
  // parked request's answer has been written).
  static void pokeLocked(Conn& c) {
    if (c.home == nullptr) return;
    epoll_event ev{};
    ev.events = kConnEvents;
    ev.data.ptr = &c;
    ::epoll_ctl(c.home->epoll.get(), EPOLL_CTL_MOD, c.fd, &ev);
  }

  // The handler parked the request: it waits with the event loop unless its
  // waker has been called meanwhile (false: the handler runs again).
  bool parkLocked(Conn& c) {
    std::lock_guard lock(mu_);
    if (c.woken.load()) return false;
    c.parkedUntil.store(c.parkDeadline.time_since_epoch().count());
    c.parked.store(true);
    return true;
  }

  // Goes on with a parked request once it is woken (the handler runs again)
  // or its limit has passed (it gets its `expired` answer). False while it
  // waits on; true when an answer is on its way or the request parked again.
  bool resumeParked(Conn& c, bool& parkedAgain) {
    const bool woken = c.woken.load();
    if (!woken && SteadyClock::now() < c.parkDeadline && !stopping_.load()) return false;
    {
      std::lock_guard lock(mu_);
      c.parked.store(false);
    }
    c.waker.reset();
    if (woken && !stopping_.load()) {
      parkedAgain = !answer(c, c.parkClose);
      return true;
    }
    httplib::Response res = c.expired ? std::move(*c.expired) : httplib::Response();
    if (!c.expired) res.status = 503;
    endPark(c);
    prepareAnswer(c.answer, c.reader.request(), std::move(res),
                  c.parkClose || c.conn.closeAfter() || stopping_.load(), keepAliveSeconds());
    return true;
  }

  static void endPark(Conn& c) {
    c.parkAsked = false;
    c.resumed = false;
    c.parkDeadline = {};
    c.expired.reset();
    c.waker.reset();
  }

  // Ends every worker: wakes those waiting on a socket, then waits for them.
  void endAll() {
    {
      std::lock_guard lock(mu_);
      stopping_.store(true);
      for (auto& [sock, _] : conns_) ::shutdown(sock, SHUT_RDWR);
    }
    cv_.notify_all();
    threads_.WaitZero();
  }

  // A free worker for a connection, in turn; a new one when none is free.
  // The free workers are kept apart, so that the cost does not grow with the
  // number of those waiting.
  Worker* pickLocked() {
    if (free_.empty()) return startWorkerLocked(true);
    turn_ = (turn_ + 1) % free_.size();
    return free_[turn_];
  }

  void setWaitingLocked(Worker& w, bool waiting) {
    if (w.waiting == waiting) return;
    w.waiting = waiting;
    if (waiting) {
      unfreeLocked(w);
    } else {
      w.freeAt = free_.size();
      free_.push_back(&w);
    }
  }

  void unfreeLocked(Worker& w) {
    Worker* last = free_.back();
    free_[w.freeAt] = last;
    last->freeAt = w.freeAt;
    free_.pop_back();
  }

  // Out of threads or descriptors for another worker, a new connection waits
  // with the worker that has the fewest rather than being refused.
  Worker* leastBusyLocked() {
    Worker* best = nullptr;
    for (const auto& w : workers_) {
      if (best == nullptr || w->conns.size() < best->conns.size()) best = w.get();
    }
    return best;
  }

  Worker* startWorkerLocked(bool extra) {
    if (stopping_.load()) return nullptr;
    auto w = std::make_shared<Worker>(extra);
    w->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!w->epoll) return nullptr;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the stop signal, level-triggered for every worker
    if (::epoll_ctl(w->epoll.get(), EPOLL_CTL_ADD, stopFd_.get(), &ev) != 0) return nullptr;
    threads_.Inc();
    try {
      std::thread([self = shared_from_this(), w] {
        self->work(*w);
        self->threads_.Dec();
      }).detach();
    } catch (const std::system_error&) {
      threads_.Dec();
      return nullptr;
    }
    workers_.push_back(w);
    w->freeAt = free_.size();
    free_.push_back(w.get());
    return w.get();
  }

  void addLocked(Conn& c, Worker& to) {
    c.home = &to;
    to.conns.insert(&c);
    epoll_event ev{};
    ev.events = kConnEvents;
    ev.data.ptr = &c;
    // Adding reports at once what the socket has already.
    if (::epoll_ctl(to.epoll.get(), EPOLL_CTL_ADD, c.fd, &ev) != 0) discardLocked(c);
  }

  // Closes a connection that no worker has and none would ever look at.
  void discardLocked(Conn& c) {
    if (c.home != nullptr) c.home->conns.erase(&c);
    if (!c.dropped) --counted_;
    const int fd = c.fd;
    c.sock.reset();
    conns_.erase(fd);  // may end `c`
  }

  // False when accepting failed for another reason than a stop.
  bool acceptLoop(const std::vector<int>& socks) {
    std::vector<pollfd> fds;
    for (int s : socks) fds.push_back({s, POLLIN, 0});
    fds.push_back({stopFd_.get(), POLLIN, 0});
    for (;;) {
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (fds.back().revents != 0) return true;
      for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        platform::UniqueFd c(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (c) {
          admit(std::move(c));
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

  // Registers the connection with a worker; at the cap, the connection idle
  // the longest is closed first, and without one the new connection is
  // refused.
  void admit(platform::UniqueFd sock) {
    int yes = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::shared_ptr<Conn> c;
    try {
      c = std::make_shared<Conn>(std::move(sock), stopFd_.get());
    } catch (const std::bad_alloc&) {
      return;
    }
    std::lock_guard lock(mu_);
    Worker* to = nullptr;
    if (stopping_.load() || (counted_ >= maxConnections_ && !evictIdleLocked()) ||
        ((to = pickLocked()) == nullptr && (to = leastBusyLocked()) == nullptr)) {
      return;
    }
    conns_.emplace(c->fd, c);
    ++counted_;
    addLocked(*c, *to);
  }

  void work(Worker& me) {
    tlsWorker.host = this;
    tlsWorker.self = &me;
    for (;;) {
      if (me.next == me.count) {
        me.next = me.count = 0;
        int n = ::epoll_wait(me.epoll.get(), me.batch, Worker::kBatch, me.extra ? 5000 : -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0 && endIdle(me)) break;
        me.count = std::max(n, 0);
        continue;
      }
      const epoll_event ev = me.batch[me.next++];
      if (ev.data.ptr == nullptr || stopping_.load()) break;
      serve(*static_cast<Conn*>(ev.data.ptr), ev.events);
    }
    tlsWorker = WorkerState{};
  }

  // An extra worker with no connection ends once enough others are free.
  bool endIdle(Worker& me) {
    std::lock_guard lock(mu_);
    if (!me.extra || !me.conns.empty()) return false;
    if (me.waiting || free_.size() <= static_cast<std::size_t>(baseWorkers())) return false;
    auto it = std::find_if(workers_.begin(), workers_.end(),
                           [&](const auto& w) { return w.get() == &me; });
    if (it == workers_.end()) return false;
    // The thread keeps its Worker alive through its own reference.
    unfreeLocked(me);
    workers_.erase(it);
    return true;
  }

  // Handles a connection that has become ready.
  void serve(Conn& c, std::uint32_t events) {
    bool keep;
    {
      std::lock_guard lock(c.mu);
      tlsConnection = &c.conn;
      tlsWorker.current = &c;
      keep = c.streaming.load(std::memory_order_relaxed) ? serveStream(c, events) : serveReady(c);
      // A client that has closed its side gets the answers to what it sent,
      // then the connection closes: no later byte would report it again.
      // A parked request is answered all the same: the client may have
      // closed its sending side alone.
      if ((events & (EPOLLHUP | EPOLLERR)) ||
          ((events & EPOLLRDHUP) && !c.answer.active && !c.parked.load())) {
        keep = false;
      }
      tlsWorker.current = nullptr;
      tlsConnection = nullptr;
    }
    if (!keep || stopping_.load()) closeConn(c);
  }

  // A stream's client sends nothing that matters: what comes is dropped,
  // and its end ends the stream. False when the connection is to be closed.
  static bool serveStream(Conn& c, std::uint32_t events) {
    StreamImpl& s = *c.stream;
    if (s.ended || (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return false;
    if ((events & EPOLLIN) && !drainLingering(c)) return false;
    return !(events & EPOLLOUT) || s.Flush(c);
  }

  // Goes on with the answer that waits, then answers every whole request the
  // connection has sent, one at a time: while an answer waits for its
  // client, nothing more is read. False when the connection is to be closed.
  bool serveReady(Conn& c) {
    if (c.lingering.load(std::memory_order_relaxed)) return drainLingering(c);
    if (c.answer.active) {
      const Sent sent = sendAnswer(c);
      if (sent != Sent::kKeep) return afterAnswer(c, sent);
    }
    if (c.parked.load()) {
      bool parkedAgain = false;
      if (!resumeParked(c, parkedAgain) || parkedAgain) return true;
      const Sent sent = sendAnswer(c);
      if (sent != Sent::kKeep) return afterAnswer(c, sent);
    }
    bool mayHaveMore = true;  // a ready socket has something to read
    for (;;) {
      const std::string_view data = c.strm.buffered();
      if (data.empty()) {
        if (!mayHaveMore) return true;
        switch (c.strm.FillNow()) {
          case ConnStream::Fill::kData:
            mayHaveMore = !c.strm.drained();
            continue;
          case ConnStream::Fill::kAgain:
            return true;
          case ConnStream::Fill::kClosed:
            return false;
        }
      }
      std::size_t used = 0;
      const RequestReader::Step step = c.reader.Feed(data, used);
      c.strm.Consume(used);
      switch (step) {
        case RequestReader::Step::kMore:
          continue;
        case RequestReader::Step::kContinue:
          prepareInterim(c.answer, "HTTP/1.1 100 Continue\r\n\r\n");
          break;
        case RequestReader::Step::kRequest:
        case RequestReader::Step::kLongBody:
          if (!answer(c, step == RequestReader::Step::kLongBody)) return true;  // a stream
          break;
        case RequestReader::Step::kBad:
          refuse(c);
          break;
      }
      const Sent sent = sendAnswer(c);
      if (sent != Sent::kKeep) return afterAnswer(c, sent);
    }
  }

  enum class Sent { kKeep, kClose, kFailed, kWaiting };

  // What becomes of a connection whose answer was not sent through to a
  // kept connection.
  bool afterAnswer(Conn& c, Sent sent) {
    switch (sent) {
      case Sent::kWaiting:
        return true;
      case Sent::kClose:
        return linger(c);
      case Sent::kKeep:
      case Sent::kFailed:
        break;
    }
    return sent == Sent::kKeep;
  }

  // Sends as much of the waiting answer as the socket takes, asking its
  // provider for the body a piece at a time; kWaiting when the socket is
  // full (it reports when it can take more).
  Sent sendAnswer(Conn& c) {
    Answer& a = c.answer;
    bool progressed = false;
    for (;;) {
      // The head goes out with the first piece of the body, so that a small
      // answer leaves in one packet.
      if (a.providing && (a.sent == a.out.size() || a.offset == 0)) {
        if (a.sent == a.out.size()) {
          a.out.clear();
          a.sent = 0;
        }
        if (!pullPiece(a)) return Sent::kFailed;
      }
      while (a.sent < a.out.size()) {
        const ssize_t n = ::send(c.fd, a.out.data() + a.sent, a.out.size() - a.sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          a.sent += static_cast<std::size_t>(n);
          progressed = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (progressed || c.stalledSince.load(std::memory_order_relaxed) == 0) {
            c.stalledSince.store(SteadyClock::now().time_since_epoch().count(),
                                 std::memory_order_relaxed);
          }
          return Sent::kWaiting;
        }
        return Sent::kFailed;
      }
      if (!a.providing) break;
    }
    c.stalledSince.store(0, std::memory_order_relaxed);
    a.active = false;
    a.out.clear();
    a.sent = 0;
    // A long answer leaves its memory behind with it.
    if (a.out.capacity() > 2 * kBodyPiece) std::string().swap(a.out);
    if (!a.endsRequest) return Sent::kKeep;
    a.res.content_provider_success_ = true;
    a.res = httplib::Response();
    c.reader.Next();
    c.Idle();
    return a.close ? Sent::kClose : Sent::kKeep;
  }

  // Runs the handler for the request the connection has sent and makes its
  // response the connection's answer; false when the response became an
  // event stream or the handler parked the request instead.
  bool answer(Conn& c, bool mustClose) {
    c.Busy();
    const httplib::Request& req = c.reader.request();
    bool close = mustClose || !c.reader.keepAlive() || stopping_.load();
    httplib::Response res;
    for (;;) {
      c.parkAsked = false;
      c.resumed = c.parkDeadline != SteadyClock::time_point{};
      {
        HandlerLines lines;
        handler_(req, res);
      }
      if (!c.parkAsked || c.stream != nullptr) break;
      endHold();
      c.parkClose = close;
      if (parkLocked(c)) return false;
      res = httplib::Response();  // woken before it was parked: once more
    }
    endPark(c);
    if (res.status == -1) res.status = 200;  // a handler that set no status
    if (c.stream != nullptr) {
      if (res.status == 200 && !stopping_.load()) {
        startStream(c, req, res);
        endHold();
        // The stream needs nothing more of its request: its head leaves the
        // heads' shared bound.
        c.reader.Next();
        return false;
      }
      c.stream->ended = true;
      c.stream->onEnd = nullptr;
      c.stream.reset();
    }
    endHold();
    close = close || c.conn.closeAfter();
    prepareAnswer(c.answer, req, std::move(res), close, keepAliveSeconds());
    return true;
  }

  // Hands the connection to the event loop as a stream: its head waits for
  // the first piece.
  void startStream(Conn& c, const httplib::Request& req, const httplib::Response& res) {
    StreamImpl& s = *c.stream;
    s.chunked = req.version == "HTTP/1.1";
    s.head = responseHead(req, res, s.chunked ? Body::kChunked : Body::kUntilClose, 0,
                          /*close=*/true, keepAliveSeconds());
    s.live = true;
    c.streaming.store(true, std::memory_order_relaxed);
  }

  // Answers a request that could not be read; nothing after it on the
  // connection can be trusted, so the connection closes.
  void refuse(Conn& c) {
    const int status = c.reader.refusal();
    httplib::Response res;
    res.status = status;
    res.set_content(refusalText(status), "text/plain; charset=utf-8");
    prepareAnswer(c.answer, httplib::Request(), std::move(res), /*close=*/true, keepAliveSeconds());
  }

  std::chrono::seconds keepAliveSeconds() const {
    return std::max(std::chrono::seconds(1),
                    std::chrono::duration_cast<std::chrono::seconds>(headerTimeout_));
  }

  // Closes gracefully: the client gets the end of the answer and then our
  // end of the stream, and what it still sends is dropped until it closes
  // (or the reaper gives up on it).
  bool linger(Conn& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.lingering.store(true, std::memory_order_relaxed);
    return drainLingering(c);
  }

  static bool drainLingering(Conn& c) {
    char drop[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd, drop, sizeof drop, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  // Out of the table before the descriptor is closed, so that nobody shuts
  // down a reused descriptor number.
  void closeConn(Conn& c) {
    const int sock = c.fd;
    const std::function<void()> end = endStream(c);
    std::shared_ptr<Conn> keep;
    {
      std::lock_guard lock(mu_);
      if (auto it = conns_.find(sock); it != conns_.end() && it->second.get() == &c) {
        if (!c.dropped) --counted_;
        if (c.home != nullptr) c.home->conns.erase(&c);
        keep = std::move(it->second);
        conns_.erase(it);
      }
    }
    ::shutdown(sock, SHUT_RDWR);
    c.sock.reset();
    if (end) end();
  }

  void evictIdle() {
    std::lock_guard lock(mu_);
    evictIdleLocked();
  }

  // Shuts the longest-idle connection down; its worker then closes it.
  bool evictIdleLocked() {
    Conn* victim = nullptr;
    SteadyClock::rep oldest = 0;
    for (const auto& [sock, c] : conns_) {
      if (c->dropped || !c->idle.load(std::memory_order_relaxed)) continue;
      const auto since = c->since.load(std::memory_order_relaxed);
      if (victim == nullptr || since < oldest) {
        victim = c.get();
        oldest = since;
      }
    }
    if (victim == nullptr) return false;
    dropLocked(*victim);
    return true;
  }

  void dropLocked(Conn& c) {
    if (c.dropped) return;
    c.dropped = true;
    --counted_;
    ::shutdown(c.fd, SHUT_RDWR);
  }

  // A connection whose socket takes nothing of what waits: the socket
  // reports room only once much of its buffer is free, so what the client
  // acknowledges tells whether it is still taking bytes. One that took none
  // for the limit is reset, which frees what its socket holds at once.
  void checkStalledLocked(Conn& c, SteadyClock::rep stalled, SteadyClock::time_point now,
                          SteadyClock::rep streamLimit, SteadyClock::rep answerLimit) {
    if (c.dropped) return;
    const std::optional<std::uint64_t> acked = bytesAcked(c.fd);
    if (acked && *acked != c.acked) {
      c.acked = *acked;
      // Unless its worker has just seen progress or the end of what waited.
      c.stalledSince.compare_exchange_strong(stalled, now.time_since_epoch().count(),
                                             std::memory_order_relaxed);
      return;
    }
    if (stalled >= (c.streaming.load(std::memory_order_relaxed) ? streamLimit : answerLimit)) {
      return;
    }
    const struct linger reset{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    dropLocked(c);
  }

  // Closes connections that have not sent a complete request head in time,
  // and has parked requests past their limit answered.
  void reap() {
    // Often enough that a parked request gets its answer soon after its
    // limit.
    const auto step = std::clamp<std::chrono::milliseconds>(std::min(headerTimeout_, stalledClient_) / 4,
                                                            std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(250));
    std::unique_lock lock(mu_);
    while (!stopping_.load()) {
      cv_.wait_for(lock, step);
      const auto now = SteadyClock::now();
      const auto limit = (now - headerTimeout_).time_since_epoch().count();
      const auto lingerLimit = (now - std::min<SteadyClock::duration>(kLinger, headerTimeout_))
                                   .time_since_epoch()
                                   .count();
      const auto streamLimit = (now - kStalledStream).time_since_epoch().count();
      const auto answerLimit = (now - stalledClient_).time_since_epoch().count();
      const auto nowRep = now.time_since_epoch().count();
      for (auto& [sock, c] : conns_) {
        if (c->parked.load() && c->parkedUntil.load() <= nowRep) pokeLocked(*c);
        const auto stalled = c->stalledSince.load(std::memory_order_relaxed);
        if (stalled != 0) checkStalledLocked(*c, stalled, now, streamLimit, answerLimit);
        if (!c->idle.load(std::memory_order_relaxed)) continue;
        const auto since = c->since.load(std::memory_order_relaxed);
        if (since < limit ||
            (c->lingering.load(std::memory_order_relaxed) && since < lingerLimit)) {
          dropLocked(*c);
        }
      }
    }
  }

  HTTPHandler handler_;
  platform::UniqueFd stopFd_;
  std::size_t maxConnections_ = 0;  // set before Serve
  std::chrono::milliseconds headerTimeout_{kRequestHeadTimeout};
  std::chrono::milliseconds stalledClient_{kStalledClient};
  ThreadCount threads_;  // the workers
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  std::vector<platform::UniqueFd> listeners_;
  std::map<int, std::shared_ptr<Conn>> conns_;  // every open connection
  std::size_t counted_ = 0;                     // those not dropped
  std::vector<std::shared_ptr<Worker>> workers_;
  std::vector<Worker*> free_;  // the workers not waiting
  std::size_t turn_ = 0;
  bool serving_ = false;
};

HTTPServer::HTTPServer(HTTPHandler handler) : impl_(std::make_shared<Impl>(std::move(handler))) {}

HTTPServer::~HTTPServer() { Stop(); }

platform::Result<int> HTTPServer::Bind(const std::string& host, int port) {
  return impl_->Bind(host, port);
}

platform::Error HTTPServer::Serve() { return impl_->Serve(); }

void HTTPServer::Stop() { impl_->Stop(); }

void HTTPServer::SetLimits(std::size_t maxConnections, std::chrono::milliseconds headTimeout,
                           std::chrono::milliseconds stalledClient) {
  impl_->SetLimits(maxConnections, headTimeout, stalledClient);
}

}  // namespace previews
