/*
 * FakeWatcher records successful Add and AddEntry calls under one mutex and fails them for paths
 * set with FailAdd. It hands the events and errors that tests push straight to the base class's
 * queues.
 */
#include "platform/watcher/watcher_fake.h"

#include <utility>

namespace platform {

Error FakeWatcher::Add(const std::string& path) {
  // The hook is copied under the lock and run after the lock is released, so it may call back into
  // the fake without deadlocking on mu_. A failed Add neither records the path nor runs the hook.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    if (auto it = addErrors_.find(path); it != addErrors_.end()) return it->second;
    added_.push_back(path);
    hook = onAdd_;
  }
  if (hook) hook(path);
  return Error();
}

void FakeWatcher::OnAdd(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  onAdd_ = std::move(hook);
}

Error FakeWatcher::AddEntry(const std::string& dir, const std::string& name) {
  std::lock_guard lock(mu_);
  // Only a failure set for the folder applies, and no hook runs here.
  if (auto it = addErrors_.find(dir); it != addErrors_.end()) return it->second;
  addedEntries_.push_back(dir + "/" + name);
  return Error();
}

// Remove always succeeds and records nothing.
Error FakeWatcher::Remove(const std::string&) { return Error(); }

void FakeWatcher::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  events_->Close();
  errors_->Close();
}

bool FakeWatcher::Emit(WatchEvent event) { return events_->Send(std::move(event)); }

bool FakeWatcher::Fail(Error err) { return errors_->Send(std::move(err)); }

void FakeWatcher::FailAdd(const std::string& path, Error err) {
  std::lock_guard lock(mu_);
  addErrors_[path] = std::move(err);
}

void FakeWatcher::AllowAdd(const std::string& path) {
  std::lock_guard lock(mu_);
  addErrors_.erase(path);
}

std::vector<std::string> FakeWatcher::Added() {
  std::lock_guard lock(mu_);
  return added_;
}

std::vector<std::string> FakeWatcher::AddedEntries() {
  std::lock_guard lock(mu_);
  return addedEntries_;
}

bool FakeWatcher::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace platform
