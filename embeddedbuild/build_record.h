// What a build left in its build folder, kept by the caller for the next
// build into the same folder, so that the next one rewrites only what changed.
//
// A record names, relative to the build folder, every file that the build
// left complete there (copied, kept or written) with the source it came
// from, every folder of the static copy, the front matter of every page it
// read, and what it saw of each source as it read it (its state as opened,
// and whether that held until the read was done). A rebuild is given the
// record of the build before it and a rule that tells which sources are
// unchanged since that build read them: the caller's knowledge of the source
// (what the build read of it against the file system's own device, inode,
// mode, size and times, never this machine's clock). It then
//   - keeps each file whose source is the one the record names and is
//     unchanged, without touching it;
//   - copies every other file to a new name in a folder of its own inside
//     the build folder and renames it over the old one, so that a request
//     that had the old file open reads it whole and a copy that did not
//     complete is never served under its name; a folder in the way of a
//     file, or a file in the way of a folder, goes first;
//   - reads again only the front matter of pages whose source changed;
//   - writes manifest.json anew, also through a new name;
//   - and at its end removes every entry of the build folder that it did
//     not write or keep.
// So the folder ends, byte for byte, as a build into an empty folder would
// leave it. A build that returns an error leaves a record that its caller
// does not give to the next build, which then starts from an empty folder.
//
// Threads: while a build runs, its tasks and copy threads add to its record
// at the same time (each addition under its shard's lock); the record of the build before
// is only read. Once Build has returned, a record is only read, from any
// thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/file_state.h"

namespace embeddedbuild {

// The fields of a page's front matter that the build uses, as read (before
// the default weight is applied).
struct FrontMatter {
  std::string title;
  std::int64_t weight = 0;
  bool hidden = false;

  bool operator==(const FrontMatter&) const = default;
};

// The front matter of the page at `path` as a build reads it; none when the
// page cannot be read or its front matter does not parse.
std::optional<FrontMatter> ReadPageFrontMatter(const std::string& path);

class BuildRecord {
 public:
  // `rel` is relative to the build folder ("content/a/index.md"); `src` is
  // the source path as the build names it, empty for a file the build writes
  // itself (manifest.json).
  void AddFile(const std::string& rel, const std::string& src);
  // A folder of the static copy, which stays also when it is empty.
  void AddFolder(const std::string& rel);
  void AddPage(const std::string& src, const FrontMatter& page);
  // What one reading of `src` saw. Reads of one source that saw it in
  // different states make its read unsteady: the build holds parts of both.
  void AddRead(const std::string& src, const platform::FileRead& read);
  // Makes room for as much as `like` holds, before any addition: a rebuild
  // mostly records what the build before it did.
  void ReserveLike(const BuildRecord& like);

  // Read-only use: the build before, or a record whose build has returned.
  const std::string* SourceOf(const std::string& rel) const;
  bool HoldsFile(const std::string& rel) const { return shardOf(rel).files.contains(rel); }
  bool HoldsFolder(const std::string& rel) const { return shardOf(rel).folders.contains(rel); }
  const FrontMatter* PageOf(const std::string& src) const;
  // What the build read of `src`; null when it did not read it.
  const platform::FileRead* ReadOf(const std::string& src) const;
  // Calls fn(rel, src) for each file copied from a source.
  void ForEachCopy(const std::function<void(const std::string&, const std::string&)>& fn) const;
  // How many of the files copied from a source have a source that `kept`
  // holds true of, and how many files were copied from a source.
  std::pair<std::size_t, std::size_t> CountSources(
      const std::function<bool(const std::string&)>& kept) const;
  std::size_t files() const;

 private:
  friend platform::Error removeUnrecorded(const std::string&, const BuildRecord&,
                                          const BuildRecord&);
  // Many walkers and copy threads add at once: each path goes to the shard
  // its hash picks, so that they seldom wait for each other.
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::string> files;  // guarded by mu while built
    std::unordered_set<std::string> folders;             // guarded by mu while built
    std::unordered_map<std::string, FrontMatter> pages;  // guarded by mu while built
    std::unordered_map<std::string, platform::FileRead> reads;  // guarded by mu while built
  };
  static constexpr std::size_t kShards = 32;
  // Runs fn for each shard's index, on several threads at once; fn may
  // only read.
  static void forEachShard(const std::function<void(std::size_t)>& fn);
  Shard& shardOf(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % kShards]; }
  const Shard& shardOf(std::string_view key) const {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
  }
  std::array<Shard, kShards> shards_;
};

// The folder inside the build folder where a rebuild writes each copy
// before it takes its place; no build writes an entry of that name.
inline constexpr const char* kIncomingFolder = ".incoming";

// What one build's copies know of the build before them in the same folder,
// and the record they make. Shared read-only by the build's tasks; the
// record is safe to add to from any of them.
class BuildHistory {
 public:
  // `buildDir`: the build folder, clean. `earlier` null: a folder that was
  // empty. `record` may be null (nothing noted).
  BuildHistory(std::string buildDir, const BuildRecord* earlier,
               std::function<bool(const std::string&)> unchanged, BuildRecord* record);

  bool reusing() const { return earlier_ != nullptr; }
  BuildRecord* record() const { return record_; }
  // The path below the build folder, or empty for one outside it.
  std::string relOf(const std::string& path) const;
  // True when the earlier build left `dst` copied from `src`, and `src` is
  // unchanged since: the copy is kept and noted, with what the earlier
  // build read of `src`. `knownUnchanged`: the caller has just found `src`
  // unchanged (its front matter was reused).
  bool keeps(const std::string& src, const std::string& dst, bool knownUnchanged = false) const;
  // The front matter the earlier build read from `src` when `src` is
  // unchanged since (what it read of `src` is noted again); null otherwise.
  const FrontMatter* frontMatterOf(const std::string& src) const;
  // Notes a file copied or written to `dst` from `src`, and what the copy
  // read of `src` (null for a file the build writes itself).
  void noteFile(const std::string& dst, const std::string& src,
                const platform::FileRead* read = nullptr) const;
  // Notes what a reading of `src` saw.
  void noteRead(const std::string& src, const platform::FileRead& read) const;
  // A fresh name in the incoming folder.
  std::string incomingName() const;

 private:
  bool unchanged(const std::string& src) const { return unchanged_ && unchanged_(src); }
  void carryRead(const std::string& src) const;

  const std::string buildDir_;
  const BuildRecord* earlier_;
  const std::function<bool(const std::string&)> unchanged_;
  BuildRecord* record_;
  mutable std::atomic<std::uint64_t> incoming_{0};
};

// Puts the file at `from` (in the incoming folder) in place of `to`, which
// may be missing, a file or a folder (removed first).
platform::Error replaceWith(const std::string& from, const std::string& to);

// Removes from the build folder, which held what `earlier` records, every
// file that `record` does not name, the folders left empty by that which
// `record` does not hold, and the incoming folder. The first failure is
// returned; the removal goes on past it.
platform::Error removeUnrecorded(const std::string& buildDir, const BuildRecord& earlier,
                                 const BuildRecord& record);

}  // namespace embeddedbuild
