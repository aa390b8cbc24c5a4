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
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fsutil.h"
#include "platform/unique_fd.h"
#include "platform/watcher/watcher.h"

namespace platform {
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                IN_DELETE_SELF | IN_MODIFY | IN_MOVE_SELF | IN_ATTRIB;

std::uint32_t opsOf(std::uint32_t mask) {
  std::uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kWatchCreate;
  if (mask & IN_MODIFY) ops |= kWatchWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kWatchRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kWatchRename;
  if (mask & IN_ATTRIB) ops |= kWatchChmod;
  return ops;
}

class InotifyWatcher : public Watcher {
 public:
  InotifyWatcher(std::size_t capacity, UniqueFd fd, UniqueFd wake)
      : Watcher(capacity), fd_(std::move(fd)), wake_(std::move(wake)) {
    reader_ = std::thread([this] { readLoop(); });
  }
  ~InotifyWatcher() override { Close(); }

  Error Add(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto wd = addLocked(path);
    if (!wd) return wd.error();
    byWd_[*wd].entries.clear();
    return Error();
  }

  Error AddEntry(const std::string& dir, const std::string& name) override {
    std::lock_guard lock(mu_);
    const bool known = byPath_.contains(dir);
    auto wd = addLocked(dir);
    if (!wd) return wd.error();
    Watched& w = byWd_[*wd];
    // A folder watched whole stays whole.
    if (!known || !w.entries.empty()) w.entries.insert(name);
    return Error();
  }

  Error Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = byPath_.find(path);
    if (it == byPath_.end()) return Error::New("can't remove non-existent watch for: " + path);
    int wd = it->second;
    byPath_.erase(it);
    byWd_.erase(wd);
    if (::inotify_rm_watch(fd_.get(), wd) < 0) return Error::New(ErrnoText(errno));
    return Error();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    events_->Close();
    errors_->Close();
    if (reader_.joinable()) reader_.join();
    fd_.reset();
    wake_.reset();
  }

 private:
  struct Watched {
    std::string path;
    // When not empty, only these entries of the folder are reported.
    std::set<std::string> entries;
  };

  Result<int> addLocked(const std::string& path) {
    if (closed_) return Fail(Error::New(ErrnoText(EBADF)));
    int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kMask);
    if (wd < 0) {
      int err = errno;
      if (err == ENOENT) return Fail(Error::WithKind(std::string(kNotExist), ErrnoText(err)));
      if (err == EACCES) return Fail(Error::WithKind(std::string(kWatchNoAccess), ErrnoText(err)));
      return Fail(Error::New(ErrnoText(err)));
    }
    // A path replaced by another file gets a new descriptor; the old one's
    // IN_IGNORED must then not drop the new mapping.
    if (auto it = byPath_.find(path); it != byPath_.end() && it->second != wd) {
      byWd_.erase(it->second);
    }
    // The same folder under a new name (it was moved) keeps its descriptor.
    if (auto it = byWd_.find(wd); it != byWd_.end() && it->second.path != path) {
      byPath_.erase(it->second.path);
      it->second.path = path;
    }
    byPath_[path] = wd;
    byWd_[wd].path = path;
    return wd;
  }

  // Gives every watch at `from` or below it the path under `to`.
  void renameLocked(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moved;
    for (auto it = byPath_.lower_bound(from); it != byPath_.end(); ++it) {
      const std::string& p = it->first;
      if (p.compare(0, from.size(), from) != 0) break;
      if (p.size() != from.size() && p[from.size()] != '/') continue;
      moved.emplace_back(p, it->second);
    }
    for (const auto& [p, wd] : moved) {
      byPath_.erase(p);
      std::string np = to + p.substr(from.size());
      // A watch left at the target name belongs to what the move replaced.
      if (auto old = byPath_.find(np); old != byPath_.end() && old->second != wd) {
        byWd_.erase(old->second);
      }
      byPath_[np] = wd;
      byWd_[wd].path = np;
    }
  }

  void readLoop() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        errors_->Send(Error::New(ErrnoText(errno)));
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        errors_->Send(Error::New(ErrnoText(errno)));
        return;
      }
      if (!dispatch(buf, static_cast<std::size_t>(n))) return;
    }
  }

  // False once the queues are closed.
  bool dispatch(const char* buf, std::size_t n) {
    for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        // One overflow waiting to be read says all that more would.
        if (!errors_->TrySend(Error::WithKind(std::string(kWatchOverflow),
                                              "inotify event queue overflow")) &&
            errors_->closed()) {
          return false;
        }
        continue;
      }
      const std::string name(ev->name, ::strnlen(ev->name, ev->len));
      std::string path;
      {
        std::lock_guard lock(mu_);
        auto it = byWd_.find(ev->wd);
        if (it == byWd_.end()) continue;
        path = it->second.path;
        if (ev->mask & IN_IGNORED) {
          if (auto p = byPath_.find(path); p != byPath_.end() && p->second == ev->wd) {
            byPath_.erase(p);
          }
          byWd_.erase(it);
          continue;
        }
        const bool reported = ev->len > 0 ? it->second.entries.empty() ||
                                                it->second.entries.contains(name)
                                          : it->second.entries.empty();
        if (ev->len > 0) path += "/" + name;
        // A rename gives a moved-from and a moved-to event with one cookie;
        // the watches at the old name follow to the new one.
        if (ev->mask & IN_MOVED_FROM) {
          if (movedFrom_.size() >= kMaxPendingMoves) movedFrom_.clear();
          movedFrom_[ev->cookie] = path;
        } else if (ev->mask & IN_MOVED_TO) {
          if (auto m = movedFrom_.find(ev->cookie); m != movedFrom_.end()) {
            renameLocked(m->second, path);
            movedFrom_.erase(m);
          }
        }
        if (!reported) continue;
      }
      std::uint32_t ops = opsOf(ev->mask);
      if (ops == 0) continue;
      if (!events_->Send(WatchEvent{std::move(path), ops})) return false;
    }
    return true;
  }

  // Moves out of the watched folders never see their second half.
  static constexpr std::size_t kMaxPendingMoves = 1024;

  UniqueFd fd_;
  UniqueFd wake_;
  std::mutex mu_;
  std::map<std::string, int> byPath_;                // guarded by mu_
  std::map<int, Watched> byWd_;                      // guarded by mu_
  std::map<std::uint32_t, std::string> movedFrom_;   // guarded by mu_
  bool closed_ = false;                              // guarded by mu_
  std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<Watcher>> NewWatcher(std::size_t eventCapacity) {
  UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd.valid()) return Fail(Error::New(ErrnoText(errno)));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return Fail(Error::New(ErrnoText(errno)));
  return std::unique_ptr<Watcher>(
      std::make_unique<InotifyWatcher>(eventCapacity, std::move(fd), std::move(wake)));
}

}  // namespace platform
