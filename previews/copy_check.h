// The idle check of kept copies. Some changes move no time of a file and
// send no event: writes through a shared memory map, a file system that
// reports no events, a share whose times stand still. While the preview
// waits for changes, a thread of its own holds every copy of the build in
// the folder against its source (type, permission bits and bytes), and the
// repository against the snapshot that build began with; whatever differs
// is handed to the watch loop, which rebuilds and reloads the tabs as for
// any change. A pass begins a pause after Start and again a pause after each
// pass that found nothing; the pause is at least four times the last pass,
// so that the check takes no more than a fifth of one core, and that at the
// lowest priority, never ahead of a rebuild or a request.
//
// Threads: Start, Stop and running are for the watch loop alone. Between
// Start and Stop the check reads the record, the snapshot and the build
// folder, which the caller must leave alone until Stop has returned.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/queue.h"

namespace embeddedbuild {
class BuildRecord;
}

namespace previews {

class BuildSnapshot;

// Whether `copy` holds what `src` holds: both regular files, with the same
// permission bits and bytes. Pipes and devices are not waited for.
bool SameFile(const std::string& src, const std::string& copy, const std::stop_token& stop = {});

// Whether the build that left `built` in `buildDir` holds what the source
// `path` of the repository `repoDir` holds now: its copy has the same bytes
// and permission bits, and a page's front matter reads as the build read
// it. False for a path the build neither copied nor read as a page.
bool BuiltAsItIs(const embeddedbuild::BuildRecord& built, const std::string& buildDir,
                 const std::string& repoDir, const std::string& path);

class CopyCheck {
 public:
  static constexpr std::chrono::milliseconds kPause{2000};

  // What a pass found: paths of the repository that differ from what the
  // build in the folder holds of them.
  struct Found {
    std::vector<std::string> paths;
  };

  explicit CopyCheck(std::chrono::milliseconds pause = kPause);
  ~CopyCheck();
  CopyCheck(const CopyCheck&) = delete;
  CopyCheck& operator=(const CopyCheck&) = delete;

  // Where passes put what they found; a pass that found something is the
  // last until the next Start.
  const std::shared_ptr<platform::Queue<Found>>& found() const { return found_; }

  // Begins checking the copies `built` records (may be null: none) in
  // `buildDir`, and the repository (`contentSpecPath` and `tops`) against
  // `saw`. Stops a check under way first.
  void Start(std::shared_ptr<const embeddedbuild::BuildRecord> built, const BuildSnapshot& saw,
             std::string buildDir, std::string contentSpecPath, std::vector<std::string> tops);
  // Ends the check under way, if any, and waits for its thread.
  void Stop();
  // Asks the check under way to end, without waiting for it: a watcher
  // event need not wait for the end of a pass. Stop or Start waits.
  void RequestStop();
  // Between Start and the end of the check (Stop, or a pass that found
  // something).
  bool running() const;

  // One pass, on the calling thread (tests): what differs.
  static std::vector<std::string> Pass(const embeddedbuild::BuildRecord* built,
                                       const BuildSnapshot& saw, const std::string& buildDir,
                                       const std::string& contentSpecPath,
                                       const std::vector<std::string>& tops,
                                       const std::stop_token& stop = {});

 private:
  const std::chrono::milliseconds pause_;
  const std::shared_ptr<platform::Queue<Found>> found_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::jthread thread_;
};

}  // namespace previews
