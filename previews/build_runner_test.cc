#include "previews/build_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing/temp_dir.h"
#include "previews/temp_dirs.h"

namespace previews {
namespace {

namespace fs = std::filesystem;

// The trash goes beside the build folder and is listed with the run's
// folders; where it cannot be made there is none, and nothing is listed.
TEST(BuildRunnerTest, TheTrashIsMadeOnceBesideTheBuildFolderWhereItCan) {
  const platform::testing::TempDir root("buildrunner");
  ASSERT_FALSE(root.path().empty());
  struct Case {
    std::string buildDir;
    bool made;
  };
  const Case cases[] = {
      {root / "build", true},
      {root / "build/", true},
      {root / "missing/build", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buildDir);
    BuildRunner runner;
    TempDirs dirs;
    BuildTrash* trash = runner.TrashFor(c.buildDir, dirs);
    EXPECT_EQ(runner.trash(), trash);
    if (!c.made) {
      EXPECT_EQ(trash, nullptr);
      EXPECT_THAT(dirs.List(), ::testing::IsEmpty());
      continue;
    }
    ASSERT_NE(trash, nullptr);
    EXPECT_THAT(trash->dir(), ::testing::StartsWith(root / "build-old-"));
    EXPECT_TRUE(fs::is_directory(trash->dir()));
    EXPECT_THAT(dirs.List(), ::testing::ElementsAre(trash->dir()));
    EXPECT_EQ(runner.TrashFor(c.buildDir, dirs), trash);
    EXPECT_EQ(dirs.List().size(), 1u);
    const std::string dir = trash->dir();
    runner.RemoveTrash();
    EXPECT_EQ(runner.trash(), nullptr);
    EXPECT_FALSE(fs::exists(dir));
  }
}

}  // namespace
}  // namespace previews
