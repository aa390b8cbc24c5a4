#include "embeddedbuild/build_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "embeddedbuild/test_util.h"
#include "platform/testing/temp_dir.h"

namespace embeddedbuild {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;
using testing::writeFile;
using testing::tree;

// Of many files spread over many folders, the build folder keeps exactly
// those the new record names, and the folders that still hold one or that
// the new record holds; the incoming folder goes.
TEST(BuildRecordTest, RemoveUnrecordedLeavesWhatTheNewRecordNames) {
  TempDir dir;
  BuildRecord earlier, record;
  std::vector<std::string> want;
  for (int f = 0; f < 20; ++f) {
    const std::string folder = "content/f" + std::to_string(f);
    for (int i = 0; i < 10; ++i) {
      const std::string rel = folder + "/p" + std::to_string(i) + ".md";
      writeFile(dir / rel, "x");
      earlier.AddFile(rel, "/src/" + rel);
      // Every other folder keeps some of its files, the others none.
      if (f % 2 == 0 && i % 3 == 0) {
        record.AddFile(rel, "/src/" + rel);
        want.push_back(rel);
      }
    }
    if (f % 2 == 0) want.push_back(folder);
  }
  earlier.AddFolder("static/empty");
  record.AddFolder("static/kept");
  fs::create_directories(dir / "static/empty");
  fs::create_directories(dir / "static/kept");
  writeFile(dir / std::string(kIncomingFolder) + "/1", "partial");
  want.insert(want.end(), {"content", "static", "static/kept"});
  std::sort(want.begin(), want.end());

  EXPECT_FALSE(removeUnrecorded(dir.path(), earlier, record));
  EXPECT_EQ(tree(dir.path()), want);
}

TEST(BuildRecordTest, CountSourcesCountsCopiedFilesOnly) {
  BuildRecord r;
  for (int i = 0; i < 100; ++i) r.AddFile("content/p" + std::to_string(i), "/src/" + std::to_string(i));
  r.AddFile("manifest.json", "");  // written, not copied
  const auto [kept, all] =
      r.CountSources([](const std::string& src) { return src.back() % 2 == 0; });
  EXPECT_EQ(all, 100u);
  EXPECT_EQ(kept, 50u);
  EXPECT_EQ(r.files(), 101u);
}

}  // namespace
}  // namespace embeddedbuild
