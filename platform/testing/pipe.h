// Test helper: a pipe whose two ends are owned, for talking to a child
// process or a thread under test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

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

// A console nobody reads: fills the pipe, so that the next write to it
// blocks, and gives a stream on its write end, which the stream then owns
// (nullptr, the end kept, when none can be made).
inline std::FILE* BlockedConsole(Pipe& pipe) {
  ::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK);
  const std::string junk(4096, 'j');
  while (::write(pipe.write.get(), junk.data(), junk.size()) > 0) {
  }
  ::fcntl(pipe.write.get(), F_SETFL, 0);
  std::FILE* console = ::fdopen(pipe.write.get(), "w");
  if (console != nullptr) pipe.write.release();
  return console;
}

}  // namespace platform::testing
