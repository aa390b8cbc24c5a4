// What the builds of a run share with the waiting phase that starts them:
// the stop source every build carries, what the last build saw as it began
// and what it left in the build folder, the snapshot the watch loop took for
// the next rebuild, the trash for the old builds, the rebuild gate, and the
// watch mode's ticks and counts of events and snapshots.
//
// Threads: the serve loop alone calls the methods but for StopBuild and
// StopToken (any thread; neither waits) and the counts (any thread).
// The gate is shared with the requests for the build folder, and guarded
// by its own lock; the trash runs removals on threads of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <utility>

#include "embeddedbuild/build_record.h"
#include "platform/queue.h"
#include "previews/build_snapshot.h"
#include "previews/build_trash.h"
#include "previews/serving/rebuild_gate.h"

namespace previews {

class TempDirs;

class BuildRunner {
 public:
  BuildRunner();
  ~BuildRunner();
  BuildRunner(const BuildRunner&) = delete;
  BuildRunner& operator=(const BuildRunner&) = delete;

  // Made once per run and passed in every build: the interrupt stops the
  // running build through it.
  std::stop_token StopToken() const { return stop_.get_token(); }
  // Ends the running build at its next file, and every later one.
  void StopBuild() { stop_.request_stop(); }

  // What the last build saw as it began: events on paths still as it saw
  // them are stale.
  const BuildSnapshot& lastBuildSaw() const { return lastBuildSaw_; }
  void SetLastBuildSaw(BuildSnapshot saw) { lastBuildSaw_ = std::move(saw); }
  // SetLastBuildSaw, giving what the build before saw.
  BuildSnapshot ExchangeLastBuildSaw(BuildSnapshot saw);

  // A snapshot the watch loop took for the next rebuild while it waited,
  // with no event since it began; that rebuild begins with it instead of
  // taking its own.
  void SetNextSnapshot(BuildSnapshot s) { next_ = std::move(s); }
  // The snapshot set for this rebuild, if any; none is left.
  std::optional<BuildSnapshot> TakeNextSnapshot() { return std::exchange(next_, std::nullopt); }

  // The paths the watcher reported (or the idle check found changed) since
  // the rebuild before began, whatever their state says: the next rebuild
  // copies and reads them again, since some changes move no time of a file
  // (a file system whose change time follows the modification time put back,
  // one that keeps times to the second). `all`: it keeps nothing (events were
  // lost, or the author asked for a rebuild from what is on disk).
  struct Reported {
    std::unordered_set<std::string> paths;
    bool all = false;
  };
  void Report(const std::string& path) { reported_.paths.insert(path); }
  void ReportAll() { reported_.all = true; }
  const Reported& reported() const { return reported_; }
  // What was reported; nothing is left.
  Reported TakeReported() { return std::exchange(reported_, Reported{}); }

  // What that build left in the build folder; null when the next rebuild
  // starts from an empty folder (the build failed, or made no record).
  const std::shared_ptr<const embeddedbuild::BuildRecord>& built() const { return built_; }
  void SetBuilt(std::shared_ptr<const embeddedbuild::BuildRecord> built) {
    built_ = std::move(built);
  }

  // The trash beside `buildDir`, made on first use and listed in `dirs`
  // (made under their lock, so that an interrupt never misses it); null when
  // it cannot be made.
  BuildTrash* TrashFor(const std::string& buildDir, TempDirs& dirs);
  // The trash once made, else null.
  BuildTrash* trash() const { return trash_.get(); }
  // Removes the trash with its content, once no request reads the build
  // folder any more.
  void RemoveTrash() { trash_.reset(); }

  // Closed by a rebuild while it empties and refills the build folder;
  // requests for the build folder wait at it.
  const std::shared_ptr<RebuildGate>& gate() const { return gate_; }
  // Called by a rebuild once the build folder is whole again, just before
  // it opens the gate.
  void BeforeGateOpens() const;
  // Has BeforeGateOpens call `f` (tests hold a rebuild there).
  void SetBeforeGateOpensForTest(std::function<void()> f) { beforeGateOpens_ = std::move(f); }

  // When set, the watch mode takes its ticks from here instead of its own
  // clock.
  const std::shared_ptr<platform::Queue<bool>>& ticks() const { return ticks_; }
  void SetTicksForTest(std::shared_ptr<platform::Queue<bool>> ticks) { ticks_ = std::move(ticks); }

  // How long the watch mode waits, once idle, before it checks the kept
  // copies against their sources (copy_check.h).
  std::chrono::milliseconds copyCheckPause() const { return copyCheckPause_; }
  void SetCopyCheckPause(std::chrono::milliseconds pause) { copyCheckPause_ = pause; }

  // Counts a watcher event the watch mode has handled (tests wait on it).
  void CountEvent() { eventsHandled_.fetch_add(1); }
  int eventsHandled() const { return eventsHandled_.load(); }
  // Counts a snapshot the watch mode took while it waited (any thread;
  // tests wait on it).
  void CountEarlySnapshot() { earlySnapshots_.fetch_add(1); }
  int earlySnapshots() const { return earlySnapshots_.load(); }

 private:
  std::stop_source stop_;
  BuildSnapshot lastBuildSaw_;
  std::optional<BuildSnapshot> next_;
  Reported reported_;
  std::shared_ptr<const embeddedbuild::BuildRecord> built_;
  // Where a rebuild moves the build folder's old entries.
  std::unique_ptr<BuildTrash> trash_;
  std::shared_ptr<RebuildGate> gate_;
  std::function<void()> beforeGateOpens_;
  std::shared_ptr<platform::Queue<bool>> ticks_;
  std::chrono::milliseconds copyCheckPause_{2000};
  std::atomic<int> eventsHandled_{0};
  std::atomic<int> earlySnapshots_{0};
};

}  // namespace previews
