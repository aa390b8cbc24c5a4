// How the build starts its threads: the per-locale tasks, the static copy
// and the copy pool's workers.
//
// A machine may refuse a new thread (a low process limit, for instance);
// startThread then throws std::system_error, and every caller does the work
// on its own thread instead. Tests replace the starter to play such a
// machine; the replacement must not happen while a build runs.
#pragma once

#include <functional>
#include <thread>

namespace embeddedbuild {

using threadStarter = std::function<std::jthread(std::function<void()>)>;

// Runs fn on a new thread.
std::jthread startThread(std::function<void()> fn);

// Puts `s` in place of the starter while it lives (tests), then the one
// before it. Made and ended while the build starts no thread.
class ThreadStarterForTest {
 public:
  explicit ThreadStarterForTest(threadStarter s);
  ~ThreadStarterForTest();
  ThreadStarterForTest(const ThreadStarterForTest&) = delete;
  ThreadStarterForTest& operator=(const ThreadStarterForTest&) = delete;

 private:
  threadStarter before_;
};

}  // namespace embeddedbuild
