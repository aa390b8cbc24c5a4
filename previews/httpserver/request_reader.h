// Reading a connection's requests: what it has sent and not yet parsed, and
// the strict reader of its request heads. Used by the server alone.
#pragma once

#include <errno.h>
#include <fmt/format.h>
#include <http_parser.h>
#include <httplib.h>
#include <malloc.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace previews::http {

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
// machine's memory. What a head holds is counted as it is in memory: its
// names and values as stored, and each field's entry in the head's table.
// It is reserved in blocks, so that ordinary heads never touch the shared
// count.
constexpr std::size_t kAllHeadsBytes = 64 << 20;
constexpr std::size_t kFreeHead = 16 * 1024;
constexpr std::size_t kHeadBlock = 64 * 1024;
// A field's entry in the head's table beyond its text: the tree node with
// its two strings, and what the allocator keeps with it.
constexpr std::size_t kFieldCost = 128;
inline std::atomic<std::size_t> headBytesReserved{0};

inline bool isTokenChar(unsigned char c) {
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
  ~RequestReader() {
    release();
    if (headBytes_ > kTrimAfter) {
      req_ = httplib::Request();
      ::malloc_trim(0);
    }
  }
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
    std::string().swap(field_);
    std::string().swap(value_);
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
    if (r.headDone_) return r.trailer(n);
    r.sawField_ = true;
    if (r.inValue_ && !r.pushField()) return -1;
    r.inValue_ = false;
    if (!r.charge(n)) return -1;
    r.field_.append(at, n);
    return 0;
  }
  static int onValue(http_parser* p, const char* at, std::size_t n) {
    RequestReader& r = of(p);
    if (r.headDone_) return r.trailer(n);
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
  static int onBody(http_parser* p, const char*, std::size_t n) { return of(p).trailer(n); }
  // Body bytes, and trailer fields after a chunked body: neither is kept
  // (trailers are never merged into the head), both count towards the
  // length dropped before the answer.
  int trailer(std::size_t n) {
    bodyBytes_ += n;
    if (bodyBytes_ > kMaxDiscardedBody && !tooLong_) {
      tooLong_ = true;
      http_parser_pause(&parser_, 1);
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
    // The text is counted as it came; what its strings hold beyond it and the
    // field's entry in the table are counted here.
    const auto spare = [](const std::string& t) {
      return t.capacity() > 15 ? t.capacity() - t.size() : 0;
    };
    if (!charge(kFieldCost + spare(field_) + spare(value_))) return false;
    req_.headers.emplace(std::move(field_), std::move(value_));
    field_.clear();
    value_.clear();
    return true;
  }

  // An absolute-form target ("http://host:port/x?q") is served as its path
  // and query, its host standing for the Host field. False when it names no
  // host.
  bool originForm() {
    std::string& t = req_.target;
    std::size_t scheme = 0;
    if (t.size() >= 7 && ::strncasecmp(t.c_str(), "http://", 7) == 0) scheme = 7;
    if (t.size() >= 8 && ::strncasecmp(t.c_str(), "https://", 8) == 0) scheme = 8;
    if (scheme == 0) return true;
    const std::size_t end = std::min(t.find_first_of("/?#", scheme), t.size());
    std::string host = t.substr(scheme, end - scheme);
    if (host.empty() || host.find('@') != std::string::npos) return false;
    std::string rest = t.substr(end);
    if (rest.empty() || rest.front() != '/') rest.insert(0, "/");
    t = std::move(rest);
    req_.headers.erase("Host");
    req_.headers.emplace("Host", std::move(host));
    return true;
  }

  bool checkHead() {
    req_.method = http_method_str(static_cast<http_method>(parser_.method));
    req_.version = fmt::format("HTTP/{}.{}", parser_.http_major, parser_.http_minor);
    keepAlive_ = http_should_keep_alive(&parser_) != 0;
    const bool bad = parser_.http_major != 1 || req_.get_header_value_count("Host") > 1 ||
                     req_.get_header_value_count("Content-Length") > 1 ||
                     (req_.has_header("Transfer-Encoding") && req_.has_header("Content-Length")) ||
                     (parser_.http_minor >= 1 && !req_.has_header("Host")) || !originForm();
    req_.path = req_.target.substr(0, req_.target.find('?'));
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

}  // namespace previews::http
