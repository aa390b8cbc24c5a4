/*
 * Implements the record a build leaves in its folder and the history a rebuild consults. Each
 * BuildRecord addition hashes its key (the relative path for files and folders, the source path
 * for pages and reads) to one shard and changes only that shard under its mutex, while the lookups
 * take no lock and so belong to the read-only phase. BuildHistory joins the earlier record with
 * the unchanged rule: keeps and frontMatterOf reuse the earlier build's work and carry its read
 * into the new record, while noteFile and noteRead record fresh work. replaceWith puts each
 * incoming copy in place, and removeUnrecorded finally deletes what the earlier record names and
 * the new one does not.
 */
#include "embeddedbuild/build_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

#include "embeddedbuild/fs.h"
#include "platform/fork_join.h"
#include "platform/fsutil.h"
#include "platform/unique_fd.h"

namespace embeddedbuild {

// A second addition of the same rel replaces the source noted before; the shard is picked from
// rel, so every lookup by rel lands in the same shard.
void BuildRecord::AddFile(const std::string& rel, const std::string& src) {
  Shard& shard = shardOf(rel);
  std::lock_guard lock(shard.mu);
  shard.files.insert_or_assign(rel, src);
}

// A set, so a folder added by several threads is held once.
void BuildRecord::AddFolder(const std::string& rel) {
  Shard& shard = shardOf(rel);
  std::lock_guard lock(shard.mu);
  shard.folders.insert(rel);
}

void BuildRecord::AddPage(const std::string& src, const FrontMatter& page) {
  Shard& shard = shardOf(src);
  std::lock_guard lock(shard.mu);
  shard.pages.insert_or_assign(src, page);
}

// Only the first read of a source is stored; later reads are compared against it.
void BuildRecord::AddRead(const std::string& src, const platform::FileRead& read) {
  Shard& shard = shardOf(src);
  std::lock_guard lock(shard.mu);
  auto [it, added] = shard.reads.try_emplace(src, read);
  // A later read that does not compare equal clears steady on the stored read; since only the
  // stored read is kept, a third read that matches the first cannot make it steady again.
  if (!added && !(it->second == read)) it->second.steady = false;
}

// Takes no lock, which holds only while no thread adds to this record.
const platform::FileRead* BuildRecord::ReadOf(const std::string& src) const {
  const Shard& shard = shardOf(src);
  auto it = shard.reads.find(src);
  return it == shard.reads.end() ? nullptr : &it->second;
}

// Visits shard by shard in hash order, not path order; files with an empty source, written by the
// build itself, are skipped.
void BuildRecord::ForEachCopy(
    const std::function<void(const std::string&, const std::string&)>& fn) const {
  for (const Shard& shard : shards_) {
    for (const auto& [rel, src] : shard.files) {
      if (!src.empty()) fn(rel, src);
    }
  }
}

const std::string* BuildRecord::SourceOf(const std::string& rel) const {
  const Shard& shard = shardOf(rel);
  auto it = shard.files.find(rel);
  return it == shard.files.end() ? nullptr : &it->second;
}

const FrontMatter* BuildRecord::PageOf(const std::string& src) const {
  const Shard& shard = shardOf(src);
  auto it = shard.pages.find(src);
  return it == shard.pages.end() ? nullptr : &it->second;
}

// One job is forked per shard before any join, each with its own index by value and fn by
// reference.
void BuildRecord::forEachShard(const std::function<void(std::size_t)>& fn) {
  // The joining thread counts the shards nobody took.
  platform::ForkJoin pool(platform::ForkJoin::CoreWorkers() - 1);
  std::vector<std::shared_ptr<platform::ForkJoin::Job>> jobs;
  for (std::size_t i = 0; i < kShards; ++i) jobs.push_back(pool.Fork([&fn, i] { fn(i); }));
  pool.JoinAll(jobs);
}

// Each shard counts into its own slot, so the jobs share no counter and need no lock; the slots
// are summed afterwards. Example: 100 files whose sources end in digits, half of them even, plus
// manifest.json with an empty source, give (50, 100).
std::pair<std::size_t, std::size_t> BuildRecord::CountSources(
    const std::function<bool(const std::string&)>& kept) const {
  // Asked of every file of a large site before each rebuild: the shards
  // are counted at once.
  std::array<std::pair<std::size_t, std::size_t>, kShards> counts{};
  forEachShard([&](std::size_t i) {
    for (const auto& [rel, src] : shards_[i].files) {
      if (src.empty()) continue;
      ++counts[i].second;
      if (kept(src)) ++counts[i].first;
    }
  });
  std::pair<std::size_t, std::size_t> sum{0, 0};
  for (const auto& [yes, all] : counts) {
    sum.first += yes;
    sum.second += all;
  }
  return sum;
}

// Counts files with an empty source as well, so it can exceed the second count of CountSources by
// the files the build wrote itself.
std::size_t BuildRecord::files() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) n += shard.files.size();
  return n;
}

BuildHistory::BuildHistory(std::string buildDir, const BuildRecord* earlier,
                           std::function<bool(const std::string&)> unchanged,
                           BuildRecord* record)
    : buildDir_(std::move(buildDir)),
      earlier_(earlier),
      unchanged_(std::move(unchanged)),
      record_(record) {}

// Sizes shard i from the other record's shard i: both use the same hash and kShards, so the same
// keys land at the same index.
void BuildRecord::ReserveLike(const BuildRecord& like) {
  for (std::size_t i = 0; i < kShards; ++i) {
    shards_[i].files.reserve(like.shards_[i].files.size());
    shards_[i].folders.reserve(like.shards_[i].folders.size());
    shards_[i].pages.reserve(like.shards_[i].pages.size());
    shards_[i].reads.reserve(like.shards_[i].reads.size());
  }
}

// Example with buildDir "/b": "/b/x/y" gives "x/y"; "/b" and "/b/" are too short and give empty;
// "/bc/x" shares the prefix but has 'c' where '/' must be, so it gives empty.
std::string BuildHistory::relOf(const std::string& path) const {
  if (path.size() <= buildDir_.size() + 1 || path.compare(0, buildDir_.size(), buildDir_) != 0 ||
      path[buildDir_.size()] != '/') {
    return {};
  }
  return path.substr(buildDir_.size() + 1);
}

bool BuildHistory::keeps(const std::string& src, const std::string& dst,
                         bool knownUnchanged) const {
  if (earlier_ == nullptr) return false;
  const std::string rel = relOf(dst);
  const std::string* was = earlier_->SourceOf(rel);
  // The earlier source is compared first, so the unchanged rule runs only for a file that was
  // copied from the same source; knownUnchanged skips that rule.
  if (was == nullptr || *was != src || !(knownUnchanged || unchanged(src))) return false;
  // With no record the answer still stands; only the noting is skipped.
  if (record_ != nullptr) {
    record_->AddFile(rel, src);
    carryRead(src);
  }
  return true;
}

// Unlike keeps, notes no file: the page's copy is decided separately.
const FrontMatter* BuildHistory::frontMatterOf(const std::string& src) const {
  if (earlier_ == nullptr) return nullptr;
  const FrontMatter* page = earlier_->PageOf(src);
  if (page == nullptr || !unchanged(src)) return nullptr;
  if (record_ != nullptr) carryRead(src);
  return page;
}

// Called only with record_ set; keeps and frontMatterOf check it first.
void BuildHistory::carryRead(const std::string& src) const {
  // Nothing unchanged lacks one: the rule that keeps a copy asks for it.
  if (const platform::FileRead* read = earlier_->ReadOf(src)) record_->AddRead(src, *read);
}

void BuildHistory::noteFile(const std::string& dst, const std::string& src,
                            const platform::FileRead* read) const {
  if (record_ == nullptr) return;
  // A dst outside the build folder notes no file, but its read is still noted.
  if (std::string rel = relOf(dst); !rel.empty()) record_->AddFile(rel, src);
  if (read != nullptr) record_->AddRead(src, *read);
}

void BuildHistory::noteRead(const std::string& src, const platform::FileRead& read) const {
  if (record_ != nullptr) record_->AddRead(src, read);
}

// fetch_add returns the value before the increment, so names start at 1 and stay distinct across
// threads: "/b/.incoming/1", then "/b/.incoming/2".
std::string BuildHistory::incomingName() const {
  return fmt::format("{}/{}/{}", buildDir_, kIncomingFolder, incoming_.fetch_add(1) + 1);
}

// Any unlink failure other than a missing target falls back to RemoveAll.
platform::Error replaceWith(const std::string& from, const std::string& to) {
  // The old file goes first: renamed over, ext4 would write the new one out
  // at once (its guard for files replaced in place). Requests wait at the
  // rebuild gate meanwhile; one that has the old file open reads it whole.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) {
    // A folder of the build before stands where this build has a file.
    if (platform::Error err = platform::RemoveAll(to)) return err;
  }
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  // errno is read right after rename fails, before any other call can change it.
  return pathError("rename", to, errno);
}

namespace {

// "a/b/c" gives "a/b"; "a" gives the empty string, which ends the upward climb below.
std::string parentRel(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

}  // namespace

// Phase one finds the gone files in parallel; phase two unlinks them and gathers candidate
// folders; phase three removes folders deepest first; the incoming folder goes last.
platform::Error removeUnrecorded(const std::string& buildDir, const BuildRecord& earlier,
                                 const BuildRecord& record) {
  platform::Error first;
  // Keeps only the first error; later ones are dropped while the work goes on.
  auto fail = [&first](platform::Error err) {
    if (!first) first = std::move(err);
  };
  // Most files stay: those that go are found on every shard at once.
  std::array<std::vector<const std::string*>, BuildRecord::kShards> gone;
  BuildRecord::forEachShard([&](std::size_t i) {
    // Stores pointers into earlier's maps, which this function never changes, so they stay valid
    // through both later phases.
    for (const auto& [rel, src] : earlier.shards_[i].files) {
      if (!record.HoldsFile(rel)) gone[i].push_back(&rel);
    }
  });
  // Folders that may be left empty, removed deepest first.
  std::set<std::string> emptied;
  for (std::size_t i = 0; i < BuildRecord::kShards; ++i) {
    const BuildRecord::Shard& shard = earlier.shards_[i];
    for (const std::string* gone_rel : gone[i]) {
      const std::string& rel = *gone_rel;
      const std::string path = buildDir + "/" + rel;
      // A folder now stands there, or a file above it, only where this
      // build put one.
      const int err = platform::Unlink(path);
      // EISDIR and ENOTDIR are the codes that the existing comment's cases give, so they are not
      // failures.
      if (err != 0 && err != ENOENT && err != EISDIR && err != ENOTDIR) {
        fail(pathError("remove", path, err));
      }
      // A gone file at the top level gives the empty string, which the climb below never removes.
      emptied.insert(parentRel(rel));
    }
    for (const std::string& rel : shard.folders) {
      // A static-copy folder the new build does not hold is a candidate even if no file in it
      // went.
      if (!record.HoldsFolder(rel)) emptied.insert(rel);
    }
  }
  // A std::set sorts a prefix before its extensions, so reverse order visits "content/f1" before
  // "content".
  for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) {
    // Climbs from each candidate to its parents until it reaches a folder the new record holds,
    // the top, or a folder that stays.
    for (std::string rel = *it; !rel.empty() && !record.HoldsFolder(rel); rel = parentRel(rel)) {
      const std::string path = buildDir + "/" + rel;
      const int err = platform::Rmdir(path);
      // A folder already removed while climbing from an earlier candidate gives ENOENT, and the
      // climb goes on.
      if (err == 0 || err == ENOENT) continue;
      // A folder that is not empty, or not a folder, stops the climb quietly; other errors are
      // kept as well.
      if (err != ENOTEMPTY && err != EEXIST && err != ENOTDIR) fail(pathError("remove", path, err));
      break;
    }
  }
  if (platform::Error err = platform::RemoveAll(buildDir + "/" + kIncomingFolder)) fail(err);
  return first;
}

}  // namespace embeddedbuild
