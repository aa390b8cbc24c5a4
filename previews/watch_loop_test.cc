#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "buildcommon/build_result.h"
#include "embeddedbuild/build.h"
#include "embeddedbuild/build_record.h"
#include "platform/file_state.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/testing/descriptors_used_up.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/pipe.h"
#include "platform/testing/temp_dir.h"
#include "platform/watcher/watcher.h"
#include "platform/watcher/watcher_fake.h"
#include "previews/build_snapshot.h"
#include "previews/console_output.h"
#include "previews/httpserver/http_server_testing.h"
#include "previews/preview_server.h"
#include "previews/preview_server_testing.h"
#include "previews/reload/broker.h"

namespace previews {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::testing::LogCapture;
using ::testing::Not;
using Clock = platform::Clock;

Clock::time_point TimeOf(const timespec& ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

void SetMTime(const std::string& path, Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Writes a file and gives it the precise current time, so that it is newer
// than any reload taken before (the file system's own clock is coarser).
void Save(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  SetMTime(path, platform::TheClock().Now());
}

// A repository and a build folder; a server whose builder is a fake that
// counts its calls; the waiting phase on a thread of its own with ticks given
// by the test.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new folder each time: a test may set the fixture up again.
    root_ = dir_.emplace("watchtest").path();
    repo_ = root_ + "/repo";
    build_ = root_ + "/build";
    spec_ = repo_ + "/contentspec.yaml";
    fs::create_directories(build_);
    Save(spec_, "version: \"2.0\"\n");
    Save(repo_ + "/content/index.md", "# index");
    Save(repo_ + "/static/notes.txt", "notes");
    builds_.store(0);
    server_ = std::make_unique<PreviewServer>();
    PreviewServerTesting::Serving(*server_).SetBroker(NewSSEHandler());
    server_->Build = [this](const embeddedbuild::BuildInput& in) {
      builds_.fetch_add(1);
      std::ofstream(in.DestinationBuildPath + "/manifest.json") << "{}";
      embeddedbuild::BuildOutput out;
      out.result = std::make_shared<buildcommon::BuildResult>();
      return out;
    };
    ticks_ = std::make_shared<platform::Queue<bool>>(0);
    Runner().SetTicksForTest(ticks_);
    // The tests that want the idle check of kept copies ask for it.
    Runner().SetCopyCheckPause(std::chrono::hours(1));
    input_ = PreviewServer::buildInputFor(repo_, build_);
  }
  void TearDown() override {
    Stop();
    server_.reset();
    dir_.reset();
  }

  void UseFakeWatcher() {
    auto w = std::make_unique<platform::FakeWatcher>();
    fake_ = w.get();
    server_->Watcher = std::move(w);
  }
  void UseRealWatcher() {
    auto w = platform::NewWatcher();
    ASSERT_TRUE(w.has_value());
    server_->Watcher = std::move(*w);
  }

  // As if the first build had begun now, after every change made so far.
  void Start(bool disableRefresh = false) {
    TakeSnapshot();
    Run(disableRefresh);
  }
  // What the first build sees as it begins now.
  void TakeSnapshot() { Runner().SetLastBuildSaw(BuildSnapshot::Take(spec_, TopFoldersOf(repo_))); }
  // The waiting phase, after a first build whose snapshot has been taken.
  void Run(bool disableRefresh = false) {
    result_ = std::async(std::launch::async, [this, disableRefresh] {
      return server_->waitForChanges(input_, spec_, disableRefresh);
    });
  }
  // Ends the waiting phase (if still running) and gives its error.
  platform::Error Stop() {
    if (!result_.valid()) return stopped_;
    for (int i = 0; i < 200; ++i) {
      if (result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
      ServeError().SendFor(platform::Error::New("test over"), std::chrono::milliseconds(50));
    }
    stopped_ = result_.get();
    return stopped_;
  }
  // Waits (bounded) for the waiting phase to end by itself.
  platform::Error Ended() {
    if (result_.valid() &&
        result_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the waiting phase did not end";
    }
    return Stop();
  }
  // Returns once the loop runs (its watches are set up).
  void WaitRunning() { ASSERT_TRUE(ticks_->SendFor(true, std::chrono::seconds(30))); }
  // Gives one tick and returns once the loop has finished handling it.
  void Tick() {
    ASSERT_TRUE(ticks_->SendFor(true, std::chrono::seconds(30)));
    ASSERT_TRUE(ticks_->SendFor(true, std::chrono::seconds(30)));
  }
  void WaitEvents(int n) {
    const BuildRunner& runner = Runner();
    for (int i = 0; i < 2000 && runner.eventsHandled() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(runner.eventsHandled(), n);
  }
  // Waits (bounded) until the file system's clock has passed the file's
  // times, so that a build begun now counts as later than the last save.
  void WaitFileClockPast(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    const auto last = std::max(TimeOf(st.st_mtim), TimeOf(st.st_ctim));
    for (int i = 0; i < 1000 && platform::TheClock().FileNow() <= last; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Emit(const std::string& path, std::uint32_t ops = platform::kWatchWrite) {
    ASSERT_TRUE(fake_->Emit({path, ops}));
  }
  // The fake watcher's queue overflows; returns once the loop has said so.
  void LoseEvents() {
    ASSERT_TRUE(fake_->Fail(platform::Error::WithKind(std::string(platform::kWatchOverflow),
                                                      "inotify event queue overflow")));
    ASSERT_TRUE(log_.WaitFor(
        "WRN File change events were lost; watching the repository again and rebuilding. "
        "error=\"inotify event queue overflow\""));
  }
  BuildRunner& Runner() { return PreviewServerTesting::Runner(*server_); }
  // Where the waiting phase takes the errors that end the run.
  platform::Queue<platform::Error>& ServeError() {
    return *PreviewServerTesting::Serving(*server_).errors();
  }

  std::optional<platform::testing::TempDir> dir_;
  LogCapture log_;
  std::string root_, repo_, build_, spec_;
  std::unique_ptr<PreviewServer> server_;
  platform::FakeWatcher* fake_ = nullptr;
  std::shared_ptr<platform::Queue<bool>> ticks_;
  embeddedbuild::BuildInput input_;
  std::future<platform::Error> result_;
  platform::Error stopped_;
  std::atomic<int> builds_{0};
};

TEST_F(WatchTest, WatchesSpecThenEveryFolderInLexicalOrder) {
  UseFakeWatcher();
  fs::create_directories(repo_ + "/content/b/z");
  fs::create_directories(repo_ + "/content/a");
  fs::create_directories(repo_ + "/static/img");
  fs::create_symlink(repo_ + "/content/a", repo_ + "/content/link");
  Start();
  Tick();
  EXPECT_THAT(fake_->Added(),
              ElementsAre(spec_, repo_ + "/content", repo_ + "/content/a", repo_ + "/content/b",
                          repo_ + "/content/b/z", repo_ + "/static", repo_ + "/static/img"));
  // The content spec and the top folders are watched through their folder as
  // well, for those names.
  EXPECT_THAT(fake_->AddedEntries(),
              ElementsAre(repo_ + "/contentspec.yaml", repo_ + "/content", repo_ + "/static"));
  EXPECT_TRUE(log_.Has("DBG Starting file system watchers."));
  EXPECT_TRUE(log_.Has("TRC Watching path: [" + repo_ + "/content/b/z]"));
  EXPECT_EQ(builds_.load(), 0);  // a tick with nothing pending does nothing
}

TEST_F(WatchTest, MissingOrFileTopFoldersAreOnlyReported) {
  UseFakeWatcher();
  fs::remove_all(repo_ + "/content");
  fs::remove_all(repo_ + "/static");
  Save(repo_ + "/static", "a file");
  Start();
  Tick();
  EXPECT_THAT(fake_->Added(), ElementsAre(spec_));
  EXPECT_TRUE(log_.Has("INF Expected directory [" + repo_ +
                       "/content] does not exist. Please consult the sample repository template."));
  EXPECT_TRUE(log_.Has("INF Expected directory [" + repo_ +
                       "/static] is actually a file. Please consult the sample repository "
                       "template."));
}

TEST_F(WatchTest, LinkedTopFolderIsNotWatched) {
  UseFakeWatcher();
  fs::create_directories(root_ + "/elsewhere/img");
  fs::remove_all(repo_ + "/static");
  fs::create_directory_symlink(root_ + "/elsewhere", repo_ + "/static");
  Start();
  Tick();
  EXPECT_THAT(fake_->Added(), ElementsAre(spec_, repo_ + "/content"));
}

TEST_F(WatchTest, FailedWatchesAtTheStartEndTheRun) {
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"spec", "error watching contentspec.yaml: no space left on device"},
      {"/content", "error watching dir [" + repo_ + "/content]: too many open files"},
      {"/content/deep", "error watching dir [" + repo_ + "/content]: too many open files"},
  };
  fs::create_directories(repo_ + "/content/deep");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_->Watcher.reset();
    UseFakeWatcher();
    const std::string path = c.path == "spec" ? spec_ : repo_ + c.path;
    fake_->FailAdd(path, platform::Error::New(c.path == "spec" ? "no space left on device"
                                                               : "too many open files"));
    platform::Error err = server_->waitForChanges(input_, spec_, false);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_TRUE(log_.Count("ERR Error watching path [" + path + "] with file watcher issue.") > 0);
  }
}

TEST_F(WatchTest, ThreeSavesBeforeATickGiveOneRebuildNamingOneFile) {
  UseFakeWatcher();
  Start();
  const std::string page = repo_ + "/content/index.md";
  for (int i = 0; i < 3; ++i) {
    Save(page, "# save " + std::to_string(i));
    Emit(page);
  }
  WaitEvents(3);
  Tick();
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_TRUE(log_.Has("INF File change detected in 1 file(s), clearing assets and rebuilding."));
  EXPECT_TRUE(log_.Has("TRC Files: [" + page + "]"));
  EXPECT_TRUE(fs::exists(build_ + "/metadata.json"));
  Tick();
  EXPECT_EQ(builds_.load(), 1);
}

// Between ticks the loop sleeps: waiting for the ticker costs no processor
// time.
TEST_F(WatchTest, RealTickerLoopSleepsBetweenTicks) {
  UseFakeWatcher();
  Runner().SetTicksForTest(nullptr);
  Start();
  auto cpuNow = [] {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto before = cpuNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_LT(cpuNow() - before, std::chrono::milliseconds(300));
}

TEST_F(WatchTest, RealTickerRebuildsSoonAfterASave) {
  UseFakeWatcher();
  Runner().SetTicksForTest(nullptr);
  Start();
  const std::string page = repo_ + "/content/index.md";
  Save(page, "# saved");
  Emit(page);
  // The ticker's period is 300 ms; five periods leave room for a busy machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (builds_.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(builds_.load(), 1);
}

TEST_F(WatchTest, NewFolderTreeIsWatchedWholeAndItsFilesCount) {
  UseFakeWatcher();
  Start();
  // Past the first walk, which would otherwise find the page by itself.
  WaitRunning();
  Save(repo_ + "/content/new/a/b/page.md", "# deep");
  fs::create_directories(repo_ + "/content/new/c");
  Emit(repo_ + "/content/new", platform::kWatchCreate);
  WaitEvents(1);
  Tick();
  auto added = fake_->Added();
  for (const char* d : {"/content/new", "/content/new/a", "/content/new/a/b", "/content/new/c"}) {
    EXPECT_THAT(added, ::testing::Contains(repo_ + d));
  }
  EXPECT_TRUE(log_.Has("TRC watching new directory: " + repo_ + "/content/new"));
  // The page found inside the folder counts as well as the folder.
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_TRUE(
      log_.Has("TRC Files: [" + repo_ + "/content/new " + repo_ + "/content/new/a/b/page.md]"))
      << ::testing::PrintToString(log_.Lines());
}

// What a change does, with the events the platform's watcher gives for it.
struct ChangeCase {
  std::string name;
  // Run before the first build begins, so that what it makes is old.
  std::function<void(const std::string& root)> prepare;
  // Makes the change and reports its events; gives how many it reported.
  std::function<int(const std::string& repo, const std::string& root, platform::FakeWatcher&)>
      change;
  // The files of the rebuild's trace line, below the repository; empty for
  // no rebuild.
  std::vector<std::string> files;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangeTest : public WatchTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeTest, RebuildsForEveryChangeButOldAttributes) {
  const ChangeCase& c = GetParam();
  UseFakeWatcher();
  Save(repo_ + "/content/guide/page.md", "# guide");
  Save(repo_ + "/content/guide/deep/more.md", "# more");
  if (c.prepare) c.prepare(root_);
  Start();
  WaitRunning();
  const int events = c.change(repo_, root_, *fake_);
  WaitEvents(events);
  Tick();
  if (c.files.empty()) {
    EXPECT_EQ(builds_.load(), 0) << ::testing::PrintToString(log_.Lines());
    EXPECT_TRUE(log_.Has("TRC discarding stale file event notification file=" + repo_ +
                         "/content/index.md"));
    return;
  }
  EXPECT_EQ(builds_.load(), 1);
  std::string files;
  for (const auto& f : c.files) files += (files.empty() ? "" : " ") + repo_ + "/" + f;
  EXPECT_TRUE(log_.Has("TRC Files: [" + files + "]")) << ::testing::PrintToString(log_.Lines());
}

bool EmitAll(platform::FakeWatcher& w, const std::vector<platform::WatchEvent>& events) {
  for (const auto& ev : events) {
    if (!w.Emit(ev)) return false;
  }
  return true;
}

void MakeOld(const std::string& path) {
  SetMTime(path, platform::TheClock().Now() - std::chrono::hours(24));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeTest,
    ::testing::Values(
        ChangeCase{"RemovedPage",
                   nullptr,
                   [](const std::string& repo, const std::string&, platform::FakeWatcher& w) {
                     fs::remove(repo + "/content/index.md");
                     EmitAll(w, {{repo + "/content/index.md", platform::kWatchRemove}});
                     return 1;
                   },
                   {"content/index.md"}},
        // rm -rf, git clean -fd: the folder's watches report its entries, the
        // parent's the folder.
        ChangeCase{"RemovedFolderTree",
                   nullptr,
                   [](const std::string& repo, const std::string&, platform::FakeWatcher& w) {
                     const std::string g = repo + "/content/guide";
                     fs::remove_all(g);
                     EmitAll(w, {{g + "/deep/more.md", platform::kWatchRemove},
                                 {g + "/deep", platform::kWatchRemove},
                                 {g + "/page.md", platform::kWatchRemove},
                                 {g, platform::kWatchRemove}});
                     return 4;
                   },
                   {"content/guide", "content/guide/deep", "content/guide/deep/more.md",
                    "content/guide/page.md"}},
        ChangeCase{"FolderMovedOut",
                   nullptr,
                   [](const std::string& repo, const std::string& root, platform::FakeWatcher& w) {
                     fs::rename(repo + "/content/guide", root + "/guide");
                     EmitAll(w, {{repo + "/content/guide", platform::kWatchRename}});
                     return 1;
                   },
                   {"content/guide"}},
        ChangeCase{"RemovedStaticFile",
                   nullptr,
                   [](const std::string& repo, const std::string&, platform::FakeWatcher& w) {
                     fs::remove(repo + "/static/notes.txt");
                     EmitAll(w, {{repo + "/static/notes.txt", platform::kWatchRemove}});
                     return 1;
                   },
                   {"static/notes.txt"}},
        ChangeCase{"RemovedContentSpec",
                   nullptr,
                   [](const std::string& repo, const std::string&, platform::FakeWatcher& w) {
                     fs::remove(repo + "/contentspec.yaml");
                     EmitAll(w, {{repo + "/contentspec.yaml", platform::kWatchRemove}});
                     return 1;
                   },
                   {"contentspec.yaml"}},
        // mv keeps the page's old modification time.
        ChangeCase{"RenamedPage",
                   nullptr,
                   [](const std::string& repo, const std::string&, platform::FakeWatcher& w) {
                     fs::rename(repo + "/content/index.md", repo + "/content/renamed.md");
                     EmitAll(w, {{repo + "/content/index.md", platform::kWatchRename},
                                 {repo + "/content/renamed.md", platform::kWatchCreate}});
                     return 2;
                   },
                   {"content/index.md", "content/renamed.md"}},
        // A folder moved in (or back) with old times: it counts, and so does
        // the old page inside it, which the last build did not see.
        ChangeCase{"FolderMovedIn",
                   [](const std::string& root) {
                     Save(root + "/outside/page.md", "# outside");
                     MakeOld(root + "/outside/page.md");
                     MakeOld(root + "/outside");
                   },
                   [](const std::string& repo, const std::string& root, platform::FakeWatcher& w) {
                     fs::rename(root + "/outside", repo + "/content/moved");
                     EmitAll(w, {{repo + "/content/moved", platform::kWatchCreate}});
                     return 1;
                   },
                   {"content/moved", "content/moved/page.md"}},
        // cp -p over a page: new text with the old time.
        ChangeCase{"CopiedOverWithKeptTimes",
                   nullptr,
                   [](const std::string& repo, const std::string&, platform::FakeWatcher& w) {
                     const std::string page = repo + "/content/index.md";
                     std::ofstream(page, std::ios::trunc) << "# restored";
                     MakeOld(page);
                     EmitAll(w, {{page, platform::kWatchWrite}, {page, platform::kWatchChmod}});
                     return 2;
                   },
                   {"content/index.md"}},
        // The copy carries the permission bits.
        ChangeCase{"PermissionsOfAnOldPage",
                   nullptr,
                   [](const std::string& repo, const std::string&, platform::FakeWatcher& w) {
                     const std::string page = repo + "/content/index.md";
                     fs::permissions(page, fs::perms::owner_read | fs::perms::owner_write);
                     EmitAll(w, {{page, platform::kWatchChmod}});
                     return 1;
                   },
                   {"content/index.md"}},
        // chmod to the mode it had, chown: only the change time moves.
        ChangeCase{"AttributesOfAnOldPage",
                   nullptr,
                   [](const std::string& repo, const std::string&, platform::FakeWatcher& w) {
                     const std::string page = repo + "/content/index.md";
                     fs::permissions(page, fs::status(page).permissions());
                     EmitAll(w, {{page, platform::kWatchChmod}});
                     return 1;
                   },
                   {}},
        // The event of a save that the last build has read already, handled
        // after that build began.
        ChangeCase{"LateEventOfAnEarlierSave",
                   nullptr,
                   [](const std::string& repo, const std::string&, platform::FakeWatcher& w) {
                     EmitAll(w, {{repo + "/content/index.md", platform::kWatchWrite}});
                     return 1;
                   },
                   {}}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

TEST_F(WatchTest, TopFoldersMadeAfterTheStartAreWatched) {
  UseFakeWatcher();
  fs::remove_all(repo_ + "/content");
  fs::remove_all(repo_ + "/static");
  Start();
  WaitRunning();
  // Made by hand, or copied in after `mv content content.old`.
  Save(repo_ + "/content/sub/page.md", "# late");
  fs::create_directories(repo_ + "/static/img");
  // The repository folder's watch reports the names alone.
  Emit(repo_ + "/content", platform::kWatchCreate);
  Emit(repo_ + "/static", platform::kWatchCreate);
  WaitEvents(2);
  Tick();
  EXPECT_THAT(fake_->Added(), ElementsAre(spec_, repo_ + "/content", repo_ + "/content/sub",
                                          repo_ + "/static", repo_ + "/static/img"));
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_TRUE(log_.Has("TRC Files: [" + repo_ + "/content " + repo_ + "/content/sub/page.md " +
                       repo_ + "/static]"))
      << ::testing::PrintToString(log_.Lines());
}

TEST_F(WatchTest, EventsOfFoldersRenamedAwayFromTheTopsAreDropped) {
  UseFakeWatcher();
  Start();
  WaitRunning();
  // mv content content.old: its watches report under the new name.
  fs::rename(repo_ + "/content", repo_ + "/content.old");
  Save(repo_ + "/content.old/index.md", "# edited in the old copy");
  Emit(repo_ + "/content.old/index.md");
  Emit(repo_ + "/content.old/new", platform::kWatchCreate);
  WaitEvents(2);
  Tick();
  EXPECT_EQ(builds_.load(), 0);
  EXPECT_THAT(fake_->Added(), ElementsAre(spec_, repo_ + "/content", repo_ + "/static"));
}

TEST_F(WatchTest, UnreadableFolderWarnsOnceAndIsWatchedOnceReadable) {
  struct Case {
    const char* name;
    bool atStart;
  } cases[] = {{"unreadable at the start", true}, {"made unreadable later", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    UseFakeWatcher();
    const std::string sub = repo_ + "/content/sub";
    Save(sub + "/page.md", "# sub");
    Save(sub + "/deeper/more.md", "# more");
    const auto denied =
        platform::Error::WithKind(std::string(platform::kWatchNoAccess), "permission denied");
    if (c.atStart) fake_->FailAdd(sub, denied);
    Start();
    WaitRunning();
    // chmod 000: the folder's own watch and its parent's report it.
    if (!c.atStart) fake_->FailAdd(sub, denied);
    fs::permissions(sub, fs::perms::none);
    Emit(sub, platform::kWatchChmod);
    Emit(sub, platform::kWatchChmod);
    WaitEvents(2);
    ASSERT_NE(result_.wait_for(std::chrono::milliseconds(200)), std::future_status::ready)
        << "the run ended: " << Stop().message();
    Tick();
    EXPECT_EQ(log_.Count("WRN Cannot read directory [" + sub +
                         "]; changes in it are not watched until it can be read again. "
                         "error=\"permission denied\""),
              1)
        << ::testing::PrintToString(log_.Lines());
    // Its permission bits changed, and a build now cannot read it.
    EXPECT_EQ(builds_.load(), 1);
    // chmod 755: watched again, and rebuilt, since the last build could not
    // read it.
    fake_->AllowAdd(sub);
    fs::permissions(sub, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    Emit(sub, platform::kWatchChmod);
    WaitEvents(3);
    Tick();
    EXPECT_THAT(fake_->Added(), ::testing::Contains(sub + "/deeper"));
    EXPECT_EQ(builds_.load(), 2);
    EXPECT_TRUE(log_.Has("TRC Files: [" + sub + "]")) << ::testing::PrintToString(log_.Lines());
    EXPECT_EQ(Stop().message(), "test over");
    EXPECT_EQ(log_.Count("Error watching new file or directory"), 0);
  }
}

TEST_F(WatchTest, ContentSpecIsWatchedAgainWhenSeen) {
  UseFakeWatcher();
  Start();
  Save(spec_, "version: \"2.0\"\n# replaced\n");
  Emit(spec_, platform::kWatchRemove | platform::kWatchChmod);
  WaitEvents(1);
  Tick();
  auto added = fake_->Added();
  EXPECT_EQ(std::count(added.begin(), added.end(), spec_), 2);
  EXPECT_EQ(builds_.load(), 1);
}

TEST_F(WatchTest, ErrorsEndTheRun) {
  UseFakeWatcher();
  Start();
  fake_->Fail(platform::Error::New("bad file descriptor"));
  EXPECT_EQ(Ended().message(), "bad file descriptor");
  EXPECT_TRUE(
      log_.Has("ERR Error while watching input directory for file changes. "
               "error=\"bad file descriptor\""));
}

TEST_F(WatchTest, ASaveDuringABuildRebuildsOnceMore) {
  UseFakeWatcher();
  const std::string page = repo_ + "/content/index.md";
  server_->Build = [this, page](const embeddedbuild::BuildInput&) {
    if (builds_.fetch_add(1) == 0) {
      // The author saves while the first rebuild runs; it may have read the
      // page already.
      Save(page, "# saved while building");
      EXPECT_TRUE(fake_->Emit({page, platform::kWatchWrite}));
      // The build goes on for a while after the save.
      WaitFileClockPast(page);
    }
    embeddedbuild::BuildOutput out;
    out.result = std::make_shared<buildcommon::BuildResult>();
    return out;
  };
  Start();
  Save(page, "# first");
  Emit(page);
  WaitEvents(1);
  Tick();  // the first rebuild, and perhaps the one more
  WaitEvents(2);
  Tick();
  EXPECT_EQ(builds_.load(), 2);
  Tick();
  EXPECT_EQ(builds_.load(), 2);  // one more, and no further
}

// Once the events pause, the loop takes the next rebuild's snapshot while it
// waits for the tick. Whatever the watcher says after that (an event, lost
// events) makes the rebuild see the repository as it is at the tick; with
// nothing said, the rebuild begins with the snapshot taken while waiting.
TEST_F(WatchTest, ASnapshotTakenWhileWaitingServesOnlyWhenTheWatcherSaysNothingAfter) {
  enum class After { kNothing, kEvent, kLostEvents };
  const struct {
    After after;
    bool changeSeen;
  } cases[] = {{After::kNothing, false}, {After::kEvent, true}, {After::kLostEvents, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.after));
    TearDown();
    SetUp();
    UseFakeWatcher();
    const std::string page = repo_ + "/content/index.md";
    const std::string other = repo_ + "/static/notes.txt";
    Start();
    WaitRunning();
    Save(page, "# saved");
    Emit(page);
    for (int i = 0; i < 2000 && Runner().earlySnapshots() < 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(Runner().earlySnapshots(), 1);
    Save(other, "changed after the snapshot, and longer");
    if (c.after == After::kEvent) {
      Emit(other);
      WaitEvents(2);
    } else if (c.after == After::kLostEvents) {
      LoseEvents();
    }
    Tick();
    ASSERT_EQ(builds_.load(), 1);
    EXPECT_EQ(!Runner().lastBuildSaw().IsNews(other, kNoEvent), c.changeSeen);
    EXPECT_FALSE(Runner().lastBuildSaw().IsNews(page, kNoEvent));
  }
}

// A file written again and again between two ticks gets one snapshot taken
// while waiting, not one per pause; after the tick the next change gets one.
TEST_F(WatchTest, OneSnapshotIsTakenWhileWaitingBetweenTwoTicks) {
  UseFakeWatcher();
  const std::string page = repo_ + "/content/index.md";
  Start();
  WaitRunning();
  auto waitSnapshots = [this](int n) {
    for (int i = 0; i < 2000 && Runner().earlySnapshots() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Runner().earlySnapshots();
  };
  Save(page, "# saved 0");
  Emit(page);
  ASSERT_EQ(waitSnapshots(1), 1);
  for (int i = 1; i <= 5; ++i) {
    Save(page, "# saved " + std::to_string(i));
    Emit(page);
    WaitEvents(i + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the pause
  }
  EXPECT_EQ(Runner().earlySnapshots(), 1);
  Tick();
  EXPECT_EQ(builds_.load(), 1);
  Save(page, "# saved after the tick");
  Emit(page);
  EXPECT_EQ(waitSnapshots(2), 2);
}

TEST_F(WatchTest, ChangesMadeBeforeTheWatchesExistedCount) {
  // Saved while the first build ran, before the watches were set up.
  UseFakeWatcher();
  TakeSnapshot();
  const std::string page = repo_ + "/content/during.md";
  Save(page, "# during the first build");
  Save(spec_, "version: \"2.0\"\n# during the first build\n");
  Run();
  Tick();
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_TRUE(log_.Has("TRC Files: [" + page + " " + spec_ + "]"))
      << ::testing::PrintToString(log_.Lines());
}

// A checkout just before the start leaves files whose content the first
// build's snapshot could not keep (here one past the bytes it reads): the
// walk that sets up the watches meets them unchanged, and nothing rebuilds.
TEST_F(WatchTest, FilesWrittenJustBeforeTheFirstBuildAreNoChange) {
  UseFakeWatcher();
  const std::string big = repo_ + "/static/big.bin";
  std::ofstream(big).close();
  fs::resize_file(big, DigestLimits{}.bytes + 1);
  ASSERT_EQ(::mkfifo((repo_ + "/content/pipe").c_str(), 0600), 0);
  Start();
  Tick();
  EXPECT_EQ(builds_.load(), 0) << ::testing::PrintToString(log_.Lines());
}

TEST_F(WatchTest, FoldersVanishingDuringTheWalkAreDropped) {
  UseFakeWatcher();
  Start();
  WaitRunning();
  const std::string top = repo_ + "/content/new";
  Save(top + "/page.md", "# new");
  fs::create_directories(top + "/gone-before-its-watch");
  fs::create_directories(top + "/gone-before-its-listing/deeper");
  fs::create_directories(top + "/a-file-before-its-listing");
  fake_->FailAdd(
      top + "/gone-before-its-watch",
      platform::Error::WithKind(std::string(platform::kNotExist), "no such file or directory"));
  fake_->OnAdd([top](const std::string& path) {
    if (path == top + "/gone-before-its-listing") fs::remove_all(path);
    if (path == top + "/a-file-before-its-listing") {
      fs::remove(path);
      std::ofstream(path) << "now a file";
    }
  });
  Emit(top, platform::kWatchCreate);
  // A new folder that is gone by the time its event is handled, too.
  Emit(repo_ + "/content/never-seen", platform::kWatchCreate);
  WaitEvents(2);
  Tick();
  EXPECT_EQ(builds_.load(), 1);
  // A folder made and removed again is a change too.
  EXPECT_TRUE(
      log_.Has("TRC Files: [" + repo_ + "/content/never-seen " + top + " " + top + "/page.md]"))
      << ::testing::PrintToString(log_.Lines());
  EXPECT_EQ(log_.Count("INF Error"), 0);
  EXPECT_EQ(Stop().message(), "test over");
}

TEST_F(WatchTest, QueueOverflowWatchesEverythingAgainAndRebuildsOnce) {
  UseFakeWatcher();
  Start();
  WaitRunning();
  // Made while events were being lost: nothing reported it.
  fs::create_directories(repo_ + "/static/unseen/deep");
  const auto before = fake_->Added().size();
  LoseEvents();
  Tick();
  EXPECT_EQ(builds_.load(), 1);
  auto added = fake_->Added();
  EXPECT_THAT(std::vector<std::string>(added.begin() + before, added.end()),
              ElementsAre(spec_, repo_ + "/content", repo_ + "/static", repo_ + "/static/unseen",
                          repo_ + "/static/unseen/deep"));
  Tick();
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_EQ(Stop().message(), "test over");
}

// Without a broker a rebuild could tell no tab: neither mode starts.
TEST(WaitForChangesTest, NeedsAReloadBroker) {
  for (const bool disableRefresh : {false, true}) {
    SCOPED_TRACE(disableRefresh);
    PreviewServer server;
    const auto input = PreviewServer::buildInputFor("/nowhere/repo", "/nowhere/build");
    EXPECT_EQ(server.waitForChanges(input, "/nowhere/repo/contentspec.yaml", disableRefresh)
                  .message(),
              "no reload broker");
  }
}

TEST_F(WatchTest, RebuildWithoutDescriptorsSaysSo) {
  platform::Error err;
  {
    platform::testing::DescriptorsUsedUp usedUp;
    err = server_->rebuildAndNotify(input_, *PreviewServerTesting::Serving(*server_).broker());
  }
  EXPECT_EQ(err.message(), "error reading outputDir: open " + build_ + ": too many open files");
  EXPECT_TRUE(err.Is(platform::kTooManyFiles));
  EXPECT_EQ(builds_.load(), 0);
}

TEST_F(WatchTest, ServeErrorEndsTheRun) {
  UseFakeWatcher();
  Start();
  ServeError().Send(platform::Error::New("listen tcp :8080: bind: address already in use"));
  EXPECT_EQ(Stop().message(), "listen tcp :8080: bind: address already in use");
  EXPECT_TRUE(
      log_.Has("ERR Error hosting local preview site. "
               "error=\"listen tcp :8080: bind: address already in use\""));
}

TEST_F(WatchTest, UnexaminablePathEndsTheRun) {
  UseFakeWatcher();
  Start();
  const std::string tooLong = repo_ + "/content/" + std::string(300, 'a');
  Emit(tooLong);
  platform::Error err = Ended();
  EXPECT_EQ(err.message(), "stat " + tooLong + ": file name too long");
  EXPECT_EQ(log_.Count("INF Error evaluating new file or directory."), 1);
}

// rm -rf static/s0 && echo x > static/s0: the events for what was in the
// folder come after it became a file. Those paths are gone, and the run
// goes on to build the disk as it is.
TEST_F(WatchTest, APathBelowAFolderReplacedByAFileIsARemoval) {
  UseFakeWatcher();
  Save(repo_ + "/static/s0/inside.txt", "inside");
  Start();
  WaitRunning();
  fs::remove_all(repo_ + "/static/s0");
  Save(repo_ + "/static/s0", "x");
  Emit(repo_ + "/static/s0/inside.txt", platform::kWatchRemove);
  Emit(repo_ + "/static/s0", platform::kWatchCreate);
  WaitEvents(2);
  Tick();
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_EQ(log_.Count("Error evaluating new file or directory"), 0);
  EXPECT_EQ(Stop().message(), "test over");
}

TEST_F(WatchTest, NewFolderThatCannotBeWatchedEndsTheRun) {
  UseFakeWatcher();
  fake_->FailAdd(repo_ + "/content/new/inner", platform::Error::New("no space left on device"));
  Start();
  WaitRunning();
  fs::create_directories(repo_ + "/content/new/inner");
  Emit(repo_ + "/content/new", platform::kWatchCreate);
  EXPECT_EQ(Ended().message(), "no space left on device");
  EXPECT_TRUE(
      log_.Has("INF Error watching new file or directory. Please restart this app. Use "
               "`-disable-refresh` or contact support if behavior persists. [" +
               repo_ + "/content/new] error=\"no space left on device\""))
      << ::testing::PrintToString(log_.Lines());
}

TEST_F(WatchTest, RemovedBuildFolderEndsTheRunAtTheNextRebuild) {
  UseFakeWatcher();
  Start();
  fs::remove_all(build_);
  Save(repo_ + "/content/index.md", "# new");
  Emit(repo_ + "/content/index.md");
  WaitEvents(1);
  ASSERT_TRUE(ticks_->SendFor(true, std::chrono::seconds(30)));
  EXPECT_EQ(Ended().message(),
            "error reading outputDir: open " + build_ + ": no such file or directory");
}

TEST_F(WatchTest, RebuildEmptiesTheBuildFolderAndAnnouncesEvenWhenTheBuildFails) {
  Save(build_ + "/old/page.html", "old");
  server_->Build = [this](const embeddedbuild::BuildInput& in) {
    builds_.fetch_add(1);
    EXPECT_TRUE(fs::is_empty(in.DestinationBuildPath));
    embeddedbuild::BuildOutput out;
    out.result = std::make_shared<buildcommon::BuildResult>();
    out.error = platform::Error::New("missing content directory");
    return out;
  };
  auto b = server_->configureServer(build_, root_ + "/web", root_ + "/assets");
  int port = *server_->startHTTPServerOn("127.0.0.1", 0);
  testing::RawConn tab(port);
  tab.Send("GET /file-change-stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(log_.WaitFor("INF Client added. 1 active browser sessions."));

  EXPECT_FALSE(server_->rebuildAndNotify(input_, *b));
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_FALSE(fs::exists(build_ + "/old"));
  EXPECT_EQ(platform::ReadFile(build_ + "/metadata.json").value(),
            R"({"description":"content from local preview","title":"content from local preview"})");
  EXPECT_TRUE(log_.Has("ERR Build failed to complete. error=\"missing content directory\""));
  std::string got;
  EXPECT_TRUE(tab.ReadUntil(got, "data: go\n\n")) << got;
}

TEST_F(WatchTest, EnterModeRebuildsOncePerLineUntilInputEnds) {
  auto console = platform::testing::MakePipe();
  ASSERT_TRUE(console);
  server_->ConsoleReader = std::make_unique<platform::BufferedReader>(console->read.get());
  UseFakeWatcher();
  Start(/*disableRefresh=*/true);
  ASSERT_EQ(::write(console->write.get(), "\nsome text\n", 11), 11);
  console->write.reset();  // the end of input
  platform::Error err = Ended();
  EXPECT_EQ(err.message(), "EOF");
  EXPECT_EQ(builds_.load(), 2);
  EXPECT_EQ(log_.Count("INF Refreshing content now"), 2);
  EXPECT_EQ(log_.Count("INF Automatic website refreshes triggered by file changes are now "
                       "disabled. To preview new modifications, press ENTER"),
            3);
  EXPECT_TRUE(log_.Has("ERR Error hosting local preview site. error=EOF"));
  EXPECT_TRUE(fake_->Added().empty());
}

TEST_F(WatchTest, EnterModeEndsOnAServeErrorWhileTheConsoleWaits) {
  auto console = platform::testing::MakePipe();
  ASSERT_TRUE(console);
  server_->ConsoleReader = std::make_unique<platform::BufferedReader>(console->read.get());
  UseFakeWatcher();
  Start(/*disableRefresh=*/true);
  ASSERT_TRUE(
      ServeError().SendFor(platform::Error::New("http: Server closed"), std::chrono::seconds(10)));
  EXPECT_EQ(Ended().message(), "http: Server closed");
  // The console task is still reading; the server goes away under it.
  server_.reset();
  // End of input lets the task finish; its end of the pipe stays open, as
  // the task may still be reading it.
  console->write.reset();
  (void)console->read.release();
}

// Waits (bounded, giving ticks) for a rebuild whose changed files include
// `file` to end.
bool WaitRebuildOf(LogCapture& log, const std::string& file,
                   const std::shared_ptr<platform::Queue<bool>>& ticks) {
  // Only rebuilds begun from now on: an earlier one may name the file too.
  const std::size_t from = log.Lines().size();
  auto seen = [&] {
    const auto lines = log.Lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l.rfind("TRC Files: [", 0) == 0 && l.find(file) != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 400 && !seen(); ++i) {
    if (!ticks->SendFor(true, std::chrono::seconds(30))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop takes the next tick only once that rebuild has ended.
  return seen() && ticks->SendFor(true, std::chrono::seconds(30));
}

// The same loop on real files with the real watcher.
class RealWatchTest : public WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    UseRealWatcher();
    Start();
    WaitRunning();
  }
  // Waits until the loop has seen events and rebuilt at least `n` times,
  // giving ticks meanwhile (bounded).
  bool WaitBuilds(int n) {
    for (int i = 0; i < 400 && builds_.load() < n; ++i) {
      if (!ticks_->SendFor(true, std::chrono::seconds(30))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return builds_.load() >= n;
  }
  // Returns once the loop has handled every event of what came before and
  // ended the rebuild they give (bounded), so that what comes next is seen
  // after it. Otherwise a save made at once may be read by such a build,
  // whose snapshot then holds it, and never be named in a trace line of its
  // own. Events come in order, and a folder made now is traced when its
  // event or the walk of a folder above it is handled, whether or not a
  // build has read it already; quiet ticks alone prove nothing while the
  // watcher's thread waits for a core.
  void Settle() {
    const std::string dir = repo_ + "/content/settled-" + std::to_string(++settled_);
    ASSERT_TRUE(fs::create_directory(dir)) << dir;
    auto traced = [&] {
      return log_.Has("TRC watching new directory: " + dir) ||
             log_.Has("TRC Watching path: [" + dir + "]");
    };
    for (int i = 0; i < 400 && !traced(); ++i) {
      ASSERT_TRUE(ticks_->SendFor(true, std::chrono::seconds(30)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(traced()) << ::testing::PrintToString(log_.Lines());
    Tick();
  }

  int settled_ = 0;
};

TEST_F(RealWatchTest, ThreeSavesGiveOneRebuildNamingOneFile) {
  const std::string page = repo_ + "/content/index.md";
  for (int i = 0; i < 3; ++i) Save(page, "# save " + std::to_string(i));
  WaitEvents(3);
  WaitFileClockPast(page);
  Tick();
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_TRUE(log_.Has("INF File change detected in 1 file(s), clearing assets and rebuilding."));
  // Late events of those saves are older than the rebuild: stale.
  Tick();
  Tick();
  EXPECT_EQ(builds_.load(), 1);
}

TEST_F(RealWatchTest, DeletionRebuildsOnce) {
  fs::remove(repo_ + "/content/index.md");
  ASSERT_TRUE(WaitRebuildOf(log_, repo_ + "/content/index.md", ticks_));
  const int after = builds_.load();
  Tick();
  Tick();
  EXPECT_EQ(builds_.load(), after);
}

TEST_F(RealWatchTest, NewFoldersAndCopiedTreesAreWatched) {
  fs::create_directories(repo_ + "/content/a/b/c");
  WaitEvents(1);
  Tick();
  int before = builds_.load();
  // A tree moved in from outside the repository is watched as a whole.
  const std::string src = root_ + "/tree";
  Save(src + "/x/y/page.md", "# moved");
  fs::rename(src + "/x", repo_ + "/static/x");
  WaitEvents(2);
  Tick();
  before = builds_.load();
  // Changes deep inside both trees are now seen.
  Save(repo_ + "/content/a/b/c/new.md", "# new");
  ASSERT_TRUE(WaitBuilds(before + 1));
  const int mid = builds_.load();
  Save(repo_ + "/static/x/y/page.md", "# edited");
  ASSERT_TRUE(WaitBuilds(mid + 1));
}

TEST_F(RealWatchTest, ContentSpecReplacedByRenameKeepsRebuilding) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string tmp = repo_ + "/.contentspec.yaml.swp";
    Save(tmp, "version: \"2.0\"\n# save " + std::to_string(i) + "\n");
    fs::rename(tmp, spec_);
    ASSERT_TRUE(WaitBuilds(i + 1));
  }
}

TEST_F(RealWatchTest, ContentSpecDeletedAndWrittenAnewKeepsRebuilding) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const int before = builds_.load();
    fs::remove(spec_);
    // The removal rebuilds by itself, before the new file is written.
    ASSERT_TRUE(WaitBuilds(before + 1));
    Save(spec_, "version: \"2.0\"\n# written anew " + std::to_string(i) + "\n");
    ASSERT_TRUE(WaitBuilds(before + 2));
  }
}

TEST_F(RealWatchTest, RenamedFoldersKeepReportingUnderTheirNewNames) {
  const std::string a = repo_ + "/content/A", b = repo_ + "/content/B";
  Save(a + "/sub/page.md", "# page");
  ASSERT_TRUE(WaitBuilds(1));
  // mv A B; mkdir A: a branch switch or a refactoring does this.
  fs::rename(a, b);
  fs::create_directories(a);
  // The folder made anew rebuilds; under load its events can come after a
  // few quiet ticks, and that rebuild would then read the first save.
  ASSERT_TRUE(WaitBuilds(2));
  Settle();
  for (const std::string& file : {b + "/sub/page.md", b + "/new.md", a + "/page.md"}) {
    SCOPED_TRACE(file);
    Save(file, "# edited");
    ASSERT_TRUE(WaitRebuildOf(log_, file, ticks_)) << ::testing::PrintToString(log_.Lines());
  }
}

TEST_F(RealWatchTest, ReplacedAndRemadeTopFoldersAreWatched) {
  const std::string content = repo_ + "/content", old = repo_ + "/content.old";
  Save(content + "/sub/page.md", "# page");
  // The new folder, and the page with it unless a rebuild of the folder
  // alone has read it already.
  ASSERT_TRUE(WaitRebuildOf(log_, content + "/sub", ticks_))
      << ::testing::PrintToString(log_.Lines());
  Settle();
  // mv content content.old && cp -r content.old content
  fs::rename(content, old);
  fs::copy(old, content, fs::copy_options::recursive);
  Settle();
  Save(content + "/sub/after-replace.md", "# new");
  ASSERT_TRUE(WaitRebuildOf(log_, content + "/sub/after-replace.md", ticks_))
      << ::testing::PrintToString(log_.Lines());
  // The old copy takes no part any more; events come in order, so the later
  // save's rebuild shows that none came for it.
  Settle();
  Save(old + "/sub/in-the-old-copy.md", "# old");
  Save(content + "/sub/marker.md", "# marker");
  ASSERT_TRUE(WaitRebuildOf(log_, content + "/sub/marker.md", ticks_));
  // Neither counted nor traced as stale: not looked at.
  for (const auto& line : log_.Lines()) EXPECT_THAT(line, Not(HasSubstr("in-the-old-copy.md")));
  // A checkout that removes static and makes it anew.
  fs::remove_all(repo_ + "/static");
  ASSERT_TRUE(WaitRebuildOf(log_, repo_ + "/static/notes.txt", ticks_));
  Settle();
  // The folders come before the file, and a rebuild of the folders alone
  // may read it already, so only the folder is sure to be named.
  Save(repo_ + "/static/img/new.svg", "<svg/>");
  ASSERT_TRUE(WaitRebuildOf(log_, repo_ + "/static", ticks_))
      << ::testing::PrintToString(log_.Lines());
  Settle();
  Save(repo_ + "/static/img/new.svg", "<svg>edited</svg>");
  ASSERT_TRUE(WaitRebuildOf(log_, repo_ + "/static/img/new.svg", ticks_))
      << ::testing::PrintToString(log_.Lines());
  Settle();
  Save(repo_ + "/static/img/late.svg", "<svg/>");
  ASSERT_TRUE(WaitRebuildOf(log_, repo_ + "/static/img/late.svg", ticks_))
      << ::testing::PrintToString(log_.Lines());
}

TEST_F(RealWatchTest, ClosedWatcherEndsTheRun) {
  // Closing the watcher is the one failure that can be made on demand here;
  // overflows are covered by the watcher's own tests.
  server_->Watcher->Close();
  platform::Error err = Ended();
  EXPECT_EQ(err.message(), "file watcher closed");
  EXPECT_TRUE(
      log_.Has("ERR Error while watching input directory for file changes. "
               "error=\"file watcher closed\""));
}

}  // namespace
}  // namespace previews

namespace previews {
namespace {

// The real builder on a copy of the sample repository.
class RealBuildWatchTest : public RealWatchTest {
 protected:
  void SetUp() override {
    root_ = dir_.emplace("realbuild").path();
    repo_ = root_ + "/repo";
    build_ = root_ + "/build";
    spec_ = repo_ + "/contentspec.yaml";
    fs::create_directories(build_);
    fs::copy(std::string(PREVIEWS_SOURCE_DIR) + "/testdata/sample", repo_,
             fs::copy_options::recursive);
    server_ = std::make_unique<PreviewServer>();
    PreviewServerTesting::Serving(*server_).SetBroker(NewSSEHandler());
    server_->Build = [this](const embeddedbuild::BuildInput& in) {
      builds_.fetch_add(1);
      return embeddedbuild::Build(in);
    };
    ticks_ = std::make_shared<platform::Queue<bool>>(0);
    Runner().SetTicksForTest(ticks_);
    Runner().SetCopyCheckPause(std::chrono::hours(1));
    input_ = PreviewServer::buildInputFor(repo_, build_);
    UseRealWatcher();
    Start();
    WaitRunning();
  }
};

TEST_F(RealBuildWatchTest, ThreeSavesGiveOneBuildWithTheEdit) {
  const std::string page = repo_ + "/content/setup/index.md";
  std::string text = *platform::ReadFile(page);
  for (int i = 0; i < 3; ++i) {
    std::string edited = text;
    edited.replace(edited.find("title: Set up"), 13, "title: Set up " + std::to_string(i));
    Save(page, edited);
  }
  WaitEvents(3);
  WaitFileClockPast(page);
  Tick();
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_TRUE(log_.Has("INF File change detected in 1 file(s), clearing assets and rebuilding."));
  EXPECT_THAT(platform::ReadFile(build_ + "/manifest.json").value_or(""), HasSubstr("Set up 2"));
  EXPECT_TRUE(fs::exists(build_ + "/metadata.json"));
  // A removed page is gone from the next build.
  const std::string removed = repo_ + "/content/getting-started/prerequisites.md";
  EXPECT_THAT(platform::ReadFile(build_ + "/manifest.json").value_or(""),
              HasSubstr("prerequisites"));
  fs::remove(removed);
  ASSERT_TRUE(WaitRebuildOf(log_, removed, ticks_));
  EXPECT_EQ(builds_.load(), 2);
  EXPECT_THAT(platform::ReadFile(build_ + "/manifest.json").value_or(""),
              Not(HasSubstr("prerequisites")));
}

// Requests for metadata.json made while a rebuild runs wait for it and get
// the file the rebuild writes, never a build folder without it. Several
// rebuilds, each with requests waiting.
TEST_F(WatchTest, RequestsDuringARebuildGetItsMetadataFile) {
  std::mutex mu;
  std::condition_variable changed;
  bool building = false;  // guarded by mu
  bool release = false;   // guarded by mu
  server_->Build = [&](const embeddedbuild::BuildInput& in) {
    std::unique_lock lock(mu);
    building = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    std::ofstream(in.DestinationBuildPath + "/manifest.json") << "{}";
    embeddedbuild::BuildOutput out;
    out.result = std::make_shared<buildcommon::BuildResult>();
    return out;
  };
  auto b = server_->configureServer(build_, root_ + "/web", root_ + "/assets");
  int port = *server_->startHTTPServerOn("127.0.0.1", 0);
  const std::string metadata(kMetadataJSON);
  ASSERT_EQ(metadata.size(), 81u);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    {
      std::lock_guard lock(mu);
      building = release = false;
    }
    auto rebuild =
        std::async(std::launch::async, [&] { return server_->rebuildAndNotify(input_, *b); });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return building; }));
    }
    std::vector<std::future<testing::RawResponse>> asks;
    for (int i = 0; i < 4; ++i) {
      asks.push_back(std::async(std::launch::async,
                                [&] { return testing::Fetch(port, "/builds/metadata.json"); }));
    }
    // Not timed: the requests are given a moment to reach the gate.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard lock(mu);
      release = true;
    }
    changed.notify_all();
    for (auto& ask : asks) {
      testing::RawResponse r = ask.get();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, metadata);
    }
    EXPECT_FALSE(rebuild.get());
  }
}

}  // namespace
}  // namespace previews

namespace previews {
namespace {

// Every kind of event tells the next rebuild not to keep that path on its
// state alone, stale or not; lost events and the ENTER mode keep nothing.
class KeepTest : public WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    server_->Build = [this](const embeddedbuild::BuildInput& in) {
      builds_.fetch_add(1);
      {
        std::lock_guard lock(mu_);
        kept_.push_back(in.Earlier != nullptr);
      }
      embeddedbuild::BuildOutput out;
      out.result = std::make_shared<buildcommon::BuildResult>();
      out.record = std::make_shared<embeddedbuild::BuildRecord>();
      return out;
    };
    Runner().SetBuilt(std::make_shared<embeddedbuild::BuildRecord>());
  }
  std::vector<bool> Kept() {
    std::lock_guard lock(mu_);
    return kept_;
  }
  // Ticks until the idle check has found a change and it was rebuilt
  // (bounded).
  void TickUntilABuild() {
    for (int i = 0; i < 1000 && builds_.load() == 0; ++i) {
      Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::mutex mu_;
  std::vector<bool> kept_;
};

TEST_F(KeepTest, EveryEventKindIsReportedToTheNextRebuild) {
  UseFakeWatcher();
  Start();
  WaitRunning();
  int n = 0;
  for (const std::uint32_t ops : {platform::kWatchWrite, platform::kWatchChmod,
                                  platform::kWatchCreate, platform::kWatchRemove,
                                  platform::kWatchRename}) {
    const std::string p = repo_ + "/content/p" + std::to_string(ops) + ".md";
    if (ops != platform::kWatchRemove) Save(p, "# p");
    Emit(p, ops);
    WaitEvents(++n);
    EXPECT_TRUE(Runner().reported().paths.contains(p)) << "ops " << ops;
  }
  // Stale too: the page is as the build saw it.
  Emit(repo_ + "/content/index.md", platform::kWatchChmod);
  WaitEvents(++n);
  EXPECT_TRUE(Runner().reported().paths.contains(repo_ + "/content/index.md"));
  // Paths that take no part in a build are not.
  Emit(root_ + "/elsewhere.md");
  WaitEvents(++n);
  EXPECT_FALSE(Runner().reported().paths.contains(root_ + "/elsewhere.md"));
  EXPECT_FALSE(Runner().reported().all);
  Tick();
  EXPECT_EQ(Kept(), std::vector<bool>{true});
  EXPECT_TRUE(Runner().reported().paths.empty()) << "left for the rebuild after";

  LoseEvents();
  Tick();
  EXPECT_EQ(Kept(), (std::vector<bool>{true, false}));
  Save(repo_ + "/content/index.md", "# again");
  Emit(repo_ + "/content/index.md");
  WaitEvents(++n);
  Tick();
  EXPECT_EQ(Kept(), (std::vector<bool>{true, false, true}));
}

// The author presses ENTER where neither the watcher nor the file times can
// be trusted: each such rebuild builds from the disk.
TEST_F(KeepTest, EnterModeKeepsNothing) {
  auto console = platform::testing::MakePipe();
  ASSERT_TRUE(console);
  server_->ConsoleReader = std::make_unique<platform::BufferedReader>(console->read.get());
  UseFakeWatcher();
  Start(/*disableRefresh=*/true);
  ASSERT_EQ(::write(console->write.get(), "\n\n", 2), 2);
  console->write.reset();
  EXPECT_EQ(Ended().message(), "EOF");
  EXPECT_EQ(Kept(), (std::vector<bool>{false, false}));
}

// A change that sent no event is found by the idle check, and rebuilt as a
// reported change.
TEST_F(KeepTest, TheIdleCheckRebuildsWhatNoEventReported) {
  Runner().SetCopyCheckPause(std::chrono::milliseconds(20));
  UseFakeWatcher();
  Start();
  WaitRunning();
  const std::string quiet = repo_ + "/static/quiet.txt";
  Save(quiet, "no event");
  TickUntilABuild();
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_TRUE(log_.Has("TRC Files: [" + repo_ + "/static " + quiet + "]"))
      << ::testing::PrintToString(log_.Lines());
  EXPECT_EQ(Stop().message(), "test over");
}

// A copy that differs from its source with nothing to show it (a write
// through a shared map) is copied again by the rebuild the idle check asks
// for, not kept on its source's state.
TEST_F(KeepTest, WhatTheIdleCheckFoundIsNotKept) {
  const std::string quiet = repo_ + "/static/quiet.txt";
  Save(quiet, "mapped");
  // Later by more than the clock's step and the walk: the quiet file's
  // times can be trusted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Save(repo_ + "/static/later.txt", "later");
  Save(build_ + "/static/quiet.txt", "MAPPED");
  auto record = std::make_shared<embeddedbuild::BuildRecord>();
  record->AddFile("static/quiet.txt", quiet);
  record->AddRead(quiet, platform::FileRead{*platform::FileStateOfPath(quiet), true});
  Runner().SetBuilt(record);
  std::optional<bool> keptQuiet;
  server_->Build = [&](const embeddedbuild::BuildInput& in) {
    keptQuiet = in.Unchanged && in.Unchanged(quiet);
    builds_.fetch_add(1);
    embeddedbuild::BuildOutput out;
    out.result = std::make_shared<buildcommon::BuildResult>();
    out.record = std::make_shared<embeddedbuild::BuildRecord>();
    return out;
  };
  Runner().SetCopyCheckPause(std::chrono::milliseconds(20));
  UseFakeWatcher();
  Start();
  WaitRunning();
  TickUntilABuild();
  ASSERT_EQ(builds_.load(), 1);
  EXPECT_EQ(keptQuiet, false);
  EXPECT_TRUE(log_.Has("TRC Files: [" + quiet + "]")) << ::testing::PrintToString(log_.Lines());
  EXPECT_EQ(Stop().message(), "test over");
}

}  // namespace
}  // namespace previews
