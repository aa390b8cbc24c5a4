#include "previews/serving/conditional.h"

#include "platform/clock.h"
#include "previews/serving/http_date.h"

namespace previews {
namespace {

using Clock = platform::Clock;

// The file system stamps changes from a clock that may lag the system's by
// a tick; this margin covers it.
constexpr std::chrono::milliseconds kStampLag{50};

Cond checkIfMatch(const Request& req) {
  if (!req.fields.Has("If-Match")) return Cond::kNone;
  const std::string& v = req.fields.Get("If-Match");
  // No ETag is ever sent, so only "*" can match.
  for (std::size_t start = 0; start <= v.size();) {
    auto comma = v.find(',', start);
    std::string_view part =
        std::string_view(v).substr(start, comma == std::string::npos ? v.npos : comma - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part == "*") return Cond::kTrue;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return Cond::kFalse;
}

Cond checkIfUnmodifiedSince(const Request& req, Clock::time_point mod) {
  const std::string& v = req.fields.Get("If-Unmodified-Since");
  if (v.empty() || isZeroTime(mod)) return Cond::kNone;
  auto t = parseHTTPDate(v);
  if (!t) return Cond::kNone;
  return truncateToSecond(mod) <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfNoneMatch(const Request& req) {
  if (!req.fields.Has("If-None-Match")) return Cond::kNone;
  const std::string& v = req.fields.Get("If-None-Match");
  std::string_view s = v;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s.starts_with("*") ? Cond::kFalse : Cond::kTrue;
}

bool isGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

Cond checkIfRange(const Request& req, Clock::time_point mod) {
  if (!isGetOrHead(req)) return Cond::kNone;
  const std::string& v = req.fields.Get("If-Range");
  if (v.empty()) return Cond::kNone;
  if (v.front() == '"' || v.starts_with("W/")) return Cond::kFalse;  // no ETag is sent
  auto t = parseHTTPDate(v);
  if (!t || isZeroTime(mod)) return Cond::kFalse;
  return truncateToSecond(mod) == *t ? Cond::kTrue : Cond::kFalse;
}

}  // namespace

Clock::time_point timeOf(const timespec& t) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

Clock::time_point modTimeOf(const struct stat& st) { return timeOf(st.st_mtim); }

bool isZeroTime(Clock::time_point t) { return t == Clock::time_point{}; }

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The modification time to send as Last-Modified, or zero for none. A time
// in the current second is no validator: a change later in that second would
// carry the same date, and a conditional request would confirm bytes that
// the file no longer holds.
Clock::time_point validatorTime(const struct stat& st) {
  const Clock::time_point mod = modTimeOf(st);
  if (truncateToSecond(mod) + std::chrono::seconds(1) > platform::TheClock().Now() - kStampLag)
    return {};
  return mod;
}

Cond checkIfModifiedSince(const Request& req, Clock::time_point mod) {
  if (!isGetOrHead(req)) return Cond::kNone;
  const std::string& v = req.fields.Get("If-Modified-Since");
  if (v.empty() || isZeroTime(mod)) return Cond::kNone;
  auto t = parseHTTPDate(v);
  if (!t) return Cond::kNone;
  return truncateToSecond(mod) <= *t ? Cond::kFalse : Cond::kTrue;
}

void writeNotModified(Answer& res) {
  res.fields.Remove("Content-Type");
  res.fields.Remove("Content-Length");
  res.fields.Remove("Content-Encoding");
  res.status = 304;
}

void setLastModified(Answer& res, Clock::time_point mod) {
  if (isZeroTime(mod)) return;
  res.fields.Set("Last-Modified", formatHTTPDate(mod));
}

// Answers the preconditions; gives true when the response is complete, and
// the Range header that still applies.
bool checkPreconditions(const Request& req, Answer& res, Clock::time_point mod,
                        std::string& range) {
  Cond c = checkIfMatch(req);
  if (c == Cond::kNone) c = checkIfUnmodifiedSince(req, mod);
  if (c == Cond::kFalse) {
    res.status = 412;
    return true;
  }
  switch (checkIfNoneMatch(req)) {
    case Cond::kFalse:
      if (isGetOrHead(req)) {
        writeNotModified(res);
      } else {
        res.status = 412;
      }
      return true;
    case Cond::kNone:
      if (checkIfModifiedSince(req, mod) == Cond::kFalse) {
        writeNotModified(res);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  range = req.fields.Get("Range");
  if (!range.empty() && checkIfRange(req, mod) == Cond::kFalse) range.clear();
  return false;
}

}  // namespace previews
