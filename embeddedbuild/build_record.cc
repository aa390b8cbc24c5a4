#include "embeddedbuild/build_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "embeddedbuild/fs.h"
#include "platform/fsutil.h"
#include "platform/unique_fd.h"

namespace embeddedbuild {

void BuildRecord::AddFile(const std::string& rel, const std::string& src) {
  std::lock_guard lock(mu_);
  files_.insert_or_assign(rel, src);
}

void BuildRecord::AddFolder(const std::string& rel) {
  std::lock_guard lock(mu_);
  folders_.insert(rel);
}

void BuildRecord::AddPage(const std::string& src, const FrontMatter& page) {
  std::lock_guard lock(mu_);
  pages_.insert_or_assign(src, page);
}

const std::string* BuildRecord::SourceOf(const std::string& rel) const {
  auto it = files_.find(rel);
  return it == files_.end() ? nullptr : &it->second;
}

const FrontMatter* BuildRecord::PageOf(const std::string& src) const {
  auto it = pages_.find(src);
  return it == pages_.end() ? nullptr : &it->second;
}

std::vector<std::string> BuildRecord::Sources() const {
  std::unordered_set<std::string> all;
  all.reserve(files_.size() + pages_.size());
  for (const auto& [rel, src] : files_) {
    if (!src.empty()) all.insert(src);
  }
  for (const auto& [src, page] : pages_) all.insert(src);
  return {all.begin(), all.end()};
}

BuildHistory::BuildHistory(std::string buildDir, const BuildRecord* earlier,
                           std::function<bool(const std::string&)> unchanged,
                           BuildRecord* record)
    : buildDir_(std::move(buildDir)),
      earlier_(earlier),
      unchanged_(std::move(unchanged)),
      record_(record) {}

std::string BuildHistory::relOf(const std::string& path) const {
  if (path.size() <= buildDir_.size() + 1 || path.compare(0, buildDir_.size(), buildDir_) != 0 ||
      path[buildDir_.size()] != '/') {
    return {};
  }
  return path.substr(buildDir_.size() + 1);
}

bool BuildHistory::keeps(const std::string& src, const std::string& dst) const {
  if (earlier_ == nullptr) return false;
  const std::string rel = relOf(dst);
  const std::string* was = earlier_->SourceOf(rel);
  if (was == nullptr || *was != src || !unchanged(src)) return false;
  if (record_ != nullptr) record_->AddFile(rel, src);
  return true;
}

const FrontMatter* BuildHistory::frontMatterOf(const std::string& src) const {
  if (earlier_ == nullptr) return nullptr;
  const FrontMatter* page = earlier_->PageOf(src);
  if (page == nullptr || !unchanged(src)) return nullptr;
  return page;
}

void BuildHistory::noteFile(const std::string& dst, const std::string& src) const {
  if (record_ == nullptr) return;
  if (std::string rel = relOf(dst); !rel.empty()) record_->AddFile(rel, src);
}

std::string BuildHistory::incomingName() const {
  return fmt::format("{}/{}/{}", buildDir_, kIncomingFolder, incoming_.fetch_add(1) + 1);
}

platform::Error replaceWith(const std::string& from, const std::string& to) {
  // The old file goes first: renamed over, ext4 would write the new one out
  // at once (its guard for files replaced in place). Requests wait at the
  // rebuild gate meanwhile; one that has the old file open reads it whole.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) {
    // A folder of the build before stands where this build has a file.
    if (platform::Error err = platform::RemoveAll(to)) return err;
  }
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  return pathError("rename", to, errno);
}

namespace {

struct pruneWalk {
  const BuildRecord& record;
  platform::Error first;

  void fail(platform::Error err) {
    if (!first) first = std::move(err);
  }

  // Whether the folder at `rel` still holds anything once pruned. Takes
  // over `fd`.
  bool prune(platform::UniqueFd fd, const std::string& path, const std::string& rel) {
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) {
      fail(pathError("open", path, errno));
      return true;
    }
    (void)fd.release();
    std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::string(name), dir);
    }
    const int dfd = ::dirfd(d);
    bool holds = false;
    for (const auto& [name, dir] : entries) {
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      const std::string childPath = path + "/" + name;
      if (!dir) {
        if (record.HoldsFile(childRel)) {
          holds = true;
        } else if (::unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) {
          fail(pathError("remove", childPath, errno));
          holds = true;
        }
        continue;
      }
      platform::UniqueFd child(
          ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      bool childHolds = true;
      if (child.valid()) {
        childHolds = prune(std::move(child), childPath, childRel);
      } else {
        fail(pathError("open", childPath, errno));
      }
      if (childHolds || record.HoldsFolder(childRel)) {
        holds = true;
      } else if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        fail(pathError("remove", childPath, errno));
        holds = true;
      }
    }
    ::closedir(d);
    return holds;
  }
};

}  // namespace

platform::Error removeUnrecorded(const std::string& buildDir, const BuildRecord& record) {
  platform::UniqueFd fd(::open(buildDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return pathError("open", buildDir, errno);
  pruneWalk walk{record, {}};
  (void)walk.prune(std::move(fd), buildDir, "");
  return walk.first;
}

}  // namespace embeddedbuild
