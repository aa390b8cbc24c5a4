/*
 * Implements TempDirs. Each method that reads or changes dirs_ takes mu_ first, except
 * RemoveFrozen, which relies on the lock Freeze took and never released. Add runs the maker under
 * that lock, so making and listing a folder are one step.
 */
#include "previews/temp_dirs.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fsutil.h"
#include "previews/descriptors.h"

namespace previews {

platform::Result<std::string> TempDirs::Make(const std::string& pattern) {
  return Add([&pattern] { return platform::MakeTempDir(pattern); });
}

platform::Result<std::string> TempDirs::Add(
    const std::function<platform::Result<std::string>()>& make) {
  std::lock_guard lock(mu_);
  auto dir = make();
  if (dir) dirs_.push_back(*dir);
  return dir;
}

void TempDirs::BeforeFreeze(const std::function<void()>& f) {
  std::lock_guard lock(mu_);
  f();
}

TempDirFailures TempDirs::RemoveAll(bool ending) {
  std::lock_guard lock(mu_);
  return removeLocked(ending);
}

// Locks with no matching unlock, so mu_ stays held by this thread.
void TempDirs::Freeze() { mu_.lock(); }

// Takes no lock: mu_ is already held by the freezing thread.
TempDirFailures TempDirs::RemoveFrozen() { return removeLocked(/*ending=*/true); }

std::vector<std::string> TempDirs::List() const {
  std::lock_guard lock(mu_);
  return dirs_;
}

TempDirFailures TempDirs::removeLocked(bool ending) {
  releaseReserve();
  TempDirFailures failures;
  for (const std::string& dir : dirs_) {
    // A disk that takes its time over each removal (a build's files were
    // just flushed) gets through several at once.
    platform::UnlinkFilesInParallel(dir, 8);
    platform::Error err = removeDir(dir);
    // Retried once, and only when ending, after closeSockets frees descriptors.
    if (err && err.Is(platform::kTooManyFiles) && ending) {
      closeSockets();
      err = removeDir(dir);
    }
    if (err) failures.emplace_back(dir, std::move(err));
  }
  // Failed folders are dropped too, so they are reported once and never retried.
  dirs_.clear();
  return failures;
}

}  // namespace previews
