// Parked requests and event streams, with handlers of the test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "previews/httpserver/connection.h"
#include "previews/httpserver/disk_pool.h"
#include "previews/httpserver/http_server.h"
#include "previews/httpserver/http_server_testing.h"

namespace previews {
namespace {

using namespace std::chrono_literals;
using Waker = std::shared_ptr<const std::function<void()>>;

// Waits (a few seconds at most) until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Answer lateAnswer() {
  Answer a;
  a.status = 503;
  a.SetText("late\n", "text/plain");
  return a;
}

// A handler that parks every request it has not parked before with `limit`,
// keeps the wakers, and answers "woken" (and whether it was resumed) when it
// runs again.
class ParkingTest : public ::testing::Test {
 protected:
  void Serve(std::chrono::milliseconds limit) {
    server_ = std::make_unique<testing::RunningServer>(
        [this, limit](const Request& req, Answer& res, Connection& conn) {
          runs_.fetch_add(1);
          if (req.target == "/plain") {
            res.SetText("plain", "text/plain");
            return;
          }
          if (conn.Resumed()) {
            res.SetText("woken", "text/plain");
            return;
          }
          Waker wake = conn.Park(limit, lateAnswer());
          ASSERT_NE(wake, nullptr);
          if (req.target == "/unpark") {
            conn.Unpark();
            res.SetText("answered now", "text/plain");
            return;
          }
          if (req.target == "/early") (*wake)();
          std::lock_guard lock(mu_);
          wakers_.push_back(std::move(wake));
        });
    ASSERT_NE(server_->port(), 0);
  }
  std::size_t Parked() {
    std::lock_guard lock(mu_);
    return wakers_.size();
  }
  void WakeAll() {
    std::vector<Waker> wakers;
    {
      std::lock_guard lock(mu_);
      wakers = wakers_;
    }
    for (const auto& w : wakers) (*w)();
  }

  std::unique_ptr<testing::RunningServer> server_;
  std::atomic<int> runs_{0};
  std::mutex mu_;
  std::vector<Waker> wakers_;  // guarded by mu_
};

constexpr char kGet[] = "GET /park HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST_F(ParkingTest, AParkedRequestIsAnsweredOnceWoken) {
  Serve(10s);
  testing::RawConn c(server_->port());
  ASSERT_TRUE(c.Send(kGet));
  ASSERT_TRUE(eventually([&] { return Parked() == 1; }));
  std::string got;
  EXPECT_TRUE(c.ReadSome(got, 100ms));
  EXPECT_EQ(got, "");
  WakeAll();
  // At once, long before the limit.
  ASSERT_TRUE(c.ReadUntil(got, "woken", 2s));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_EQ(runs_.load(), 2);
  // The connection goes on with its next request; a waker called again
  // changes nothing.
  WakeAll();
  got.clear();
  ASSERT_TRUE(c.Send("GET /plain HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(c.ReadUntil(got, "plain"));
  EXPECT_EQ(runs_.load(), 3);
}

TEST_F(ParkingTest, AtItsLimitAParkedRequestGetsItsExpiredAnswer) {
  Serve(200ms);
  testing::RawConn c(server_->port());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Send(kGet));
  std::string got;
  ASSERT_TRUE(c.ReadUntil(got, "late\n", 5s)) << got;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  const testing::RawResponse r = testing::ParseResponse(got);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "late\n");
  EXPECT_EQ(runs_.load(), 1);
  // Waking it afterwards runs nothing again.
  WakeAll();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs_.load(), 1);
}

TEST_F(ParkingTest, AWakerCalledBeforeTheHandlerReturnsRunsItAgainAtOnce) {
  Serve(10s);
  testing::RawConn c(server_->port());
  ASSERT_TRUE(c.Send("GET /early HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(c.ReadUntil(got, "woken", 2s)) << got;
  EXPECT_EQ(testing::ParseResponse(got).status, 200);
  EXPECT_EQ(runs_.load(), 2);
}

TEST_F(ParkingTest, UnparkAnswersAtOnce) {
  Serve(10s);
  testing::RawResponse r = testing::Fetch(server_->port(), "/unpark");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "answered now");
  EXPECT_EQ(runs_.load(), 1);
}

// A client may shut its sending side once its request is out (curl and
// HTTP/1.0 clients do): the request still gets its answer when woken, and
// the connection then closes.
TEST_F(ParkingTest, AParkedRequestOfAHalfClosedClientIsAnswered) {
  Serve(10s);
  testing::RawConn c(server_->port());
  ASSERT_TRUE(c.Send(kGet));
  ASSERT_TRUE(eventually([&] { return Parked() == 1; }));
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
  // Time for the server to see the half-close; the connection stays.
  std::string got;
  EXPECT_TRUE(c.ReadSome(got, 200ms));
  EXPECT_EQ(got, "");
  WakeAll();
  ASSERT_TRUE(c.ReadUntil(got, "woken", 2s)) << got;
  EXPECT_EQ(testing::ParseResponse(got).status, 200);
  got += c.ReadAll();
  EXPECT_EQ(testing::ParseResponse(got).body, "woken");
}

// Parked requests hold no thread: with more of them than there are
// workers, other requests are answered, and no thread is started for them.
TEST_F(ParkingTest, ParkedRequestsHoldNoThread) {
  Serve(10s);
  ASSERT_EQ(testing::Fetch(server_->port(), "/plain").body, "plain");
  const long before = testing::ThreadCount();
  const std::size_t n = 4 * std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<testing::RawConn>> parked;
  for (std::size_t i = 0; i < n; ++i) {
    parked.push_back(std::make_unique<testing::RawConn>(server_->port()));
    ASSERT_TRUE(parked.back()->Send(kGet));
  }
  ASSERT_TRUE(eventually([&] { return Parked() == n; }));
  EXPECT_EQ(testing::Fetch(server_->port(), "/plain").body, "plain");
  EXPECT_LE(testing::ThreadCount(), before);
  WakeAll();
  for (std::size_t i = 0; i < n; ++i) {
    std::string got;
    EXPECT_TRUE(parked[i]->ReadUntil(got, "woken")) << i;
  }
}

// A handler that answers "/disk..." off the event loop on a pool of its
// own: "/disk" with what the work wrote (the handler's own field kept),
// "/disk/stuck" once the test lets it go, "/disk/pieces" with a body of
// 40,000 bytes given in pieces (each asked for where the thread is
// recorded), "/disk/stuckpiece" with a body whose second piece waits for the
// release; anything else from the worker at once.
class OffloadTest : public ::testing::Test {
 protected:
  void Serve(DiskPoolLimits limits) {
    pool_ = std::make_shared<DiskPool>(limits);
    server_ = std::make_unique<testing::RunningServer>(
        [this](const Request& req, Answer& res, Connection& conn) {
          if (!req.target.starts_with("/disk")) {
            res.SetText("plain", "text/plain");
            return;
          }
          res.fields.Set("X-Handler", "kept");
          const auto handler = std::this_thread::get_id();
          ASSERT_TRUE(conn.Offload(pool_, [this, handler](const Request& r, Answer& a) {
            const std::string target = r.target;
            if (std::this_thread::get_id() == handler) onHandlerThread_.fetch_add(1);
            if (target == "/disk/stuck") Wait();
            finished_.fetch_add(1);
            if (target == "/disk/pieces" || target == "/disk/stuckpiece") {
              a.SetPieces({40000,
                           [this, target, handler](std::uint64_t off, std::size_t max,
                                                   std::string& out) {
                             if (std::this_thread::get_id() == handler) onHandlerThread_.fetch_add(1);
                             if (target == "/disk/stuckpiece" && off > 0) Wait();
                             out.append(std::min<std::size_t>(max, 40000 - off), 'x');
                             return true;
                           }},
                          "text/plain");
              return;
            }
            a.SetText("from the pool", "text/plain");
          }));
        });
    ASSERT_NE(server_->port(), 0);
  }
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return released_; });
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  void TearDown() override { Release(); }

  std::shared_ptr<DiskPool> pool_;
  std::unique_ptr<testing::RunningServer> server_;
  std::atomic<int> onHandlerThread_{0};
  std::atomic<int> finished_{0};  // works that have used the fixture for the last time
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;        // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

TEST_F(OffloadTest, TheWorkFinishesTheAnswerOnThePool) {
  Serve({});
  const testing::RawResponse r = testing::Fetch(server_->port(), "/disk");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "from the pool");
  EXPECT_EQ(r.header("x-handler"), "kept");
  const testing::RawResponse p = testing::Fetch(server_->port(), "/disk/pieces");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, std::string(40000, 'x'));
  EXPECT_EQ(onHandlerThread_.load(), 0);
}

// More stuck requests than there are workers, and more than the pool has
// threads: the others are answered meanwhile, and the stuck ones once let
// go, a body stuck between two pieces included.
TEST_F(OffloadTest, StuckWorkHoldsOnlyItsOwnRequests) {
  Serve({.threads = 2, .queued = 1024, .idle = 5s});
  const std::size_t n = 2 * std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<testing::RawConn>> stuck;
  for (std::size_t i = 0; i < n; ++i) {
    stuck.push_back(std::make_unique<testing::RawConn>(server_->port()));
    ASSERT_TRUE(stuck.back()->Send(i == 0 ? "GET /disk/stuckpiece HTTP/1.1\r\nHost: a\r\n\r\n"
                                          : "GET /disk/stuck HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return Waiting() == 2; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(testing::Fetch(server_->port(), "/plain").body, "plain");
  std::string got;
  EXPECT_FALSE(stuck[1]->ReadUntil(got, "\r\n\r\n", 100ms));
  Release();
  for (std::size_t i = 0; i < n; ++i) {
    got.clear();
    EXPECT_TRUE(stuck[i]->ReadUntil(got, i == 0 ? std::string(40000, 'x') : "from the pool")) << i;
  }
}

// What the client sends while its request's work runs waits for the
// answer: the next request is answered after it, in turn.
TEST_F(OffloadTest, ARequestSentMeanwhileWaitsForTheOffloadedAnswer) {
  Serve({});
  testing::RawConn c(server_->port());
  ASSERT_TRUE(c.Send("GET /disk/stuck HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return Waiting() == 1; }));
  ASSERT_TRUE(c.Send("GET /plain HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string got;
  EXPECT_FALSE(c.ReadUntil(got, "\r\n\r\n", 200ms)) << got;
  Release();
  EXPECT_TRUE(c.ReadUntil(got, "\r\n\r\nplain"));
  const auto pooled = got.find("from the pool");
  EXPECT_NE(pooled, std::string::npos);
  EXPECT_LT(pooled, got.find("\r\n\r\nplain"));
}

TEST_F(OffloadTest, WithThePoolsQueueFullTheAnswerIs503) {
  Serve({.threads = 1, .queued = 1, .idle = 5s});
  testing::RawConn first(server_->port()), second(server_->port());
  ASSERT_TRUE(first.Send("GET /disk/stuck HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return Waiting() == 1; }));
  ASSERT_TRUE(second.Send("GET /disk/stuck HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return pool_->Waiting() == 1; }));
  EXPECT_EQ(testing::Fetch(server_->port(), "/disk").status, 503);
  Release();
  std::string got;
  EXPECT_TRUE(first.ReadUntil(got, "from the pool"));
  got.clear();
  EXPECT_TRUE(second.ReadUntil(got, "from the pool"));
}

// The server stops while work is stuck: the stop waits for no disk job.
TEST_F(OffloadTest, TheServerStopsWithWorkStuck) {
  Serve({.threads = 1, .queued = 8, .idle = 5s});
  testing::RawConn stuck(server_->port()), waiting(server_->port());
  ASSERT_TRUE(stuck.Send("GET /disk/stuck HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return Waiting() == 1; }));
  ASSERT_TRUE(waiting.Send("GET /disk HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return pool_->Waiting() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(stuck.ReadAll(), "");
  // Let go, the stuck work ends, and the one behind it runs, the server
  // gone.
  Release();
  EXPECT_TRUE(eventually([&] { return finished_.load() == 2; }));
}

// A handler that turns its answer into an event stream, keeping the stream
// for the test to send to.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::RunningServer>(
        [this](const Request& req, Answer& res, Connection& conn) {
          auto stream = conn.Stream([this] { ended_.fetch_add(1); });
          ASSERT_NE(stream, nullptr);
          {
            std::lock_guard lock(mu_);
            stream_ = stream;
          }
          if (req.target == "/refused") {
            res.status = 500;
            res.SetText("no stream\n", "text/plain");
            return;
          }
          res.fields.Set("Content-Type", "text/event-stream");
        });
    ASSERT_NE(server_->port(), 0);
  }
  std::shared_ptr<EventStream> Stream() {
    std::lock_guard lock(mu_);
    return stream_;
  }
  // Sends `data` once the stream has been started.
  bool SendWhenLive(std::string_view data) {
    return eventually([&] {
      auto s = Stream();
      return s != nullptr && s->Send(data);
    });
  }

  std::unique_ptr<testing::RunningServer> server_;
  std::atomic<int> ended_{0};
  std::mutex mu_;
  std::shared_ptr<EventStream> stream_;  // guarded by mu_
};

TEST_F(StreamTest, AnHTTP11StreamIsChunkedAndEndsWithItsClient) {
  testing::RawConn c(server_->port());
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(SendWhenLive("data: 1\n\n"));
  ASSERT_TRUE(Stream()->Send("data: 22\n\n"));
  std::string got;
  ASSERT_TRUE(c.ReadUntil(got, "data: 22\n\n\r\n")) << got;
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "9\r\ndata: 1\n\n\r\na\r\ndata: 22\n\n\r\n");
  EXPECT_EQ(ended_.load(), 0);
  c.Close();
  ASSERT_TRUE(eventually([&] { return ended_.load() == 1; }));
  EXPECT_FALSE(Stream()->Send("data: 3\n\n"));
}

TEST_F(StreamTest, AnHTTP10StreamIsTheRestOfTheConnection) {
  testing::RawConn c(server_->port());
  ASSERT_TRUE(c.Send("GET /events HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(SendWhenLive("data: 1\n\n"));
  std::string got;
  ASSERT_TRUE(c.ReadUntil(got, "data: 1\n\n"));
  // Stopping the server ends the stream and closes its connection.
  server_->Stop();
  got += c.ReadAll();
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
            "data: 1\n\n");
  EXPECT_EQ(ended_.load(), 1);
}

TEST_F(StreamTest, AStreamAnsweredWithAnotherStatusNeverStarts) {
  testing::RawResponse r = testing::Fetch(server_->port(), "/refused");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "no stream\n");
  ASSERT_NE(Stream(), nullptr);
  EXPECT_FALSE(Stream()->Send("data: 1\n\n"));
  server_->Stop();
  EXPECT_EQ(ended_.load(), 0);
}

// A client that reads nothing gets at most kMaxQueuedStream bytes queued
// beyond what the sockets hold; past that its stream ends.
TEST_F(StreamTest, AStreamWhoseClientReadsNothingEnds) {
  testing::RawConn c(server_->port());
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const std::string piece(16 << 10, 'e');
  ASSERT_TRUE(SendWhenLive(piece));
  // Far more than the sockets on both sides hold.
  constexpr int kMany = 4096;
  int sent = 1;
  while (sent < kMany && Stream()->Send(piece)) ++sent;
  EXPECT_LT(sent, kMany);
  EXPECT_TRUE(eventually([&] { return ended_.load() == 1; }));
}

TEST(DetachedConnectionTest, ParksNothingAndStreamsNothing) {
  DetachedConnection conn;
  conn.Hold();
  EXPECT_EQ(conn.Park(1s, Answer()), nullptr);
  conn.Unpark();
  EXPECT_FALSE(conn.Resumed());
  EXPECT_FALSE(conn.Offload(std::make_shared<DiskPool>(), [](const Request&, Answer&) {}));
  EXPECT_EQ(conn.Stream([] {}), nullptr);
}

}  // namespace
}  // namespace previews
