#include "previews/build_trash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "buildcommon/build_result.h"
#include "platform/fsutil.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "previews/console_output.h"
#include "previews/httpserver/http_server_testing.h"
#include "previews/reload/broker.h"
#include "previews/preview_server.h"
#include "previews/preview_server_testing.h"
#include "previews/serving/serving_testing.h"

namespace previews {
namespace {

namespace fs = std::filesystem;
using testing::Write;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BuildTrashTest : public testing::ServingTest {
 protected:
  BuildTrashTest() : ServingTest("buildtrashtest") {}
  void Populate() override {
    build_ = root_ + "/build";
    trashDir_ = root_ + "/trash";
    fs::create_directories(trashDir_);
    Write(build_ + "/content/deep/page.html", "page");
    Write(build_ + "/manifest.json", "{}");
    Write(root_ + "/outside/kept.txt", "kept");
    fs::create_directory_symlink(root_ + "/outside", build_ + "/content/out");
    fs::create_directory_symlink(root_ + "/outside", build_ + "/linked");
  }
  void TakeAll(BuildTrash& trash) {
    auto entries = platform::ListDir(build_);
    ASSERT_TRUE(entries);
    emptyBuildFolder(build_, *entries, &trash);
  }

  std::string build_;
  std::string trashDir_;
};

// The entries leave the build folder at once and go with a later removal,
// which follows no link out of them.
TEST_F(BuildTrashTest, TakenEntriesLeaveAtOnceAndGoLaterFollowingNoLink) {
  {
    BuildTrash trash(trashDir_);
    TakeAll(trash);
    EXPECT_TRUE(fs::is_empty(build_));
    EXPECT_EQ(Names(trashDir_), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(trash.HoldsAny());
    trash.EmptyNow();
    EXPECT_FALSE(trash.HoldsAny());
    EXPECT_TRUE(fs::is_empty(trashDir_));
    EXPECT_EQ(platform::ReadFile(root_ + "/outside/kept.txt").value(), "kept");
    // Another build's entries, taken while nothing else is under way, and
    // left for the end.
    Write(build_ + "/manifest.json", "{}");
    TakeAll(trash);
    EXPECT_EQ(Names(trashDir_), (std::vector<std::string>{"4"}));
  }
  EXPECT_FALSE(fs::exists(trashDir_));
  EXPECT_EQ(platform::ReadFile(root_ + "/outside/kept.txt").value(), "kept");
}

// Entries taken while an earlier removal runs are removed too.
TEST_F(BuildTrashTest, BackToBackEmptiesRemoveEverything) {
  BuildTrash trash(trashDir_);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 50; ++i) Write(build_ + "/content/f" + std::to_string(i), "x");
    TakeAll(trash);
    trash.Empty();
  }
  trash.EmptyNow();
  EXPECT_TRUE(fs::is_empty(trashDir_));
  EXPECT_FALSE(trash.HoldsAny());
}

int FilesBelow(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

// A paused removal goes no further until the next Empty.
TEST_F(BuildTrashTest, PausedRemovalWaitsForTheNextEmpty) {
  BuildTrash trash(trashDir_);
  for (int a = 0; a < 200; ++a) {
    for (int f = 0; f < 20; ++f) Write(build_ + "/content/" + std::to_string(a) + "/f" + std::to_string(f), "x");
  }
  TakeAll(trash);
  trash.Empty();
  trash.Pause();
  // What a remover had begun is finished first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int paused = FilesBelow(trashDir_);
  if (paused == 0) GTEST_SKIP() << "removed whole before the pause";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(FilesBelow(trashDir_), paused);
  EXPECT_TRUE(trash.HoldsAny());
  trash.EmptyNow();
  EXPECT_TRUE(fs::is_empty(trashDir_));
}

// Where nothing can be moved into the trash, the entries are removed where
// they are.
TEST_F(BuildTrashTest, EntriesThatCannotBeMovedAreRemovedInPlace) {
  BuildTrash trash(root_ + "/gone");
  TakeAll(trash);
  EXPECT_TRUE(fs::is_empty(build_));
  EXPECT_FALSE(trash.HoldsAny());
  EXPECT_EQ(platform::ReadFile(root_ + "/outside/kept.txt").value(), "kept");
}

TEST(OutOfSpaceTest, NamesTheDiskRunningOut) {
  struct Case {
    std::string error;
    std::string logError;
    bool want;
  } cases[] = {
      {"write /b/x: no space left on device", "", true},
      {"", "copying static/a.png: write /b/a.png: disk quota exceeded", true},
      {"missing content directory", "", false},
      {"", "open /b/x: permission denied", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + c.logError);
    embeddedbuild::BuildOutput out;
    if (!c.error.empty()) out.error = platform::Error::New(c.error);
    out.result = std::make_shared<buildcommon::BuildResult>();
    if (!c.logError.empty()) out.result->LogError("copy", platform::Error::New(c.logError));
    EXPECT_EQ(outOfSpace(out), c.want);
  }
}

class RebuildTest : public BuildTrashTest {
 protected:
  void Populate() override {
    BuildTrashTest::Populate();
    server_ = std::make_unique<PreviewServer>();
    broker_ = server_->configureServer(build_, root_ + "/web", root_ + "/assets");
    input_ = PreviewServer::buildInputFor(root_ + "/repo", build_);
  }
  void TearDown() override { server_.reset(); }
  BuildRunner& Runner() { return PreviewServerTesting::Runner(*server_); }

  std::unique_ptr<PreviewServer> server_;
  std::shared_ptr<Broker> broker_;
  embeddedbuild::BuildInput input_;
  std::atomic<int> builds_{0};
};

// The old build leaves the build folder before the build by a rename into a
// trash beside it, listed with the run's temporary folders, and is removed
// after it.
TEST_F(RebuildTest, OldBuildGoesIntoAListedTrashAndIsRemovedAfterTheBuild) {
  std::string trash;
  server_->Build = [&](const embeddedbuild::BuildInput& in) {
    const int n = builds_.fetch_add(1);
    EXPECT_TRUE(fs::is_empty(in.DestinationBuildPath));
    embeddedbuild::BuildOutput out;
    out.result = std::make_shared<buildcommon::BuildResult>();
    BuildTrash* made = Runner().trash();
    EXPECT_NE(made, nullptr);
    if (made == nullptr) return out;
    trash = made->dir();
    // Not removed while building.
    EXPECT_EQ(Names(trash).size(), n == 0 ? 3u : 2u) << ::testing::PrintToString(Names(trash));
    Write(in.DestinationBuildPath + "/manifest.json", "{\"new\":true}");
    return out;
  };
  EXPECT_FALSE(server_->rebuildAndNotify(input_, *broker_));
  ASSERT_EQ(builds_.load(), 1);
  ASSERT_NE(Runner().trash(), nullptr);
  EXPECT_EQ(Names(build_), (std::vector<std::string>{"manifest.json", "metadata.json"}));
  EXPECT_THAT(trash, ::testing::StartsWith(build_ + "-old-"));
  EXPECT_THAT(server_->TempDirs.List(), ::testing::ElementsAre(trash));
  Runner().trash()->EmptyNow();
  EXPECT_TRUE(fs::is_empty(trash));
  EXPECT_TRUE(log_.Has("INF Build succeeded."));
  EXPECT_EQ(platform::ReadFile(root_ + "/outside/kept.txt").value(), "kept");
  // A second rebuild uses the same trash.
  EXPECT_FALSE(server_->rebuildAndNotify(input_, *broker_));
  EXPECT_EQ(server_->TempDirs.List().size(), 1u);
  server_->stopServing();
  EXPECT_FALSE(fs::exists(trash));
}

// Saves back to back: each rebuild begins once the build before the last is
// gone, so that the trash never holds more than one old build, and what the
// last rebuild took goes on its own, with no further rebuild to wait for.
TEST_F(RebuildTest, BackToBackRebuildsKeepOneOldBuildInTheTrashAndItDrains) {
  constexpr int kFolders = 20, kFiles = 10;
  int most = 0;
  server_->Build = [&](const embeddedbuild::BuildInput& in) {
    builds_.fetch_add(1);
    most = std::max(most, FilesBelow(Runner().trash()->dir()));
    for (int a = 0; a < kFolders; ++a) {
      for (int f = 0; f < kFiles; ++f) {
        Write(fmt::format("{}/content/{}/f{}", in.DestinationBuildPath, a, f), "x");
      }
    }
    embeddedbuild::BuildOutput out;
    out.result = std::make_shared<buildcommon::BuildResult>();
    return out;
  };
  for (int round = 0; round < 4; ++round) {
    EXPECT_FALSE(server_->rebuildAndNotify(input_, *broker_));
  }
  EXPECT_EQ(builds_.load(), 4);
  EXPECT_LE(most, kFolders * kFiles + 1);  // one build and its metadata.json
  BuildTrash& trash = *Runner().trash();
  for (int i = 0; i < 1000 && trash.HoldsAny(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(trash.HoldsAny()) << "the last old build stays in the trash";
  EXPECT_TRUE(fs::is_empty(trash.dir()));
}

// A request for the build folder made while a rebuild is held just before
// the gate opens finds metadata.json written and waits for the gate, then
// gets the whole file.
TEST_F(RebuildTest, RequestsEnterOnlyOnceMetadataIsWritten) {
  server_->Build = [&](const embeddedbuild::BuildInput& in) {
    Write(in.DestinationBuildPath + "/manifest.json", "{}");
    embeddedbuild::BuildOutput out;
    out.result = std::make_shared<buildcommon::BuildResult>();
    return out;
  };
  auto port = server_->startHTTPServerOn("127.0.0.1", 0);
  ASSERT_TRUE(port);
  const std::string metadata(kMetadataJSON);
  std::future<testing::RawResponse> asked;
  bool written = false, closed = false, waited = false;
  BuildRunner& runner = Runner();
  runner.SetBeforeGateOpensForTest([&] {
    written = platform::ReadFile(build_ + "/metadata.json").value_or("") == metadata;
    closed = !runner.gate()->TryEnter();
    asked = std::async(std::launch::async,
                       [&] { return testing::Fetch(*port, "/builds/metadata.json"); });
    // Not timed: an open gate would let the request through within this.
    waited = asked.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
  });
  EXPECT_FALSE(server_->rebuildAndNotify(input_, *broker_));
  EXPECT_TRUE(written) << "the gate is reached before metadata.json is written";
  EXPECT_TRUE(closed) << "the gate is open before metadata.json is written";
  EXPECT_TRUE(waited) << "a request went in while the rebuild was held";
  ASSERT_TRUE(asked.valid());
  testing::RawResponse r = asked.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, metadata);
}

// A build that runs out of room while the old build still takes its share
// is made again once the old build is gone; only its outcome is printed.
TEST_F(RebuildTest, BuildOutOfRoomIsMadeAgainOnceTheOldBuildIsGone) {
  server_->Build = [&](const embeddedbuild::BuildInput& in) {
    const int n = builds_.fetch_add(1);
    embeddedbuild::BuildOutput out;
    out.result = std::make_shared<buildcommon::BuildResult>();
    BuildTrash* trash = Runner().trash();
    EXPECT_NE(trash, nullptr);
    if (trash == nullptr) return out;
    EXPECT_TRUE(fs::is_empty(in.DestinationBuildPath)) << n;
    EXPECT_EQ(fs::is_empty(trash->dir()), n == 1) << n;
    Write(in.DestinationBuildPath + "/partial.html", "partial");
    if (n == 0) out.error = platform::Error::New("write " + build_ + "/x: no space left on device");
    return out;
  };
  EXPECT_FALSE(server_->rebuildAndNotify(input_, *broker_));
  EXPECT_EQ(builds_.load(), 2);
  EXPECT_TRUE(log_.Has("INF Build succeeded."));
  EXPECT_FALSE(log_.Has("ERR Build failed to complete."));
  EXPECT_EQ(Names(build_), (std::vector<std::string>{"metadata.json", "partial.html"}));
}

// A build that fails otherwise is not made again.
TEST_F(RebuildTest, OtherFailuresAreNotBuiltAgain) {
  server_->Build = [&](const embeddedbuild::BuildInput&) {
    builds_.fetch_add(1);
    embeddedbuild::BuildOutput out;
    out.error = platform::Error::New("missing content directory");
    return out;
  };
  EXPECT_FALSE(server_->rebuildAndNotify(input_, *broker_));
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_TRUE(log_.Has("ERR Build failed to complete. error=\"missing content directory\""));
}

}  // namespace
}  // namespace previews
