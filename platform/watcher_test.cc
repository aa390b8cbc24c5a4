/*
 * Runs the same behaviour checks as the other watcher test file against NewWatcher from
 * platform/watcher.h, using a folder made by MakeTempDir in SetUp. TearDown releases the watcher
 * before RemoveAll deletes the folder. Events are read with bounded waits, so a missing event
 * fails instead of hanging. It also covers the fake and WatchOpsText.
 */
#include "platform/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/fsutil.h"
#include "platform/watcher_fake.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder and watcher; SetUp fails the test if NewWatcher cannot
// start.
class InotifyWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dereferencing assumes MakeTempDir succeeded.
    dir_ = *MakeTempDir("watchertest");
    auto w = NewWatcher();
    ASSERT_TRUE(w.has_value()) << w.error().message();
    w_ = std::move(*w);
  }
  // The watcher goes first, so no watch is left on a folder while it is deleted.
  void TearDown() override {
    w_.reset();
    (void)RemoveAll(dir_);
  }
  // The next event for `path` (others are skipped), within a bounded wait.
  std::optional<WatchEvent> Next(const std::string& path) {
    // Waits in 100 ms slices, ignoring other paths, and returns nullopt after 10 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = w_->Events()->ReceiveFor(std::chrono::milliseconds(100));
      if (ev && ev->path == path) return ev;
    }
    return std::nullopt;
  }

  std::string dir_;
  std::unique_ptr<Watcher> w_;
};

TEST_F(InotifyWatcherTest, FolderWatchReportsItsEntriesByFullPath) {
  // A false Error means success.
  ASSERT_FALSE(w_->Add(dir_));
  std::ofstream(dir_ + "/a.md") << "x";
  auto ev = Next(dir_ + "/a.md");
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ev->Has(kWatchCreate)) << WatchOpsText(ev->ops);
  fs::remove(dir_ + "/a.md");
  // The write of "x" may still be queued, so events are skipped until one carries the remove bit.
  ev = Next(dir_ + "/a.md");
  ASSERT_TRUE(ev.has_value());
  while (ev && !ev->Has(kWatchRemove)) ev = Next(dir_ + "/a.md");
  ASSERT_TRUE(ev.has_value());
}

// Only direct entries of a watched folder report; the comment below explains how order proves the
// absence.
TEST_F(InotifyWatcherTest, WatchesAreNotRecursive) {
  fs::create_directories(dir_ + "/sub");
  ASSERT_FALSE(w_->Add(dir_));
  std::ofstream(dir_ + "/sub/deep.md") << "x";
  std::ofstream(dir_ + "/top.md") << "x";
  // Events come in order, so the top file's arrival shows nothing came for
  // the deep one.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    auto ev = w_->Events()->ReceiveFor(std::chrono::milliseconds(100));
    if (!ev) continue;
    EXPECT_NE(ev->path, dir_ + "/sub/deep.md");
    if (ev->path == dir_ + "/top.md") break;
  }
}

// A watched file reports under its own path, and a repeated Add of it succeeds.
TEST_F(InotifyWatcherTest, FileWatchReportsTheFileItself) {
  const std::string f = dir_ + "/contentspec.yaml";
  std::ofstream(f) << "a";
  ASSERT_FALSE(w_->Add(f));
  std::ofstream(f, std::ios::app) << "b";
  auto ev = Next(f);
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ev->Has(kWatchWrite));
  // Watching again is no error.
  EXPECT_FALSE(w_->Add(f));
  // The first Remove drops the watch, so the second fails.
  EXPECT_FALSE(w_->Remove(f));
  EXPECT_TRUE(w_->Remove(f));
}

// The error carries both the system's message and the kNotExist kind.
TEST_F(InotifyWatcherTest, MissingPathGivesTheSystemText) {
  Error err = w_->Add(dir_ + "/nope");
  EXPECT_EQ(err.message(), "no such file or directory");
  EXPECT_TRUE(err.Is(kNotExist));
}

// Only the message is checked here, not an error kind.
TEST_F(InotifyWatcherTest, OverflowIsReportedAsAnError) {
  ASSERT_FALSE(w_->Add(dir_));
  // Nothing is read while the files are made, so the system's queue fills.
  for (int i = 0; i < 20000; ++i) {
    std::FILE* f = std::fopen((dir_ + "/f" + std::to_string(i)).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  std::optional<Error> err;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Events are drained on each pass, then the error queue is waited on for 1 ms, for at most 30
  // seconds.
  while (!err && std::chrono::steady_clock::now() < deadline) {
    while (w_->Events()->TryReceive()) {
    }
    err = w_->Errors()->ReceiveFor(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "inotify event queue overflow");
}

// After Close, Receive returns empty at once on both queues, Add fails, and a repeated Close does
// nothing.
TEST_F(InotifyWatcherTest, CloseEndsBothQueues) {
  w_->Close();
  EXPECT_FALSE(w_->Events()->Receive().has_value());
  EXPECT_FALSE(w_->Errors()->Receive().has_value());
  EXPECT_TRUE(w_->Add(dir_));
  w_->Close();
}

// Only successful Adds are recorded, and Emit fails once the fake is closed.
TEST(FakeWatcherTest, RecordsAddsAndInjectsFailures) {
  FakeWatcher w;
  w.FailAdd("/bad", Error::New("too many open files"));
  EXPECT_FALSE(w.Add("/a"));
  EXPECT_EQ(w.Add("/bad").message(), "too many open files");
  EXPECT_EQ(w.Added(), std::vector<std::string>{"/a"});
  ASSERT_TRUE(w.Emit({"/a/x", kWatchWrite}));
  EXPECT_EQ(w.Events()->Receive()->path, "/a/x");
  w.Close();
  EXPECT_FALSE(w.Emit({"/a/x", kWatchWrite}));
}

// Names are joined by '|'; zero gives empty text.
TEST(WatchOpsTextTest, NamesEveryBit) {
  EXPECT_EQ(WatchOpsText(kWatchCreate | kWatchChmod), "CREATE|CHMOD");
  EXPECT_EQ(WatchOpsText(0), "");
}

}  // namespace
}  // namespace platform
