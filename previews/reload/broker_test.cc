#include "previews/reload/broker.h"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/log_backlog.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/pipe.h"
#include "previews/httpserver/http_server_testing.h"

namespace previews {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::testing::LogCapture;
using testing::RawConn;

int Occurrences(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// One browser tab: a reload stream on a connection of its own.
class Tab {
 public:
  explicit Tab(int port) : conn_(port) {
    conn_.Send("GET /file-change-stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // Reads until the event with `message` has arrived.
  bool WaitEvent(const std::string& message,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return conn_.ReadUntil(got_, "data: " + message + "\n\n", limit);
  }
  // As WaitEvent, then forgets what came up to the end of that event.
  bool TakeEvent(const std::string& message) {
    const std::string event = "data: " + message + "\n\n";
    if (!conn_.ReadUntil(got_, event)) return false;
    got_.erase(0, got_.find(event) + event.size());
    return true;
  }
  // What arrived within a short while (for "nothing has arrived").
  const std::string& Peek() {
    conn_.ReadSome(got_, std::chrono::milliseconds(100));
    return got_;
  }
  const std::string& got() const { return got_; }
  void Close() { conn_.Close(); }

 private:
  RawConn conn_;
  std::string got_;
};

// A broker behind an HTTP server of its own: its stream at
// "/file-change-stream", and a page at every other path.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(port_, 0) << "the server could not bind"; }

  void Notify(const std::string& msg) { ASSERT_TRUE(broker_->Notifier->Send(msg)); }

  LogCapture log_;
  std::shared_ptr<Broker> broker_ = NewSSEHandler();
  testing::RunningServer server_{[b = broker_](const Request& req, Answer& res, Connection& conn) {
    if (req.target == "/file-change-stream") return b->ServeHTTP(req, res, conn);
    res.SetText("<html>app</html>", "text/html; charset=utf-8");
  }};
  const int port_ = server_.port();
};

TEST_F(BrokerTest, TwoTabsEachGetExactlyOneEventPerRebuild) {
  Tab a(port_);
  ASSERT_TRUE(log_.WaitFor("INF Client added. 1 active browser sessions."));
  Tab b(port_);
  ASSERT_TRUE(log_.WaitFor("INF Client added. 2 active browser sessions."));
  // Not even the headers go out before the first event.
  EXPECT_EQ(a.Peek(), "");

  Notify("go");
  Notify("end");
  for (Tab* t : {&a, &b}) {
    ASSERT_TRUE(t->WaitEvent("end")) << t->got();
    EXPECT_EQ(Occurrences(t->got(), "data: go\n\n"), 1) << t->got();
    auto r = testing::ParseResponse(t->got());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
}

TEST_F(BrokerTest, ClosedTabLeavesTheSetAndIsNotWaitedFor) {
  Tab a(port_);
  Tab waiting(port_);
  Tab reading(port_);
  ASSERT_TRUE(log_.WaitFor("INF Client added. 3 active browser sessions."));
  Notify("go");
  ASSERT_TRUE(a.WaitEvent("go"));
  ASSERT_TRUE(reading.WaitEvent("go"));
  ASSERT_TRUE(waiting.WaitEvent("go"));

  // One tab closes after an event, one before its next.
  reading.Close();
  waiting.Close();
  ASSERT_TRUE(log_.WaitFor("INF Removed client. ", 2)) << ::testing::PrintToString(log_.Lines());
  EXPECT_TRUE(log_.Has("INF Removed client. 1 active browser sessions."));
  Notify("second");
  Notify("third");
  ASSERT_TRUE(a.WaitEvent("third")) << a.got();
  EXPECT_THAT(a.got(), HasSubstr("data: second\n\n"));
}

TEST_F(BrokerTest, TabClosedBeforeAnyEventLeavesTheSet) {
  {
    Tab gone(port_);
    ASSERT_TRUE(log_.WaitFor("INF Client added. 1 active browser sessions."));
  }
  ASSERT_TRUE(log_.WaitFor("INF Removed client. 0 active browser sessions."));
  Notify("go");
  Notify("again");
  Tab later(port_);
  ASSERT_TRUE(log_.WaitFor("INF Client added. 1 active browser sessions.", 2));
  Notify("late");
  ASSERT_TRUE(later.WaitEvent("late"));
}

TEST_F(BrokerTest, RebuildWithoutTabsDropsItsMessage) {
  Notify("go");
  // Wait until the broker has taken (and dropped) it.
  for (int i = 0; i < 1000 && broker_->Notifier->size() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(broker_->Notifier->size(), 0u);
  Tab t(port_);
  ASSERT_TRUE(log_.WaitFor("INF Client added. 1 active browser sessions."));
  Notify("next");
  ASSERT_TRUE(t.WaitEvent("next"));
  EXPECT_THAT(t.got(), Not(HasSubstr("data: go")));
}

TEST_F(BrokerTest, HundredStreamsAllReceiveEveryEventAndPagesStillLoad) {
  std::vector<std::unique_ptr<Tab>> tabs;
  for (int i = 0; i < 100; ++i) tabs.push_back(std::make_unique<Tab>(port_));
  ASSERT_TRUE(log_.WaitFor("INF Client added. 100 active browser sessions."));
  auto page = testing::Fetch(port_, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>app</html>");
  for (const char* m : {"one", "two", "three"}) Notify(m);
  for (auto& t : tabs) {
    ASSERT_TRUE(t->WaitEvent("three"));
    EXPECT_THAT(t->got(), HasSubstr("data: one\n\n"));
    EXPECT_THAT(t->got(), HasSubstr("data: two\n\n"));
  }
}

int ThreadsOfThisProcess() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"),
                                        fs::directory_iterator()));
}

// Open streams are served by the event loop: they hold no thread, and a
// stream whose client never reads holds up neither the others nor pages.
TEST_F(BrokerTest, StreamsHoldNoThreads) {
  ASSERT_EQ(testing::Fetch(port_, "/").status, 200);  // every worker started
  const int before = ThreadsOfThisProcess();
  std::vector<std::unique_ptr<Tab>> tabs;
  // 150 stays below the connection cap that an ordinary user's 1,024
  // descriptors give (192).
  for (int i = 0; i < 150; ++i) tabs.push_back(std::make_unique<Tab>(port_));
  ASSERT_TRUE(log_.WaitFor("INF Client added. 150 active browser sessions."));
  EXPECT_LE(ThreadsOfThisProcess(), before + 4);
  EXPECT_EQ(testing::Fetch(port_, "/").status, 200);
  Notify("go");
  for (auto& t : tabs) ASSERT_TRUE(t->WaitEvent("go"));
  EXPECT_LE(ThreadsOfThisProcess(), before + 4);
  tabs.clear();
  ASSERT_TRUE(log_.WaitFor("INF Removed client. 0 active browser sessions."));
}

// A tab that stops reading has its events queued with its socket only up
// to a bound; past it the stream ends, and the others go on getting theirs.
TEST_F(BrokerTest, StreamThatNeverReadsEndsAndHoldsUpNoOther) {
  Tab stalled(port_);
  Tab reading(port_);
  ASSERT_TRUE(log_.WaitFor("INF Client added. 2 active browser sessions."));
  const std::string big(16 * 1024, 'x');
  bool removed = false;
  for (int i = 0; i < 4000 && !removed; ++i) {
    Notify(big);
    // The reading tab takes each event; the other takes none.
    ASSERT_TRUE(reading.TakeEvent(big)) << i;
    removed = log_.Has("INF Removed client. 1 active browser sessions.");
  }
  EXPECT_TRUE(removed);
  Notify("go");
  ASSERT_TRUE(reading.TakeEvent("go"));
}

// An HTTP/1.0 client knows no chunked bodies: its events come as they are,
// and the stream ends with the connection.
TEST_F(BrokerTest, HTTP10StreamIsNotChunked) {
  RawConn old(port_);
  old.Send("GET /file-change-stream HTTP/1.0\r\n\r\n");
  Tab modern(port_);
  ASSERT_TRUE(log_.WaitFor("INF Client added. 2 active browser sessions."));
  Notify("go");
  Notify("end");
  std::string got;
  ASSERT_TRUE(old.ReadUntil(got, "data: end\n\n")) << got;
  auto r = testing::ParseResponse(got);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("transfer-encoding"), "");
  EXPECT_EQ(r.header("content-length"), "");
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(r.body, "data: go\n\ndata: end\n\n");
  ASSERT_TRUE(modern.WaitEvent("end"));
  r = testing::ParseResponse(modern.got());
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.header("connection"), "keep-alive");
  EXPECT_EQ(r.body, "a\r\ndata: go\n\n\r\nb\r\ndata: end\n\n\r\n");
}

// A console nobody reads holds up neither the broker nor the end of a
// stream: with the console blocked, 40 streams open (each registered, as
// its event shows) and close, and fresh requests are still answered. Read
// again, the console gets the broker's lines in their order.
TEST_F(BrokerTest, BlockedConsoleHoldsUpNoStreamEnd) {
  auto pipe = platform::testing::MakePipe();
  ASSERT_TRUE(pipe.has_value());
  std::FILE* console = platform::testing::BlockedConsole(*pipe);
  ASSERT_NE(console, nullptr);
  platform::log::SetLevel(platform::log::Level::kInfo);
  // The run's backlog, as the command line sets it up.
  platform::log::ConsoleBacklog backlog;
  platform::log::Diversion throughBacklog(backlog);
  platform::log::UseConsoleWriter(console);

  // No assertion may end the test before the console is read again.
  constexpr int kTabs = 40;
  constexpr int kFresh = 32;
  std::vector<std::unique_ptr<Tab>> tabs;
  for (int i = 0; i < kTabs; ++i) {
    tabs.push_back(std::make_unique<Tab>(port_));
    // Until the stream is registered, its events are dropped.
    const std::string msg = fmt::format("go{}", i);
    bool got = false;
    for (int k = 0; k < 100 && !got; ++k) {
      if (!broker_->Notifier->SendFor(msg, std::chrono::seconds(1))) break;
      got = tabs.back()->WaitEvent(msg, std::chrono::milliseconds(100));
    }
    if (!got) {
      ADD_FAILURE() << "stream " << i << " got no event";
      break;
    }
  }
  for (auto& t : tabs) t->Close();
  int answered = 0;
  for (int i = 0; i < kFresh; ++i) {
    RawConn c(port_);
    std::string got;
    if (c.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n") &&
        c.ReadUntil(got, "<html>app</html>", std::chrono::seconds(3))) {
      ++answered;
    }
  }
  EXPECT_EQ(answered, kFresh) << "fresh requests answered after " << tabs.size()
                              << " streams opened and closed";

  std::mutex mu;
  std::string printed;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(pipe->read.get(), buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu);
      printed.append(buf, static_cast<std::size_t>(n));
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (printed.find("Removed client. 0 active") != std::string::npos) break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const platform::log::SinkForTest drop([](std::string_view) {}, false);
  ::fclose(console);
  reader.join();

  // Nothing filled the backlog, so every line is there, each stream's
  // addition before its removal.
  std::vector<int> added, removed;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    for (auto [text, into] : {std::pair{"Client added. ", &added}, {"Removed client. ", &removed}}) {
      if (auto at = line.find(text); at != std::string::npos) {
        into->push_back(std::stoi(line.substr(at + std::strlen(text))));
      }
    }
  }
  std::vector<int> up(kTabs), down(kTabs);
  for (int i = 0; i < kTabs; ++i) {
    up[i] = i + 1;
    down[i] = kTabs - 1 - i;
  }
  EXPECT_EQ(added, up);
  EXPECT_EQ(removed, down);
}

TEST(BrokerDirectTest, ResponseThatCannotStreamGets500) {
  LogCapture log;
  auto b = NewSSEHandler();
  Request req;
  Answer res;
  DetachedConnection conn;
  b->ServeHTTP(req, res, conn);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(std::get<std::string>(res.body), "Streaming unsupported!\n");
  EXPECT_TRUE(log.Has("ERR Streaming unsupported on http ResponseWriter."));
}

}  // namespace
}  // namespace previews
