/*
 * Checks the watcher returned by NewWatcher against a real temporary folder, and also the fake and
 * the ops-text helper. Each fixture test gets a fresh watcher and folder, touches files through
 * the file system, then reads the watcher's event and error queues with bounded waits so that a
 * missing event fails the test instead of hanging it. Tests cover several behaviours: full-path
 * reporting, non-recursive folder watches, single-file and single-entry watches, error kinds for
 * missing and unreadable paths, overflow, and the paths reported after folders are renamed. A last
 * test covers closing the watcher.
 */
#include "platform/watcher/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/fsutil.h"
#include "platform/testing/temp_dir.h"
#include "platform/watcher/watcher_fake.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The watcher is released in TearDown, before tmp_ goes with the fixture, so no watch outlives its
// folder.
class InotifyWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = NewWatcher();
    ASSERT_TRUE(w.has_value()) << w.error().message();
    w_ = std::move(*w);
  }
  void TearDown() override {
    w_.reset();
  }
  // The next event for `path` (others are skipped), within a bounded wait.
  std::optional<WatchEvent> Next(const std::string& path) {
    // Waits in 100 ms slices and drops events for other paths, giving up after 10 seconds with
    // nullopt.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = w_->Events()->ReceiveFor(std::chrono::milliseconds(100));
      if (ev && ev->path == path) return ev;
    }
    return std::nullopt;
  }

  // Declared before dir_, so it exists when dir_ is initialised from its path.
  testing::TempDir tmp_{"watchertest"};
  std::string dir_ = tmp_.path();
  std::unique_ptr<Watcher> w_;
};

// Add returns an Error that tests as true only on failure, hence ASSERT_FALSE for success.
TEST_F(InotifyWatcherTest, FolderWatchReportsItsEntriesByFullPath) {
  ASSERT_FALSE(w_->Add(dir_));
  std::ofstream(dir_ + "/a.md") << "x";
  auto ev = Next(dir_ + "/a.md");
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ev->Has(kWatchCreate)) << WatchOpsText(ev->ops);
  fs::remove(dir_ + "/a.md");
  // The earlier write of "x" may still be queued for the same path, so events are skipped until
  // one carries the remove bit.
  ev = Next(dir_ + "/a.md");
  ASSERT_TRUE(ev.has_value());
  while (ev && !ev->Has(kWatchRemove)) ev = Next(dir_ + "/a.md");
  ASSERT_TRUE(ev.has_value());
}

TEST_F(InotifyWatcherTest, WatchesAreNotRecursive) {
  fs::create_directories(dir_ + "/sub");
  ASSERT_FALSE(w_->Add(dir_));
  std::ofstream(dir_ + "/sub/deep.md") << "x";
  std::ofstream(dir_ + "/top.md") << "x";
  // Events come in order, so the top file's arrival shows nothing came for
  // the deep one.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Every event before top.md's is checked, and the 10 second deadline turns a lost event into a
  // failure.
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    auto ev = w_->Events()->ReceiveFor(std::chrono::milliseconds(100));
    if (!ev) continue;
    EXPECT_NE(ev->path, dir_ + "/sub/deep.md");
    if (ev->path == dir_ + "/top.md") break;
  }
}

// Watching a file, not its folder, reports events under the file's own path.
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
  // The first Remove drops the watch, so the second finds nothing and fails.
  EXPECT_FALSE(w_->Remove(f));
  EXPECT_TRUE(w_->Remove(f));
}

// The message is the system's text for the missing path, and the error also carries the kNotExist
// kind.
TEST_F(InotifyWatcherTest, MissingPathGivesTheSystemText) {
  Error err = w_->Add(dir_ + "/nope");
  EXPECT_EQ(err.message(), "no such file or directory");
  EXPECT_TRUE(err.Is(kNotExist));
}

// The overflow arrives on the error queue, not the event queue.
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
  // The event queue is emptied on each pass, then the error queue is waited on for 1 ms, until an
  // error comes or 30 seconds pass.
  while (!err && std::chrono::steady_clock::now() < deadline) {
    while (w_->Events()->TryReceive()) {
    }
    err = w_->Errors()->ReceiveFor(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "inotify event queue overflow");
  EXPECT_TRUE(err->Is(kWatchOverflow));
}

// The root, A and A/sub are watched one by one, since watches do not descend on their own.
TEST_F(InotifyWatcherTest, RenamedFoldersReportUnderTheirNewNames) {
  // mv A B, then mkdir A: B and the folder below it keep reporting, as B.
  fs::create_directories(dir_ + "/A/sub");
  for (const char* d : {"", "/A", "/A/sub"}) ASSERT_FALSE(w_->Add(dir_ + d));
  fs::rename(dir_ + "/A", dir_ + "/B");
  // The rename shows up in the root's watch under the new name B.
  ASSERT_TRUE(Next(dir_ + "/B").has_value());
  // A fresh A gets its own watch, and its events must not mix with those of B, which held that
  // name before.
  fs::create_directory(dir_ + "/A");
  ASSERT_FALSE(w_->Add(dir_ + "/A"));
  struct {
    std::string file;
  } cases[] = {{"/B/page.md"}, {"/B/sub/page.md"}, {"/A/page.md"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::ofstream(dir_ + c.file) << "x";
    EXPECT_TRUE(Next(dir_ + c.file).has_value());
  }
  // A folder moved between two watched folders follows too.
  fs::rename(dir_ + "/B/sub", dir_ + "/A/moved");
  ASSERT_TRUE(Next(dir_ + "/A/moved").has_value());
  std::ofstream(dir_ + "/A/moved/late.md") << "x";
  EXPECT_TRUE(Next(dir_ + "/A/moved/late.md").has_value());
}

// Only the renamed folder and the folders below it may take the new name; siblings that share its
// prefix keep their paths.
TEST_F(InotifyWatcherTest, RenamingAFolderMovesOnlyTheWatchesAtAndBelowIt) {
  // Siblings whose names begin with the renamed folder's name, sorting
  // before, among and after the folders below it.
  fs::create_directories(dir_ + "/a/b/sub");
  // By byte order, '-' and '.' sort below '/', while '0' and 'c' sort above it, so these names
  // fall on both sides of "b/sub" in a sorted path map.
  const char* siblings[] = {"b-c", "b.c", "bc", "b0"};
  for (const char* d : siblings) fs::create_directories(dir_ + "/a/" + d);
  for (const char* d : {"", "/a", "/a/b", "/a/b/sub"}) ASSERT_FALSE(w_->Add(dir_ + d));
  for (const char* d : siblings) ASSERT_FALSE(w_->Add(dir_ + "/a/" + d));
  // After the rename, sub must report as a/x/sub, while each sibling still reports under a/<name>.
  fs::rename(dir_ + "/a/b", dir_ + "/a/x");
  ASSERT_TRUE(Next(dir_ + "/a/x").has_value());
  for (const char* d : siblings) {
    SCOPED_TRACE(d);
    const std::string file = dir_ + "/a/" + d + "/page.md";
    std::ofstream(file) << "x";
    EXPECT_TRUE(Next(file).has_value());
  }
  std::ofstream(dir_ + "/a/x/sub/page.md") << "x";
  EXPECT_TRUE(Next(dir_ + "/a/x/sub/page.md").has_value());
}

TEST_F(InotifyWatcherTest, UnreadableFolderIsOfItsOwnKind) {
  // A process with effective user id 0 is not stopped by folder permissions, so the failure cannot
  // be produced.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  fs::create_directories(dir_ + "/closed");
  // With no permissions at all, adding a watch is refused.
  fs::permissions(dir_ + "/closed", fs::perms::none);
  Error err = w_->Add(dir_ + "/closed");
  // Permissions are restored before the checks, so a failing check still leaves a folder that can
  // be removed.
  fs::permissions(dir_ + "/closed", fs::perms::owner_all);
  EXPECT_EQ(err.message(), "permission denied");
  EXPECT_TRUE(err.Is(kWatchNoAccess));
  EXPECT_FALSE(w_->Add(dir_ + "/closed"));
}

// AddEntry watches a single name in a folder, and that name can come and go.
TEST_F(InotifyWatcherTest, EntryWatchReportsThatNameAcrossDeleteAndCreate) {
  const std::string spec = dir_ + "/contentspec.yaml";
  ASSERT_FALSE(w_->AddEntry(dir_, "contentspec.yaml"));
  std::ofstream(dir_ + "/other.txt") << "x";
  std::ofstream(spec) << "a";
  // No path filter here: the first event must already be the spec, which shows that other.txt made
  // none.
  auto ev = w_->Events()->ReceiveFor(std::chrono::seconds(10));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->path, spec);  // nothing came for the other entry
  fs::remove(spec);
  ev = Next(spec);
  while (ev && !ev->Has(kWatchRemove)) ev = Next(spec);
  ASSERT_TRUE(ev.has_value());
  std::ofstream(spec) << "b";
  ev = Next(spec);
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ev->Has(kWatchCreate)) << WatchOpsText(ev->ops);
  // Watching the folder whole afterwards reports every entry.
  ASSERT_FALSE(w_->Add(dir_));
  // After the whole folder is added, a name other than the watched entry is reported too.
  std::ofstream(dir_ + "/more.txt") << "x";
  EXPECT_TRUE(Next(dir_ + "/more.txt").has_value());
}

// After Close, Receive on either queue returns empty at once, Add fails, and a second Close does
// nothing.
TEST_F(InotifyWatcherTest, CloseEndsBothQueues) {
  w_->Close();
  EXPECT_FALSE(w_->Events()->Receive().has_value());
  EXPECT_FALSE(w_->Errors()->Receive().has_value());
  EXPECT_TRUE(w_->Add(dir_));
  w_->Close();
}

// FailAdd makes one path's Add and AddEntry return the given error; only successful calls are
// recorded.
TEST(FakeWatcherTest, RecordsAddsAndInjectsFailures) {
  FakeWatcher w;
  w.FailAdd("/bad", Error::New("too many open files"));
  EXPECT_FALSE(w.Add("/a"));
  EXPECT_EQ(w.Add("/bad").message(), "too many open files");
  EXPECT_EQ(w.Added(), std::vector<std::string>{"/a"});
  EXPECT_FALSE(w.AddEntry("/a", "b"));
  EXPECT_EQ(w.AddEntry("/bad", "b").message(), "too many open files");
  // AddEntry calls are recorded as the folder and name joined by a slash.
  EXPECT_EQ(w.AddedEntries(), std::vector<std::string>{"/a/b"});
  // Emit puts an event in the queue, and returns false once the watcher is closed.
  ASSERT_TRUE(w.Emit({"/a/x", kWatchWrite}));
  EXPECT_EQ(w.Events()->Receive()->path, "/a/x");
  w.Close();
  EXPECT_FALSE(w.Emit({"/a/x", kWatchWrite}));
}

// Op names are joined with '|' in bit order; zero gives the empty text.
TEST(WatchOpsTextTest, NamesEveryBit) {
  EXPECT_EQ(WatchOpsText(kWatchCreate | kWatchChmod), "CREATE|CHMOD");
  EXPECT_EQ(WatchOpsText(0), "");
}

}  // namespace
}  // namespace platform
