#include "previews/serving_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/fsutil.h"
#include "platform/queue.h"
#include "platform/testing/pipe.h"
#include "previews/httpserver/http_server_testing.h"

namespace previews {
namespace {

TEST(ServingStateTest, ServesItsRoutesUntilStopped) {
  ServingState s;
  s.Handle("/here", [](const Request&, Answer& res, Connection&) {
    res.SetText("here\n", "text/plain; charset=utf-8");
  });
  auto port = s.Start({"127.0.0.1"}, 0);
  ASSERT_TRUE(port) << port.error().message();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/here", 200, "here\n"},
      {"/elsewhere", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    testing::RawResponse r = testing::Fetch(*port, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  s.Stop();
  EXPECT_EQ(testing::Fetch(*port, "/here").status, 0) << "still answering after Stop";
  // Closed: no error waits for a serve loop that has returned.
  EXPECT_FALSE(s.errors()->TrySend(platform::Error::New("late")));
  s.Stop();
}

// A console task blocked on the console holds up neither Stop nor the end
// of its ServingState, and reads on with the reader it took along.
TEST(ServingStateTest, AConsoleTaskStillReadingKeepsItsReader) {
  auto console = platform::testing::MakePipe();
  ASSERT_TRUE(console);
  auto reader = std::make_unique<platform::BufferedReader>(console->read.get());
  {
    ServingState idle;
    idle.KeepConsoleReader(reader);
    EXPECT_NE(reader, nullptr) << "taken with no console task";
  }
  auto got = std::make_shared<platform::Queue<std::string>>(1);
  std::atomic<bool> written{false};
  std::thread writer;
  {
    ServingState s;
    platform::BufferedReader* r = reader.get();
    s.StartConsoleTask([r, got] {
      auto line = r->ReadString('\n');
      got->Send(line ? *line : line.error().message());
    });
    s.KeepConsoleReader(reader);
    EXPECT_EQ(reader, nullptr) << "left with the caller while the console task reads it";
    // Not timed: it only ends a Stop that would wait for the console.
    writer = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      written = true;
      (void)!::write(console->write.get(), "late\n", 5);
    });
    s.Stop();
    EXPECT_FALSE(written) << "Stop waited for the console";
  }
  writer.join();
  EXPECT_EQ(got->ReceiveFor(std::chrono::seconds(10)).value_or("nothing"), "late\n");
}

// A console task that has ended leaves the reader with its caller.
TEST(ServingStateTest, AConsoleTaskThatEndedLeavesTheReader) {
  auto reader = std::make_unique<platform::BufferedReader>(-1);
  ServingState s;
  auto running = std::make_shared<int>(0);
  std::weak_ptr<int> ended = running;
  s.StartConsoleTask([running = std::move(running)] {});
  // The task lets go of what it was given only once it has ended.
  for (int i = 0; i < 1000 && !ended.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ended.expired());
  s.KeepConsoleReader(reader);
  EXPECT_NE(reader, nullptr);
}

}  // namespace
}  // namespace previews
