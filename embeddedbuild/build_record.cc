#include "embeddedbuild/build_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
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

std::pair<std::size_t, std::size_t> BuildRecord::CountSources(
    const std::function<bool(const std::string&)>& kept) const {
  std::size_t yes = 0, all = 0;
  for (const auto& [rel, src] : files_) {
    if (src.empty()) continue;
    ++all;
    if (kept(src)) ++yes;
  }
  return {yes, all};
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

std::string parentRel(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

}  // namespace

platform::Error removeUnrecorded(const std::string& buildDir, const BuildRecord& earlier,
                                 const BuildRecord& record) {
  platform::Error first;
  auto fail = [&first](platform::Error err) {
    if (!first) first = std::move(err);
  };
  // Folders that may be left empty, removed deepest first.
  std::set<std::string> emptied;
  for (const auto& [rel, src] : earlier.files_) {
    if (record.HoldsFile(rel)) continue;
    const std::string path = buildDir + "/" + rel;
    // A folder now stands there, or a file above it, only where this build
    // put one.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != ENOTDIR) {
      fail(pathError("remove", path, errno));
    }
    emptied.insert(parentRel(rel));
  }
  for (const std::string& rel : earlier.folders_) {
    if (!record.HoldsFolder(rel)) emptied.insert(rel);
  }
  for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) {
    for (std::string rel = *it; !rel.empty() && !record.HoldsFolder(rel); rel = parentRel(rel)) {
      const std::string path = buildDir + "/" + rel;
      if (::rmdir(path.c_str()) == 0 || errno == ENOENT) continue;
      if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) {
        fail(pathError("remove", path, errno));
      }
      break;
    }
  }
  if (platform::Error err = platform::RemoveAll(buildDir + "/" + kIncomingFolder)) fail(err);
  return first;
}

}  // namespace embeddedbuild
