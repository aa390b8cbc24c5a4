#include "previews/file_handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fsutil.h"
#include "platform/gofmt.h"
#include "platform/log.h"

namespace previews {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::size_t kInMemoryLimit = 1 << 20;
constexpr std::size_t kSniffLen = 512;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes, keeping malformed escapes as they are; for the URL path
// that the redirects and the ".." test look at.
std::string unescapeLenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string rawQuery(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

bool containsDotDot(std::string_view v) {
  if (v.find("..") == std::string_view::npos) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '/' || v[i] == '\\') {
      if (v.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

void httpError(httplib::Response& res, std::string_view text, int code) {
  res.status = code;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

void localRedirect(const httplib::Request& req, httplib::Response& res, std::string location) {
  if (std::string q = rawQuery(req); !q.empty()) location += "?" + q;
  res.set_header("Location", location);
  res.status = 301;
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

Clock::time_point timeOf(const timespec& t) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

Clock::time_point modTimeOf(const struct stat& st) { return timeOf(st.st_mtim); }

Clock::time_point truncateToSecond(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

bool isZeroTime(Clock::time_point t) { return t == Clock::time_point{}; }

enum class Cond { kNone, kTrue, kFalse };

Cond checkIfMatch(const httplib::Request& req) {
  if (!req.has_header("If-Match")) return Cond::kNone;
  std::string v = req.get_header_value("If-Match");
  // No ETag is ever sent, so only "*" can match.
  for (std::size_t start = 0; start <= v.size();) {
    auto comma = v.find(',', start);
    std::string_view part =
        std::string_view(v).substr(start, comma == std::string::npos ? v.npos : comma - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part == "*") return Cond::kTrue;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return Cond::kFalse;
}

Cond checkIfUnmodifiedSince(const httplib::Request& req, Clock::time_point mod) {
  std::string v = req.get_header_value("If-Unmodified-Since");
  if (v.empty() || isZeroTime(mod)) return Cond::kNone;
  auto t = parseHTTPDate(v);
  if (!t) return Cond::kNone;
  return truncateToSecond(mod) <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfNoneMatch(const httplib::Request& req) {
  if (!req.has_header("If-None-Match")) return Cond::kNone;
  std::string v = req.get_header_value("If-None-Match");
  std::string_view s = v;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s.starts_with("*") ? Cond::kFalse : Cond::kTrue;
}

bool isGetOrHead(const httplib::Request& req) {
  return req.method == "GET" || req.method == "HEAD";
}

Cond checkIfModifiedSince(const httplib::Request& req, Clock::time_point mod) {
  if (!isGetOrHead(req)) return Cond::kNone;
  std::string v = req.get_header_value("If-Modified-Since");
  if (v.empty() || isZeroTime(mod)) return Cond::kNone;
  auto t = parseHTTPDate(v);
  if (!t) return Cond::kNone;
  return truncateToSecond(mod) <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond checkIfRange(const httplib::Request& req, Clock::time_point mod) {
  if (!isGetOrHead(req)) return Cond::kNone;
  std::string v = req.get_header_value("If-Range");
  if (v.empty()) return Cond::kNone;
  if (v.front() == '"' || v.starts_with("W/")) return Cond::kFalse;  // no ETag is sent
  auto t = parseHTTPDate(v);
  if (!t || isZeroTime(mod)) return Cond::kFalse;
  return truncateToSecond(mod) == *t ? Cond::kTrue : Cond::kFalse;
}

void writeNotModified(httplib::Response& res) {
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
  res.headers.erase("Content-Encoding");
  res.status = 304;
}

void setLastModified(httplib::Response& res, Clock::time_point mod) {
  if (isZeroTime(mod)) return;
  res.set_header("Last-Modified", formatHTTPDate(mod));
}

// Answers the preconditions; gives true when the response is complete, and
// the Range header that still applies.
bool checkPreconditions(const httplib::Request& req, httplib::Response& res, Clock::time_point mod,
                        std::string& range) {
  Cond c = checkIfMatch(req);
  if (c == Cond::kNone) c = checkIfUnmodifiedSince(req, mod);
  if (c == Cond::kFalse) {
    res.status = 412;
    return true;
  }
  switch (checkIfNoneMatch(req)) {
    case Cond::kFalse:
      if (isGetOrHead(req)) {
        writeNotModified(res);
      } else {
        res.status = 412;
      }
      return true;
    case Cond::kNone:
      if (checkIfModifiedSince(req, mod) == Cond::kFalse) {
        writeNotModified(res);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  range = req.get_header_value("Range");
  if (!range.empty() && checkIfRange(req, mod) == Cond::kFalse) range.clear();
  return false;
}

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  std::string contentRange(std::int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

enum class RangeError { kNone, kInvalid, kNoOverlap };

RangeError parseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeError::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeError::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    auto comma = s.find(',');
    std::string_view ra = trimBlanks(s.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      std::string_view start = trimBlanks(ra.substr(0, dash));
      std::string_view end = trimBlanks(ra.substr(dash + 1));
      ByteRange r;
      std::int64_t i = 0;
      if (start.empty()) {
        if (end.empty() || end.front() == '-' || !parseInt(end, i) || i < 0) {
          return RangeError::kInvalid;
        }
        // A suffix of no bytes (or of an empty file) overlaps nothing.
        i = std::min(i, size);
        if (i == 0) {
          noOverlap = true;
        } else {
          r.start = size - i;
          r.length = i;
          out.push_back(r);
        }
      } else {
        if (!parseInt(start, i) || i < 0) return RangeError::kInvalid;
        if (i >= size) {
          noOverlap = true;
        } else {
          r.start = i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            std::int64_t e = 0;
            if (!parseInt(end, e) || r.start > e) return RangeError::kInvalid;
            e = std::min(e, size - 1);
            r.length = e - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// An open file shared by a content provider and its releaser.
struct OpenFile {
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

bool readAt(int fd, std::int64_t offset, std::size_t n, std::string& out) {
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      out.resize(done);
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool isMissing(int err) { return err == ENOENT || err == ENOTDIR || err == EXDEV || err == ELOOP; }

// The real location of an open descriptor, as the kernel names it.
std::string realPathOf(int fd) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// For kernels without openat2: open, then compare the opened file's real
// location with the folder's. Fails with EXDEV when it lies outside.
int openThenCheck(int dirfd, const char* rel, int flags) {
  int fd = ::openat(dirfd, rel, flags | O_CLOEXEC);
  if (fd < 0) return -1;
  const std::string dir = realPathOf(dirfd);
  const std::string got = realPathOf(fd);
  const bool inside = !dir.empty() && (got == dir || got.starts_with(dir == "/" ? dir : dir + "/"));
  if (!inside) {
    ::close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

// Opens `rel` below the folder `dirfd` refers to. The kernel refuses, in the
// same step as the open, any resolution that leaves the folder: a ".." above
// it, an absolute name, or a link (at any depth) that points outside. Such a
// name fails with EXDEV.
std::atomic<bool> noOpenat2{false};

int openBeneath(int dirfd, const char* rel, int flags) {
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced with the resolution; the kernel asks for a retry.
    for (int attempt = 0; attempt < 16; ++attempt) {
      long fd = ::syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR || errno == EAGAIN) continue;
      // Missing from the kernel, or filtered out by a sandbox.
      if (errno != ENOSYS && errno != EPERM) return -1;
      noOpenat2.store(true, std::memory_order_relaxed);
      break;
    }
    if (!noOpenat2.load(std::memory_order_relaxed)) return -1;
  }
  return openThenCheck(dirfd, rel, flags);
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A folder changed this recently may change again within the file system's
// time-stamp granularity without its time stamps moving, so its listing is
// not kept. Time stamps with parts of a second come from a clock that moves
// every few milliseconds; whole seconds may come from a file system that
// keeps two-second stamps.
constexpr std::chrono::seconds kSettled{2};
constexpr std::chrono::milliseconds kSettledFine{100};
// Listings kept per handler; beyond this the cache starts afresh.
constexpr std::size_t kMaxListings = 4096;
// How long a name found in a kept listing of a case-sensitive folder is taken
// without a fresh look at the folder.
constexpr std::chrono::seconds kTrustFor{1};

using SteadyClock = std::chrono::steady_clock;

// The entry names of the open folder `fd`, "." and ".." included; false
// with errno set when reading fails.
bool readNames(int fd, std::vector<std::string>& names) {
  alignas(8) char buf[32 * 1024];
  for (;;) {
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
    if (!changed || std::binary_search(names.begin(), names.end(), swapped)) continue;
    struct stat st {};
    return ::fstatat(dirfd, swapped.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  }
  return false;
}

// The folder a handler serves. Every open goes through the folder's own
// descriptor and stays below it; the names of each folder on a path are kept
// while the folder is unchanged (same inode, modification and change times,
// and settled when read), so that a lookup reads no listing, and
// in a folder that tells case apart looks at nothing but the file it opens.
// Shared by all workers: the cache is guarded by mu_.
class ServedFolder {
 public:
  explicit ServedFolder(std::string dir) : dir_(std::move(dir)) {}

  // An opened file or folder; `file` is null when opening failed with `err`.
  struct Entry {
    std::shared_ptr<OpenFile> file;
    struct stat st {};
    int err = 0;
  };

  const std::string& path() const { return dir_; }

  // Opens `rel` (relative, "/"-separated, a trailing "/" asking for a
  // folder) when every component is the exact name of an entry; nullopt when
  // it is missing, not written exactly, outside the folder or neither a file
  // nor a folder. A folder on the way that cannot be read sets `*err`.
  std::optional<Entry> OpenExact(std::string_view rel, platform::Error* err);

  // Opens `rel` without the name check (the folder itself for ""). Names
  // leading outside and special files fail with ENOENT.
  Entry Open(const std::string& rel);

  // Whether the entry `rel` (a link, say) resolves to a place inside.
  bool Inside(const std::string& rel);

 private:
  struct Root {
    explicit Root(int f) : fd(f) {}
    ~Root() { ::close(fd); }
    int fd;
    dev_t dev;
    ino_t ino;
    // When the folder's path was last found to name this folder.
    mutable std::atomic<SteadyClock::rep> checkedAt{0};

    bool Trusted(SteadyClock::time_point now) const {
      return now.time_since_epoch().count() - checkedAt.load(std::memory_order_relaxed) <
             std::chrono::duration_cast<SteadyClock::duration>(kTrustFor).count();
    }
  };
  struct Listing {
    dev_t dev;
    ino_t ino;
    timespec mtime;
    timespec ctime;
    std::vector<std::string> names;  // sorted
    // The folder tells letter case apart, so an open of a name checks that
    // name exactly by itself.
    bool caseSensitive = false;
    // When the folder was last found unchanged.
    mutable std::atomic<SteadyClock::rep> checkedAt{0};

    bool Matches(const struct stat& st) const {
      return dev == st.st_dev && ino == st.st_ino && sameTime(mtime, st.st_mtim) &&
             sameTime(ctime, st.st_ctim);
    }
    bool Has(const std::string& name) const {
      return std::binary_search(names.begin(), names.end(), name);
    }
    // Whether a name found here can be taken without looking at the folder
    // again: the open that follows finds a name that has gone, and only a
    // folder that stopped telling case apart (a file system mounted over it)
    // could answer for another spelling, which the next check within
    // kTrustFor notices.
    bool Trusted(SteadyClock::time_point now) const {
      return caseSensitive &&
             now.time_since_epoch().count() - checkedAt.load(std::memory_order_relaxed) <
                 std::chrono::duration_cast<SteadyClock::duration>(kTrustFor).count();
    }
  };

  // The folder's descriptor; the path is looked at again once kTrustFor has
  // passed since it last was.
  std::shared_ptr<const Root> root(platform::Error* err);
  std::shared_ptr<const Listing> listing(const Root& root, const std::string& rel,
                                         const struct stat& st, platform::Error* err);
  std::shared_ptr<const Listing> cached(const std::string& rel);
  // The folder's descriptor when it is trusted, with as many of `parts`
  // (from `i` on, onto `prefix`) as kept listings vouch for, all under one
  // look at the cache, since every worker takes the same lock for it.
  std::shared_ptr<const Root> trustedWalk(const std::vector<std::string>& parts,
                                          SteadyClock::time_point now, std::string& prefix,
                                          std::size_t& i);
  std::shared_ptr<const Listing> readListing(const Root& root, const std::string& rel,
                                             platform::Error* err);
  Entry openIn(const Root& root, const std::string& rel);
  std::string shown(const std::string& rel) const { return platform::JoinPath(dir_, rel); }

  const std::string dir_;
  std::shared_mutex mu_;
  std::shared_ptr<const Root> root_;                                          // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<const Listing>> listings_;  // guarded by mu_
};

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

std::shared_ptr<const ServedFolder::Root> ServedFolder::root(platform::Error* err) {
  const auto at = SteadyClock::now();
  const auto now = at.time_since_epoch().count();
  {
    std::shared_lock lock(mu_);
    if (root_ && root_->Trusted(at)) return root_;
  }
  // The folder's path is looked at again now and then: a folder replaced or
  // re-linked since is opened afresh.
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) {
    if (!isMissing(errno) && err != nullptr) *err = platform::PathError("open", dir_, errno);
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) return nullptr;
  {
    std::shared_lock lock(mu_);
    if (root_ && root_->dev == st.st_dev && root_->ino == st.st_ino) {
      root_->checkedAt.store(now, std::memory_order_relaxed);
      return root_;
    }
  }
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (!isMissing(errno) && err != nullptr) *err = platform::PathError("open", dir_, errno);
    return nullptr;
  }
  auto r = std::make_shared<Root>(fd);
  struct stat fst {};
  if (::fstat(fd, &fst) != 0) return nullptr;
  r->dev = fst.st_dev;
  r->ino = fst.st_ino;
  r->checkedAt = now;
  std::unique_lock lock(mu_);
  // Listings below a folder that has been replaced belong to the old one.
  if (root_) listings_.clear();
  root_ = r;
  return r;
}

std::shared_ptr<const ServedFolder::Listing> ServedFolder::readListing(const Root& root,
                                                                       const std::string& rel,
                                                                       platform::Error* err) {
  const auto readAt = Clock::now();
  OpenFile dir(openBeneath(root.fd, rel.empty() ? "." : rel.c_str(), O_RDONLY | O_DIRECTORY));
  auto l = std::make_shared<Listing>();
  struct stat st {};
  if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0 || !readNames(dir.fd, l->names)) {
    if (!isMissing(errno) && err != nullptr) *err = platform::PathError("open", shown(rel), errno);
    return nullptr;
  }
  std::sort(l->names.begin(), l->names.end());
  l->dev = st.st_dev;
  l->ino = st.st_ino;
  l->mtime = st.st_mtim;
  l->ctime = st.st_ctim;
  const bool fine = st.st_mtim.tv_nsec != 0 && st.st_ctim.tv_nsec != 0;
  const bool settled = readAt - std::max(timeOf(st.st_mtim), timeOf(st.st_ctim)) >=
                       (fine ? std::chrono::duration_cast<Clock::duration>(kSettledFine)
                             : std::chrono::duration_cast<Clock::duration>(kSettled));
  if (settled) {
    l->caseSensitive = tellsCaseApart(dir.fd, l->names);
    l->checkedAt = SteadyClock::now().time_since_epoch().count();
  }
  std::unique_lock lock(mu_);
  if (settled) {
    if (listings_.size() >= kMaxListings) listings_.clear();
    listings_[rel] = l;
  } else {
    listings_.erase(rel);
  }
  return l;
}

std::shared_ptr<const ServedFolder::Listing> ServedFolder::listing(const Root& root,
                                                                   const std::string& rel,
                                                                   const struct stat& st,
                                                                   platform::Error* err) {
  if (auto l = cached(rel); l && l->Matches(st)) {
    l->checkedAt.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return l;
  }
  return readListing(root, rel, err);
}

std::shared_ptr<const ServedFolder::Root> ServedFolder::trustedWalk(
    const std::vector<std::string>& parts, SteadyClock::time_point now, std::string& prefix,
    std::size_t& i) {
  std::shared_lock lock(mu_);
  if (!root_ || !root_->Trusted(now)) return nullptr;
  for (; i < parts.size(); ++i) {
    auto it = listings_.find(prefix);
    if (it == listings_.end() || !it->second->Trusted(now) || !it->second->Has(parts[i])) break;
    if (!prefix.empty()) prefix += '/';
    prefix += parts[i];
  }
  return root_;
}

std::shared_ptr<const ServedFolder::Listing> ServedFolder::cached(const std::string& rel) {
  std::shared_lock lock(mu_);
  auto it = listings_.find(rel);
  return it == listings_.end() ? nullptr : it->second;
}

ServedFolder::Entry ServedFolder::openIn(const Root& root, const std::string& rel) {
  Entry e;
  // Non-blocking, so that a named pipe cannot hold a worker.
  int fd = openBeneath(root.fd, rel.empty() ? "." : rel.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    e.err = isMissing(errno) ? ENOENT : errno;
    return e;
  }
  e.file = std::make_shared<OpenFile>(fd);
  if (::fstat(fd, &e.st) != 0) {
    e.err = errno;
    e.file.reset();
  } else if (!S_ISREG(e.st.st_mode) && !S_ISDIR(e.st.st_mode)) {
    e.err = ENOENT;
    e.file.reset();
  }
  return e;
}

ServedFolder::Entry ServedFolder::Open(const std::string& rel) {
  auto r = root(nullptr);
  if (!r) return Entry{nullptr, {}, ENOENT};
  return openIn(*r, rel);
}

bool ServedFolder::Inside(const std::string& rel) {
  auto r = root(nullptr);
  if (!r) return false;
  int fd = openBeneath(r->fd, rel.c_str(), O_PATH);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<ServedFolder::Entry> ServedFolder::OpenExact(std::string_view rel,
                                                           platform::Error* err) {
  bool wantDir = false;
  const std::vector<std::string> parts = splitComponents(rel, wantDir);
  if (parts.empty()) return std::nullopt;
  for (const auto& part : parts) {
    if (part.empty() || part == "." || part == ".." || part.find('\0') != part.npos) {
      return std::nullopt;
    }
  }
  const auto now = SteadyClock::now();
  std::string prefix;
  std::size_t i = 0;
  std::shared_ptr<const Root> r = trustedWalk(parts, now, prefix, i);
  if (!r) r = root(err);
  if (!r) return std::nullopt;
  for (; i < parts.size(); ++i) {
    if (auto l = cached(prefix); l && l->Trusted(now) && l->Has(parts[i])) {
      if (!prefix.empty()) prefix += '/';
      prefix += parts[i];
      continue;
    }
    struct stat st {};
    if (::fstatat(r->fd, prefix.empty() ? "" : prefix.c_str(), &st,
                  prefix.empty() ? AT_EMPTY_PATH : 0) != 0) {
      if (!isMissing(errno) && err != nullptr) {
        *err = platform::PathError("open", shown(prefix), errno);
      }
      return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    auto l = listing(*r, prefix, st, err);
    if (!l || !l->Has(parts[i])) return std::nullopt;
    if (!prefix.empty()) prefix += '/';
    prefix += parts[i];
  }
  Entry e = openIn(*r, prefix);
  if (!e.file && e.err == ENOENT) return std::nullopt;
  if (e.file && wantDir && !S_ISDIR(e.st.st_mode)) return std::nullopt;
  return e;
}

std::string randomBoundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng()).substr(0, 60);
}

// A response body made of literal texts and ranges of the file, sent piece by
// piece so that memory stays flat however large the ranges are.
struct Piece {
  std::string text;  // when fileOffset < 0
  std::int64_t fileOffset = -1;
  std::int64_t length = 0;
};

constexpr std::size_t kStreamChunk = 256 * 1024;

void streamPieces(httplib::Response& res, const std::string& ctype, std::shared_ptr<OpenFile> file,
                  std::vector<Piece> pieces) {
  std::vector<std::int64_t> starts;
  std::int64_t total = 0;
  for (auto& p : pieces) {
    if (p.fileOffset < 0) p.length = static_cast<std::int64_t>(p.text.size());
    starts.push_back(total);
    total += p.length;
  }
  res.set_content_provider(
      static_cast<std::size_t>(total), ctype,
      [file, pieces = std::move(pieces), starts = std::move(starts)](
          std::size_t off, std::size_t len, httplib::DataSink& sink) {
        const auto at = static_cast<std::int64_t>(off);
        const std::size_t i = static_cast<std::size_t>(
            std::upper_bound(starts.begin(), starts.end(), at) - starts.begin() - 1);
        const Piece& p = pieces[i];
        const std::int64_t within = at - starts[i];
        const std::size_t n =
            std::min<std::size_t>({len, static_cast<std::size_t>(p.length - within), kStreamChunk});
        if (p.fileOffset < 0) return sink.write(p.text.data() + within, n);
        std::string chunk;
        bool ok = readAt(file->fd, p.fileOffset + within, n, chunk);
        if (chunk.empty()) return false;
        return sink.write(chunk.data(), chunk.size()) && ok;
      });
}

void serveContent(const httplib::Request& req, httplib::Response& res, const std::string& name,
                  std::shared_ptr<OpenFile> file, const struct stat& st) {
  const Clock::time_point mod = modTimeOf(st);
  setLastModified(res, mod);
  std::string rangeHeader;
  if (checkPreconditions(req, res, mod, rangeHeader)) return;

  const std::int64_t size = st.st_size;
  std::string ctype = contentTypeByExtension(name);
  if (ctype.empty()) {
    std::string head;
    readAt(file->fd, 0, std::min<std::size_t>(kSniffLen, static_cast<std::size_t>(size)), head);
    ctype = sniffContentType(head);
  }

  std::vector<ByteRange> ranges;
  switch (parseRange(rangeHeader, size, ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kNoOverlap:
      res.set_header("Content-Range", fmt::format("bytes */{}", size));
      httpError(res, "invalid range: failed to overlap", 416);
      return;
    case RangeError::kInvalid:
      httpError(res, "invalid range", 416);
      return;
  }
  std::int64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  if (sum > size) ranges.clear();

  res.set_header("Accept-Ranges", "bytes");
  std::vector<Piece> pieces;
  std::string bodyType = ctype;
  res.status = 200;
  if (ranges.size() > 1) {
    const std::string boundary = randomBoundary();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      pieces.push_back(
          {fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                       i == 0 ? "" : "\r\n", boundary, ranges[i].contentRange(size), ctype)});
      pieces.push_back({"", ranges[i].start, ranges[i].length});
    }
    pieces.push_back({fmt::format("\r\n--{}--\r\n", boundary)});
    bodyType = "multipart/byteranges; boundary=" + boundary;
    res.status = 206;
  } else if (ranges.size() == 1) {
    pieces.push_back({"", ranges[0].start, ranges[0].length});
    res.status = 206;
    res.set_header("Content-Range", ranges[0].contentRange(size));
  } else {
    pieces.push_back({"", 0, size});
  }
  std::int64_t length = 0;
  for (const auto& p : pieces) {
    length += p.fileOffset < 0 ? static_cast<std::int64_t>(p.text.size()) : p.length;
  }
  if (req.method == "HEAD") {
    res.set_header("Content-Type", bodyType);
    res.set_header("Content-Length", std::to_string(length));
    return;
  }
  if (pieces.size() == 1 && length <= static_cast<std::int64_t>(kInMemoryLimit)) {
    std::string body;
    readAt(file->fd, pieces[0].fileOffset, static_cast<std::size_t>(length), body);
    res.set_content(std::move(body), bodyType);
    return;
  }
  streamPieces(res, bodyType, std::move(file), std::move(pieces));
}

// Go-style path escaping for the links of a listing.
std::string escapePathForLink(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
        c == '+' || c == ',' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // A first segment with a colon would read as a scheme.
  auto slash = out.find('/');
  if (out.substr(0, slash).find(':') != std::string::npos) out = "./" + out;
  return out;
}

std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The listing of an open folder. Entries that lead outside the served folder
// (links pointing elsewhere) are left out.
void dirList(httplib::Response& res, ServedFolder& folder, const std::string& rel,
             const OpenFile& dir) {
  int fd = ::dup(dir.fd);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    platform::log::Err()
        .Err(platform::PathError("open", platform::JoinPath(folder.path(), rel), errno))
        .Msg("http: error reading directory");
    httpError(res, "Error reading directory", 500);
    return;
  }
  ::rewinddir(d);
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    if (type == DT_LNK && !folder.Inside(rel.empty() ? name : rel + "/" + name)) continue;
    entries.emplace_back(std::move(name), type == DT_DIR);
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  std::string body = "<pre>\n";
  for (auto& [name, isDir] : entries) {
    std::string shown = isDir ? name + "/" : name;
    body += fmt::format("<a href=\"{}\">{}</a>\n", escapePathForLink(shown), escapeHTML(shown));
  }
  body += "</pre>\n";
  res.status = 200;
  res.set_content(std::move(body), "text/html; charset=utf-8");
}

void openError(httplib::Response& res, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    httpError(res, "404 page not found", 404);
  } else if (err == EACCES || err == EPERM) {
    httpError(res, "403 Forbidden", 403);
  } else {
    httpError(res, "500 Internal Server Error", 500);
  }
}

std::string withoutTrailingSlash(std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  return std::string(rel);
}

// The static-file serving of an entry already opened below `folder` (`rel`
// names it there): the request's URL path decides the redirects and the ".."
// refusal, and a folder's index.html is opened below the folder as well.
void serveEntry(const httplib::Request& req, httplib::Response& res, ServedFolder& folder,
                const std::string& rel, ServedFolder::Entry entry) {
  const std::string url = requestURLPath(req);
  if (containsDotDot(url)) {
    httpError(res, "invalid URL path", 400);
    return;
  }
  if (url.ends_with("/index.html")) {
    localRedirect(req, res, "./");
    return;
  }
  if (!entry.file) {
    openError(res, entry.err);
    return;
  }
  std::string name = baseName(platform::JoinPath(folder.path(), rel));
  if (S_ISDIR(entry.st.st_mode)) {
    if (url.empty() || url.back() != '/') {
      localRedirect(req, res, baseName(url) + "/");
      return;
    }
    const std::string dirRel = withoutTrailingSlash(rel);
    ServedFolder::Entry index = folder.Open(dirRel.empty() ? "index.html" : dirRel + "/index.html");
    if (index.file && S_ISREG(index.st.st_mode)) {
      serveContent(req, res, "index.html", std::move(index.file), index.st);
      return;
    }
    const Clock::time_point mod = modTimeOf(entry.st);
    if (checkIfModifiedSince(req, mod) == Cond::kFalse) {
      writeNotModified(res);
      return;
    }
    setLastModified(res, mod);
    dirList(res, folder, dirRel, *entry.file);
    return;
  }
  serveContent(req, res, name, std::move(entry.file), entry.st);
}

}  // namespace

std::string requestURLPath(const httplib::Request& req) {
  std::string_view t = req.target;
  return unescapeLenient(t.substr(0, t.find('?')));
}

platform::Result<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      return platform::Fail(platform::Error::New(
          fmt::format("invalid URL escape {}", platform::gofmt::Quote(s.substr(i, 3)))));
    }
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

void setOpenat2ForTest(bool available) { noOpenat2.store(!available); }

std::optional<std::string> findExact(const std::string& dir, std::string_view rel,
                                     platform::Error* err) {
  ServedFolder folder(dir);
  if (!folder.OpenExact(rel, err)) return std::nullopt;
  return dir + "/" + withoutTrailingSlash(rel);
}

HTTPHandler validateCaseSensitivePathAndServe(std::string pathPrefix, std::string fsDir,
                                              bool serveIndexIfMissingFile) {
  return [pathPrefix = std::move(pathPrefix), folder = std::make_shared<ServedFolder>(fsDir),
          serveIndexIfMissingFile](const httplib::Request& req, httplib::Response& res) {
    std::string_view target = req.target;
    const std::string cut = pathPrefix + "/";
    if (target.starts_with(cut)) target.remove_prefix(cut.size());
    std::string decoded;
    if (auto d = unescapePath(target)) {
      decoded = std::move(*d);
    } else {
      platform::log::Err().Err(d.error()).Msg(
          fmt::format("Error encountered when decoding path [{}]", target));
    }
    std::string_view requested = decoded;
    requested = requested.substr(0, requested.find('?'));
    platform::Error lookupErr;
    if (auto found = folder->OpenExact(requested, &lookupErr)) {
      serveEntry(req, res, *folder, std::string(requested), std::move(*found));
      return;
    }
    const std::string filePath = platform::JoinPath(folder->path(), requested);
    if (lookupErr) {
      platform::log::Err().Err(lookupErr).Msg(
          fmt::format("Error encountered when checking file with path [{}]", filePath));
    }
    if (serveIndexIfMissingFile) {
      if (auto ev = platform::log::Debug(); ev.enabled()) {
        ev.Msg(fmt::format("Path not found, redirecting to index.html: [{}]", filePath));
      }
      serveEntry(req, res, *folder, "index.html", folder->Open("index.html"));
      return;
    }
    platform::log::Err().Msg(fmt::format(
        "Missing file at path. If using Windows, is filename case incorrect?: [{}]", filePath));
    res.status = 404;
  };
}

std::string contentTypeByExtension(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 34> kTypes = {{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".wav", "audio/wav"},
  }};
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return std::string(t);
  }
  return "";
}

std::string sniffContentType(std::string_view head) {
  std::string_view s = head;
  std::size_t ws = 0;
  while (ws < s.size() &&
         (s[ws] == ' ' || s[ws] == '\t' || s[ws] == '\n' || s[ws] == '\r' || s[ws] == '\f')) {
    ++ws;
  }
  std::string lower(s.substr(ws, 16));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<p", "<!--",
                               "<div", "<h1", "<title", "<table", "<a"}) {
    if (lower.starts_with(tag) && lower.size() > tag.size() &&
        (lower[tag.size()] == ' ' || lower[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (s.starts_with("%PDF-")) return "application/pdf";
  if (s.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (s.starts_with("GIF87a") || s.starts_with("GIF89a")) return "image/gif";
  if (s.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (s.starts_with("PK\x03\x04")) return "application/zip";
  if (s.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  if (s.substr(ws).starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (unsigned char c : s) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Written out by hand: gmtime_r takes the C library's time-zone lock, which
// every worker would contend for on every response.
std::string formatHTTPDate(Clock::time_point t) {
  const std::int64_t secs = Clock::to_time_t(truncateToSecond(t));
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const std::int64_t daySecs = secs - days * 86400;
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Days to a civil date (proleptic Gregorian), after H. Hinnant.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday], day,
                     kMonths[month - 1], year, daySecs / 3600, daySecs / 60 % 60, daySecs % 60);
}

std::optional<Clock::time_point> parseHTTPDate(std::string_view s) {
  // The preferred form, then the two obsolete ones browsers may still send.
  for (const char* fmt :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    std::string text(s);
    const char* end = ::strptime(text.c_str(), fmt, &tm);
    if (end != nullptr && *end == '\0') {
      return Clock::from_time_t(std::clamp<std::time_t>(::timegm(&tm), -(1LL << 33), 1LL << 33));
    }
  }
  return std::nullopt;
}

}  // namespace previews
