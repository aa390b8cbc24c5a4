#include "previews/build_trash.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "buildcommon/build_result.h"
#include "platform/fsutil.h"

namespace previews {

BuildTrash::BuildTrash(std::string dir) : dir_(std::move(dir)) {}

BuildTrash::~BuildTrash() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    paused_ = false;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  (void)platform::RemoveAll(dir_);
}

bool BuildTrash::Take(const std::string& path) {
  // A number of its own for each entry: names from different builds meet
  // here while an older one is still being removed. A rename moves a link
  // as it is, never what it points to.
  const std::uint64_t n = taken_ + 1;
  if (std::rename(path.c_str(), fmt::format("{}/{}", dir_, n).c_str()) != 0) return false;
  taken_ = n;
  return true;
}

void BuildTrash::Pause() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

void BuildTrash::waitWhilePaused() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !paused_ || stop_; });
}

void BuildTrash::Empty() {
  std::unique_lock lock(mu_);
  asked_ = taken_;
  paused_ = false;
  changed_.notify_all();
  if (running_ || asked_ <= done_) return;
  // The last removal's thread has ended, or is about to: it needs the lock
  // no more.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread([this] { run(); });
    running_ = true;
  } catch (const std::system_error&) {
    // No thread to be had: the caller removes it.
    lock.unlock();
    removeContents();
    lock.lock();
    done_ = asked_;
  }
}

bool BuildTrash::HoldsAny() {
  std::lock_guard lock(mu_);
  return done_ < taken_;
}

void BuildTrash::EmptyNow() {
  Empty();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return done_ >= asked_ || !running_; });
}

void BuildTrash::run() {
  std::unique_lock lock(mu_);
  // Ends once nothing is asked for, so that no thread waits idle.
  while (!stop_ && asked_ > done_) {
    const std::uint64_t target = asked_;
    lock.unlock();
    removeContents();
    lock.lock();
    done_ = target;
    changed_.notify_all();
  }
  running_ = false;
  changed_.notify_all();
}

// Fewer removers than the interrupt's: they share the disk with a rebuild
// that may begin meanwhile.
constexpr int kRemovers = 4;

void BuildTrash::removeContents() {
  platform::UnlinkFilesInParallel(dir_, kRemovers, [this] { waitWhilePaused(); });
  auto entries = platform::ListDir(dir_);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    waitWhilePaused();
    (void)platform::RemoveAll(dir_ + "/" + e.name);
  }
}

void emptyBuildFolder(const std::string& buildDir, const std::vector<platform::DirEntry>& entries,
                      BuildTrash* trash) {
  for (const platform::DirEntry& entry : entries) {
    const std::string path = buildDir + "/" + entry.name;
    if (trash == nullptr || !trash->Take(path)) (void)platform::RemoveAll(path);
  }
}

bool outOfSpace(const embeddedbuild::BuildOutput& out) {
  static const std::string kTexts[] = {platform::ErrnoText(ENOSPC), platform::ErrnoText(EDQUOT)};
  auto names = [](const std::string& text) {
    for (const std::string& t : kTexts) {
      if (text.find(t) != std::string::npos) return true;
    }
    return false;
  };
  if (names(out.error.message())) return true;
  if (!out.result) return false;
  for (const buildcommon::BuildResultLog& log : out.result->Logs) {
    if (names(log.Message) || names(log.Error.message())) return true;
  }
  return false;
}

}  // namespace previews
