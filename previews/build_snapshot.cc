#include "previews/build_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>
#include <string_view>

#include "platform/fork_join.h"
#include "platform/fsutil.h"
#include "platform/watcher/watcher.h"

namespace previews {
namespace {

// Below this a clock's step cannot be told from the times it hands out: the
// kernel stamps files from a clock that moves once per scheduler tick.
constexpr std::int64_t kFinestStepNs = 10'000'000;
// The common divisor of a few entries' times can be a large multiple of the
// true step; no file system keeps coarser times than this.
constexpr std::int64_t kCoarsestStepNs = 60'000'000'000;


// A file that keeps growing is not read without end.
constexpr std::int64_t kMaxFileDigestBytes = 16 << 20;

constexpr std::uint64_t kDigestStart = 1469598103934665603ull;

// FNV-1a, continued over `data`.
std::uint64_t digestMore(std::uint64_t h, std::string_view data) {
  for (const char c : data) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

std::optional<std::uint64_t> fileDigest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::uint64_t h = kDigestStart;
  char buf[64 * 1024];
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (total += n) > kMaxFileDigestBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    h = digestMore(h, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h;
}

// A folder's names in order.
std::optional<std::uint64_t> folderDigest(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::uint64_t h = kDigestStart;
  for (const std::string& n : names) h = digestMore(h, std::string_view(n.c_str(), n.size() + 1));
  return h;
}

// What a path of `type` holds: a file's content, a link's target, a
// folder's names; none for anything else or what cannot be read.
std::optional<std::uint64_t> digestOf(const std::string& path, std::uint32_t type) {
  if (type == S_IFREG) return fileDigest(path);
  if (type == S_IFDIR) return folderDigest(path);
  if (type != S_IFLNK) return std::nullopt;
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  if (n < 0) return std::nullopt;
  return digestMore(kDigestStart, std::string_view(target, static_cast<std::size_t>(n)));
}

// What a walk found in one folder, and its sub-folders' findings. Kept as
// a tree and added from there: moved up from folder to folder, the entries
// of a large repository would be copied once per level.
struct stated {
  std::vector<std::pair<std::string, PathState>> entries;
  std::vector<std::unique_ptr<stated>> subs;

  std::size_t size() const {
    std::size_t n = entries.size();
    for (const auto& sub : subs) n += sub->size();
    return n;
  }
  // Hands each entry's path over to `fn`.
  template <typename Fn>
  void forEach(const Fn& fn) {
    for (auto& [path, state] : entries) fn(std::move(path), state);
    for (const auto& sub : subs) sub->forEach(fn);
  }
};

// Opens the folder `name` of `parentFd`, then records everything below
// it. Entries are examined relative to their folder, which keeps a
// repository of many thousand pages to a few tens of milliseconds; the
// sub-folders are walked at once, each opened by its own job, so that a
// folder of many folders holds no more descriptors than jobs run.
void walkFolder(platform::ForkJoin& pool, int parentFd, const char* name, const std::string& dir,
                stated& out, const std::stop_token& stop) {
  if (stop.stop_requested()) return;
  const int dirFd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* d = ::fdopendir(dirFd);
  if (d == nullptr) {
    ::close(dirFd);
    return;
  }
  std::vector<std::string> subPaths;
  while (const dirent* e = ::readdir(d)) {
    if (stop.stop_requested()) break;
    const std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    struct stat st {};
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string path;
    path.reserve(dir.size() + 1 + entry.size());
    path.append(dir).append(1, '/').append(entry);
    if (S_ISDIR(st.st_mode)) subPaths.push_back(path);
    out.entries.emplace_back(std::move(path), platform::FileStateOf(st));
  }
  for (std::size_t i = 0; i < subPaths.size(); ++i) out.subs.push_back(std::make_unique<stated>());
  std::vector<std::shared_ptr<platform::ForkJoin::Job>> jobs;
  try {
    for (std::size_t i = 0; i < subPaths.size(); ++i) {
      jobs.push_back(
          pool.Fork([&pool, dirFd, &dir, &path = subPaths[i], sub = out.subs[i].get(), &stop] {
            walkFolder(pool, dirFd, path.c_str() + dir.size() + 1, path, *sub, stop);
          }));
    }
    pool.JoinAll(jobs);
  } catch (...) {
    pool.JoinAll(jobs);
    ::closedir(d);
    throw;
  }
  ::closedir(d);
}

}  // namespace

std::vector<std::string> TopFoldersOf(const std::string& repoDir) {
  return {platform::JoinPath(repoDir, "content"), platform::JoinPath(repoDir, "static")};
}

std::string ContentSpecPathOf(const std::string& repoDir) {
  return platform::JoinPath(repoDir, "contentspec.yaml");
}

std::optional<PathState> PathStateOf(const std::string& path) {
  return platform::FileStateOfPath(path);
}

BuildSnapshot BuildSnapshot::Take(const std::string& contentSpecPath,
                                  const std::vector<std::string>& tops, DigestLimits limits,
                                  std::stop_token stop) {
  const auto began = std::chrono::steady_clock::now();
  BuildSnapshot s;
  s.taken_ = true;
  // The repository folder takes no part, but its own changes tell of the
  // file system's clock too.
  const std::string repoDir = platform::ParentDir(contentSpecPath);
  if (auto repo = PathStateOf(repoDir)) s.add(repoDir, *repo);
  s.repoDir_ = repoDir;
  if (auto spec = PathStateOf(contentSpecPath)) s.add(contentSpecPath, *spec);
  // Several threads state the entries; one adds them.
  platform::ForkJoin pool(platform::ForkJoin::CoreWorkers());
  for (const std::string& top : tops) {
    auto state = PathStateOf(top);
    if (!state) continue;
    s.add(top, *state);
    if (state->type != S_IFDIR) continue;
    stated found;
    walkFolder(pool, AT_FDCWD, top.c_str(), top, found, stop);
    s.seen_.reserve(s.seen_.size() + found.size());
    found.forEach(
        [&s](std::string&& path, const PathState& state) { s.add(std::move(path), state); });
  }
  s.walkNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - began)
                  .count();
  s.keepDigests(limits, stop);
  return s;
}

// Usually few files are untrusted; after a checkout on a file system of
// one-second times, all it wrote in its last second are, and only some of
// them have their content kept.
void BuildSnapshot::keepDigests(const DigestLimits& limits, const std::stop_token& stop) {
  std::int64_t bytes = 0;
  for (const auto& [path, state] : seen_) {
    if (stop.stop_requested()) return;
    if (!untrusted(state)) continue;
    if (digests_.size() >= limits.files) break;
    if (bytes + state.size > limits.bytes) continue;
    bytes += state.size;
    // Read after the walk: a change in between makes the file count once
    // more, as one made after the build read it does.
    if (auto d = digestOf(path, state.type)) digests_.emplace(path, *d);
  }
}

BuildSnapshot BuildSnapshot::Of(const std::vector<std::pair<std::string, PathState>>& entries,
                                std::chrono::nanoseconds walk, bool readDigests) {
  BuildSnapshot s;
  s.taken_ = true;
  for (const auto& [path, state] : entries) s.add(path, state);
  s.walkNs_ = walk.count();
  if (readDigests) s.keepDigests(DigestLimits{});
  return s;
}

void BuildSnapshot::add(std::string path, const PathState& state) {
  DeviceClock& clock = clocks_[state.dev];
  clock.newestCtimeNs = std::max(clock.newestCtimeNs, state.ctimeNs);
  clock.stepNs = std::gcd(clock.stepNs, state.ctimeNs);
  seen_.insert_or_assign(std::move(path), state);
}

// An entry changed in the last step of its file system's clock before the
// snapshot (or while it was taken) can change again with the same times, as
// a save of the same size in the same second does.
bool BuildSnapshot::untrusted(const PathState& was) const {
  auto it = clocks_.find(was.dev);
  if (it == clocks_.end()) return true;
  const DeviceClock& clock = it->second;
  const std::int64_t step = std::clamp(clock.stepNs, kFinestStepNs, kCoarsestStepNs);
  return was.ctimeNs >= clock.newestCtimeNs - step - walkNs_;
}

// `reported`: an event, not a walk, brought the path. Without a digest only
// the event tells that an untrusted path was written again.
bool BuildSnapshot::differs(const std::string& path, const PathState& now, bool reported) const {
  auto it = seen_.find(path);
  if (it == seen_.end() || !(it->second == now)) return true;
  if (!untrusted(it->second)) return false;
  auto kept = digests_.find(path);
  if (kept == digests_.end()) return reported;
  return digestOf(path, now.type) != kept->second;
}

bool BuildSnapshot::Unchanged(const BuildSnapshot& earlier, const std::string& path,
                              const platform::FileRead& read) const {
  if (!taken_ || !earlier.taken_ || !read.steady || read.state.type != S_IFREG) return false;
  auto now = seen_.find(path);
  if (now == seen_.end() || !(now->second == read.state)) return false;
  return !earlier.untrusted(read.state);
}

std::vector<std::string> BuildSnapshot::DiffersFrom(const BuildSnapshot& earlier) const {
  std::vector<std::string> out;
  for (const auto& [path, state] : seen_) {
    if (path == repoDir_) continue;
    auto was = earlier.seen_.find(path);
    if (was == earlier.seen_.end() || !(was->second == state)) out.push_back(path);
  }
  for (const auto& [path, state] : earlier.seen_) {
    if (path != earlier.repoDir_ && !seen_.contains(path)) out.push_back(path);
  }
  return out;
}

bool BuildSnapshot::IsNews(const std::string& path, std::uint32_t ops, const StatFn& stat,
                           const platform::FileRead* read,
                           const std::function<bool(const std::string&)>& built) const {
  if (!taken_) return true;
  const std::optional<PathState> now = stat(path);
  if (!now) {
    // Gone, or below a folder that may not be read: news when the build saw
    // it, or when the nearest folder above it that is still there has
    // gained or lost entries since.
    if (seen_.contains(path)) return true;
    for (std::string dir = platform::ParentDir(path);; dir = platform::ParentDir(dir)) {
      if (auto state = stat(dir)) return differs(dir, *state, /*reported=*/true);
      if (dir == "/" || dir == ".") return true;
    }
  }
  if (read != nullptr) {
    // Attributes alone change the status-change time and nothing the copy
    // carries but the permission bits.
    PathState was = read->state;
    if (ops == platform::kWatchChmod) was.ctimeNs = now->ctimeNs;
    if (!read->steady || !(was == *now)) return true;
    // Only an event tells that a file whose times may stand still was
    // written again: a walk after a checkout meets every file it wrote.
    if (ops == kNoEvent || !untrusted(read->state)) return false;
    return !(built && built(path));
  }
  if (ops == platform::kWatchChmod) {
    // Attributes alone: the content is as the build saw it when everything
    // but the status-change time is. A write also sends an event of its own.
    auto it = seen_.find(path);
    if (it == seen_.end()) return true;
    PathState was = it->second;
    was.ctimeNs = now->ctimeNs;
    return !(was == *now);
  }
  return differs(path, *now, ops != kNoEvent);
}

}  // namespace previews
