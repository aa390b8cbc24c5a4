// The temporary folders of a run: made, listed in TempDirs and removed.
#include <fmt/format.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fsutil.h"
#include "platform/log.h"
#include "previews/descriptors.h"
#include "previews/preview_server.h"

namespace previews {

namespace log = platform::log;

void PreviewServer::CleanUp() {
  std::lock_guard lock(tempDirsMu);
  cleanUpLocked();
}

void PreviewServer::cleanUpLocked() {
  for (const auto& [dir, err] : removeTempDirsLocked()) {
    log::Err().Err(err).Msg(
        fmt::format("Error cleaning temp directory. Please delete manually: [{}]", dir));
  }
}

std::vector<std::pair<std::string, platform::Error>> PreviewServer::removeTempDirsLocked(
    bool ending) {
  releaseReserve();
  std::vector<std::pair<std::string, platform::Error>> failures;
  for (const std::string& dir : TempDirs) {
    // A disk that takes its time over each removal (a build's files were
    // just flushed) gets through several at once.
    platform::UnlinkFilesInParallel(dir, 8);
    platform::Error err = removeDir(dir);
    if (err && err.Is(platform::kTooManyFiles) && ending) {
      closeSockets();
      err = removeDir(dir);
    }
    if (err) failures.emplace_back(dir, std::move(err));
  }
  TempDirs.clear();
  return failures;
}

void PreviewServer::StopBuild() { buildStop.request_stop(); }

void PreviewServer::FreezeTempDirs() { tempDirsMu.lock(); }

std::vector<std::pair<std::string, platform::Error>> PreviewServer::RemoveFrozenTempDirs() {
  return removeTempDirsLocked(/*ending=*/true);
}

platform::Result<std::string> PreviewServer::makeTempDir(const std::string& pattern) {
  std::lock_guard lock(tempDirsMu);
  auto dir = platform::MakeTempDir(pattern);
  if (dir) TempDirs.push_back(*dir);
  return dir;
}

}  // namespace previews
