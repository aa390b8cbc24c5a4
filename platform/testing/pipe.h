// Test helper: a pipe whose two ends are owned, for talking to a child
// process or a thread under test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "platform/unique_fd.h"

namespace platform::testing {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A new pipe with `flags` (pipe2) on both ends, or nullopt (errno says why).
inline std::optional<Pipe> MakePipe(int flags = O_CLOEXEC) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace platform::testing
