// The inotify backend of the watcher.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fsutil.h"
#include "platform/watcher.h"

namespace platform {
namespace {

// Covers both the entries of a watched folder and the watched path itself, including its deletion,
// move and attribute changes.
constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                IN_DELETE_SELF | IN_MODIFY | IN_MOVE_SELF | IN_ATTRIB;

// Folds inotify bits into watcher ops, several bits to one op, so one record may carry several
// ops. For example IN_MOVED_TO gives kWatchCreate, and IN_MODIFY|IN_ATTRIB gives
// kWatchWrite|kWatchChmod. Bits outside these, such as IN_IGNORED, give 0.
std::uint32_t opsOf(std::uint32_t mask) {
  std::uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kWatchCreate;
  if (mask & IN_MODIFY) ops |= kWatchWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kWatchRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kWatchRename;
  if (mask & IN_ATTRIB) ops |= kWatchChmod;
  return ops;
}

// Owns the inotify descriptor and an eventfd after construction. A reader thread turns kernel
// records into WatchEvents using byWd_, while Add and Remove keep byPath_ and byWd_ in step under
// mu_.
class InotifyWatcher : public Watcher {
 public:
  InotifyWatcher(std::size_t capacity, int fd, int wake) : Watcher(capacity), fd_(fd), wake_(wake) {
    // Started in the body, after every member is initialised, so the thread never sees an unbuilt
    // map or mutex.
    reader_ = std::thread([this] { readLoop(); });
  }
  // Close joins the reader before the members it uses are destroyed.
  ~InotifyWatcher() override { Close(); }

  Error Add(const std::string& path) override {
    std::lock_guard lock(mu_);
    // A closed watcher refuses new watches with the text for EBADF.
    if (closed_) return Error::New(ErrnoText(EBADF));
    int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
    if (wd < 0) {
      int err = errno;
      // Only a missing path gets the kNotExist kind; other failures carry the system text alone.
      if (err == ENOENT) return Error::WithKind(std::string(kNotExist), ErrnoText(err));
      return Error::New(ErrnoText(err));
    }
    // A path replaced by another file gets a new descriptor; the old one's
    // IN_IGNORED must then not drop the new mapping.
    if (auto it = byPath_.find(path); it != byPath_.end() && it->second != wd) {
      byWd_.erase(it->second);
    }
    // Adding the same path again while it is the same file gets the same descriptor back, so the
    // maps stay unchanged.
    byPath_[path] = wd;
    byWd_[wd] = path;
    return Error();
  }

  // Fails for a path with no watch, so a second Remove of the same path returns an error.
  Error Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = byPath_.find(path);
    if (it == byPath_.end()) return Error::New("can't remove non-existent watch for: " + path);
    int wd = it->second;
    // The mappings go first, so events still queued for this descriptor are dropped even if
    // inotify_rm_watch fails.
    byPath_.erase(it);
    byWd_.erase(wd);
    if (::inotify_rm_watch(fd_, wd) < 0) return Error::New(ErrnoText(errno));
    return Error();
  }

  // Setting closed_ under the lock makes a second Close return early and later Adds fail.
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    // Writing to the eventfd makes the reader's poll return, and the reader stops when it sees the
    // wake descriptor ready.
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // With the queues closed, receivers stop waiting and the reader's Send returns false.
    events_->Close();
    errors_->Close();
    // Joined before the descriptors are closed, so the thread never polls or reads a closed
    // descriptor.
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    ::close(wake_);
  }

 private:
  void readLoop() {
    // Aligned so the first record can be read in place as an inotify_event.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      // Waits with no timeout on both the inotify descriptor and the wake descriptor.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        errors_->Send(Error::New(ErrnoText(errno)));
        return;
      }
      // A wake ends the loop before any further read, even if events are pending.
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        // EAGAIN is possible because the descriptor is non-blocking.
        if (errno == EINTR || errno == EAGAIN) continue;
        errors_->Send(Error::New(ErrnoText(errno)));
        return;
      }
      // Any other failure is sent once to the error queue, and the thread ends.
      if (!dispatch(buf, static_cast<std::size_t>(n))) return;
    }
  }

  // False once the queues are closed.
  bool dispatch(const char* buf, std::size_t n) {
    // Records vary in length: a header followed by len name bytes. With a 16-byte header and len
    // 16, the next record starts at 32. A tail too short for a header is ignored.
    for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += sizeof(inotify_event) + ev->len;
      // The overflow record names no watch, so it is handled before the descriptor lookup.
      if (ev->mask & IN_Q_OVERFLOW) {
        if (!errors_->Send(Error::New("inotify event queue overflow"))) return false;
        continue;
      }
      std::string path;
      {
        std::lock_guard lock(mu_);
        auto it = byWd_.find(ev->wd);
        // Records for a descriptor already removed from the maps are dropped.
        if (it == byWd_.end()) continue;
        path = it->second;
        // The kernel has ended this watch, through deletion or removal, so both mappings are
        // dropped and nothing is reported.
        if (ev->mask & IN_IGNORED) {
          byPath_.erase(path);
          byWd_.erase(it);
          continue;
        }
      }
      // The name is padded with NULs up to len, and strnlen trims them. The lock is already
      // released, so a full queue does not block Add or Remove.
      if (ev->len > 0) path += "/" + std::string(ev->name, ::strnlen(ev->name, ev->len));
      std::uint32_t ops = opsOf(ev->mask);
      // Masks holding none of the mapped bits produce no event.
      if (ops == 0) continue;
      if (!events_->Send(WatchEvent{std::move(path), ops})) return false;
    }
    return true;
  }

  const int fd_;
  const int wake_;
  std::mutex mu_;
  std::map<std::string, int> byPath_;  // guarded by mu_
  std::map<int, std::string> byWd_;    // guarded by mu_
  bool closed_ = false;                // guarded by mu_
  std::thread reader_;
};

}  // namespace

// The descriptor is non-blocking, so a read after a spurious wake returns EAGAIN instead of
// stalling the reader.
Result<std::unique_ptr<Watcher>> NewWatcher(std::size_t eventCapacity) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Fail(Error::New(ErrnoText(errno)));
  // The eventfd lets Close interrupt the reader's poll.
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    // errno is saved before close, which may change it.
    int err = errno;
    ::close(fd);
    return Fail(Error::New(ErrnoText(err)));
  }
  return std::unique_ptr<Watcher>(std::make_unique<InotifyWatcher>(eventCapacity, fd, wake));
}

}  // namespace platform
