// The gate that keeps requests for a folder out while a rebuild empties and
// refills it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace previews {

// Keeps requests for a folder out while a rebuild empties and refills it.
// Any thread may use it; a rebuild closes it, requests pass it (waiting, or
// asking to be called when it opens).
class RebuildGate {
 public:
  // While a Closed lives (or until its Open), requests wait at the gate.
  class [[nodiscard]] Closed {
   public:
    explicit Closed(RebuildGate* gate) : gate_(gate) {}
    Closed(Closed&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;
    ~Closed() { Open(); }
    void Open();

   private:
    RebuildGate* gate_;
  };
  // Held by a request between the gate and the end of its lookup.
  class [[nodiscard]] Pass {
   public:
    explicit Pass(RebuildGate* gate) : gate_(gate) {}
    Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

   private:
    RebuildGate* gate_;
  };

  // Closes the gate, then waits until the requests already past it are done.
  Closed Close();
  // Passes the gate, waiting at most `limit` while it is closed; `beforeWait`
  // runs (outside the gate's lock) when the request has to wait. Nullopt
  // when the gate was still closed at the limit.
  std::optional<Pass> Enter(std::chrono::milliseconds limit,
                            const std::function<void()>& beforeWait = {});
  // Passes the gate when it is open, without waiting; else nullopt, and
  // `onOpen` (when given) is called on the thread that next opens the gate,
  // unless it has been let go by then.
  std::optional<Pass> TryEnter(const std::shared_ptr<const std::function<void()>>& onOpen = {});

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  int inside_ = 0;       // guarded by mu_
  // Guarded by mu_: what is called at the next opening; those let go are
  // dropped as the list grows.
  std::vector<std::weak_ptr<const std::function<void()>>> onOpen_;
  std::size_t pruneAt_ = 64;
};

// How long a request waits for a rebuild before it is answered 503.
inline constexpr std::chrono::seconds kRebuildWaitLimit{30};

}  // namespace previews
