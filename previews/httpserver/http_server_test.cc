#include "previews/httpserver/http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/unique_fd.h"
#include "previews/httpserver/disk_pool.h"
#include "previews/httpserver/http_server_testing.h"

namespace previews {
namespace {

// A server with a small cap and a short head time-out, answering "ok" (or
// holding a request open until released, as a reload stream does).
class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_ =
        std::make_unique<HTTPServer>([this](const Request& req, Answer& res, Connection& conn) {
          if (req.target == "/hold") {
            conn.Hold();
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return released_; });
          }
          if (req.target == "/wait") {
            // Waits on its client for a moment, as a slow reader makes a
            // worker wait.
            conn.Hold();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          if (req.target == "/big") {
            res.SetPieces({kBig,
                           [](std::uint64_t off, std::size_t max, std::string& out) {
                             out.append(std::min<std::size_t>(max, 8192),
                                        static_cast<char>('a' + off % 26));
                             return true;
                           }},
                          "text/plain");
            return;
          }
          res.SetText("ok", "text/plain");
        });
    http_->SetLimits(4, HeadTimeout(), StalledClient());
    port_ = *http_->Bind("127.0.0.1", 0);
    thread_ = std::thread([this] { (void)http_->Serve(); });
  }
  void TearDown() override {
    Release();
    http_->Stop();
    thread_.join();
  }
  virtual std::chrono::milliseconds HeadTimeout() const { return std::chrono::milliseconds(300); }
  virtual std::chrono::milliseconds StalledClient() const { return kStalledClient; }
  // The body of /big: more than the sockets on both sides hold.
  static constexpr std::size_t kBig = 32 << 20;
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // True when the server has closed `c` within a few seconds.
  static bool ClosedByServer(testing::RawConn& c) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!c.ReadSome(got, std::chrono::milliseconds(50))) return true;
    }
    return false;
  }

  std::unique_ptr<HTTPServer> http_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(LimitsTest, SilentAndSlowClientsAreClosedButRequestsInProgressAreNot) {
  testing::RawConn silent(port_), slow(port_), held(port_), afterOne(port_);
  slow.Send("GET / HTTP/1.1\r\nHo");
  held.Send("GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n");
  afterOne.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string got;
  ASSERT_TRUE(afterOne.ReadUntil(got, "ok"));
  EXPECT_TRUE(ClosedByServer(silent));
  EXPECT_TRUE(ClosedByServer(slow));
  EXPECT_TRUE(ClosedByServer(afterOne));
  // The held request has outlived the time-out many times over.
  got.clear();
  EXPECT_TRUE(held.ReadSome(got, std::chrono::milliseconds(10)));
  EXPECT_EQ(got, "");
  Release();
  EXPECT_TRUE(held.ReadUntil(got, "ok"));
}

TEST_F(LimitsTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  testing::RawConn held(port_);
  held.Send("GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::vector<std::unique_ptr<testing::RawConn>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<testing::RawConn>(port_));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Five connections at a cap of four: the first idle one is closed, the new
  // request is answered at once.
  testing::RawConn fresh(port_);
  fresh.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string got;
  EXPECT_TRUE(fresh.ReadUntil(got, "ok", std::chrono::milliseconds(250)));
  EXPECT_TRUE(ClosedByServer(*idle[0]));
  Release();
  EXPECT_TRUE(held.ReadUntil(got, "ok"));
}

// The head time-out runs from the end of the last answer: a connection in
// use for longer than the time-out stays open while it keeps asking.
TEST_F(LimitsTest, TheHeadTimeOutRunsFromTheLastAnswer) {
  testing::RawConn c(port_);
  std::string got;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")) << i;
    ASSERT_TRUE(c.ReadUntil(got, "ok", std::chrono::seconds(2))) << i;
    got.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
}

// Workers that waited on a client take new connections again once they are
// back, so that no extra workers are started for want of a free one.
TEST_F(LimitsTest, WorkersBackFromWaitingTakeNewConnections) {
  auto once = [&] {
    testing::RawConn c(port_);
    c.Send("GET /wait HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string raw = c.ReadAll();
    return testing::ParseResponse(raw).body;
  };
  ASSERT_EQ(once(), "ok");
  const long before = testing::ThreadCount();
  for (unsigned i = 0; i < 4 * std::max(2u, std::thread::hardware_concurrency()); ++i) {
    ASSERT_EQ(once(), "ok") << i;
  }
  EXPECT_LE(testing::ThreadCount(), before + 2);
}

// A client that takes no byte of its answer for the stall limit is closed;
// one that reads slowly, but reads, keeps its connection and gets it all.
class LimitsStalledClientTest : public LimitsTest {
 protected:
  std::chrono::milliseconds StalledClient() const override {
    return std::chrono::milliseconds(400);
  }
};

TEST_F(LimitsStalledClientTest, AClientThatTakesNothingIsClosedOneThatReadsIsNot) {
  testing::RawConn stalled(port_), reading(port_);
  for (auto* c : {&stalled, &reading}) {
    ASSERT_TRUE(c->Send("GET /big HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  }
  // A socket buffer's worth at a time, so that the client's window opens.
  std::string slow;
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t before = slow.size();
    while (slow.size() < before + (256 << 10)) {
      ASSERT_TRUE(reading.ReadSome(slow, std::chrono::milliseconds(50))) << i;
    }
  }
  slow += reading.ReadAll();
  const testing::RawResponse whole = testing::ParseResponse(slow);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), kBig);
  // The stalled client's answer ends where the server gave up on it.
  const std::string cut = stalled.ReadAll();
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 200 OK\r\n")) << cut.substr(0, 40);
  EXPECT_LT(cut.size(), kBig / 2);
}

// With a head time-out too long to close anything, only the cap closes
// connections: exactly at the cap, and the one idle the longest.
class LimitsAtCapTest : public LimitsTest {
 protected:
  std::chrono::milliseconds HeadTimeout() const override { return std::chrono::seconds(60); }
};

TEST_F(LimitsAtCapTest, AtTheCapOnlyTheLongestIdleConnectionIsClosed) {
  std::vector<std::unique_ptr<testing::RawConn>> idle;
  std::string got;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<testing::RawConn>(port_));
    // Each has been answered once, the first one first.
    ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(idle.back()->ReadUntil(got, "ok"));
    got.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The first one asks again, so the second is now the longest idle.
  ASSERT_TRUE(idle[0]->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(idle[0]->ReadUntil(got, "ok"));
  got.clear();
  // Four open at a cap of four: a fifth makes room by closing the second.
  testing::RawConn fresh(port_);
  ASSERT_TRUE(fresh.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(fresh.ReadUntil(got, "ok"));
  EXPECT_TRUE(ClosedByServer(*idle[1]));
  for (int i : {0, 2, 3}) {
    SCOPED_TRACE(i);
    got.clear();
    EXPECT_TRUE(idle[i]->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(idle[i]->ReadUntil(got, "ok", std::chrono::seconds(2)));
  }
}

// A worker whose handler holds its request hands its other connections to
// the rest first: with every worker serving a few kept connections, a held
// request keeps none of them waiting.
TEST(HoldTest, AHeldRequestKeepsNoOtherConnectionWaiting) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // guarded by mu
  testing::RunningServer server([&](const Request& req, Answer& res, Connection& conn) {
    if (req.target == "/hold") {
      conn.Hold();
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
    }
    res.SetText("ok", "text/plain");
  });
  const int n = 3 * std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<testing::RawConn>> kept;
  std::string got;
  for (int i = 0; i < n; ++i) {
    kept.push_back(std::make_unique<testing::RawConn>(server.port()));
    ASSERT_TRUE(kept.back()->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(kept.back()->ReadUntil(got, "ok")) << i;
    got.clear();
  }
  ASSERT_TRUE(kept[0]->Send("GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 1; i < n; ++i) {
    ASSERT_TRUE(kept[i]->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(kept[i]->ReadUntil(got, "ok", std::chrono::seconds(2))) << i;
    got.clear();
  }
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(kept[0]->ReadUntil(got, "ok"));
}

// An answer after which the connection closes is followed by the close at
// once, not when the closing connection's linger runs out.
TEST(LingerTest, AClosingAnswerIsFollowedByTheCloseAtOnce) {
  testing::RunningServer server(
      [](const Request&, Answer& res, Connection&) { res.SetText("ok", "text/plain"); });
  testing::RawConn c(server.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(c.ReadUntil(got, "ok"));
  // Well within the linger of two seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    closed = !c.ReadSome(got, std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed);
}

// A provider's body is asked for in pieces of at most 16 KiB, so that an
// answer waiting for its client holds one piece in memory; a provider that
// gives all it is asked for is asked for exactly that much each time.
TEST(ProviderPiecesTest, ABodyIsAskedForInPiecesOf16KiB) {
  constexpr std::size_t kPiece = 16 << 10;
  constexpr std::size_t kBody = 64 * kPiece;
  std::mutex mu;
  std::vector<std::size_t> asked;  // guarded by mu
  HTTPServer http([&](const Request&, Answer& res, Connection&) {
    res.SetPieces({kBody,
                   [&](std::uint64_t off, std::size_t max, std::string& out) {
                     {
                       std::lock_guard lock(mu);
                       asked.push_back(max);
                     }
                     out.append(max, static_cast<char>('a' + off / kPiece % 26));
                     return true;
                   }},
                  "text/plain");
  });
  auto port = http.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  std::thread serving([&] { (void)http.Serve(); });
  testing::RawResponse r = testing::Fetch(*port, "/");
  http.Stop();
  serving.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), kBody);
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, std::vector<std::size_t>(kBody / kPiece, kPiece));
}

// A file that changes while its answer is on its way is cut short there:
// the client gets fewer bytes than the head announced, never bytes of two
// versions, and the connection closes.
TEST(FileBodyTest, AFileChangedUnderItsAnswerCutsItShort) {
  // Far more than the sockets on both sides hold.
  constexpr std::size_t kSize = 32 << 20;
  // Answered by the worker, and made and read on a disk pool (the pieces
  // in memory then read by the worker).
  for (const bool offloaded : {false, true}) {
    SCOPED_TRACE(offloaded ? "offloaded" : "on the worker");
    // A file of a folder on disk, whose pieces in memory the worker reads
    // itself where the file system allows it.
    const platform::testing::TempDir dir("filebody");
    const std::string path = dir.path() + "/body";
    platform::UniqueFd opened(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(opened);
    ASSERT_EQ(::ftruncate(opened.get(), kSize), 0);
    auto file = std::make_shared<const platform::UniqueFd>(std::move(opened));
    struct stat st {};
    ASSERT_EQ(::fstat(file->get(), &st), 0);
    auto pool = std::make_shared<DiskPool>();
    testing::RunningServer server([&](const Request&, Answer& res, Connection& conn) {
      const auto answer = [file, st](const Request&, Answer& a) {
        a.SetFile({file, 0, kSize, st}, "application/octet-stream");
      };
      if (!offloaded || !conn.Offload(pool, answer)) answer(Request(), res);
    });
    testing::RawConn c(server.port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(c.ReadUntil(got, "\r\n\r\n"));
    ASSERT_EQ(::ftruncate(file->get(), kSize + 1), 0);
    got += c.ReadAll();
    const testing::RawResponse r = testing::ParseResponse(got);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), std::to_string(kSize));
    EXPECT_LT(r.body.size(), kSize);
    EXPECT_EQ(r.body.find_first_not_of('\0'), std::string::npos);
  }
}

}  // namespace
}  // namespace previews
