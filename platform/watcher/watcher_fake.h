// A watcher for unit tests: it watches nothing by itself. Tests push events
// and errors with Emit and Fail, inject Add failures per path and read back
// which paths were added.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/watcher/watcher.h"

namespace platform {

class FakeWatcher : public Watcher {
 public:
  explicit FakeWatcher(std::size_t eventCapacity = kWatcherEventCapacity)
      : Watcher(eventCapacity) {}

  Error Add(const std::string& path) override;
  Error AddEntry(const std::string& dir, const std::string& name) override;
  Error Remove(const std::string& path) override;
  void Close() override;

  // Puts an event on the queue, waiting while it is full; false once closed.
  bool Emit(WatchEvent event);
  bool Fail(Error err);

  // Runs `hook` with the path after every successful Add (a test removes a
  // folder there to make it vanish during a walk).
  void OnAdd(std::function<void(const std::string&)> hook);
  // Makes every later Add of `path` fail with `err`.
  void FailAdd(const std::string& path, Error err);
  // Lets later Adds of `path` succeed again.
  void AllowAdd(const std::string& path);
  // Every successful Add, in call order (repeats included).
  std::vector<std::string> Added();
  // Every successful AddEntry as "dir/name", in call order.
  std::vector<std::string> AddedEntries();
  bool closed();

 private:
  std::mutex mu_;
  std::vector<std::string> added_;          // guarded by mu_
  std::vector<std::string> addedEntries_;   // guarded by mu_
  std::map<std::string, Error> addErrors_;  // guarded by mu_
  std::function<void(const std::string&)> onAdd_;  // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
};

}  // namespace platform
