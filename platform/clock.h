// The clock of every time rule: wall-clock time, as file times and HTTP
// dates count it. Rules read the process's clock, TheClock(); it is the
// system's unless a test has put a FakeClock in its place with ScopedClock,
// so that a test advances time instead of sleeping.
//
// Threads: Now and FileNow are safe from any thread, a FakeClock's Advance
// too. A ScopedClock is made and ended by a test's own thread while no
// other thread reads the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>

namespace platform {

class Clock {
 public:
  using duration = std::chrono::system_clock::duration;
  using time_point = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // Now, as the system clock counts it.
  virtual time_point Now() const = 0;
  // Now, as the file system stamps a file changed now: its clock is coarser
  // than the system clock and may lag it by a tick.
  virtual time_point FileNow() const = 0;

  static std::time_t ToTimeT(time_point t) { return std::chrono::system_clock::to_time_t(t); }
  static time_point FromTimeT(std::time_t t) { return std::chrono::system_clock::from_time_t(t); }
};

// The system's clock.
class SystemClock final : public Clock {
 public:
  time_point Now() const override;
  time_point FileNow() const override;
};

// A clock that stands still until a test moves it; the file system's time
// is the same.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(time_point start = {}) : now_(start.time_since_epoch().count()) {}
  time_point Now() const override { return time_point(duration(now_.load())); }
  time_point FileNow() const override { return Now(); }
  void Advance(duration d) { now_.fetch_add(d.count()); }
  void Set(time_point t) { now_.store(t.time_since_epoch().count()); }

 private:
  std::atomic<duration::rep> now_;
};

// The process's clock.
const Clock& TheClock();

// Makes `clock` the process's clock until it goes, then puts back the one
// before. `clock` must outlive it.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* before_;
};

}  // namespace platform
