/*
 * Tests the Router's matching and redirect rules, and that logHandler logs each request once.
 * Requests are dispatched on test connections. Status, body and Location are collected into a
 * Routed record and compared case by case.
 */
#include "previews/serving/router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/testing/log_capture.h"
#include "previews/httpserver/answer.h"
#include "previews/httpserver/connection.h"
#include "previews/httpserver/request.h"

namespace previews {
namespace {

// A handler that answers with its own name, on the connection it was given.
HTTPHandler Named(std::string name, const Connection* want) {
  // The handler checks it was handed the very connection Dispatch got, so a router passing another
  // connection shows in the body.
  return [name = std::move(name), want](const Request&, Answer& res, Connection& conn) {
    res.SetText(&conn == want ? name : name + " on another connection", "text/plain");
  };
}

struct Routed {
  bool matched = false;
  int status = 0;
  std::string body;
  std::string location;
};

Routed Route(const Router& router, const std::string& method, const std::string& target,
             Connection& conn) {
  Request req;
  req.method = method;
  req.target = target;
  Answer res;
  Routed r;
  r.matched = router.Dispatch(req, res, conn);
  r.status = res.status;
  // Reads the body as a string, so a case whose answer holds another kind of body ends the test
  // with an exception.
  r.body = std::get<std::string>(res.body);
  r.location = res.fields.Get("Location");
  return r;
}

// Exact patterns match only themselves, subtree patterns everything below,
// the longest winning; a subtree's root without its "/" is redirected to it,
// query and all, with a body for GET and HEAD only.
TEST(RouterTest, Table) {
  DetachedConnection conn;
  Router router;
  // The "/" subtree catches every path no longer pattern takes, such as /buildsx and
  // /file-change-stream/.
  router.Handle("/", Named("site", &conn));
  router.Handle("/builds", Named("builds exact", &conn));
  // Both /builds and /builds/ are registered, so the exact one answers /builds itself, since exact
  // patterns are tried before the redirect.
  router.Handle("/builds/", Named("builds", &conn));
  // This subtree has no exact twin, so /builds/assets is redirected; /builds%2Fassets/x decodes to
  // /builds/assets/x and reaches it too.
  router.Handle("/builds/assets/", Named("assets", &conn));
  router.Handle("/file-change-stream", Named("stream", &conn));
  const std::string moved = "<a href=\"/builds/assets/\">Moved Permanently</a>.\n\n";
  const std::string movedWithQuery = "<a href=\"/builds/assets/?a=1&b\">Moved Permanently</a>.\n\n";
  struct Case {
    std::string method;
    std::string target;
    Routed want;
  } cases[] = {
      {"GET", "/", {true, 200, "site", ""}},
      {"GET", "/index.html", {true, 200, "site", ""}},
      {"GET", "/builds", {true, 200, "builds exact", ""}},
      {"GET", "/builds/", {true, 200, "builds", ""}},
      {"GET", "/builds/page.html?x", {true, 200, "builds", ""}},
      {"GET", "/buildsx", {true, 200, "site", ""}},
      {"GET", "/builds/assets/logo.png", {true, 200, "assets", ""}},
      {"GET", "/builds/assets/", {true, 200, "assets", ""}},
      {"GET", "/builds/assets-more/x", {true, 200, "builds", ""}},
      {"GET", "/builds%2Fassets/x", {true, 200, "assets", ""}},
      {"GET", "/file-change-stream", {true, 200, "stream", ""}},
      {"GET", "/file-change-stream?x=1", {true, 200, "stream", ""}},
      {"GET", "/file%2Dchange-stream", {true, 200, "stream", ""}},
      {"GET", "/file-change-stream/", {true, 200, "site", ""}},
      {"GET", "/builds/assets", {true, 301, moved, "/builds/assets/"}},
      {"HEAD", "/builds/assets", {true, 301, moved, "/builds/assets/"}},
      {"GET", "/builds/assets?a=1&b", {true, 301, movedWithQuery, "/builds/assets/?a=1&b"}},
      {"POST", "/builds/assets", {true, 301, "", "/builds/assets/"}},
      {"DELETE", "/builds/assets?a=1&b", {true, 301, "", "/builds/assets/?a=1&b"}},
  };
  // Each case is traced by method and target, so a failure names its row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Routed got = Route(router, c.method, c.target, conn);
    EXPECT_EQ(got.matched, c.want.matched);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.body, c.want.body);
    EXPECT_EQ(got.location, c.want.location);
  }
}

// Without a subtree at "/", a path that no pattern covers is no match, and
// the answer is left as it was.
TEST(RouterTest, NoMatch) {
  DetachedConnection conn;
  Router router;
  router.Handle("/builds/", Named("builds", &conn));
  router.Handle("/stream", Named("stream", &conn));
  // No pattern covers these: /buildsx/ does not start with /builds/, /stream/ and /streams differ
  // from the exact /stream, and / and /build are too short to be a subtree root missing its slash.
  for (const std::string target : {"/", "/build", "/buildsx/", "/stream/", "/streams", "x"}) {
    SCOPED_TRACE(target);
    Routed got = Route(router, "GET", target, conn);
    EXPECT_FALSE(got.matched);
    // An unmatched request leaves the answer at its defaults, status 200 and an empty body.
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "");
    EXPECT_EQ(got.location, "");
  }
}

// A connection whose request has been parked and runs again.
class ResumedConnection final : public Connection {
 public:
  void Hold() override {}
  std::shared_ptr<const std::function<void()>> Park(std::chrono::milliseconds, Answer) override {
    return nullptr;
  }
  void Unpark() override {}
  // Reports the request as resumed, which is what makes logHandler skip its log line.
  bool Resumed() const override { return true; }
  bool Offload(std::shared_ptr<DiskPool>, OffloadedWork) override { return false; }
  std::shared_ptr<EventStream> Stream(std::function<void()>) override { return nullptr; }
};

// The request log names a request once, not again when it resumes.
TEST(LogHandlerTest, LogsARequestOnceAndPassesItOn) {
  platform::testing::LogCapture log;
  DetachedConnection fresh;
  ResumedConnection resumed;
  int calls = 0;
  // The inner handler counts calls and sets 204, showing the request is passed on both times,
  // logged or not.
  HTTPHandler h = logHandler([&](const Request&, Answer& res, Connection&) {
    ++calls;
    res.status = 204;
  });
  Request req;
  req.method = "GET";
  // The target is logged as received, still percent-encoded and with its query.
  req.target = "/a%20b?x";
  Answer first;
  h(req, first, fresh);
  Answer again;
  h(req, again, resumed);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(again.status, 204);
  int logged = 0;
  // Counting only matching lines keeps other trace output from affecting the result.
  for (const auto& l : log.Lines()) logged += l.find("Received Request: GET /a%20b?x") != l.npos;
  EXPECT_EQ(logged, 1);
}

}  // namespace
}  // namespace previews
