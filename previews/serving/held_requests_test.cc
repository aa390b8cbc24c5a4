#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "previews/httpserver/http_server.h"
#include "previews/httpserver/http_server_testing.h"
#include "previews/serving/answer_body_testing.h"
#include "previews/serving/file_handler.h"
#include "previews/serving/rebuild_gate.h"
#include "previews/serving/router.h"
#include "previews/serving/serving_testing.h"

namespace previews {
namespace {

using platform::testing::LogCapture;
using platform::testing::TempDir;
using testing::Fetch;
using testing::RawResponse;
using testing::ThreadCount;
using testing::Write;

// A server whose build folder is behind a gate that waits a short while.
class HeldRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write(dir_.path() + "/page.html", "new");
    http_ = std::make_unique<HTTPServer>(logHandler(validateCaseSensitivePathAndServe(
        "", dir_.path(), false, {.gate = gate_, .gateLimit = GateLimit()})));
    http_->SetLimits(64, std::chrono::milliseconds(200));
    port_ = *http_->Bind("127.0.0.1", 0);
    thread_ = std::thread([this] { (void)http_->Serve(); });
  }
  void TearDown() override {
    http_->Stop();
    thread_.join();
  }
  // Long enough that an answer within the test's waits comes from the gate
  // opening, not from the limit.
  virtual std::chrono::milliseconds GateLimit() const { return std::chrono::seconds(60); }
  TempDir dir_{"heldtest"};
  std::shared_ptr<RebuildGate> gate_ = std::make_shared<RebuildGate>();
  std::unique_ptr<HTTPServer> http_;
  int port_ = 0;
  std::thread thread_;
};

// Requests held at the closed gate take no thread, outlast the head
// time-out, and are all answered once it opens, pipelined ones in order;
// one whose client went away is forgotten. Each is logged once.
TEST_F(HeldRequestsTest, HeldRequestsTakeNoThreadAndAreAnsweredWhenTheGateOpens) {
  LogCapture log;
  ASSERT_EQ(Fetch(port_, "/page.html").status, 200);  // the workers have started
  std::optional<RebuildGate::Closed> closed(gate_->Close());
  const long threads = ThreadCount();
  const std::string get = "GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<std::unique_ptr<testing::RawConn>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<testing::RawConn>(port_));
    ASSERT_TRUE(held.back()->Send(i == 0 ? get + get : get));
  }
  {
    testing::RawConn gone(port_);
    ASSERT_TRUE(gone.Send(get));
  }
  // Past the head time-out (200 ms), before the gate's limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(ThreadCount(), threads + 2);
  closed.reset();
  for (std::size_t i = 0; i < held.size(); ++i) {
    std::string got;
    const std::size_t answers = i == 0 ? 2 : 1;
    for (std::size_t n = 0; n < answers; ++n) {
      ASSERT_TRUE(held[i]->ReadUntil(got, "\r\n\r\nnew", std::chrono::seconds(5))) << i;
      got.erase(0, got.find("\r\n\r\nnew") + 7);
    }
  }
  // The warm-up, the 40 held, the pipelined one and the one gone.
  const auto logged = [&] {
    int n = 0;
    for (const auto& l : log.Lines()) n += l.find("Received Request: GET /page.html") != l.npos;
    return n;
  };
  for (int i = 0; i < 100 && logged() < 43; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(logged(), 43);
}

class HeldRequestsShortLimitTest : public HeldRequestsTest {
 protected:
  std::chrono::milliseconds GateLimit() const override { return std::chrono::milliseconds(1500); }
};

// A request still held at the gate's limit gets the 503, on a connection
// that stays usable.
TEST_F(HeldRequestsShortLimitTest, AtTheLimitTheHeldRequestGets503) {
  std::optional<RebuildGate::Closed> closed(gate_->Close());
  testing::RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(c.ReadUntil(got, "still being written", std::chrono::seconds(5)));
  RawResponse r = testing::ParseResponse(got);
  EXPECT_EQ(r.status, 503);
  closed.reset();
  ASSERT_TRUE(c.Send("GET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  r = testing::ParseResponse(c.ReadAll());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "new");
}

// A connection on which the gate opens just as the request parks: its Park
// opens the gate before it returns.
class GateOpensAsItParks final : public Connection {
 public:
  explicit GateOpensAsItParks(std::optional<RebuildGate::Closed>& closed) : closed_(closed) {}
  void Hold() override {}
  std::shared_ptr<const std::function<void()>> Park(std::chrono::milliseconds, Answer) override {
    parked_ = true;
    closed_.reset();
    return waker_;
  }
  void Unpark() override { parked_ = false; }
  bool Resumed() const override { return false; }
  bool Offload(std::shared_ptr<DiskPool>, OffloadedWork) override { return false; }
  std::shared_ptr<EventStream> Stream(std::function<void()>) override { return nullptr; }

  bool parked() const { return parked_; }
  int woken() const { return woken_; }

 private:
  std::optional<RebuildGate::Closed>& closed_;
  bool parked_ = false;
  int woken_ = 0;
  std::shared_ptr<const std::function<void()>> waker_ =
      std::make_shared<const std::function<void()>>([this] { ++woken_; });
};

// Nothing would wake a request parked after the gate opened: the handler
// takes its parking back and answers at once.
TEST_F(HeldRequestsTest, ARequestParkedAsTheGateOpensIsAnsweredAtOnce) {
  std::optional<RebuildGate::Closed> closed(gate_->Close());
  GateOpensAsItParks conn(closed);
  HTTPHandler h = validateCaseSensitivePathAndServe("", dir_.path(), false, {.gate = gate_});
  Request req;
  req.method = "GET";
  req.target = "/page.html";
  Answer res;
  h(req, res, conn);
  EXPECT_FALSE(closed.has_value());
  EXPECT_FALSE(conn.parked());
  EXPECT_EQ(conn.woken(), 0);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(testing::ReadBody(res), "new");
}

}  // namespace
}  // namespace previews
