#include "previews/serving/rebuild_gate.h"

namespace previews {

void RebuildGate::Closed::Open() {
  if (gate_ == nullptr) return;
  {
    std::lock_guard lock(gate_->mu_);
    gate_->closed_ = false;
  }
  gate_->cv_.notify_all();
  gate_ = nullptr;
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

}  // namespace previews
