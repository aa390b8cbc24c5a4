/*
 * Implements the gate with one mutex and condition variable. Close marks the gate closed and waits
 * for inside_ to reach zero. Enter sleeps on the condition, and TryEnter records a weak callback
 * instead. Open wakes both kinds of waiter.
 */
#include "previews/serving/rebuild_gate.h"

#include <algorithm>

namespace previews {

void RebuildGate::Closed::Open() {
  if (gate_ == nullptr) return;
  std::vector<std::weak_ptr<const std::function<void()>>> waiting;
  {
    std::lock_guard lock(gate_->mu_);
    gate_->closed_ = false;
    // Callbacks are taken out under the lock and run after it is released, so a callback may call
    // TryEnter again without deadlock.
    waiting.swap(gate_->onOpen_);
    gate_->pruneAt_ = 64;
  }
  gate_->cv_.notify_all();
  // Cleared before the callbacks run, so a second Open, such as the destructor's, does nothing.
  gate_ = nullptr;
  for (const auto& w : waiting) {
    if (const auto call = w.lock()) (*call)();
  }
}

RebuildGate::Pass::~Pass() {
  if (gate_ == nullptr) return;
  std::lock_guard lock(gate_->mu_);
  if (--gate_->inside_ == 0) gate_->cv_.notify_all();
}

RebuildGate::Closed RebuildGate::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.wait(lock, [this] { return inside_ == 0; });
  return Closed(this);
}

std::optional<RebuildGate::Pass> RebuildGate::Enter(std::chrono::milliseconds limit,
                                                    const std::function<void()>& beforeWait) {
  std::unique_lock lock(mu_);
  if (closed_) {
    if (beforeWait) {
      lock.unlock();
      beforeWait();
      lock.lock();
    }
    if (!cv_.wait_for(lock, limit, [this] { return !closed_; })) return std::nullopt;
  }
  ++inside_;
  return Pass(this);
}

std::optional<RebuildGate::Pass> RebuildGate::TryEnter(
    const std::shared_ptr<const std::function<void()>>& onOpen) {
  std::lock_guard lock(mu_);
  if (!closed_) {
    ++inside_;
    return Pass(this);
  }
  if (onOpen != nullptr) {
    // Expired entries are dropped only when the list reaches the threshold, which is then reset to
    // twice the survivors, at least 64: 100 live entries set it to 200.
    if (onOpen_.size() >= pruneAt_) {
      std::erase_if(onOpen_, [](const auto& w) { return w.expired(); });
      pruneAt_ = std::max<std::size_t>(64, 2 * onOpen_.size());
    }
    onOpen_.push_back(onOpen);
  }
  return std::nullopt;
}

}  // namespace previews
