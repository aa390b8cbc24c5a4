/*
 * Takes a BuildSnapshot on a jthread while the caller waits. Spoil stops and joins that thread and
 * drops its result. Take joins it and moves the snapshot out, so only the thread writes the
 * snapshot until joined.
 */
#include "previews/early_snapshot.h"

#include <system_error>
#include <utility>

namespace previews {

void EarlySnapshot::Start(std::string contentSpecPath, std::vector<std::string> tops,
                          std::function<void()> taken) {
  // Drops any earlier snapshot, so one thread at most is running.
  Spoil();
  try {
    thread_ = std::jthread([this, spec = std::move(contentSpecPath), tops = std::move(tops),
                            taken = std::move(taken)](std::stop_token stop) {
      snapshot_ = BuildSnapshot::Take(spec, tops, DigestLimits{}, stop);
      if (taken && !stop.stop_requested()) taken();
    });
  } catch (const std::system_error&) {
    // The rebuild takes its own.
  }
}

void EarlySnapshot::Spoil() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  snapshot_ = BuildSnapshot();
}

std::optional<BuildSnapshot> EarlySnapshot::Take() {
  if (!thread_.joinable()) return std::nullopt;
  // Once joined, thread_ is no longer joinable, so a second Take returns none.
  thread_.join();
  return std::optional<BuildSnapshot>(std::move(snapshot_));
}

}  // namespace previews
