/*
 * Wraps POSIX calls in small path, file and folder helpers whose failures all pass through
 * PathError, which names the operation and path, keeps the errno as detail, and marks ENOENT and
 * EMFILE/ENFILE with a kind. Path strings are cleaned lexically, with alreadyClean letting most
 * inputs skip the rebuild. ReplaceFile writes to a uniquely named sibling and renames it only
 * after a successful close. RemoveAll and UnlinkFilesInParallel walk trees without following
 * links, the latter sharing one folder stack among threads. OpenBeneath and Unlink/Rmdir read
 * process-wide atomics that ScopedFsFaults sets, and OpenBeneath latches its fallback once openat2
 * is refused.
 */
#include "platform/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

std::string ErrnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  // Only the first letter is lowered, so "No such file or directory" becomes "no such file or
  // directory"; the empty check keeps an empty message from being indexed.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg = fmt::format("{} {}: {}", op, path, ErrnoText(err));
  // Callers can test the kind instead of parsing the text; every branch keeps the errno as an
  // Errno detail.
  if (err == ENOENT) {
    return Error::WithKind(std::string(kNotExist), std::move(msg)).WithDetail(Errno{err});
  }
  if (err == EMFILE || err == ENFILE) {
    return Error::WithKind(std::string(kTooManyFiles), std::move(msg)).WithDetail(Errno{err});
  }
  return Error::New(std::move(msg)).WithDetail(Errno{err});
}

namespace {

// True when Clean gives `path` back as it stands: no empty segment but the
// root's, no "." or "..", no slash at the end. Most paths a build makes
// are so, and are then not taken apart.
bool alreadyClean(std::string_view path) {
  // An empty path is not clean, since CleanPath turns it into "."; a lone "/" is clean even though
  // it ends with a slash.
  if (path.empty() || (path.back() == '/' && path.size() > 1)) return false;
  // A rooted path is scanned from after its leading slash, so the root's empty segment is the only
  // one allowed.
  std::size_t i = path.front() == '/' ? 1 : 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  // Fast path: a clean input is copied back without building the parts vector.
  if (alreadyClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound is `<=` so the segment after the last slash is visited too; at i == size the segment
  // is empty and skipped, and i then passes the end.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    // ".." removes the previous name; with none, or only "..", before it, a relative path keeps it
    // and a rooted one drops it: "a/../../b" gives "../b", "/../x" gives "/x".
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // "a/.." leaves no parts and an empty string, hence "."; a rooted path already has "/".
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty parts give "", not "."; one empty part gives the other cleaned.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append(1, '/').append(b);
  // "a" + "b" gives "a/b" as it stands; "a/" + "b" gives "a//b", which CleanPath turns into "a/b".
  // An absolute b does not replace a: "a" + "/x" gives "a/x".
  if (alreadyClean(joined)) return joined;
  return CleanPath(joined);
}

std::string ParentDir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/a" gives "/" because the slash is at 0; "a/b/" gives "a/b", since nothing is cleaned.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string TempDir() {
  const char* env = std::getenv("TMPDIR");
  if (env == nullptr || *env == '\0') return "/tmp";
  std::string dir = env;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Result<std::string> MakeTempDir(std::string_view pattern) {
  std::string dir = TempDir();
  // A TMPDIR of "/" is cleared so that the template reads "/patternXXXXXX", not "//patternXXXXXX".
  if (dir == "/") dir.clear();
  std::string tmpl = fmt::format("{}/{}XXXXXX", dir, pattern);
  // mkdtemp replaces the six trailing X's in place, so it needs a writable buffer ending in NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    // The error shows the pattern with "*" because no random name came into being.
    return Fail(PathError("mkdirtemp", fmt::format("{}/{}*", dir, pattern), errno));
  }
  return std::string(buf.data());
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to a folder counts as an existing folder; any other existing
  // file gives ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", path, ENOTDIR);
  }
  std::filesystem::path p(path);
  std::filesystem::path parent = p.parent_path();
  // Recursion stops at a relative top, whose parent is empty, or at "/", whose parent is itself.
  if (!parent.empty() && parent != p) {
    if (Error e = MkdirAll(parent.string(), mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // errno is saved before the stat below can overwrite it.
    int err = errno;
    // A concurrent creator, or a trailing "." or "..", leaves a folder there.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", path, err);
  }
  return Error();
}

namespace {

// Writes all of `data` to `fd` and closes it; errors name `path`.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  std::size_t left = data.size();
  // write may take fewer bytes than asked, so the pointer advances by what it took; EINTR retries
  // with the same pointer.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return Error();
}

Error writeAllAndClose(UniqueFd fd, std::span<const std::string_view> pieces,
                       const std::string& path) {
  for (std::string_view piece : pieces) {
    if (Error err = writeAll(fd.get(), piece, path)) return err;
  }
  // A write-back failure shows only at the close.
  if (const int err = fd.Close(); err != 0) return PathError("close", path, err);
  return Error();
}

Error writeAllAndClose(UniqueFd fd, std::string_view data, const std::string& path) {
  // One string is passed as a span of a single piece.
  return writeAllAndClose(std::move(fd), std::span(&data, 1), path);
}

Error replaceFile(const std::string& path, std::span<const std::string_view> pieces, mode_t mode) {
  // Shared by every thread of the process; with the pid it gives each attempt a fresh name.
  static std::atomic<unsigned> next{0};
  const std::size_t slash = path.find_last_of('/');
  // The part file goes in the same folder as path, so the rename stays on one file system:
  // "out/x.txt" gives a name like "out/.x.txt.<pid>-<n>.part".
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A name of its own for each write: two writers never share one.
  std::string part;
  UniqueFd fd;
  // O_EXCL refuses a name already in use (EEXIST), and the loop takes the next counter, for up to
  // 101 opens; any other error returns at once and names `path`, not the part file.
  for (int tries = 0; !fd.valid(); ++tries) {
    part = fmt::format("{}.{}.{}-{}.part", dir, name, ::getpid(), next++);
    fd.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid() && (errno != EEXIST || tries == 100)) return PathError("open", path, errno);
  }
  Error err = writeAllAndClose(std::move(fd), pieces, path);
  // The rename happens only after every piece was written and the close succeeded, so a failed
  // write never replaces `path`.
  if (!err && ::rename(part.c_str(), path.c_str()) != 0) err = PathError("rename", path, errno);
  // On any failure the part file is removed, whether the write, the close or the rename failed.
  if (err) ::unlink(part.c_str());
  return err;
}

}  // namespace

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_TRUNC empties the file in place, so a reader may see it partly written, unlike with
  // ReplaceFile; `mode` applies only when the file is created.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return PathError("open", path, errno);
  return writeAllAndClose(std::move(fd), data, path);
}

Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  return replaceFile(path, std::span(&data, 1), mode);
}

Error ReplaceFile(const std::string& path, const std::vector<std::string>& pieces, mode_t mode) {
  // The views point into `pieces`, which outlives the call.
  const std::vector<std::string_view> views(pieces.begin(), pieces.end());
  return replaceFile(path, views, mode);
}

Result<UniqueFd> OpenRegularNoFollow(const std::string& path, std::string_view op) {
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open of a FIFO from
  // waiting for a writer; the flag stays set on the returned descriptor.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError(op, path, errno));
  struct stat st {};
  // fstat examines the file actually opened, not the path again; a failed fstat is also reported
  // as "not a regular file".
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return fd;
  return Fail(Error::New(fmt::format("{} {}: not a regular file", op, path)));
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads in 64 KiB chunks until read returns 0; EINTR retries.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// An entry with its type as its folder records it; a file system that
// records none is asked without following a link. None for an entry that went
// away meanwhile.
Result<std::optional<DirEntry>> entryOf(int dirfd, const std::string& dir, const dirent& e) {
  unsigned char type = e.d_type;
  // Some file systems leave d_type as DT_UNKNOWN; fstatat relative to the folder, without
  // following links, fills it in so that a link is still reported as a link.
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(dirfd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      // An entry removed between readdir and fstatat is skipped rather than failing the listing.
      if (err == ENOENT) return std::nullopt;
      return Fail(PathError("lstat", JoinPath(dir, e.d_name), err));
    }
    // FIFOs, sockets and devices map to DT_UNKNOWN, so all three flags stay false for them.
    type = S_ISDIR(st.st_mode)   ? DT_DIR
           : S_ISLNK(st.st_mode) ? DT_LNK
           : S_ISREG(st.st_mode) ? DT_REG
                                 : DT_UNKNOWN;
  }
  return DirEntry{e.d_name, type == DT_DIR, type == DT_LNK, type == DT_REG};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  const std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
  if (!d) return Fail(PathError("open", path, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on error; errno is cleared first so the two can be
    // told apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", path, errno));
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    auto entry = entryOf(::dirfd(d.get()), path, *e);
    if (!entry) return Fail(entry.error());
    if (*entry) entries.push_back(std::move(**entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Removes `path` and everything below it, keeping `first` at the first
// failure and going on with the rest. Names are read in full before any is
// removed, so one folder is open at a time. A folder that gains entries
// while it is emptied (a build still writing) is emptied again, a bounded
// number of times; false when it still could not be removed.
bool removeTree(const std::string& path, Error& first) {
  // Only the first failure is kept; later ones are dropped.
  auto note = [&first](Error e) {
    if (!first) first = std::move(e);
  };
  struct stat st;
  // lstat, so a link is removed itself rather than followed; a missing path counts as done, with
  // no error.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) note(PathError("lstat", path, errno));
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    // ENOENT here means something else removed it first.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) note(PathError("unlinkat", path, errno));
    return true;
  }
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> names;
    {
      const std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
      if (!d) {
        if (errno != ENOENT) note(PathError("open", path, errno));
        return true;
      }
      while (const dirent* e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
          names.emplace_back(e->d_name);
        }
      }
    }  // closed before the entries go: one folder open at a time
    bool settled = true;
    // The children's results are ANDed, so a sub-folder that kept gaining entries makes this call
    // false even if this folder goes.
    for (const std::string& name : names) settled &= removeTree(path + "/" + name, first);
    // ENOENT means another remover got there first.
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return settled;
    const int err = errno;
    // ENOTEMPTY or EEXIST (rmdir may give either for a non-empty folder) lead to another round,
    // unless an error is already recorded: a child that could not be removed would keep the folder
    // full, so looping would not help.
    if ((err != ENOTEMPTY && err != EEXIST) || first) {
      note(PathError("unlinkat", path, err));
      return true;
    }
  }
  // Reached after 100 rounds in which new entries kept appearing.
  return false;
}

}  // namespace

Error RemoveAll(const std::string& path) {
  if (hasNul(path)) return PathError("unlinkat", path, EINVAL);
  // A build may still be writing into the folder (an interrupt cleans up
  // while it runs), so entries can appear under the walk.
  Error first;
  // A folder that never settled, with nothing else recorded, is reported as ENOTEMPTY on the top
  // path.
  if (!removeTree(path, first) && !first) return PathError("unlinkat", path, ENOTEMPTY);
  return first;
}

namespace {

// Unlinks the files of `folder` (links are files here, never followed) and
// gives its sub-folders. What cannot be opened or removed is left.
std::vector<std::string> unlinkFilesIn(const std::string& folder) {
  std::vector<std::string> subs;
  DIR* d = ::opendir(folder.c_str());
  // A folder that cannot be opened gives no sub-folders and is silently skipped.
  if (d == nullptr) return subs;
  const int fd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // When fstatat fails, the entry is treated as a file and unlinkat is tried; its result is
    // ignored either way.
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) {
      subs.push_back(folder + "/" + e->d_name);
    } else {
      ::unlinkat(fd, e->d_name, 0);
    }
  }
  ::closedir(d);
  return subs;
}

}  // namespace

void UnlinkFilesInParallel(const std::string& dir, int threads,
                           const std::function<void()>& beforeFolder) {
  // Shared through a shared_ptr captured by each copy of `run`, so helpers and the caller see one
  // stack of folders.
  struct Work {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::string> folders;  // guarded by mu
    int busy = 0;                      // guarded by mu
  };
  auto work = std::make_shared<Work>();
  work->folders.push_back(dir);
  // Each thread pops a folder (last in, first out), reads it outside the lock, and pushes its
  // sub-folders; `busy` counts folders being read, because a thread finding the stack empty must
  // wait while others may still push more.
  auto run = [work, &beforeFolder] {
    std::unique_lock lock(work->mu);
    for (;;) {
      // Wakes when there is a folder to take, or when nobody is busy and the work is therefore
      // over.
      work->changed.wait(lock, [&] { return !work->folders.empty() || work->busy == 0; });
      if (work->folders.empty()) return;
      std::string folder = std::move(work->folders.back());
      work->folders.pop_back();
      ++work->busy;
      lock.unlock();
      // Called without the lock, so a waiting callback holds up only this thread.
      if (beforeFolder) beforeFolder();
      std::vector<std::string> subs = unlinkFilesIn(folder);
      lock.lock();
      --work->busy;
      for (std::string& s : subs) work->folders.push_back(std::move(s));
      // notify_all serves both new folders and `busy` reaching zero, which ends every waiting
      // thread.
      work->changed.notify_all();
    }
  };
  std::vector<std::thread> helpers;
  // Starts threads-1 helpers because the caller is the last worker; with threads at 1 or less, the
  // caller works alone.
  for (int i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // the machine gives no more threads: fewer do the work
    }
  }
  // The caller works too, and returns only after every helper has seen the stack empty with nobody
  // busy.
  run();
  for (std::thread& t : helpers) t.join();
}

bool PathWithin(std::string_view dir, std::string_view path) {
  // For dir "/a/assets", "/a/assets-more" passes starts_with, but its next character is '-', so
  // the result is false; "/" is special because its separator is the prefix itself.
  if (dir.empty() || !path.starts_with(dir)) return false;
  return path.size() == dir.size() || dir == "/" || path[dir.size()] == '/';
}

std::string DescriptorPath(int fd) {
  char buf[PATH_MAX + 1];
  // readlink does not add a NUL, so n bytes are copied; a failure or an empty answer gives "".
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

namespace {

// Latched once the kernel has said it has no openat2.
std::atomic<bool> noOpenat2{false};
// A test's faults (ScopedFsFaults).
std::atomic<bool> faultNoOpenat2{false};
// An errno value to refuse with; 0 leaves removals alone.
std::atomic<int> faultRefuseRemoval{0};

// For kernels without openat2: open, then compare the opened file's real
// location with the folder's.
UniqueFd openThenCheck(int dirfd, const char* rel, int flags) {
  UniqueFd fd(::openat(dirfd, rel, flags | O_CLOEXEC));
  if (!fd.valid()) return fd;
  // Both locations come from /proc; when the folder's path cannot be read it is "", which
  // PathWithin rejects, so every open fails with EXDEV.
  if (!PathWithin(DescriptorPath(dirfd), DescriptorPath(fd.get()))) {
    errno = EXDEV;
    return UniqueFd();
  }
  return fd;
}

}  // namespace

UniqueFd OpenBeneath(int dirfd, const char* rel, int flags) {
  // Relaxed loads suffice because no other data is ordered by these flags.
  if (!noOpenat2.load(std::memory_order_relaxed) &&
      !faultNoOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // RESOLVE_BENEATH makes the kernel fail any resolution that leaves dirfd with EXDEV;
    // RESOLVE_NO_MAGICLINKS refuses /proc-style magic links.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced with the resolution; the kernel asks for a retry.
    for (int attempt = 0; attempt < 16; ++attempt) {
      long fd = ::syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      if (errno == EINTR || errno == EAGAIN) continue;
      // Missing from the kernel, or filtered out by a sandbox.
      if (errno != ENOSYS && errno != EPERM) return UniqueFd();
      noOpenat2.store(true, std::memory_order_relaxed);
      break;
    }
    // Sixteen EINTR/EAGAIN results in a row end here with errno from the last try; once the
    // fallback is latched, this call falls through to openThenCheck as well.
    if (!noOpenat2.load(std::memory_order_relaxed)) return UniqueFd();
  }
  return openThenCheck(dirfd, rel, flags);
}

int Unlink(const std::string& path) {
  // A test's fault is returned as an errno without touching the file system.
  if (const int refused = faultRefuseRemoval.load(std::memory_order_relaxed)) return refused;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int Rmdir(const std::string& path) {
  if (const int refused = faultRefuseRemoval.load(std::memory_order_relaxed)) return refused;
  return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

// exchange sets the new fault and returns the old one in one step; the destructor restores the old
// values, so nested scopes unwind in reverse order.
ScopedFsFaults::ScopedFsFaults(FsFaults faults)
    : before_{.noOpenat2 = faultNoOpenat2.exchange(faults.noOpenat2),
              .refuseRemoval = faultRefuseRemoval.exchange(faults.refuseRemoval)} {}

ScopedFsFaults::~ScopedFsFaults() {
  faultNoOpenat2.store(before_.noOpenat2);
  faultRefuseRemoval.store(before_.refuseRemoval);
}

bool LinkLeadsOutside(const std::string& path) {
  const auto slash = path.rfind('/');
  // The holding folder is found by the last slash alone: "x" gives ".", "/x" gives "/".
  const std::string root = slash == std::string::npos ? "."
                           : slash == 0               ? "/"
                                                      : path.substr(0, slash);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  char rootReal[PATH_MAX], real[PATH_MAX];
  // realpath follows the whole chain, so a dangling link fails and gives false; the folder is
  // resolved too, so both sides are compared by their real, absolute locations.
  if (::realpath(root.c_str(), rootReal) == nullptr || ::realpath(path.c_str(), real) == nullptr) {
    return false;
  }
  return !PathWithin(rootReal, real);
}

Result<FileInfo> Stat(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("stat", path, EINVAL));
  struct stat st;
  // stat follows links, so the information is about the target.
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.size = static_cast<std::int64_t>(st.st_size);
  // Seconds plus nanoseconds of the modification time, cast to the system clock's tick.
  auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  info.mod_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
  return info;
}

// A buffer_size of 0 makes read return 0, which is taken as the end of input.
BufferedReader::BufferedReader(int fd, std::size_t buffer_size)
    : fd_(fd), buf_(buffer_size, '\0') {}

Result<std::string> BufferedReader::ReadString(char delim) {
  std::string line;
  for (;;) {
    // Only the unread window [start_, end_) is scanned; for "ab\ncd" with '\n', the call returns
    // "ab\n", leaves start_ at 3, and keeps "cd" for the next call.
    for (std::size_t i = start_; i < end_; ++i) {
      if (buf_[i] == delim) {
        line.append(buf_, start_, i + 1 - start_);
        start_ = i + 1;
        return line;
      }
    }
    // Without a delimiter the whole window joins `line` and the buffer starts over; an end of
    // input reached later in this call drops that partial line.
    line.append(buf_, start_, end_ - start_);
    start_ = end_ = 0;
    // Once the end is seen, later calls fail without reading again.
    if (eof_) return Fail(Error::WithKind(std::string(kEOF), "EOF"));
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error always names /dev/stdin, whatever fd_ refers to.
      return Fail(PathError("read", "/dev/stdin", errno));
    }
    if (n == 0) {
      eof_ = true;
      return Fail(Error::WithKind(std::string(kEOF), "EOF"));
    }
    end_ = static_cast<std::size_t>(n);
  }
}

}  // namespace platform
