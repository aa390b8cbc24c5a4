/*
 * Starts the build's threads through one process-wide starter that a test may swap in and out.
 */
#include "embeddedbuild/threads.h"

#include <utility>

namespace embeddedbuild {
namespace {

threadStarter& starter() {
  static threadStarter s;
  return s;
}

}  // namespace

std::jthread startThread(std::function<void()> fn) {
  // An empty starter, the default, means a plain std::jthread.
  if (starter()) return starter()(std::move(fn));
  return std::jthread(std::move(fn));
}

ThreadStarterForTest::ThreadStarterForTest(threadStarter s)
    : before_(std::exchange(starter(), std::move(s))) {}

ThreadStarterForTest::~ThreadStarterForTest() { starter() = std::move(before_); }

}  // namespace embeddedbuild
