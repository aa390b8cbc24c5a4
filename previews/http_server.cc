#include "previews/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <http_parser.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/fsutil.h"
#include "platform/log.h"
#include "previews/console_output.h"
#include "previews/http_server_socket.h"

namespace previews {
namespace {

thread_local Connection* tlsConnection = nullptr;

// What a worker is doing, as the waits inside a request see it. A worker
// about to wait on one client (a slow reader, a stream held open) first
// hands its other connections to workers that are free.
class WorkerHost;
struct Worker;
struct Conn;
struct WorkerState {
  WorkerHost* host = nullptr;  // null outside a worker
  Worker* self = nullptr;
  Conn* current = nullptr;  // the connection it is answering
  int waits = 0;
  bool held = false;

  void BeginWait();
  void EndWait();
};
thread_local WorkerState tlsWorker;

class WorkerHost {
 public:
  virtual void Leave(WorkerState& w) = 0;
  virtual void Back(WorkerState& w) = 0;

 protected:
  ~WorkerHost() = default;
};

void WorkerState::BeginWait() {
  if (host != nullptr && waits++ == 0) host->Leave(*this);
}
void WorkerState::EndWait() {
  if (host != nullptr && --waits == 0) host->Back(*this);
}

// Marks the calling worker as waiting on one client for its lifetime.
class WaitScope {
 public:
  WaitScope() { tlsWorker.BeginWait(); }
  ~WaitScope() { tlsWorker.EndWait(); }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;
};

void endHold() {
  if (!tlsWorker.held) return;
  tlsWorker.held = false;
  tlsWorker.EndWait();
}

// Waits for `events` on the socket or for the stop signal; true when the
// socket is ready (or failed, so that the next call on it fails at once).
bool waitSocket(int sock, short events, int stopFd, int timeoutMs = -1) {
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

// What one connection has sent and not yet been parsed.
class ConnStream {
 public:
  enum class Fill { kData, kAgain, kClosed };

  explicit ConnStream(int sock) : sock_(sock) {}

  // Reads what the socket has without waiting, when nothing is buffered.
  Fill FillNow() {
    start_ = end_ = 0;
    ssize_t n;
    do {
      n = ::recv(sock_, buf_, sizeof buf_, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      drained_ = static_cast<std::size_t>(n) < sizeof buf_;
      end_ = static_cast<std::size_t>(n);
      return Fill::kData;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fill::kAgain;
    return Fill::kClosed;
  }

  std::string_view buffered() const { return {buf_ + start_, end_ - start_}; }
  void Consume(std::size_t n) { start_ += n; }
  // Whether the last read left the socket empty: only then does the next
  // byte the client sends report the connection ready again.
  bool drained() const { return drained_; }

 private:
  const int sock_;
  char buf_[16 * 1024];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool drained_ = true;
};

// A request head may be this long in all, whatever the length of its lines:
// cookies for localhost are shared by every local development server.
constexpr std::size_t kMaxHeadBytes = 1 << 20;
// A request body is read and dropped up to this length before the answer, so
// that closing the connection afterwards cannot reset it; past it the answer
// goes out at once and the connection closes.
constexpr std::uint64_t kMaxDiscardedBody = 1 << 20;

// The heads being read on every connection together hold at most this much
// past their first kFreeHead bytes each; a head that would pass it gets 431,
// so that many connections sending long heads at once cannot take the
// machine's memory. It is reserved in blocks, so that ordinary heads never
// touch the shared count.
constexpr std::size_t kAllHeadsBytes = 64 << 20;
constexpr std::size_t kFreeHead = 16 * 1024;
constexpr std::size_t kHeadBlock = 64 * 1024;
std::atomic<std::size_t> headBytesReserved{0};

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Reads the requests of one connection with http-parser, one at a time: the
// head into an httplib::Request, the body read and dropped. The parser checks
// the syntax; what it lets through that a request must not carry (a field
// name with blanks, folded lines, a repeated Host, HTTP/1.1 without Host) is
// refused here, since a proxy in front could read such a request otherwise.
class RequestReader {
 public:
  enum class Step {
    kMore,      // every byte taken, the request is not complete yet
    kContinue,  // the head is in; the client waits for "100 Continue" to send its body
    kRequest,   // a whole request is in, its body dropped
    kLongBody,  // the head is in, the body is too long to drop: answer, then close
    kBad,       // answer refusal() and close
  };

  RequestReader() {
    static std::once_flag limit;
    std::call_once(limit, [] { http_parser_set_max_header_size(kMaxHeadBytes); });
    Next();
  }
  ~RequestReader() { release(); }
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes bytes from `data` up to the end of a request (or of what it holds);
  // `used` tells how many.
  Step Feed(std::string_view data, std::size_t& used) {
    used = 0;
    while (used < data.size()) {
      if (HTTP_PARSER_ERRNO(&parser_) == HPE_PAUSED) http_parser_pause(&parser_, 0);
      const bool inHead = !headDone_;
      const std::size_t n =
          http_parser_execute(&parser_, &kSettings, data.data() + used, data.size() - used);
      if (inHead && folded(data.substr(used, n))) return refuse(400);
      used += n;
      const auto err = HTTP_PARSER_ERRNO(&parser_);
      if (refusal_ != 0) return Step::kBad;
      if (err == HPE_HEADER_OVERFLOW) return refuse(sawField_ ? 431 : 414);
      if (err != HPE_OK && err != HPE_PAUSED) return refuse(400);
      if (done_) return Step::kRequest;
      if (tooLong_) return Step::kLongBody;
      if (inHead && headDone_) {
        if (parser_.content_length != ULLONG_MAX && parser_.content_length > kMaxDiscardedBody) {
          tooLong_ = true;
          return Step::kLongBody;
        }
        const bool body = (parser_.flags & F_CHUNKED) != 0 ||
                          (parser_.content_length != ULLONG_MAX && parser_.content_length > 0);
        if (body && req_.version == "HTTP/1.1" &&
            ::strcasecmp(req_.get_header_value("Expect").c_str(), "100-continue") == 0) {
          return Step::kContinue;
        }
      }
    }
    return Step::kMore;
  }

  httplib::Request& request() { return req_; }
  bool keepAlive() const { return keepAlive_; }
  int refusal() const { return refusal_; }
  // Whether any byte of the next request has come.
  bool started() const { return started_; }

  // Ready for the next request of the connection.
  void Next() {
    // A long head leaves free memory in the arena of the worker that read
    // it; it goes back to the system at once rather than in the next burst.
    const bool trim = headBytes_ > kTrimAfter;
    headBytes_ = 0;
    release();
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = this;
    req_ = httplib::Request();
    field_.clear();
    value_.clear();
    inValue_ = headDone_ = done_ = tooLong_ = sawField_ = started_ = false;
    lastLF_ = false;
    keepAlive_ = false;
    bodyBytes_ = 0;
    refusal_ = 0;
    if (trim) ::malloc_trim(0);
  }

 private:
  static constexpr std::size_t kTrimAfter = 256 * 1024;

  static RequestReader& of(http_parser* p) { return *static_cast<RequestReader*>(p->data); }

  // Counts `n` more bytes of the head; false (431) when the heads of all
  // connections would hold more than they may.
  bool charge(std::size_t n) {
    headBytes_ += n;
    while (headBytes_ > kFreeHead + reserved_) {
      if (headBytesReserved.fetch_add(kHeadBlock, std::memory_order_relaxed) + kHeadBlock >
          kAllHeadsBytes) {
        headBytesReserved.fetch_sub(kHeadBlock, std::memory_order_relaxed);
        refusal_ = 431;
        return false;
      }
      reserved_ += kHeadBlock;
    }
    return true;
  }
  void release() {
    if (reserved_ == 0) return;
    headBytesReserved.fetch_sub(reserved_, std::memory_order_relaxed);
    reserved_ = 0;
  }

  static int onBegin(http_parser* p) {
    of(p).started_ = true;
    return 0;
  }
  static int onURL(http_parser* p, const char* at, std::size_t n) {
    of(p).started_ = true;
    if (!of(p).charge(n)) return -1;
    of(p).req_.target.append(at, n);
    return 0;
  }
  static int onField(http_parser* p, const char* at, std::size_t n) {
    RequestReader& r = of(p);
    r.sawField_ = true;
    if (r.inValue_ && !r.pushField()) return -1;
    r.inValue_ = false;
    if (!r.charge(n)) return -1;
    r.field_.append(at, n);
    return 0;
  }
  static int onValue(http_parser* p, const char* at, std::size_t n) {
    RequestReader& r = of(p);
    r.inValue_ = true;
    if (!r.charge(n)) return -1;
    r.value_.append(at, n);
    return 0;
  }
  static int onHeadersComplete(http_parser* p) {
    RequestReader& r = of(p);
    r.headDone_ = true;
    if ((r.inValue_ && !r.pushField()) || !r.checkHead()) return -1;
    http_parser_pause(p, 1);
    return 0;
  }
  static int onBody(http_parser* p, const char*, std::size_t n) {
    RequestReader& r = of(p);
    r.bodyBytes_ += n;
    if (r.bodyBytes_ > kMaxDiscardedBody) {
      r.tooLong_ = true;
      http_parser_pause(p, 1);
    }
    return 0;
  }
  static int onMessageComplete(http_parser* p) {
    of(p).done_ = true;
    http_parser_pause(p, 1);
    return 0;
  }
  static constexpr http_parser_settings kSettings = [] {
    http_parser_settings s{};
    s.on_message_begin = onBegin;
    s.on_url = onURL;
    s.on_header_field = onField;
    s.on_header_value = onValue;
    s.on_headers_complete = onHeadersComplete;
    s.on_body = onBody;
    s.on_message_complete = onMessageComplete;
    return s;
  }();

  Step refuse(int status) {
    refusal_ = status;
    return Step::kBad;
  }

  // Whether a line of the head begins with a blank: obsolete line folding,
  // which the parser would join to the line before.
  bool folded(std::string_view head) {
    for (char ch : head) {
      if (lastLF_ && (ch == ' ' || ch == '\t')) return true;
      lastLF_ = ch == '\n';
    }
    return false;
  }

  bool pushField() {
    if (field_.empty() || !std::all_of(field_.begin(), field_.end(), [](char c) {
          return isTokenChar(static_cast<unsigned char>(c));
        })) {
      refusal_ = 400;
      return false;
    }
    while (!value_.empty() && (value_.back() == ' ' || value_.back() == '\t')) value_.pop_back();
    req_.headers.emplace(std::move(field_), std::move(value_));
    field_.clear();
    value_.clear();
    return true;
  }

  bool checkHead() {
    req_.method = http_method_str(static_cast<http_method>(parser_.method));
    req_.version = fmt::format("HTTP/{}.{}", parser_.http_major, parser_.http_minor);
    req_.path = req_.target.substr(0, req_.target.find('?'));
    keepAlive_ = http_should_keep_alive(&parser_) != 0;
    const bool bad = parser_.http_major != 1 || req_.get_header_value_count("Host") > 1 ||
                     req_.get_header_value_count("Content-Length") > 1 ||
                     (req_.has_header("Transfer-Encoding") && req_.has_header("Content-Length")) ||
                     (parser_.http_minor >= 1 && !req_.has_header("Host"));
    if (bad) refusal_ = 400;
    return !bad;
  }

  http_parser parser_;
  httplib::Request req_;
  std::string field_, value_;
  bool inValue_, headDone_, done_, tooLong_, sawField_, started_;
  bool lastLF_;  // the last byte of the head so far ended a line
  bool keepAlive_;
  std::uint64_t bodyBytes_;
  std::size_t headBytes_ = 0;
  std::size_t reserved_ = 0;  // of headBytesReserved
  int refusal_;
};

// The reason phrase of the statuses this server answers with.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 412:
      return "Precondition Failed";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return status < 400 ? "OK" : "Error";
  }
}

// The text of a refused request: one line, as the reason phrase says it.
std::string refusalText(int status) { return fmt::format("{} {}\n", status, reasonPhrase(status)); }

bool noBodyStatus(int status) { return status < 200 || status == 204 || status == 304; }

enum class Body { kText, kLength, kChunked, kUntilClose };

// The head of `res` as the answer to `req` with a body of `kind`.
std::string responseHead(const httplib::Request& req, const httplib::Response& res, Body kind,
                         std::uint64_t length, bool close, std::chrono::seconds keepAlive) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reasonPhrase(res.status));
  for (const auto& [name, value] : res.headers) {
    if (::strcasecmp(name.c_str(), "Content-Length") == 0 ||
        ::strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
      continue;
    }
    head += fmt::format("{}: {}\r\n", name, value);
  }
  // A 304 announces no length: the client keeps the one of its copy.
  if (!noBodyStatus(res.status)) {
    if (req.method == "HEAD" && res.has_header("Content-Length")) {
      head += fmt::format("Content-Length: {}\r\n", res.get_header_value("Content-Length"));
    } else if (kind == Body::kChunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (kind != Body::kUntilClose) {
      head += fmt::format("Content-Length: {}\r\n", length);
    }
  }
  if (!res.has_header("Connection")) {
    if (close) {
      head += "Connection: close\r\n";
    } else {
      if (req.version == "HTTP/1.0") head += "Connection: keep-alive\r\n";
      head += fmt::format("Keep-Alive: timeout={}\r\n", keepAlive.count());
    }
  }
  head += "\r\n";
  return head;
}

// A provider's body is asked for in pieces of at most this length, each
// when the socket has taken the one before, so that a client that does not
// read holds one piece of its answer in memory, not the answer.
constexpr std::size_t kBodyPiece = 16 * 1024;

// An answer on its way out: the bytes the socket has not taken yet and the
// handler's response, whose provider is asked for the next piece of the body
// as the socket takes the last. Guarded by its connection's lock.
struct Answer {
  bool active = false;
  bool endsRequest = true;  // false for an interim "100 Continue"
  bool close = false;       // the connection closes after it
  std::string out;          // what the socket has not taken yet, from `sent` on
  std::size_t sent = 0;
  httplib::Response res;  // keeps the provider (and what it reads) alive
  Body kind = Body::kText;
  std::uint64_t length = 0;  // of a kLength body
  std::uint64_t offset = 0;  // body bytes the provider has given
  bool providing = false;    // the provider has more to give
};

// Makes `res` the answer to `req`. The connection closes afterwards when
// `close` is set, or when the answer needs it (a body without length, a
// handler's "Connection: close").
void prepareAnswer(Answer& a, const httplib::Request& req, httplib::Response&& res, bool close,
                   std::chrono::seconds keepAlive) {
  const bool headOnly = req.method == "HEAD" || noBodyStatus(res.status);
  Body kind = Body::kText;
  std::uint64_t length = res.body.size();
  if (res.content_provider_) {
    if (res.content_length_ > 0) {
      kind = Body::kLength;
      length = res.content_length_;
    } else {
      kind = res.is_chunked_content_provider_ && req.version == "HTTP/1.1" ? Body::kChunked
                                                                           : Body::kUntilClose;
    }
  }
  if (kind == Body::kUntilClose && !headOnly) close = true;
  if (::strcasecmp(res.get_header_value("Connection").c_str(), "close") == 0) close = true;
  a.active = true;
  a.endsRequest = true;
  a.close = close;
  a.out = responseHead(req, res, kind, length, close, keepAlive);
  a.sent = 0;
  if (!headOnly && kind == Body::kText) a.out += res.body;
  std::string().swap(res.body);
  a.kind = kind;
  a.length = length;
  a.offset = 0;
  a.providing = !headOnly && kind != Body::kText;
  a.res = std::move(res);
  res.content_provider_resource_releaser_ = nullptr;
}

// An interim response ahead of the answer.
void prepareInterim(Answer& a, std::string_view text) {
  a.active = true;
  a.endsRequest = false;
  a.close = false;
  a.out.assign(text);
  a.sent = 0;
  a.providing = false;
}

// Appends the provider's next piece of the body to what waits; false when
// the provider gave up or gave nothing: the body can no longer be what the
// head announced, and the connection ends.
bool pullPiece(Answer& a) {
  bool ok = true;
  bool done = false;
  const std::uint64_t before = a.offset;
  httplib::DataSink sink;
  sink.write = [&](const char* d, std::size_t n) {
    if (!ok || n == 0) return ok;
    if (a.kind == Body::kLength && n > a.length - a.offset) return ok = false;
    if (a.kind == Body::kChunked) {
      a.out += fmt::format("{:x}\r\n", n);
      a.out.append(d, n);
      a.out += "\r\n";
    } else {
      a.out.append(d, n);
    }
    a.offset += n;
    return true;
  };
  sink.is_writable = [&] { return ok; };
  sink.done = [&] {
    if (done) return;
    done = true;
    if (a.kind == Body::kChunked) a.out += "0\r\n\r\n";
  };
  if (a.kind == Body::kLength) {
    const std::uint64_t want = std::min<std::uint64_t>(a.length - a.offset, kBodyPiece);
    if (!a.res.content_provider_(a.offset, want, sink) || !ok || a.offset == before) return false;
    a.providing = a.offset < a.length;
    return true;
  }
  if (!a.res.content_provider_(a.offset, 0, sink) || !ok) return false;
  a.providing = !done;
  return true;
}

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

using SteadyClock = std::chrono::steady_clock;

// A connection's socket reports what it is sent and when it can take more
// of an answer or a stream that waits.
constexpr std::uint32_t kConnEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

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
  if (tlsWorker.host == nullptr || tlsWorker.held || CurrentConnection() != this) return;
  tlsWorker.held = true;
  tlsWorker.BeginWait();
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

namespace {

// One open connection. Only the worker whose epoll set holds it handles it;
// `mu` makes the hand-over from one worker to another (which goes through
// epoll) visible to race checkers.
struct StreamImpl;
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(int sock, int stopFd) : fd(sock), conn(sock, stopFd), strm(sock) {}
  const int fd;
  std::mutex mu;
  Connection conn;
  ConnStream strm;
  RequestReader reader;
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
  std::shared_ptr<StreamImpl> stream;
  Answer answer;
  // Guarded by the server's lock:
  Worker* home = nullptr;
  bool dropped = false;  // closed for idling or to make room
  std::uint64_t acked = 0;  // what its client had acknowledged when last looked at
  void Busy() { idle.store(false, std::memory_order_relaxed); }
  void Idle() {
    since.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    idle.store(true, std::memory_order_relaxed);
  }
};

// A worker waits on an epoll set of its own, edge-triggered, so that a
// request costs no registration and workers never contend for one set. New
// connections go to the free workers in turn.
struct Worker {
  explicit Worker(bool extra) : extra(extra) {}
  ~Worker() {
    if (epoll >= 0) ::close(epoll);
  }
  const bool extra;  // started for want of a free worker; ends when idle
  int epoll = -1;
  static constexpr int kBatch = 64;
  epoll_event batch[kBatch];
  int next = 0;
  int count = 0;
  // Guarded by the server's lock:
  bool waiting = false;  // waiting on one client; gets no connection
  std::size_t freeAt = 0;  // its place among the free workers, when not waiting
  std::unordered_set<Conn*> conns;
};

// The event stream of one connection. Every field is guarded by the
// connection's lock.
struct StreamImpl final : EventStream {
  explicit StreamImpl(std::weak_ptr<Conn> c, std::function<void()> end)
      : conn(std::move(c)), onEnd(std::move(end)) {}

  bool Send(std::string_view data) override {
    const std::shared_ptr<Conn> c = conn.lock();
    if (c == nullptr) return false;
    std::lock_guard lock(c->mu);
    if (ended || !live) return false;
    if (!head.empty()) {
      out += head;
      std::string().swap(head);
    }
    if (chunked) {
      out += fmt::format("{:x}\r\n", data.size());
      out.append(data);
      out += "\r\n";
    } else {
      out.append(data);
    }
    if (out.size() > kMaxQueuedStream) {
      Fail(*c);
      return false;
    }
    return Flush(*c);
  }

  // Sends what waits, as far as the socket takes it; false (and the stream
  // ended) when the connection failed.
  bool Flush(Conn& c) {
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

  // Ends the stream; its worker then sees the connection fail and closes it.
  void Fail(Conn& c) {
    ended = true;
    ::shutdown(c.fd, SHUT_RDWR);
  }

  const std::weak_ptr<Conn> conn;
  std::function<void()> onEnd;
  bool live = false;   // its handler has returned, the event loop serves it
  bool ended = false;  // nothing more is sent
  bool chunked = true;
  std::string head;  // sent with the first piece
  std::string out;   // what the socket has not taken yet
};

}  // namespace

std::shared_ptr<EventStream> Connection::Stream(std::function<void()> onEnd) {
  Conn* c = tlsWorker.current;
  if (c == nullptr || &c->conn != this) return nullptr;
  // The worker answering the connection holds its lock.
  if (c->stream == nullptr) {
    c->stream = std::make_shared<StreamImpl>(c->weak_from_this(), std::move(onEnd));
  }
  return c->stream;
}

namespace {

// Ends the stream of a connection about to close; gives its end callback,
// to be run with no lock held.
std::function<void()> endStream(Conn& c) {
  std::lock_guard lock(c.mu);
  if (c.stream == nullptr) return {};
  c.stream->ended = true;
  std::function<void()> end;
  if (c.stream->live) end = std::move(c.stream->onEnd);
  c.stream->onEnd = nullptr;
  return end;
}

}  // namespace

class HTTPServer::Impl : public WorkerHost, public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(HTTPHandler handler) : handler_(std::move(handler)) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  }
  ~Impl() {
    for (auto& [sock, _] : conns_) ::close(sock);
    for (int s : listeners_) ::close(s);
    if (stopFd_ >= 0) ::close(stopFd_);
  }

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
    std::vector<int> socks;
    {
      std::lock_guard lock(mu_);
      if (stopping_.load() || serving_) return platform::Error::New("http: Server closed");
      serving_ = true;
      socks = listeners_;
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
      for (auto& [sock, _] : conns_) ::close(sock);
      conns_.clear();
      counted_ = 0;
      workers_.clear();
      free_.clear();
      for (int s : listeners_) ::close(s);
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
    (void)!::write(stopFd_, &one, sizeof one);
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
      ::epoll_ctl(me.epoll, EPOLL_CTL_DEL, c->fd, nullptr);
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

 private:
  static platform::Result<int> bindError(const std::string& host, int port, int err) {
    std::string text =
        fmt::format("listen tcp {}: bind: {}", listenAddress(host, port), platform::ErrnoText(err));
    if (err == EADDRNOTAVAIL || err == EAFNOSUPPORT) {
      return platform::Fail(platform::Error::WithKind(std::string(kAddressUnavailable), text));
    }
    return platform::Fail(platform::Error::New(text));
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
    w->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (w->epoll < 0) return nullptr;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the stop signal, level-triggered for every worker
    if (::epoll_ctl(w->epoll, EPOLL_CTL_ADD, stopFd_, &ev) != 0) return nullptr;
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
    if (::epoll_ctl(to.epoll, EPOLL_CTL_ADD, c.fd, &ev) != 0) discardLocked(c);
  }

  // Closes a connection that no worker has and none would ever look at.
  void discardLocked(Conn& c) {
    const int sock = c.fd;
    if (c.home != nullptr) c.home->conns.erase(&c);
    if (!c.dropped) --counted_;
    conns_.erase(sock);
    ::close(sock);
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

  // Registers the connection with a worker; at the cap, the connection idle
  // the longest is closed first, and without one the new connection is
  // refused.
  void admit(int sock) {
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::shared_ptr<Conn> c;
    try {
      c = std::make_shared<Conn>(sock, stopFd_);
    } catch (const std::bad_alloc&) {
      ::close(sock);
      return;
    }
    std::lock_guard lock(mu_);
    Worker* to = nullptr;
    if (stopping_.load() || (counted_ >= maxConnections_ && !evictIdleLocked()) ||
        ((to = pickLocked()) == nullptr && (to = leastBusyLocked()) == nullptr)) {
      ::close(sock);
      return;
    }
    conns_.emplace(sock, c);
    ++counted_;
    addLocked(*c, *to);
  }

  void work(Worker& me) {
    tlsWorker.host = this;
    tlsWorker.self = &me;
    for (;;) {
      if (me.next == me.count) {
        me.next = me.count = 0;
        int n = ::epoll_wait(me.epoll, me.batch, Worker::kBatch, me.extra ? 5000 : -1);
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
      if ((events & (EPOLLHUP | EPOLLERR)) || ((events & EPOLLRDHUP) && !c.answer.active)) {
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
  // event stream instead.
  bool answer(Conn& c, bool mustClose) {
    c.Busy();
    const httplib::Request& req = c.reader.request();
    bool close = mustClose || !c.reader.keepAlive() || stopping_.load();
    httplib::Response res;
    {
      HandlerLines lines;
      handler_(req, res);
    }
    if (res.status == -1) res.status = 200;  // a handler that set no status
    if (c.stream != nullptr) {
      if (res.status == 200 && !stopping_.load()) {
        startStream(c, req, res);
        endHold();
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
    ::close(sock);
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

  // Closes connections that have not sent a complete request head in time.
  void reap() {
    const auto step = std::clamp<std::chrono::milliseconds>(std::min(headerTimeout_, stalledClient_) / 4,
                                                            std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(1000));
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
      for (auto& [sock, c] : conns_) {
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
  int stopFd_ = -1;
  std::size_t maxConnections_ = 0;  // set before Serve
  std::chrono::milliseconds headerTimeout_{kRequestHeadTimeout};
  std::chrono::milliseconds stalledClient_{kStalledClient};
  ThreadCount threads_;  // the workers
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  std::vector<int> listeners_;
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
