/*
 * Looks up request paths below a served folder one exact name at a time, keeping each folder's
 * sorted listing while its inode and time stamps stay the same. OpenExact first checks the
 * components, then opens the root through the holder's kept descriptor (holder, openName,
 * OpenRoot). trustedWalk takes as many components as recent case-sensitive listings vouch for,
 * under one shared lock. Each remaining component is checked with fstatat and listing, which
 * reuses a matching cached listing or reads a fresh one through readListing. The holder descriptor
 * and the listing map share mu_, and only settled listings are stored.
 */
#include "previews/serving/served_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <mutex>

#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "previews/serving/conditional.h"

namespace previews {
namespace {

using Clock = platform::Clock;

// A folder changed this recently may change again within the file system's
// time-stamp granularity without its time stamps moving, so its listing is
// not kept. Time stamps with parts of a second come from a clock that moves
// every few milliseconds; whole seconds may come from a file system that
// keeps two-second stamps.
constexpr std::chrono::seconds kSettled{2};
constexpr std::chrono::milliseconds kSettledFine{100};
// Listings kept per handler; beyond this the cache starts afresh.
constexpr std::size_t kMaxListings = 4096;
// The entry names of the open folder `fd`, "." and ".." included; false
// with errno set when reading fails.
bool readNames(int fd, std::vector<std::string>& names) {
  // Aligned to 8 so that the dirent64 records, which getdents64 packs at d_reclen offsets, can be
  // read through the cast below.
  alignas(8) char buf[32 * 1024];
  for (;;) {
    // Returns the bytes filled, 0 at the end of the folder and a negative value on failure, so
    // names accumulates over as many calls as the folder needs.
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (long off = 0; off < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + off);
      names.emplace_back(e->d_name);
      off += e->d_reclen;
    }
  }
}

// Whether the open folder `dirfd` tells letter case apart: a name of the
// listing spelt with its letters' case swapped must not be found. A folder
// whose names give nothing to swap counts as one that does not.
bool tellsCaseApart(int dirfd, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::string swapped = name;
    bool changed = false;
    for (char& c : swapped) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
        changed = true;
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
        changed = true;
      }
    }
    // binary_search needs names sorted, which readListing does before calling. For names {"a",
    // "b"}, "a" becomes "A", which is not listed, so the first such name decides: fstatat failing
    // with ENOENT means case is told apart. "." and ".." have no letters and are skipped.
    if (!changed || std::binary_search(names.begin(), names.end(), swapped)) continue;
    struct stat st {};
    // Any other result, a found file or a different error, counts as not telling case apart.
    return ::fstatat(dirfd, swapped.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  }
  return false;
}

// Splits on every "/" and keeps empty parts so that OpenExact can refuse them. Only an empty last
// part is dropped, and it sets wantDir: "Dir/" gives {"Dir"} with wantDir, "Dir//File.txt" gives
// {"Dir", "", "File.txt"}, "/Dir" gives {"", "Dir"}, and "" gives {} with wantDir.
std::vector<std::string> splitComponents(std::string_view rel, bool& wantDir) {
  std::vector<std::string> parts;
  wantDir = false;
  for (std::size_t start = 0;;) {
    auto slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == rel.npos ? rel.npos : slash - start);
    if (slash == rel.npos) {
      if (part.empty()) {
        wantDir = true;
      } else {
        parts.emplace_back(part);
      }
      break;
    }
    parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

}  // namespace

// Callers turn these errors into null, nullopt or ENOENT instead of a failure, so a path that
// leads nowhere reachable reads as absent.
bool isMissing(int err) { return err == ENOENT || err == ENOTDIR || err == EXDEV || err == ELOOP; }

platform::Result<std::shared_ptr<const OpenFile>> ServedFolder::holder() {
  {
    std::shared_lock lock(mu_);
    // Fast path under the shared lock once the descriptor is kept; a missing holder is not kept,
    // so it is looked for again on the next call.
    if (holderFd_) return holderFd_;
  }
  auto fd = std::make_shared<OpenFile>(
      platform::UniqueFd(::open(holder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!fd->fd.valid()) {
    if (!isMissing(errno)) return platform::Fail(platform::PathError("open", holder_, errno));
    return nullptr;
  }
  std::unique_lock lock(mu_);
  // Two callers may open at once; the first one stored wins, and every caller gets that one.
  if (!holderFd_) holderFd_ = fd;
  return holderFd_;
}

platform::UniqueFd ServedFolder::openName(const OpenFile& holder) {
  platform::UniqueFd fd(
      ::openat(holder.fd.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // O_NOFOLLOW fails with ELOOP or ENOTDIR on a link, and only then is the name opened again
  // following it.
  if (fd.valid() || (errno != ELOOP && errno != ENOTDIR)) return fd;
  // A link (or no folder at all, which the open that follows tells).
  fd = platform::UniqueFd(
      ::openat(holder.fd.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || !contained_) return fd;
  // Compares the resolved paths of the holder and of the opened folder, so a link to another place
  // within the holder is accepted.
  if (platform::PathWithin(platform::DescriptorPath(holder.fd.get()),
                           platform::DescriptorPath(fd.get()))) {
    return fd;
  }
  if (!warnedOutside_.exchange(true)) {
    platform::log::Warn().Msg(fmt::format(
        "Folder [{}] is a symbolic link leading outside [{}], so it is treated as missing.", dir_,
        holder_));
  }
  errno = ENOENT;
  return platform::UniqueFd();
}

platform::Result<std::shared_ptr<const ServedFolder::Root>> ServedFolder::OpenRoot() {
  auto h = holder();
  if (!h) return platform::Fail(h.error());
  if (!*h) return nullptr;
  platform::UniqueFd fd = openName(**h);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    if (!isMissing(errno)) return platform::Fail(platform::PathError("open", dir_, errno));
    return nullptr;
  }
  // Clears the flag once the folder opens again, so that leading outside later warns again.
  if (contained_ && warnedOutside_.load(std::memory_order_relaxed)) warnedOutside_.store(false);
  auto r = std::make_shared<Root>(std::move(fd));
  r->dev = st.st_dev;
  r->ino = st.st_ino;
  return r;
}

platform::Result<std::shared_ptr<const ServedFolder::Listing>> ServedFolder::readListing(
    const Root& root, const std::string& rel) {
  // Taken before the open, so the age worked out below never exceeds the listing's real age.
  const auto readAt = platform::TheClock().Now();
  OpenFile dir(platform::OpenBeneath(root.fd.get(), rel.empty() ? "." : rel.c_str(),
                                     O_RDONLY | O_DIRECTORY));
  auto l = std::make_shared<Listing>();
  struct stat st {};
  if (!dir.fd.valid() || ::fstat(dir.fd.get(), &st) != 0 || !readNames(dir.fd.get(), l->names)) {
    if (!isMissing(errno)) return platform::Fail(platform::PathError("open", shown(rel), errno));
    return nullptr;
  }
  std::sort(l->names.begin(), l->names.end());
  l->dev = st.st_dev;
  l->ino = st.st_ino;
  l->mtime = st.st_mtim;
  l->ctime = st.st_ctim;
  // Whole-second stamps on either time choose the two-second margin. For example, a change 1.5 s
  // before readAt is settled with stamps of 12:00:00.4 but not with 12:00:00.0.
  const bool fine = st.st_mtim.tv_nsec != 0 && st.st_ctim.tv_nsec != 0;
  const bool settled = readAt - std::max(timeOf(st.st_mtim), timeOf(st.st_ctim)) >=
                       (fine ? std::chrono::duration_cast<Clock::duration>(kSettledFine)
                             : std::chrono::duration_cast<Clock::duration>(kSettled));
  if (settled) {
    // Only a settled listing gets caseSensitive and checkedAt; an unsettled one keeps
    // caseSensitive false, so Trusted never vouches for it.
    l->caseSensitive = tellsCaseApart(dir.fd.get(), l->names);
    l->checkedAt = SteadyClock::now().time_since_epoch().count();
  }
  std::unique_lock lock(mu_);
  if (settled) {
    // The whole map is dropped at kMaxListings rather than single entries being evicted.
    if (listings_.size() >= kMaxListings) listings_.clear();
    listings_[rel] = l;
  } else {
    // Removes any older listing of rel, so lookups keep reading the folder until it settles.
    listings_.erase(rel);
  }
  return l;
}

platform::Result<std::shared_ptr<const ServedFolder::Listing>> ServedFolder::listing(
    const Root& root, const std::string& rel, const struct stat& st) {
  // Matches compares against the fstatat the caller just made. A hit renews checkedAt, so Trusted
  // goes on vouching for another kTrustFor.
  if (auto l = cached(rel); l && l->Matches(st)) {
    l->checkedAt.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return l;
  }
  return readListing(root, rel);
}

// Stops at the first component the cache cannot vouch for, leaving i and prefix there for
// OpenExact's checked loop.
void ServedFolder::trustedWalk(const Root& root, const std::vector<std::string>& parts,
                               SteadyClock::time_point now, std::string& prefix, std::size_t& i) {
  std::shared_lock lock(mu_);
  for (; i < parts.size(); ++i) {
    auto it = listings_.find(prefix);
    if (it == listings_.end() || !it->second->Trusted(now) || !it->second->Has(parts[i])) break;
    // The listings below a folder that has been replaced belong to the old one.
    if (prefix.empty() && (it->second->dev != root.dev || it->second->ino != root.ino)) break;
    if (!prefix.empty()) prefix += '/';
    prefix += parts[i];
  }
}

std::shared_ptr<const ServedFolder::Listing> ServedFolder::cached(const std::string& rel) {
  std::shared_lock lock(mu_);
  auto it = listings_.find(rel);
  return it == listings_.end() ? nullptr : it->second;
}

ServedFolder::Entry ServedFolder::Open(const std::shared_ptr<const Root>& root,
                                       const std::string& rel) {
  Entry e;
  e.root = root;
  // Non-blocking, so that a named pipe cannot hold a worker.
  platform::UniqueFd fd = platform::OpenBeneath(root->fd.get(), rel.empty() ? "." : rel.c_str(),
                                                O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) {
    // Errors meaning absent are reported as ENOENT; others keep their errno.
    e.err = isMissing(errno) ? ENOENT : errno;
    return e;
  }
  e.file = std::make_shared<OpenFile>(std::move(fd));
  if (::fstat(e.file->fd.get(), &e.st) != 0) {
    e.err = errno;
    e.file.reset();
  } else if (!S_ISREG(e.st.st_mode) && !S_ISDIR(e.st.st_mode)) {
    e.err = ENOENT;
    e.file.reset();
  }
  return e;
}

bool ServedFolder::Inside(const Root& root, const std::string& rel) {
  return platform::OpenBeneath(root.fd.get(), rel.c_str(), O_PATH).valid();
}

platform::Result<std::optional<ServedFolder::Entry>> ServedFolder::OpenExact(std::string_view rel) {
  bool wantDir = false;
  const std::vector<std::string> parts = splitComponents(rel, wantDir);
  // An empty rel gives no parts.
  if (parts.empty()) return std::nullopt;
  for (const auto& part : parts) {
    // Refuses empty, "." and ".." elements and NUL bytes before anything is opened.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != part.npos) {
      return std::nullopt;
    }
  }
  auto opened = OpenRoot();
  if (!opened) return platform::Fail(opened.error());
  std::shared_ptr<const Root> r = std::move(*opened);
  if (!r) return std::nullopt;
  const auto now = SteadyClock::now();
  std::string prefix;
  std::size_t i = 0;
  trustedWalk(*r, parts, now, prefix, i);
  for (; i < parts.size(); ++i) {
    struct stat st {};
    // With an empty prefix, AT_EMPTY_PATH stats the root descriptor itself.
    if (::fstatat(r->fd.get(), prefix.empty() ? "" : prefix.c_str(), &st,
                  prefix.empty() ? AT_EMPTY_PATH : 0) != 0) {
      if (!isMissing(errno))
        return platform::Fail(platform::PathError("open", shown(prefix), errno));
      return std::nullopt;
    }
    // A file in the middle of the path ends the lookup as missing.
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    auto l = listing(*r, prefix, st);
    if (!l) return platform::Fail(l.error());
    if (!*l || !(*l)->Has(parts[i])) return std::nullopt;
    if (!prefix.empty()) prefix += '/';
    prefix += parts[i];
  }
  Entry e = Open(r, prefix);
  if (!e.file && e.err == ENOENT) return std::nullopt;
  // A trailing "/" on something that is not a folder makes it missing.
  if (e.file && wantDir && !S_ISDIR(e.st.st_mode)) return std::nullopt;
  return e;
}

}  // namespace previews
