#include "previews/early_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>

#include "platform/testing/temp_dir.h"

namespace previews {
namespace {

namespace fs = std::filesystem;

// A repository of a few folders of pages.
class EarlySnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.path();
    std::ofstream(repo_ + "/contentspec.yaml") << "version: \"2.0\"\n";
    for (int f = 0; f < 4; ++f) {
      const std::string folder = repo_ + "/content/part-" + std::to_string(f);
      fs::create_directories(folder);
      for (int p = 0; p < 5; ++p)
        std::ofstream(folder + "/page-" + std::to_string(p) + ".md") << "x";
    }
    fs::create_directories(repo_ + "/static");
  }
  std::string spec() const { return ContentSpecPathOf(repo_); }

  platform::testing::TempDir dir_{"earlysnapshot"};
  std::string repo_;
};

TEST_F(EarlySnapshotTest, GivesWhatATakeSeesOnceAndOnlyWhenNotSpoilt) {
  const std::size_t whole = BuildSnapshot::Take(spec(), TopFoldersOf(repo_)).size();
  EarlySnapshot early;
  EXPECT_FALSE(early.Take()) << "none started";
  std::atomic<int> taken{0};
  early.Start(spec(), TopFoldersOf(repo_), [&] { ++taken; });
  EXPECT_TRUE(early.started());
  auto got = early.Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), whole);
  EXPECT_EQ(taken.load(), 1);
  EXPECT_FALSE(early.started());
  EXPECT_FALSE(early.Take()) << "given once";

  early.Start(spec(), TopFoldersOf(repo_));
  early.Spoil();
  EXPECT_FALSE(early.started());
  EXPECT_FALSE(early.Take()) << "spoilt";
  early.Start(spec(), TopFoldersOf(repo_));  // the destructor stops it
}

// A stopped take walks no further, so a spoilt snapshot of a large
// repository holds up the loop for no more than a moment.
TEST_F(EarlySnapshotTest, AStoppedTakeWalksNoFolder) {
  std::stop_source stop;
  stop.request_stop();
  const BuildSnapshot s =
      BuildSnapshot::Take(spec(), TopFoldersOf(repo_), DigestLimits{}, stop.get_token());
  EXPECT_EQ(s.size(), 4u);  // the repository, its content spec and the two top folders
}

}  // namespace
}  // namespace previews
