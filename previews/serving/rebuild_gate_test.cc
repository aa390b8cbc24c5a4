#include "previews/serving/rebuild_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace previews {
namespace {

using std::chrono::milliseconds;

// A rebuild closing the gate waits for the requests already past it.
TEST(RebuildGateTest, ClosingTheGateWaitsForRequestsInside) {
  RebuildGate gate;
  std::optional<RebuildGate::Pass> pass = gate.Enter(std::chrono::milliseconds(0));
  ASSERT_TRUE(pass.has_value());
  std::atomic<bool> closed{false};
  std::thread rebuild([&] {
    RebuildGate::Closed c = gate.Close();
    closed = true;
  });
  // Bounded: the rebuild must still be waiting while the pass is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());
  pass.reset();
  rebuild.join();
  EXPECT_TRUE(closed.load());
}

// A request that cannot pass is called when the gate opens, once, and finds
// it open then; one let go meanwhile, and one that passed at once, are not.
TEST(RebuildGateTest, TryEnterCallsBackWhenTheGateOpens) {
  RebuildGate gate;
  int passedAtOnce = 0;
  auto atOnce = std::make_shared<const std::function<void()>>([&] { ++passedAtOnce; });
  EXPECT_TRUE(gate.TryEnter(atOnce).has_value());

  std::optional<RebuildGate::Closed> closed(gate.Close());
  int woken = 0;
  bool openWhenWoken = false;
  auto wake = std::make_shared<const std::function<void()>>([&] {
    ++woken;
    openWhenWoken = gate.TryEnter().has_value();
  });
  int goneWoken = 0;
  auto gone = std::make_shared<const std::function<void()>>([&] { ++goneWoken; });
  EXPECT_FALSE(gate.TryEnter(wake).has_value());
  EXPECT_FALSE(gate.TryEnter(gone).has_value());
  EXPECT_FALSE(gate.TryEnter().has_value());
  gone.reset();
  EXPECT_EQ(woken, 0);
  closed.reset();
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(openWhenWoken);
  EXPECT_EQ(goneWoken, 0);
  EXPECT_EQ(passedAtOnce, 0);

  // Called at the opening that follows its TryEnter, not at later ones.
  gate.Close().Open();
  EXPECT_EQ(woken, 1);
}

// Enter passes an open gate at once; at a closed one it says so before it
// waits, and passes when the gate opens within the limit, else not at all.
TEST(RebuildGateTest, EnterWaitsUpToItsLimit) {
  RebuildGate gate;
  int waited = 0;
  const std::function<void()> beforeWait = [&] { ++waited; };
  EXPECT_TRUE(gate.Enter(milliseconds(0), beforeWait).has_value());
  EXPECT_EQ(waited, 0);

  std::optional<RebuildGate::Closed> closed(gate.Close());
  EXPECT_FALSE(gate.Enter(milliseconds(20), beforeWait).has_value());
  EXPECT_EQ(waited, 1);

  std::promise<void> waiting;
  auto entered = std::async(std::launch::async, [&] {
    return gate.Enter(std::chrono::seconds(30), [&] { waiting.set_value(); }).has_value();
  });
  // Bounded: an Enter that never says it waits fails here, not by hanging.
  EXPECT_EQ(waiting.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  closed.reset();
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(entered.get());
}

}  // namespace
}  // namespace previews
