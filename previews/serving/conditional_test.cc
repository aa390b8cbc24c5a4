/*
 * A table-driven test of checkPreconditions. Each case builds a request from a method and header
 * fields and runs it against a response that already carries Content-Type and Last-Modified. It
 * then compares the completion flag, the status, the Range header left over and which of those two
 * headers survive. A case without a validator passes a zero time, and the table expects that to
 * make every date condition and If-Range date inert.
 */
#include "previews/serving/conditional.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "previews/httpserver/answer.h"
#include "previews/httpserver/request.h"
#include "previews/serving/http_date.h"

namespace previews {
namespace {

using Clock = platform::Clock;

constexpr char kAt[] = "Sun, 06 Nov 1994 08:49:37 GMT";  // the second of the file's time
// One second before kAt, so any time in kAt's second counts as modified since it.
constexpr char kBefore[] = "Sun, 06 Nov 1994 08:49:36 GMT";
// One second after kAt, later than the file's time even once sub-second parts are dropped.
constexpr char kAfter[] = "Sun, 06 Nov 1994 08:49:38 GMT";

struct Case {
  std::string method;
  std::vector<std::pair<std::string, std::string>> fields;
  // When false, the test passes a zero time point, which the header defines as "no Last-Modified".
  bool validator;  // whether the file has a time to measure against
  // What comes out: whether the answer is complete, its status, the Range
  // that still applies, and whether the Content-Type set before is left.
  bool done;
  int status;
  // The Range value expected back; it is empty when If-Range or a missing validator drops it, and
  // it is compared only when `done` is false.
  std::string range;
  // False only for a 304, which removes the body's fields.
  bool contentType;
};

std::string Label(const Case& c) {
  std::string s = c.method + (c.validator ? "" : " (no validator)");
  for (const auto& [k, v] : c.fields) s += " | " + k + ": " + v;
  return s;
}

// The preconditions in their order (If-Match, else If-Unmodified-Since; then
// If-None-Match, else If-Modified-Since for GET and HEAD), then If-Range
// deciding whether Range still applies. A 304 takes the body's fields out
// and keeps Last-Modified.
TEST(CheckPreconditionsTest, Table) {
  // The file's time lies half a second into kAt's second. The table expects If-Modified-Since kAt
  // to give 304, If-Unmodified-Since kAt to pass and If-Range kAt to keep the range, so the extra
  // 500 ms must never count as a change.
  const Clock::time_point mod = *parseHTTPDate(kAt) + std::chrono::milliseconds(500);
  const std::string range = "bytes=0-1";
  const Case cases[] = {
      {"GET", {}, true, false, 200, "", true},
      {"GET", {{"Range", range}}, true, false, 200, range, true},
      {"GET", {{"If-Match", "*"}}, true, false, 200, "", true},
      {"GET", {{"If-Match", " \"a\" , * "}}, true, false, 200, "", true},
      {"GET", {{"If-Match", "\"a\""}}, true, true, 412, "", true},
      {"GET", {{"If-Match", ""}}, true, true, 412, "", true},
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}}, true, false, 200, "", true},
      {"GET", {{"If-Unmodified-Since", kAt}}, true, false, 200, "", true},
      {"GET", {{"If-Unmodified-Since", kAfter}}, true, false, 200, "", true},
      {"GET", {{"If-Unmodified-Since", kBefore}}, true, true, 412, "", true},
      {"PUT", {{"If-Unmodified-Since", kBefore}}, true, true, 412, "", true},
      {"GET", {{"If-Unmodified-Since", "not a date"}}, true, false, 200, "", true},
      {"GET", {{"If-Unmodified-Since", kBefore}}, false, false, 200, "", true},
      {"GET", {{"If-None-Match", "*"}}, true, true, 304, "", false},
      {"GET", {{"If-None-Match", " *"}}, true, true, 304, "", false},
      {"HEAD", {{"If-None-Match", "*"}}, true, true, 304, "", false},
      {"POST", {{"If-None-Match", "*"}}, true, true, 412, "", true},
      {"GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kAt}}, true, false, 200, "", true},
      {"GET", {{"If-Match", "\"a\""}, {"If-None-Match", "*"}}, true, true, 412, "", true},
      {"GET", {{"If-Modified-Since", kAt}}, true, true, 304, "", false},
      {"HEAD", {{"If-Modified-Since", kAfter}}, true, true, 304, "", false},
      {"GET", {{"If-Modified-Since", kBefore}}, true, false, 200, "", true},
      {"GET", {{"If-Modified-Since", "not a date"}}, true, false, 200, "", true},
      {"POST", {{"If-Modified-Since", kAt}}, true, false, 200, "", true},
      {"GET", {{"If-Modified-Since", kAt}}, false, false, 200, "", true},
      {"GET", {{"Range", range}, {"If-Range", kAt}}, true, false, 200, range, true},
      {"HEAD", {{"Range", range}, {"If-Range", kAt}}, true, false, 200, range, true},
      {"GET", {{"Range", range}, {"If-Range", kBefore}}, true, false, 200, "", true},
      {"GET", {{"Range", range}, {"If-Range", kAfter}}, true, false, 200, "", true},
      {"GET", {{"Range", range}, {"If-Range", "\"etag\""}}, true, false, 200, "", true},
      {"GET", {{"Range", range}, {"If-Range", "W/\"etag\""}}, true, false, 200, "", true},
      {"GET", {{"Range", range}, {"If-Range", "not a date"}}, true, false, 200, "", true},
      {"GET", {{"Range", range}, {"If-Range", kAt}}, false, false, 200, "", true},
      {"POST", {{"Range", range}, {"If-Range", kBefore}}, true, false, 200, range, true},
      {"GET", {{"If-Range", kAt}}, true, false, 200, "", true},
  };
  // Every case runs against a fresh request and response, so no case sees headers set by another.
  for (const auto& c : cases) {
    SCOPED_TRACE(Label(c));
    Request req;
    req.method = c.method;
    req.target = "/page.html";
    for (const auto& [k, v] : c.fields) req.fields.Add(k, v);
    Answer res;
    res.fields.Set("Content-Type", "text/html; charset=utf-8");
    res.fields.Set("Last-Modified", kAt);
    // Starts as a sentinel, so a case that expects "" proves that checkPreconditions actually
    // cleared it.
    std::string left = "unset";
    EXPECT_EQ(checkPreconditions(req, res, c.validator ? mod : Clock::time_point{}, left), c.done);
    EXPECT_EQ(res.status, c.status);
    // A complete answer leaves the Range output unspecified, so it is checked only when serving
    // goes on.
    if (!c.done) {
      EXPECT_EQ(left, c.range);
    }
    EXPECT_EQ(res.fields.Has("Content-Type"), c.contentType);
    EXPECT_EQ(res.fields.Get("Last-Modified"), kAt);
  }
}

}  // namespace
}  // namespace previews
