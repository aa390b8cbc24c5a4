// What a build saw of the paths that take part in it (the content spec and
// everything below the content and static folders), taken as the build
// begins, so that the watch loop can tell whether an event reports news.
//
// An event is stale only when its path is still exactly as the snapshot saw
// it: same device, inode, type, permission bits, size, modification and
// status-change times; for a path the build read, as that read saw it.
// No file time is ever held against this machine's clock, since shares,
// virtual machines and FAT keep clocks and time steps of their own. Instead
// the snapshot learns each file system's clock from the change times it
// handed out: an entry changed within one time step (and the walk's length)
// of the newest change seen on its device may be changed again without its
// times moving. For such a file the snapshot keeps a digest of its content,
// and the file is stale only when that is unchanged too. Digests are kept for
// a bounded number of files; an untrusted file without one is news when an
// event reports it, and not when a walk merely meets it, since a walk after a
// checkout meets every file the checkout wrote in its last moments.
//
// A snapshot is a plain value: made and read by the serve loop alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file_state.h"

namespace previews {

// One path as lstat gives it, permission bits included.
using PathState = platform::FileState;

// The content and static folders of the repository at `repoDir`.
std::vector<std::string> TopFoldersOf(const std::string& repoDir);
// Its content spec.
std::string ContentSpecPathOf(const std::string& repoDir);

// The path's state without following a link; none when it cannot be examined.
std::optional<PathState> PathStateOf(const std::string& path);

// The ops of a path that a walk met, with no event reporting it.
inline constexpr std::uint32_t kNoEvent = 0;

// How much of the untrusted files' content a snapshot reads: at most `files`
// of them, and `bytes` in all.
struct DigestLimits {
  std::size_t files = 1000;
  std::int64_t bytes = 16 << 20;
};

class BuildSnapshot {
 public:
  using StatFn = std::function<std::optional<PathState>(const std::string&)>;

  // A snapshot that saw nothing: every event is news.
  BuildSnapshot() = default;

  // Records `contentSpecPath`, its folder, and each of `tops` with everything below it;
  // links are recorded, not followed, and a folder that may not be read is
  // recorded without its entries. A snapshot whose `stop` was requested
  // while it was taken misses entries: it is for throwing away.
  static BuildSnapshot Take(const std::string& contentSpecPath,
                            const std::vector<std::string>& tops, DigestLimits limits = {},
                            std::stop_token stop = {});
  // A snapshot of stated entries, whose walk lasted `walk` (tests); with
  // `readDigests`, the untrusted ones' content is read from their paths.
  static BuildSnapshot Of(const std::vector<std::pair<std::string, PathState>>& entries,
                          std::chrono::nanoseconds walk, bool readDigests = false);

  // True when an event of the kinds `ops` (platform::WatchOp bits, or
  // kNoEvent for a path a walk met) on `path` may report a change that the
  // build did not see. `stat` examines a path as it is now. `read`, when
  // given, is what the build that began with this snapshot read of the path
  // (build_record.h): that, not this snapshot, is what its build folder
  // holds, so the path is news unless it is still in that state and its
  // times can be trusted to have moved had it changed since.
  // `built`, when given, tells whether the build folder holds what the path
  // holds now; it settles an event on a path read in that state whose times
  // may have stood still since (the late events of a flood of changes).
  bool IsNews(const std::string& path, std::uint32_t ops, const StatFn& stat = PathStateOf,
              const platform::FileRead* read = nullptr,
              const std::function<bool(const std::string&)>& built = {}) const;

  // True when `path` is a regular file that cannot have changed since an
  // earlier build read it as `read` (what that build copied): the read saw
  // one state throughout, this snapshot sees the same state, and `earlier`,
  // the snapshot that build began with, shows that the file system's clock
  // had moved past that state's time step before the read, so a later
  // change would have moved its times. A rebuild keeps what the earlier
  // build copied from such a file. A link is never unchanged: what it leads
  // to may be.
  bool Unchanged(const BuildSnapshot& earlier, const std::string& path,
                 const platform::FileRead& read) const;

  // The paths this snapshot and `earlier` do not see alike: missing from one
  // of them, or in another state.
  std::vector<std::string> DiffersFrom(const BuildSnapshot& earlier) const;

  std::size_t size() const { return seen_.size(); }
  // How many files had their content kept (tests).
  std::size_t digests() const { return digests_.size(); }

 private:
  // What the snapshot learnt of one file system's clock.
  struct DeviceClock {
    std::int64_t newestCtimeNs = 0;
    // The common divisor of every change time seen: the clock's step, or a
    // multiple of it where few entries were seen.
    std::int64_t stepNs = 0;
  };

  void add(std::string path, const PathState& state);
  void keepDigests(const DigestLimits& limits, const std::stop_token& stop = {});
  bool differs(const std::string& path, const PathState& now, bool reported) const;
  bool untrusted(const PathState& was) const;

  bool taken_ = false;
  std::int64_t walkNs_ = 0;
  // Seen for its clock alone: it takes no part in a build.
  std::string repoDir_;
  std::unordered_map<std::string, PathState> seen_;
  std::unordered_map<std::uint64_t, DeviceClock> clocks_;
  // Content digests of the untrusted files.
  std::unordered_map<std::string, std::uint64_t> digests_;
};

}  // namespace previews
