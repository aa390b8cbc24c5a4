// Test helper: a scoped temporary folder. It is made fresh (mkdtemp) below
// the system's temporary folder, or below a folder given, and removed with
// everything in it when its owner goes, even after a failed assertion.
// Folders whose permissions a test took away are opened again first, so that
// nothing is left behind. For one thread at a time.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::testing {

class TempDir {
 public:
  // The folder's name is `prefix` followed by a random part; path() is empty
  // when no folder could be made.
  explicit TempDir(std::string_view prefix = "test",
                   const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    // Each folder is opened up before the walk enters it. Links are not
    // followed, not even one that a test put in the folder's place, so
    // nothing outside changes.
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      ::chmod(path_.c_str(), 0700);
      for (auto it = fs::recursive_directory_iterator(
               path_, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
      }
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `rel` inside the folder.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

}  // namespace platform::testing
