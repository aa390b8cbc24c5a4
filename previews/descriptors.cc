// The descriptor reserve for the removal of the temporary folders, and the
// sockets of a process that is ending.
#include "previews/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fsutil.h"
#include "platform/unique_fd.h"

namespace previews {
namespace {

// Descriptors held back for the removal of the temporary folders, which
// needs one even when the run has used up all the others.
std::mutex reserveMu;
std::vector<platform::UniqueFd> reserveFds;  // guarded by reserveMu
constexpr int kReserveFds = 4;

}  // namespace

void takeReserve() {
  std::lock_guard lock(reserveMu);
  while (reserveFds.size() < kReserveFds) {
    platform::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    reserveFds.push_back(std::move(fd));
  }
}

void releaseReserve() {
  std::lock_guard lock(reserveMu);
  reserveFds.clear();
}

// Removes a folder; when descriptors run short (the HTTP server may take the
// ones just freed), tries again a few times before giving up.
platform::Error removeDir(const std::string& dir) {
  platform::Error err = platform::RemoveAll(dir);
  for (int i = 0; i < 50 && err && err.Is(platform::kTooManyFiles); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    err = platform::RemoveAll(dir);
  }
  return err;
}

// Shuts every socket of the process down, so that nothing more is answered
// or sent: the HTTP listeners refuse new connections, open connections and
// reload streams end, a download stops. The descriptors stay open, so none
// is taken by another file meanwhile. Twice, for a connection accepted while
// the first round went. Standard input, output and error are left alone:
// under a service manager they are sockets to its journal, which the
// clean-up's lines still have to reach.
void shutDownSockets() {
  for (int round = 0; round < 2; ++round) {
    auto each = [](int fd) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) ::shutdown(fd, SHUT_RDWR);
    };
    if (DIR* d = ::opendir("/proc/self/fd")) {
      const int own = ::dirfd(d);
      while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && fd != own && fd > STDERR_FILENO) {
          each(static_cast<int>(fd));
        }
      }
      ::closedir(d);
      continue;
    }
    // No descriptor to list them with: every number up to the limit.
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    const rlim_t top = std::min<rlim_t>(rl.rlim_cur, 1 << 20);
    for (rlim_t fd = STDERR_FILENO + 1; fd < top; ++fd) each(static_cast<int>(fd));
  }
}

// For a process about to end: closes its sockets, the HTTP listener (which
// takes every descriptor that is freed while connections wait) and its
// connections, which the end of the process would close anyway.
void closeSockets() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t top = std::min<rlim_t>(rl.rlim_cur, 1 << 20);
  for (rlim_t fd = STDERR_FILENO + 1; fd < top; ++fd) {
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // Taken over from whoever held it, to be closed here.
      platform::UniqueFd(static_cast<int>(fd)).reset();
    }
  }
}

}  // namespace previews
