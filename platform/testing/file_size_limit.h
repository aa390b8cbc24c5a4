// Test helper: a child process whose files may grow only so far, as a disk
// that fills part way through a write.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>

#include "platform/testing/pipe.h"

namespace platform::testing {

// Runs fn in a child process in which a write past `bytes` into a file fails
// with "file too large" instead of ending the process, and gives what fn
// returned (empty when all is well), or how the child ended otherwise. fn
// reports with its return value: test assertions in the child are lost.
inline std::string WithFileSizeLimit(rlim_t bytes, const std::function<std::string()>& fn) {
  auto out = MakePipe();
  if (!out) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    out->read.reset();
    std::string msg;
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit r{bytes, bytes};
    try {
      msg = ::setrlimit(RLIMIT_FSIZE, &r) == 0 ? fn() : "setrlimit RLIMIT_FSIZE failed";
    } catch (...) {
      msg = "fn threw";
    }
    for (std::size_t done = 0; done < msg.size();) {
      const ssize_t n = ::write(out->write.get(), msg.data() + done, msg.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  out->write.reset();
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out->read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child ended with status " + std::to_string(status);
  }
  return got;
}

}  // namespace platform::testing
