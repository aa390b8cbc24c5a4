/*
 * Checks Queue and Selector behaviour: order and capacity of a buffered queue, the rendezvous
 * hand-off, a timed send that withdraws its value, and close semantics for senders and receivers.
 * It also checks draining after close, receive time-outs, and waiting on two queues through one
 * selector.
 */
#include "platform/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, BufferedKeepsOrderAndCapacity) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.Send(2));
  // Capacity 2 already holds two values, so a non-waiting send fails.
  EXPECT_FALSE(q.TrySend(3));  // full
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(QueueTest, RendezvousSendWaitsForReceiver) {
  Queue<std::string> q(0);
  // TrySend never succeeds on a rendezvous queue, even with a receiver about.
  EXPECT_FALSE(q.TrySend("x"));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(q.Send("go"));
    sent = true;
  });
  EXPECT_EQ(q.Receive(), "go");
  t.join();
  EXPECT_TRUE(sent);
}

TEST(QueueTest, RendezvousSendForWithdrawsUntakenValue) {
  Queue<int> q(0);
  // No receiver comes within 10 ms, so the offered value is withdrawn and cannot be received
  // later.
  EXPECT_FALSE(q.SendFor(1, 10ms));
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(QueueTest, CloseFailsWaitingSender) {
  Queue<int> q(0);
  std::thread sender([&] { EXPECT_FALSE(q.Send(1)); });
  // Wait until the sender's value is offered, then close.
  for (int i = 0; i < 1000 && q.size() == 0; ++i) std::this_thread::sleep_for(1ms);
  q.Close();
  sender.join();
  // Close dropped the untaken rendezvous value, so a receive on the closed, empty queue yields
  // nothing.
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_FALSE(q.Send(2));
}

TEST(QueueTest, ClosedBufferedQueueDrains) {
  Queue<int> q(1);
  q.Send(7);
  q.Close();
  EXPECT_EQ(q.Receive(), 7);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(QueueTest, ReceiveForTimesOut) {
  Queue<int> q(1);
  EXPECT_EQ(q.ReceiveFor(5ms), std::nullopt);
}

TEST(QueueTest, SelectorSeesEitherQueue) {
  Queue<int> a(1);
  Queue<std::string> b(0);
  auto sel = std::make_shared<Selector>();
  a.Subscribe(sel);
  b.Subscribe(sel);
  std::thread t([&] { b.Send("hi"); });
  std::string got;
  for (int i = 0; i < 1000 && got.empty(); ++i) {
    // The generation is read before the tries, so a send landing between a failed try and the wait
    // still ends the wait.
    auto gen = sel->Generation();
    if (auto v = a.TryReceive()) FAIL() << "unexpected value on a";
    if (auto v = b.TryReceive()) {
      got = *v;
      break;
    }
    sel->WaitChangeFor(gen, 100ms);
  }
  t.join();
  EXPECT_EQ(got, "hi");
}

}  // namespace
}  // namespace platform
