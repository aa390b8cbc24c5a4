// The old entries of the build folder, taken out of it by one rename each so
// that a rebuild does not wait while they are removed file by file.
//
// The trash is a folder beside the build folder, on the same file system,
// that its owner lists with the run's temporary folders: an interrupt removes
// it with the others, wherever the removal here has got to. Threads of its
// own, started for each removal and ended with it, remove what the trash
// holds once told to (Empty), never following a link, and pause while a build runs (Pause), so that a rebuild does not
// share the disk with the removal of the build before. Take, Pause, Empty,
// HoldsAny and EmptyNow are called by one thread (the serve loop); the
// destructor waits for the removal under way and then removes the trash
// folder itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "embeddedbuild/build.h"
#include "platform/fsutil.h"

namespace previews {

class BuildTrash {
 public:
  // `dir`: an existing folder of ours on the build folder's file system.
  explicit BuildTrash(std::string dir);
  ~BuildTrash();
  BuildTrash(const BuildTrash&) = delete;
  BuildTrash& operator=(const BuildTrash&) = delete;

  const std::string& dir() const { return dir_; }

  // Moves `path` into the trash. False when it cannot be moved (the trash
  // is gone, another file system, no room for the name): it stays where it
  // was.
  bool Take(const std::string& path);
  // Holds the removal under way until the next Empty.
  void Pause();
  // Has what was taken so far removed on the trash's thread (on the
  // caller's when no thread can be had).
  void Empty();
  // Whether something taken is not removed yet.
  bool HoldsAny();
  // Removes what was taken so far and returns once it is gone.
  void EmptyNow();

 private:
  void run();
  void removeContents();
  // Waits while paused (the removers call it between folders).
  void waitWhilePaused();

  const std::string dir_;
  std::uint64_t taken_ = 0;  // serve loop only: names within the trash

  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_: the entries taken before the last Empty, and those
  // taken before the last finished removal began (all of them gone).
  std::uint64_t asked_ = 0;
  std::uint64_t done_ = 0;
  bool paused_ = false;   // guarded by mu_
  bool stop_ = false;     // guarded by mu_
  bool running_ = false;  // guarded by mu_: thread_ is removing
  std::thread thread_;
};

// Empties the build folder of `entries`: each goes into `trash` (null for
// none) or, where it cannot, is removed in place. Failures are ignored.
void emptyBuildFolder(const std::string& buildDir, const std::vector<platform::DirEntry>& entries,
                      BuildTrash* trash);

// Whether the build failed for want of room on the disk.
bool outOfSpace(const embeddedbuild::BuildOutput& out);

}  // namespace previews
