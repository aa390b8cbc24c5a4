// A typed, bounded queue between threads, in the manner of a channel.
//
// Capacity 0 is a rendezvous: Send returns only once a receiver has taken the
// value. Capacity n > 0 buffers up to n values; Send waits while the buffer is
// full. Close wakes every waiter: later sends fail, receivers drain what is
// buffered and then get nothing.
//
// To wait on several queues at once, subscribe one Selector to each of them
// and loop:
//
//   auto sel = std::make_shared<platform::Selector>();
//   a.Subscribe(sel); b.Subscribe(sel);
//   for (;;) {
//     auto gen = sel->Generation();
//     if (auto v = a.TryReceive()) { ... continue; }
//     if (auto v = b.TryReceive()) { ... continue; }
//     sel->WaitChange(gen);   // or WaitChangeFor(gen, timeout)
//   }
//
// A queue notifies its selectors whenever a value becomes available or the
// queue is closed, so the generation test loses no wake-up.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

class Selector {
 public:
  std::uint64_t Generation() {
    std::lock_guard lock(mu_);
    return gen_;
  }
  // Waits until something was notified after `seen` was read.
  void WaitChange(std::uint64_t seen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return gen_ != seen; });
  }
  // As WaitChange, for at most `timeout`; true when notified.
  template <class Rep, class Period>
  bool WaitChangeFor(std::uint64_t seen, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return gen_ != seen; });
  }
  template <class Clock, class Duration>
  bool WaitChangeUntil(std::uint64_t seen, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return gen_ != seen; });
  }
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++gen_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t gen_ = 0;
};

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity = 0) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Blocks until the value is buffered (capacity > 0) or taken (capacity 0).
  // False when the queue is or becomes closed before that.
  bool Send(T value) { return sendUntil(std::move(value), std::nullopt); }

  // As Send, giving up after `timeout`; a value not yet taken from a
  // rendezvous queue is withdrawn. False on time-out or close.
  template <class Rep, class Period>
  bool SendFor(T value, std::chrono::duration<Rep, Period> timeout) {
    return sendUntil(std::move(value), std::chrono::steady_clock::now() + timeout);
  }

  // Buffers the value only if that needs no waiting (never for capacity 0).
  bool TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
      items_.push_back({std::move(value), nullptr});
    }
    changed();
    return true;
  }

  // Blocks until a value is there; nullopt once closed and drained.
  std::optional<T> Receive() { return receiveUntil(std::nullopt); }

  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    return receiveUntil(std::chrono::steady_clock::now() + timeout);
  }

  std::optional<T> TryReceive() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out = take();
    }
    cv_.notify_all();
    return out;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // Pending rendezvous values were never taken: their senders fail.
      if (capacity_ == 0) items_.clear();
    }
    cv_.notify_all();
    notifySelectors();
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Number of values waiting to be received.
  std::size_t size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  void Subscribe(const std::shared_ptr<Selector>& sel) {
    std::lock_guard lock(mu_);
    selectors_.push_back(sel);
  }

 private:
  struct Item {
    T value;
    // Set for a rendezvous value; flipped when a receiver takes it.
    std::shared_ptr<bool> taken;
  };

  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  template <class Pred>
  bool waitFor(std::unique_lock<std::mutex>& lock, const Deadline& deadline, Pred pred) {
    if (!deadline) {
      cv_.wait(lock, pred);
      return true;
    }
    return cv_.wait_until(lock, *deadline, pred);
  }

  bool sendUntil(T value, Deadline deadline) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0) {
      if (!waitFor(lock, deadline, [&] { return closed_ || items_.size() < capacity_; }) ||
          closed_) {
        return false;
      }
      items_.push_back({std::move(value), nullptr});
      lock.unlock();
      changed();
      return true;
    }
    auto taken = std::make_shared<bool>(false);
    items_.push_back({std::move(value), taken});
    lock.unlock();
    changed();
    lock.lock();
    waitFor(lock, deadline, [&] { return closed_ || *taken; });
    if (*taken) return true;
    // Timed out or closed before a receiver came: withdraw the value (Close
    // may have dropped it already).
    auto it =
        std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.taken == taken; });
    if (it != items_.end()) items_.erase(it);
    return false;
  }

  std::optional<T> receiveUntil(Deadline deadline) {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      if (!waitFor(lock, deadline, [&] { return closed_ || !items_.empty(); }) || items_.empty()) {
        return std::nullopt;
      }
      out = take();
    }
    cv_.notify_all();
    return out;
  }

  // Called with mu_ held.
  T take() {
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.taken) *item.taken = true;
    return std::move(item.value);
  }

  void changed() {
    cv_.notify_all();
    notifySelectors();
  }

  void notifySelectors() {
    std::vector<std::shared_ptr<Selector>> live;
    {
      std::lock_guard lock(mu_);
      for (auto it = selectors_.begin(); it != selectors_.end();) {
        if (auto s = it->lock()) {
          live.push_back(std::move(s));
          ++it;
        } else {
          it = selectors_.erase(it);
        }
      }
    }
    for (auto& s : live) s->Notify();
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  std::vector<std::weak_ptr<Selector>> selectors_;
  bool closed_ = false;
};

}  // namespace platform
