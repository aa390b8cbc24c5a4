// Test helper: the folders one run of the tool uses, inside one scoped
// temporary folder: the folder itself (the run's working folder), `tmp/`
// (its TMPDIR) and `repo/` (the content repository). All go with it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/testing/temp_dir.h"

namespace platform::testing {

class RunFolders {
 public:
  explicit RunFolders(std::string_view prefix) : dir_(prefix) {
    if (dir_.path().empty()) return;
    std::error_code ec;
    std::filesystem::create_directory(tmp_, ec);
    std::filesystem::create_directory(repo_, ec);
  }

  // Each is "" when no folder could be made.
  const std::string& path() const { return dir_.path(); }
  const std::string& tmp() const { return tmp_; }
  const std::string& repo() const { return repo_; }

 private:
  TempDir dir_;
  const std::string tmp_ = dir_.path().empty() ? "" : dir_ / "tmp";
  const std::string repo_ = dir_.path().empty() ? "" : dir_ / "repo";
};

}  // namespace platform::testing
