// Helpers for the builder's tests: file makers, a machine that refuses
// threads, and a child process with limits. The scoped temporary folder and
// the file reader are platform/testing's.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "embeddedbuild/build.h"
#include "embeddedbuild/threads.h"
#include "platform/testing/pipe.h"

namespace embeddedbuild::testing {

// The input the preview passes, for one repository and build folder.
inline BuildInput inputFor(const std::string& repo, const std::string& build) {
  BuildInput in;
  in.SourceRepoPath = repo;
  in.DestinationBuildPath = build;
  in.ContentID = "content-id";
  in.SkipZVSChecks = true;
  in.ContentSpecMaxSizeBytes = 307200;
  return in;
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Every path below root, relative to it, in name order.
inline std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    paths.push_back(std::filesystem::relative(e.path(), root).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

inline unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// While alive, the build gets `allowed` new threads and is then refused
// more, as on a machine out of processes (std::system_error), or with what
// `refuse` throws.
class ThreadLimit {
 public:
  explicit ThreadLimit(int allowed, std::function<void()> refuse = refuseThread)
      : allowed_(allowed), starter_([this, refuse](std::function<void()> fn) {
          if (allowed_.fetch_sub(1) <= 0) refuse();
          return std::jthread(std::move(fn));
        }) {}
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

  static void refuseThread() {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }

 private:
  std::atomic<int> allowed_;
  ThreadStarterForTest starter_;
};

// The user and group that an unprivileged child becomes.
inline constexpr uid_t kNobody = 65534;

// Where a folder for an unprivileged child goes: the temporary folder when
// every folder on the way to it lets others through, else /tmp.
inline std::filesystem::path sharedTempBase() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (std::filesystem::path p = base;; p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return "/tmp";
    if (p == p.parent_path()) return base;
  }
}

// As root, gives root and everything below it to the user an unprivileged
// child becomes, so that such a child may use it wherever the checkout lies
// (a checkout inside a folder that only its owner may enter, for one).
inline bool giveToUnprivileged(const std::string& root) {
  if (::geteuid() != 0) return true;
  if (::lchown(root.c_str(), kNobody, kNobody) != 0) return false;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), kNobody, kNobody) != 0) return false;
  }
  return !ec;
}

// Limits for inChild.
struct ChildLimits {
  bool unprivileged = false;              // as root, become the user nobody first;
                                          // it reads only what giveToUnprivileged gave
  long max_processes = -1;                // RLIMIT_NPROC when not negative
  std::uint64_t extra_address_space = 0;  // RLIMIT_AS this far above the start; 0: none
  unsigned seconds = 30;                  // then SIGALRM ends the child
};

// Runs fn in a child process under the limits and gives what fn returned
// (empty when all is well), or how the child ended otherwise. fn reports
// with its return value: test assertions in the child are lost.
inline std::string inChild(const ChildLimits& limits, const std::function<std::string()>& fn) {
  auto out = platform::testing::MakePipe();
  if (!out) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    out->read.reset();
    std::string msg;
    if (limits.unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      msg = "cannot become the user nobody";
    }
    if (msg.empty() && limits.max_processes >= 0) {
      rlimit r{static_cast<rlim_t>(limits.max_processes),
               static_cast<rlim_t>(limits.max_processes)};
      if (::setrlimit(RLIMIT_NPROC, &r) != 0) msg = "setrlimit RLIMIT_NPROC failed";
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizers reserve far more address space than any limit would allow.
    if (msg.empty() && limits.extra_address_space > 0) {
      std::uint64_t pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      rlim_t as =
          pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + limits.extra_address_space;
      rlimit r{as, as};
      if (::setrlimit(RLIMIT_AS, &r) != 0) msg = "setrlimit RLIMIT_AS failed";
    }
#endif
    ::alarm(limits.seconds);
    // An exception must not leave the child to run the rest of the tests.
    try {
      if (msg.empty()) msg = fn();
    } catch (const std::exception& e) {
      msg = std::string("exception: ") + e.what();
    }
    for (size_t done = 0; done < msg.size();) {
      ssize_t n = ::write(out->write.get(), msg.data() + done, msg.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  out->write.reset();
  std::string msg;
  char buf[4096];
  for (ssize_t n; (n = ::read(out->read.get(), buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    msg.append(buf, static_cast<size_t>(n));
  }
  out->read.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    return "child ended by signal " + std::to_string(WTERMSIG(status)) + " " + msg;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed " + msg;
  return msg;
}

}  // namespace embeddedbuild::testing
