#include "previews/file_handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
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
#include "previews/http_server.h"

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

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether an open file still holds what it held when `a` was taken: a write
// or a truncation since then moves its size or its modification time. (Not
// its change time: that moves too when the file is only unlinked, as a
// rebuild does with the old build while it is still being sent.)
bool unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         sameTime(a.st_mtim, b.st_mtim);
}

// The file system stamps changes from a clock that may lag the system's by
// a tick; this margin covers it.
constexpr std::chrono::milliseconds kStampLag{50};

// The modification time to send as Last-Modified, or zero for none. A time
// in the current second is no validator: a change later in that second would
// carry the same date, and a conditional request would confirm bytes that
// the file no longer holds.
Clock::time_point validatorTime(const struct stat& st) {
  const Clock::time_point mod = modTimeOf(st);
  if (truncateToSecond(mod) + std::chrono::seconds(1) > Clock::now() - kStampLag) return {};
  return mod;
}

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

int openBeneath(int dirfd, const char* rel, int flags) {
  return platform::OpenBeneath(dirfd, rel, flags).release();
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

// The folder a handler serves. It is opened afresh for each lookup, below a
// descriptor of the folder that holds it (kept for the run), so that nothing
// swapped in by path between two steps of a lookup is followed; every open
// of the lookup then goes through that one descriptor and stays below it.
// The names of each folder on a path are kept while the folder is unchanged
// (same inode, modification and change times, and settled when read), so
// that a lookup reads no listing, and in a folder that tells case apart
// looks at nothing but the file it opens. Shared by all workers: the cache is
// guarded by mu_.
class ServedFolder {
 public:
  // With `contained`, a `dir` that is a link leading out of the folder that
  // holds it is missing.
  ServedFolder(std::string dir, bool contained)
      : dir_(std::move(dir)), holder_(holderOf(dir_)), name_(nameIn(dir_)), contained_(contained) {}

  // The served folder as one lookup opened it.
  struct Root {
    explicit Root(platform::UniqueFd f) : fd(std::move(f)) {}
    platform::UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  // An opened file or folder; `file` is null when opening failed with `err`.
  struct Entry {
    std::shared_ptr<const Root> root;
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

  // Opens the served folder for one lookup; null when it is missing (a link
  // leading out of its holder included when contained). Other failures set
  // `*err`.
  std::shared_ptr<const Root> OpenRoot(platform::Error* err);

  // Opens `rel` below `root` without the name check (the folder itself for
  // ""). Names leading outside and special files fail with ENOENT.
  Entry Open(const std::shared_ptr<const Root>& root, const std::string& rel);

  // Whether the entry `rel` (a link, say) resolves to a place inside.
  static bool Inside(const Root& root, const std::string& rel);

 private:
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

  static std::string holderOf(const std::string& dir) {
    auto slash = dir.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : dir.substr(0, slash);
  }
  static std::string nameIn(const std::string& dir) {
    auto slash = dir.rfind('/');
    std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
    return name.empty() ? "." : name;
  }

  // The holder's descriptor, opened on first use and kept.
  std::shared_ptr<const OpenFile> holder(platform::Error* err);
  // Opens the served folder's name in the holder: a folder directly, a link
  // followed (and, when contained, only to a place inside the holder).
  platform::UniqueFd openName(const OpenFile& holder);
  std::shared_ptr<const Listing> listing(const Root& root, const std::string& rel,
                                         const struct stat& st, platform::Error* err);
  std::shared_ptr<const Listing> cached(const std::string& rel);
  // As many of `parts` (from `i` on, onto `prefix`) as kept listings of
  // this very root vouch for, all under one look at the cache, since every
  // worker takes the same lock for it.
  void trustedWalk(const Root& root, const std::vector<std::string>& parts,
                   SteadyClock::time_point now, std::string& prefix, std::size_t& i);
  std::shared_ptr<const Listing> readListing(const Root& root, const std::string& rel,
                                             platform::Error* err);
  std::string shown(const std::string& rel) const { return platform::JoinPath(dir_, rel); }

  const std::string dir_;
  const std::string holder_;
  const std::string name_;
  const bool contained_;
  // Set once a lookup found the folder leading outside, so that the warning
  // is given once until it leads inside again.
  std::atomic<bool> warnedOutside_{false};
  std::shared_mutex mu_;
  std::shared_ptr<const OpenFile> holderFd_;                                  // guarded by mu_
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

std::shared_ptr<const OpenFile> ServedFolder::holder(platform::Error* err) {
  {
    std::shared_lock lock(mu_);
    if (holderFd_) return holderFd_;
  }
  auto fd = std::make_shared<OpenFile>(::open(holder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd->fd < 0) {
    if (!isMissing(errno) && err != nullptr) *err = platform::PathError("open", holder_, errno);
    return nullptr;
  }
  std::unique_lock lock(mu_);
  if (!holderFd_) holderFd_ = fd;
  return holderFd_;
}

platform::UniqueFd ServedFolder::openName(const OpenFile& holder) {
  platform::UniqueFd fd(
      ::openat(holder.fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid() || (errno != ELOOP && errno != ENOTDIR)) return fd;
  // A link (or no folder at all, which the open that follows tells).
  fd = platform::UniqueFd(::openat(holder.fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || !contained_) return fd;
  if (platform::PathWithin(platform::DescriptorPath(holder.fd),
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

std::shared_ptr<const ServedFolder::Root> ServedFolder::OpenRoot(platform::Error* err) {
  auto h = holder(err);
  if (!h) return nullptr;
  platform::UniqueFd fd = openName(*h);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    if (!isMissing(errno) && err != nullptr) *err = platform::PathError("open", dir_, errno);
    return nullptr;
  }
  if (contained_ && warnedOutside_.load(std::memory_order_relaxed)) warnedOutside_.store(false);
  auto r = std::make_shared<Root>(std::move(fd));
  r->dev = st.st_dev;
  r->ino = st.st_ino;
  return r;
}

std::shared_ptr<const ServedFolder::Listing> ServedFolder::readListing(const Root& root,
                                                                       const std::string& rel,
                                                                       platform::Error* err) {
  const auto readAt = Clock::now();
  OpenFile dir(openBeneath(root.fd.get(), rel.empty() ? "." : rel.c_str(), O_RDONLY | O_DIRECTORY));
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
  int fd = openBeneath(root->fd.get(), rel.empty() ? "." : rel.c_str(),
                       O_RDONLY | O_NONBLOCK | O_NOCTTY);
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

bool ServedFolder::Inside(const Root& root, const std::string& rel) {
  return platform::OpenBeneath(root.fd.get(), rel.c_str(), O_PATH).valid();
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
  std::shared_ptr<const Root> r = OpenRoot(err);
  if (!r) return std::nullopt;
  const auto now = SteadyClock::now();
  std::string prefix;
  std::size_t i = 0;
  trustedWalk(*r, parts, now, prefix, i);
  for (; i < parts.size(); ++i) {
    struct stat st {};
    if (::fstatat(r->fd.get(), prefix.empty() ? "" : prefix.c_str(), &st,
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
  Entry e = Open(r, prefix);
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
                  const struct stat& st, std::vector<Piece> pieces) {
  std::vector<std::int64_t> starts;
  std::int64_t total = 0;
  for (auto& p : pieces) {
    if (p.fileOffset < 0) p.length = static_cast<std::int64_t>(p.text.size());
    starts.push_back(total);
    total += p.length;
  }
  res.set_content_provider(
      static_cast<std::size_t>(total), ctype,
      [file, st, pieces = std::move(pieces), starts = std::move(starts)](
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
        // A file changed under the stream is cut off: the client sees a
        // short body, never a mixed one that it could take as whole.
        struct stat now {};
        if (chunk.empty() || ::fstat(file->fd, &now) != 0 || !unchanged(st, now)) return false;
        return sink.write(chunk.data(), chunk.size()) && ok;
      });
}

// Takes back what an answer of the file put into the response, for another
// try.
void clearAnswer(httplib::Response& res) {
  for (const char* h : {"Last-Modified", "Accept-Ranges", "Content-Range", "Content-Type",
                        "Content-Length", "X-Content-Type-Options"}) {
    res.headers.erase(h);
  }
  res.body.clear();
  res.status = -1;
}

// Answers with the file as `st` describes it and `mod` as its validator
// (zero for none). False when the file changed while it was read into the
// body; `*now` is then how it is now.
bool answerContent(const httplib::Request& req, httplib::Response& res, const std::string& name,
                   const std::shared_ptr<OpenFile>& file, const struct stat& st,
                   Clock::time_point mod, struct stat* now) {
  setLastModified(res, mod);
  std::string rangeHeader;
  if (checkPreconditions(req, res, mod, rangeHeader)) return true;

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
      return true;
    case RangeError::kInvalid:
      // A Range that does not parse is ignored, as other servers do.
      ranges.clear();
      break;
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
    return true;
  }
  if (pieces.size() == 1 && length <= static_cast<std::int64_t>(kInMemoryLimit)) {
    std::string body;
    const bool whole =
        readAt(file->fd, pieces[0].fileOffset, static_cast<std::size_t>(length), body);
    res.set_content(std::move(body), bodyType);
    if (::fstat(file->fd, now) != 0) *now = st;
    return whole && unchanged(st, *now);
  }
  streamPieces(res, bodyType, file, st, std::move(pieces));
  return true;
}

// Reads of a file that keeps changing before the last is sent without a
// validator.
constexpr int kContentReads = 3;

void serveContent(const httplib::Request& req, httplib::Response& res, const std::string& name,
                  std::shared_ptr<OpenFile> file, struct stat st) {
  for (int read = 1;; ++read) {
    const bool last = read == kContentReads;
    struct stat now {};
    if (answerContent(req, res, name, file, st, last ? Clock::time_point{} : validatorTime(st),
                      &now) ||
        last) {
      return;
    }
    clearAnswer(res);
    st = now;
  }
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
void dirList(httplib::Response& res, const ServedFolder& folder, const ServedFolder::Root& root,
             const std::string& rel, const OpenFile& dir) {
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
    if (type == DT_LNK && !ServedFolder::Inside(root, rel.empty() ? name : rel + "/" + name)) {
      continue;
    }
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
      // Escaped, the folder's name cannot make the target leave the site
      // (a folder named "\\evil.example" would read as another host).
      localRedirect(req, res, escapePathForLink(baseName(url)) + "/");
      return;
    }
    const std::string dirRel = withoutTrailingSlash(rel);
    ServedFolder::Entry index =
        folder.Open(entry.root, dirRel.empty() ? "index.html" : dirRel + "/index.html");
    if (index.file && S_ISREG(index.st.st_mode)) {
      serveContent(req, res, "index.html", std::move(index.file), index.st);
      return;
    }
    const Clock::time_point mod = validatorTime(entry.st);
    if (checkIfModifiedSince(req, mod) == Cond::kFalse) {
      writeNotModified(res);
      return;
    }
    dirList(res, folder, *entry.root, dirRel, *entry.file);
    // The date goes only with a listing of a folder that stayed as it was.
    struct stat after {};
    if (res.status == 200 && ::fstat(entry.file->fd, &after) == 0 && unchanged(entry.st, after)) {
      setLastModified(res, mod);
    }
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

void setOpenat2ForTest(bool available) { platform::SetOpenat2ForTest(available); }

void RebuildGate::Closed::Open() {
  if (gate_ == nullptr) return;
  {
    std::lock_guard lock(gate_->mu_);
    gate_->closed_ = false;
  }
  gate_->cv_.notify_all();
  gate_ = nullptr;
}

RebuildGate::Pass::~Pass() {
  if (gate_ == nullptr) return;
  std::lock_guard lock(gate_->mu_);
  if (--gate_->inside_ == 0) gate_->cv_.notify_all();
}

RebuildGate::Closed RebuildGate::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.wait(lock, [this] { return inside_ == 0; });
  return Closed(this);
}

std::optional<RebuildGate::Pass> RebuildGate::Enter(std::chrono::milliseconds limit,
                                                    const std::function<void()>& beforeWait) {
  std::unique_lock lock(mu_);
  if (closed_) {
    if (beforeWait) {
      lock.unlock();
      beforeWait();
      lock.lock();
    }
    if (!cv_.wait_for(lock, limit, [this] { return !closed_; })) return std::nullopt;
  }
  ++inside_;
  return Pass(this);
}

std::optional<std::string> findExact(const std::string& dir, std::string_view rel,
                                     platform::Error* err) {
  ServedFolder folder(dir, false);
  if (!folder.OpenExact(rel, err)) return std::nullopt;
  return dir + "/" + withoutTrailingSlash(rel);
}

HTTPHandler validateCaseSensitivePathAndServe(std::string pathPrefix, std::string fsDir,
                                              bool serveIndexIfMissingFile, ServeOptions options) {
  auto folder = std::make_shared<ServedFolder>(fsDir, options.containedInParent);
  // A folder already leading outside is reported now rather than at the
  // first request.
  if (options.containedInParent) (void)folder->OpenRoot(nullptr);
  return [pathPrefix = std::move(pathPrefix), folder, serveIndexIfMissingFile,
          options = std::move(options)](const httplib::Request& req, httplib::Response& res) {
    // A rebuild empties the folder and fills it again: a request waits for
    // the finished build rather than find it half written. The worker is
    // told that this request may last, so that its other connections go on.
    const auto pass = options.gate
                          ? options.gate->Enter(options.gateLimit,
                                                [] {
                                                  if (Connection* c = CurrentConnection()) {
                                                    c->Hold();
                                                  }
                                                })
                          : std::optional<RebuildGate::Pass>();
    if (options.gate && !pass) {
      httpError(res, "Service Unavailable: the build is still being written", 503);
      return;
    }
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
      ServedFolder::Entry index{nullptr, nullptr, {}, ENOENT};
      if (auto root = folder->OpenRoot(nullptr)) index = folder->Open(root, "index.html");
      serveEntry(req, res, *folder, "index.html", std::move(index));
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
