/*
 * Holds BuildRunner's out-of-line parts: the constructor makes the shared gate, and TrashFor makes
 * the trash folder once through dirs.Add, so the folder is listed as it is made.
 */
#include "previews/build_runner.h"

#include <stdlib.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "platform/fsutil.h"
#include "previews/temp_dirs.h"

namespace previews {

BuildRunner::BuildRunner() : gate_(std::make_shared<RebuildGate>()) {}

BuildRunner::~BuildRunner() = default;

BuildSnapshot BuildRunner::ExchangeLastBuildSaw(BuildSnapshot saw) {
  return std::exchange(lastBuildSaw_, std::move(saw));
}

BuildTrash* BuildRunner::TrashFor(const std::string& buildDir, TempDirs& dirs) {
  if (trash_) return trash_.get();
  auto dir = dirs.Add([&buildDir]() -> platform::Result<std::string> {
    // Beside the build folder, so that a rename moves an entry without a copy.
    std::string dir = platform::CleanPath(buildDir) + "-old-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so dir holds the made name; "build" and "build/" give
    // the same prefix.
    if (::mkdtemp(dir.data()) == nullptr) {
      return platform::Fail(platform::PathError("mkdtemp", dir, errno));
    }
    return dir;
  });
  // A failed mkdtemp leaves trash_ null, so a later call tries again.
  if (!dir) return nullptr;
  trash_ = std::make_unique<BuildTrash>(std::move(*dir));
  return trash_.get();
}

void BuildRunner::BeforeGateOpens() const {
  if (beforeGateOpens_) beforeGateOpens_();
}

}  // namespace previews
