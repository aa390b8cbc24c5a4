// The folder a file handler serves, opened below the folder that holds it,
// with the listings of its folders kept while they are unchanged.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/fsutil.h"
#include "previews/serving/conditional.h"
#include "previews/serving/open_file.h"

namespace previews {

// How long a name found in a kept listing of a case-sensitive folder is taken
// without a fresh look at the folder.
constexpr std::chrono::seconds kTrustFor{1};

using SteadyClock = std::chrono::steady_clock;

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
  // nor a folder; an error when a folder on the way cannot be read.
  platform::Result<std::optional<Entry>> OpenExact(std::string_view rel);

  // Opens the served folder for one lookup; null when it is missing (a link
  // leading out of its holder included when contained); other failures are
  // errors.
  platform::Result<std::shared_ptr<const Root>> OpenRoot();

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

  // The holder's descriptor, opened on first use and kept; null when the
  // holder is missing.
  platform::Result<std::shared_ptr<const OpenFile>> holder();
  // Opens the served folder's name in the holder: a folder directly, a link
  // followed (and, when contained, only to a place inside the holder).
  platform::UniqueFd openName(const OpenFile& holder);
  // The names of the folder `rel` (as `st` describes it); null when it is
  // missing.
  platform::Result<std::shared_ptr<const Listing>> listing(const Root& root, const std::string& rel,
                                                           const struct stat& st);
  std::shared_ptr<const Listing> cached(const std::string& rel);
  // As many of `parts` (from `i` on, onto `prefix`) as kept listings of
  // this very root vouch for, all under one look at the cache, since every
  // worker takes the same lock for it.
  void trustedWalk(const Root& root, const std::vector<std::string>& parts,
                   SteadyClock::time_point now, std::string& prefix, std::size_t& i);
  platform::Result<std::shared_ptr<const Listing>> readListing(const Root& root,
                                                               const std::string& rel);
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

}  // namespace previews
