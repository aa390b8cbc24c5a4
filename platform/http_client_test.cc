/*
 * Runs an httplib server on loopback through LocalServer and drives the curl client against it.
 * The server has four routes: a plain file, a 404 with a body, a redirect to the file, and a
 * chunked body that stalls until the Gate opens. The tests check the status and streamed body,
 * that the time-out also covers a stalled body, and that a writer error aborts the transfer. They
 * also check that unreachable, non-HTTP and relative addresses fail without calling the writer,
 * and that error text clips a long address.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/testing/http_client_testing.h"
#include "platform/log.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using httptest::ClosedLoopbackPort;
using httptest::LocalServer;

// Releases handlers that hold a response open, so that the server can stop.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void WaitOpen() {
    std::unique_lock lock(mu_);
    // The wait is bounded at ten seconds, so a stalled handler still returns if the gate is never
    // opened.
    cv_.wait_for(lock, 10s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class HttpClientTest : public testing::Test {
 protected:
  HttpClientTest() {
    server_.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello body", "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html>not here</html>", "text/html");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/file");
    });
    // The handler sends four bytes and then blocks until the gate opens, so the client has the
    // headers and part of the body before the stall.
    server_.Get("/stalled-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("part", 4);
        gate_.WaitOpen();
        sink.done();
        return true;
      });
    });
  }
  // The destructor body runs before any member is destroyed, so the gate is already open when
  // local_, declared last and so destroyed first, is torn down.
  ~HttpClientTest() override { gate_.Open(); }

  Result<HttpResponse> Get(HttpClient& client, const std::string& path, std::string* body) {
    return client.Get(local_.URL(path), [body](std::string_view piece) {
      body->append(piece);
      return Error();
    });
  }

  httplib::Server server_;
  Gate gate_;
  LocalServer local_{server_};
};

TEST_F(HttpClientTest, StreamsTheBodyAndGivesTheStatus) {
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"/file", 200, "hello body"},
      {"/missing", 404, "<html>not here</html>"},
      {"/moved", 200, "hello body"},
  };
  auto client = NewCurlHttpClient(15s);
  for (const Case& c : cases) {
    std::string body;
    auto got = Get(*client, c.path, &body);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
    EXPECT_EQ(got->status, c.status) << c.path;
    EXPECT_EQ(body, c.body) << c.path;
  }
}

TEST_F(HttpClientTest, TimeOutCoversTheBody) {
  // 300 ms is short next to the ten-second gate wait, so only the client's own time-out can end
  // this transfer.
  auto client = NewCurlHttpClient(300ms);
  std::string body;
  auto got = Get(*client, "/stalled-body", &body);
  // The gate is opened as soon as Get returns, so the stalled handler finishes instead of waiting
  // out its ten seconds.
  gate_.Open();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kHttpTimeout)) << got.error().message();
}

TEST_F(HttpClientTest, BodyWriterErrorAbortsTheTransfer) {
  auto client = NewCurlHttpClient(15s);
  auto got = client->Get(local_.URL("/file"),
                         [](std::string_view) { return Error::New("disk full"); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "disk full");
}

TEST(HttpClientErrorTest, UnreachableServerAndForeignSchemesFail) {
  const int port = ClosedLoopbackPort();
  // The second address has a scheme other than http or https and the third has no scheme at all;
  // all three must fail without the writer ever being called.
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(port) + "/v2/manifest.json",
      "file:///etc/hostname",
      "/mirror/v2/manifest.json",
  };
  auto client = NewCurlHttpClient(5s);
  for (const std::string& url : urls) {
    std::string body;
    auto got = client->Get(url, [&body](std::string_view p) {
      body.append(p);
      return Error();
    });
    EXPECT_FALSE(got.has_value()) << url;
    EXPECT_EQ(body, "") << url;
  }
}

TEST(HttpClientErrorTest, ErrorTextRepeatsOnlyTheStartOfALongAddress) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/" + std::string(100000, 'a');
  auto got = NewCurlHttpClient(5s)->Get(url, [](std::string_view) { return Error(); });
  ASSERT_FALSE(got.has_value());
  // The message must start with exactly kMaxTokenInError bytes of the address followed by "...",
  // and it must stay far shorter than the 100000-byte address.
  EXPECT_EQ(
      got.error().message().rfind("Get \"" + url.substr(0, log::kMaxTokenInError) + "...\": ", 0),
      0u)
      << got.error().message().substr(0, 300);
  EXPECT_LT(got.error().message().size(), log::kMaxTokenInError + 300);
}

}  // namespace
}  // namespace platform
