// A file-system watcher: non-recursive watches on files and folders, an event
// queue and an error queue.
//
// A watch on a folder reports changes of the folder's direct entries (the
// event's path is the folder joined with the entry's name); a watch on a file
// reports changes of that file. Events arrive on Events(), a queue of bounded
// capacity: while it is full the backend stops reading, so the system's own
// queue fills and its overflow is reported on Errors(). Close wakes every
// waiter and closes both queues; it may be called more than once.
//
// A watched folder that is renamed keeps its watch, and the watch and those
// of the watched folders below it report under the new name from then on.
//
// Threads: Add, AddEntry, Remove and Close may be called from any thread. The
// queues are meant for one consumer (the serve loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <string>

#include "platform/error.h"
#include "platform/queue.h"

namespace platform {

// What happened to a path; an event may carry several at once.
enum WatchOp : std::uint32_t {
  kWatchCreate = 1u << 0,
  kWatchWrite = 1u << 1,
  kWatchRemove = 1u << 2,
  kWatchRename = 1u << 3,
  kWatchChmod = 1u << 4,
};

struct WatchEvent {
  std::string path;
  std::uint32_t ops = 0;

  bool Has(WatchOp op) const { return (ops & op) != 0; }
  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

// "CREATE|WRITE" and so on, for log lines and test failures.
std::string WatchOpsText(std::uint32_t ops);

// The kind of the error that reports an overflow of the system's queue:
// events were lost, and the watches themselves may be out of date.
inline constexpr std::string_view kWatchOverflow = "watch_overflow";

// The kind of the error of Add for a path that may not be read (EACCES): a
// folder made unreadable by its owner, which a watch can be set on again once
// it can be read.
inline constexpr std::string_view kWatchNoAccess = "watch_no_access";

// The capacity of the event queue the preview tool uses.
inline constexpr std::size_t kWatcherEventCapacity = 50;

class Watcher {
 public:
  explicit Watcher(std::size_t eventCapacity)
      : events_(std::make_shared<Queue<WatchEvent>>(eventCapacity)),
        errors_(std::make_shared<Queue<Error>>(1)) {}
  virtual ~Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the path itself (not the folders inside a folder). Watching a
  // path twice is no error. Failures carry the system's text alone, such as
  // "no space left on device" when the watch limit is reached; a missing path
  // gives kind kNotExist, one that may not be read kind kWatchNoAccess.
  virtual Error Add(const std::string& path) = 0;
  // Watches the folder `dir` for its one entry `name` only: that entry's
  // creation, changes, removal and renaming, whether or not it exists yet.
  // A folder also watched with Add reports all its entries.
  virtual Error AddEntry(const std::string& dir, const std::string& name) = 0;
  virtual Error Remove(const std::string& path) = 0;
  virtual void Close() = 0;

  const std::shared_ptr<Queue<WatchEvent>>& Events() const { return events_; }
  const std::shared_ptr<Queue<Error>>& Errors() const { return errors_; }

 protected:
  std::shared_ptr<Queue<WatchEvent>> events_;
  std::shared_ptr<Queue<Error>> errors_;
};

// The platform's watcher (inotify on Linux).
Result<std::unique_ptr<Watcher>> NewWatcher(std::size_t eventCapacity = kWatcherEventCapacity);

}  // namespace platform
