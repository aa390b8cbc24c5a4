#include "previews/httpserver/request_reader.h"

#include <fmt/format.h>
#include <malloc.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

namespace previews::http {
namespace {

// A head this long leaves free memory in the arena of the worker that read
// it, which goes back to the system at once rather than in the next burst.
constexpr std::size_t kTrimAfter = 256 * 1024;

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

// http-parser's callbacks, which feed the reader they are given.
struct ParserCallbacks {
  static RequestReader& of(http_parser* p) { return *static_cast<RequestReader*>(p->data); }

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
  // Comes once the two bytes after a chunk's data are taken, and at the end
  // of the trailers; the parser does not look at those two bytes itself.
  static int onChunkComplete(http_parser* p) {
    if ((p->flags & F_TRAILING) == 0) {
      of(p).chunkEnded_ = true;
      http_parser_pause(p, 1);
    }
    return 0;
  }
  static int onMessageComplete(http_parser* p) {
    of(p).done_ = true;
    http_parser_pause(p, 1);
    return 0;
  }
};

namespace {

constexpr http_parser_settings kSettings = [] {
  http_parser_settings s{};
  s.on_message_begin = ParserCallbacks::onBegin;
  s.on_url = ParserCallbacks::onURL;
  s.on_header_field = ParserCallbacks::onField;
  s.on_header_value = ParserCallbacks::onValue;
  s.on_headers_complete = ParserCallbacks::onHeadersComplete;
  s.on_body = ParserCallbacks::onBody;
  s.on_chunk_complete = ParserCallbacks::onChunkComplete;
  s.on_message_complete = ParserCallbacks::onMessageComplete;
  return s;
}();

}  // namespace

RequestReader::RequestReader(HeadBudget& budget) : budget_(budget) {
  static std::once_flag limit;
  std::call_once(limit, [] { http_parser_set_max_header_size(kMaxHeadBytes); });
  Next();
}

RequestReader::~RequestReader() {
  release();
  if (headBytes_ > kTrimAfter) {
    req_ = Request();
    ::malloc_trim(0);
  }
}

RequestReader::Step RequestReader::Feed(std::string_view data, std::size_t& used) {
  used = 0;
  while (used < data.size()) {
    if (HTTP_PARSER_ERRNO(&parser_) == HPE_PAUSED) http_parser_pause(&parser_, 0);
    const bool inHead = !headDone_;
    const std::size_t n =
        http_parser_execute(&parser_, &kSettings, data.data() + used, data.size() - used);
    if (inHead && folded(data.substr(used, n))) return refuse(400);
    keepTail(data.substr(used, n));
    used += n;
    const auto err = HTTP_PARSER_ERRNO(&parser_);
    if (refusal_ != 0) return Step::kBad;
    if (chunkEnded_) {
      chunkEnded_ = false;
      if (tail_[0] != '\r' || tail_[1] != '\n') return refuse(400);
    }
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
          ::strcasecmp(req_.fields.Get("Expect").c_str(), "100-continue") == 0) {
        return Step::kContinue;
      }
    }
  }
  return Step::kMore;
}

void RequestReader::Next() {
  const bool trim = headBytes_ > kTrimAfter;
  headBytes_ = 0;
  release();
  http_parser_init(&parser_, HTTP_REQUEST);
  parser_.data = this;
  req_ = Request();
  std::string().swap(field_);
  std::string().swap(value_);
  inValue_ = headDone_ = done_ = tooLong_ = sawField_ = started_ = false;
  lastLF_ = chunkEnded_ = false;
  tail_[0] = tail_[1] = '\0';
  keepAlive_ = false;
  bodyBytes_ = 0;
  refusal_ = 0;
  if (trim) ::malloc_trim(0);
}

bool RequestReader::charge(std::size_t n) {
  headBytes_ += n;
  while (headBytes_ > kFreeHead + reserved_) {
    if (!budget_.TakeBlock()) {
      refusal_ = 431;
      return false;
    }
    reserved_ += kHeadBlock;
  }
  return true;
}

void RequestReader::release() {
  if (reserved_ == 0) return;
  budget_.Give(reserved_);
  reserved_ = 0;
}

// Neither body bytes nor trailers are kept (trailers are never merged into
// the head); both count towards the length dropped before the answer.
int RequestReader::trailer(std::size_t n) {
  bodyBytes_ += n;
  if (bodyBytes_ > kMaxDiscardedBody && !tooLong_) {
    tooLong_ = true;
    http_parser_pause(&parser_, 1);
  }
  return 0;
}

RequestReader::Step RequestReader::refuse(int status) {
  refusal_ = status;
  return Step::kBad;
}

void RequestReader::keepTail(std::string_view taken) {
  if (taken.size() >= 2) {
    tail_[0] = taken[taken.size() - 2];
  } else if (taken.size() == 1) {
    tail_[0] = tail_[1];
  } else {
    return;
  }
  tail_[1] = taken.back();
}

// Whether a line of the head begins with a blank: obsolete line folding,
// which the parser would join to the line before.
bool RequestReader::folded(std::string_view head) {
  for (char ch : head) {
    if (lastLF_ && (ch == ' ' || ch == '\t')) return true;
    lastLF_ = ch == '\n';
  }
  return false;
}

bool RequestReader::pushField() {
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
  req_.fields.Add(std::move(field_), std::move(value_));
  field_.clear();
  value_.clear();
  return true;
}

// An absolute-form target ("http://host:port/x?q") is served as its path and
// query, its host standing for the Host field. False when it names no host.
bool RequestReader::originForm() {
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
  req_.fields.Set("Host", std::move(host));
  return true;
}

bool RequestReader::checkHead() {
  req_.method = http_method_str(static_cast<http_method>(parser_.method));
  req_.version = fmt::format("HTTP/{}.{}", parser_.http_major, parser_.http_minor);
  keepAlive_ = http_should_keep_alive(&parser_) != 0;
  const bool bad = parser_.http_major != 1 || req_.fields.Count("Host") > 1 ||
                   req_.fields.Count("Content-Length") > 1 ||
                   (req_.fields.Has("Transfer-Encoding") && req_.fields.Has("Content-Length")) ||
                   (parser_.http_minor >= 1 && !req_.fields.Has("Host")) || !originForm();
  if (bad) refusal_ = 400;
  return !bad;
}

}  // namespace previews::http
