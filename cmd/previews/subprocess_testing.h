// Runs the built tool as a child process for the end-to-end tests: chosen
// arguments (argv[0] included), working folder, extra environment and
// standard input; collects standard output and standard error separately and
// gives up after a time-out (the child is then killed).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/pipe.h"
#include "platform/unique_fd.h"

namespace cmd_previews::e2e {

inline std::string BinaryPath() {
  return std::string(PREVIEWS_BINARY_DIR) + "/cmd/previews/previews";
}

struct RunResult {
  int status = -1;  // exit status, or -1 when killed or not run
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> argv;                         // argv[0] first
  std::string cwd;                                       // empty: unchanged
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
  std::string stdin_text;                                // then end of input
  bool keep_stdin_open = false;                          // no end of input
  std::chrono::milliseconds timeout{30000};
  // Called in the parent once the child runs, with its pid (may signal it).
  std::function<void(pid_t)> on_start;
};

class Child {
 public:
  explicit Child(const RunOptions& o) : o_(o) {}

  bool Start() {
    auto in = platform::testing::MakePipe();
    auto out = platform::testing::MakePipe();
    auto err = platform::testing::MakePipe();
    if (!in || !out || !err) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::dup2(in->read.get(), 0);
      ::dup2(out->write.get(), 1);
      ::dup2(err->write.get(), 2);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (!o_.cwd.empty() && ::chdir(o_.cwd.c_str()) != 0) ::_exit(126);
      for (const auto& [k, v] : o_.env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : o_.argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(BinaryPath().c_str(), args.data());
      ::_exit(127);
    }
    // The child's ends, and the end of its input unless kept open, close as
    // Start returns, so that it sees the end of its input and we of its output.
    out_ = std::move(out->read);
    err_ = std::move(err->read);
    if (!o_.stdin_text.empty()) {
      (void)!::write(in->write.get(), o_.stdin_text.data(), o_.stdin_text.size());
    }
    if (o_.keep_stdin_open) in_ = std::move(in->write);
    deadline_ = std::chrono::steady_clock::now() + o_.timeout;
    return true;
  }

  // Reads output until `done` holds for what was read so far, the streams
  // end or the time-out passes; gives whether `done` held.
  bool ReadUntil(const std::function<bool(const std::string& out, const std::string& err)>& done) {
    while (out_ || err_) {
      if (done(r_.out, r_.err)) return true;
      if (!readSome()) break;
    }
    return done(r_.out, r_.err);
  }

  pid_t pid() const { return pid_; }

  // Reads until both streams end or the time-out passes, then reaps.
  RunResult Wait() {
    while (out_ || err_) {
      if (!readSome()) break;
    }
    if (r_.timed_out) ::kill(pid_, SIGKILL);
    out_.reset();
    err_.reset();
    in_.reset();
    int st = 0;
    ::waitpid(pid_, &st, 0);
    r_.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r_;
  }

 private:
  // One poll and read; false once the time-out has passed.
  bool readSome() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r_.timed_out = true;
      return false;
    }
    pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100))) < 0) return true;
    drain(fds[0], out_, r_.out);
    drain(fds[1], err_, r_.err);
    return true;
  }

  static void drain(const pollfd& p, platform::UniqueFd& fd, std::string& into) {
    if (!fd || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[4096];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else {
      fd.reset();
    }
  }

  RunOptions o_;
  pid_t pid_ = -1;
  platform::UniqueFd out_;
  platform::UniqueFd err_;
  platform::UniqueFd in_;  // kept open only when asked
  std::chrono::steady_clock::time_point deadline_;
  RunResult r_;
};

inline RunResult Run(const RunOptions& o) {
  Child c(o);
  if (!c.Start()) return {};
  if (o.on_start) o.on_start(c.pid());
  return c.Wait();
}

}  // namespace cmd_previews::e2e
