#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace platform {
namespace {

using std::chrono::seconds;

TEST(ClockTest, AFakeStandsStillUntilMoved) {
  const Clock::time_point start = Clock::FromTimeT(1767323045);
  FakeClock clock(start);
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(seconds(90));
  EXPECT_EQ(clock.Now(), start + seconds(90));
  EXPECT_EQ(clock.FileNow(), clock.Now());
  clock.Set(start - seconds(5));
  EXPECT_EQ(Clock::ToTimeT(clock.Now()), 1767323040);
}

// The process's clock is the fake while its scope lasts, the one before it
// afterwards, scopes inside scopes included.
TEST(ClockTest, ScopedClocksPutTheOneBeforeBack) {
  const Clock* real = &TheClock();
  EXPECT_LT(std::chrono::abs(real->Now() - std::chrono::system_clock::now()), seconds(5));
  FakeClock outer(Clock::FromTimeT(100));
  FakeClock inner(Clock::FromTimeT(200));
  {
    const ScopedClock useOuter(outer);
    EXPECT_EQ(TheClock().Now(), Clock::FromTimeT(100));
    {
      const ScopedClock useInner(inner);
      EXPECT_EQ(TheClock().Now(), Clock::FromTimeT(200));
    }
    EXPECT_EQ(&TheClock(), &outer);
  }
  EXPECT_EQ(&TheClock(), real);
}

}  // namespace
}  // namespace platform
