// A build snapshot taken on a thread of its own while the watch loop waits
// for its tick, so that the rebuild at the tick need not take one first.
//
// The loop starts one once the watcher's events have paused, at most one
// between two ticks, and spoils it at the next event or watcher error: such
// a snapshot may not show what the event tells, and the rebuild then takes
// its own. One that nothing spoiled
// saw every path as the rebuild would at its tick, as far as the watcher can
// tell.
//
// Threads: the serve loop alone calls the methods. The snapshot is written
// by the thread that takes it, and read only after that thread is joined.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "previews/build_snapshot.h"

namespace previews {

class EarlySnapshot {
 public:
  EarlySnapshot() = default;
  EarlySnapshot(const EarlySnapshot&) = delete;
  EarlySnapshot& operator=(const EarlySnapshot&) = delete;
  // Stops a snapshot still being taken, and waits for its thread.
  ~EarlySnapshot() { Spoil(); }

  // Starts taking a snapshot of the content spec and the top folders, as
  // BuildSnapshot::Take does, and calls `taken` on its thread once it is
  // whole; none starts when no thread can be had.
  void Start(std::string contentSpecPath, std::vector<std::string> tops,
             std::function<void()> taken = {});
  bool started() const { return thread_.joinable(); }
  // Something may have changed since it began: it stops and is dropped.
  void Spoil();
  // The snapshot started and not spoiled since, once it is whole; none
  // otherwise. Either way none is started afterwards.
  std::optional<BuildSnapshot> Take();

 private:
  std::jthread thread_;
  BuildSnapshot snapshot_;  // written by thread_ until it is joined
};

}  // namespace previews
