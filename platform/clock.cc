/*
 * Implements the system clock and the process-wide clock pointer, which starts at a static
 * SystemClock. ScopedClock swaps a clock in and puts the previous one back on destruction, so
 * nested scopes unwind in reverse order.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {
namespace {

const SystemClock kSystemClock;
std::atomic<const Clock*> current{&kSystemClock};

}  // namespace

Clock::time_point SystemClock::Now() const { return std::chrono::system_clock::now(); }

Clock::time_point SystemClock::FileNow() const {
  // CLOCK_REALTIME_COARSE reads a tick-resolution realtime clock, so the result can lag Now.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  auto since = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return time_point(std::chrono::duration_cast<duration>(since));
}

const Clock& TheClock() { return *current.load(std::memory_order_acquire); }

ScopedClock::ScopedClock(const Clock& clock)
    : before_(current.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { current.store(before_, std::memory_order_release); }

}  // namespace platform
