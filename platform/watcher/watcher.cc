/*
 * Turns a set of watch op bits into readable text.
 */
#include "platform/watcher/watcher.h"

#include <array>
#include <utility>

namespace platform {

std::string WatchOpsText(std::uint32_t ops) {
  static constexpr std::array<std::pair<WatchOp, const char*>, 5> kNames = {{
      {kWatchCreate, "CREATE"},
      {kWatchWrite, "WRITE"},
      {kWatchRemove, "REMOVE"},
      {kWatchRename, "RENAME"},
      {kWatchChmod, "CHMOD"},
  }};
  std::string out;
  // Names follow bit order, joined by '|', so kWatchCreate | kWatchRemove gives "CREATE|REMOVE"
  // and zero gives an empty string.
  for (const auto& [op, name] : kNames) {
    if ((ops & op) == 0) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

}  // namespace platform
