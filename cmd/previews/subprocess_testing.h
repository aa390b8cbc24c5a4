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
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return false;
    }
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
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
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (!o_.stdin_text.empty()) {
      (void)!::write(in[1], o_.stdin_text.data(), o_.stdin_text.size());
    }
    if (o_.keep_stdin_open) {
      in_fd_ = in[1];
    } else {
      ::close(in[1]);
    }
    deadline_ = std::chrono::steady_clock::now() + o_.timeout;
    return true;
  }

  // Reads output until `done` holds for what was read so far, the streams
  // end or the time-out passes; gives whether `done` held.
  bool ReadUntil(const std::function<bool(const std::string& out, const std::string& err)>& done) {
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      if (done(r_.out, r_.err)) return true;
      if (!readSome()) break;
    }
    return done(r_.out, r_.err);
  }

  pid_t pid() const { return pid_; }

  // Reads until both streams end or the time-out passes, then reaps.
  RunResult Wait() {
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      if (!readSome()) break;
    }
    if (r_.timed_out) ::kill(pid_, SIGKILL);
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    if (in_fd_ >= 0) ::close(in_fd_);
    out_fd_ = err_fd_ = in_fd_ = -1;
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
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100))) < 0) return true;
    drain(fds[0], out_fd_, r_.out);
    drain(fds[1], err_fd_, r_.err);
    return true;
  }

  static void drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else {
      ::close(fd);
      fd = -1;
    }
  }

  RunOptions o_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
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
