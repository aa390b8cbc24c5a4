#include "previews/build_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/watcher/watcher.h"

namespace previews {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::int64_t kSec = 1'000'000'000;

// A state on device 1 with the given inode, size and times (nanoseconds).
PathState File(std::uint64_t ino, std::int64_t size, std::int64_t mtime, std::int64_t ctime) {
  return PathState{1, ino, S_IFREG, 0644, size, mtime, ctime};
}
PathState Folder(std::uint64_t ino, std::int64_t time) {
  return PathState{1, ino, S_IFDIR, 0644, 4096, time, time};
}

const std::string kRepo = "/repo";
const std::string kPage = "/repo/content/page.md";
const std::string kContent = "/repo/content";

// Times of the file system's own clock: an hour before the snapshot, and the
// last change it handed out before the snapshot.
constexpr std::int64_t kOld = 1'700'000'000 * kSec + 123'456'789;  // an even second
constexpr std::int64_t kNewest = kOld + 3600 * kSec + 987'654'321;

struct RuleCase {
  std::string name;
  // What the build saw; the page is `was` unless it is left out.
  std::optional<PathState> was;
  // The page as the event finds it; none for a page that is gone.
  std::optional<PathState> now;
  std::uint32_t ops;
  bool news;
  // The content folder now; by default as the build saw it (old).
  std::optional<PathState> folderNow = std::nullopt;
  // Whole seconds (or two) on the file system; its times below are rounded.
  std::int64_t step = 0;
  milliseconds walk{5};
  // The content folder as the build saw it; by default old.
  std::optional<PathState> folderWasGiven = std::nullopt;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

std::int64_t Round(std::int64_t t, std::int64_t step) { return step > 0 ? t / step * step : t; }

class RuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleTest, IsNewsUnlessThePathIsAsTheBuildSawIt) {
  const RuleCase& c = GetParam();
  const std::int64_t newest = Round(kNewest, c.step);
  const PathState folderWas = c.folderWasGiven.value_or(Folder(2, Round(kOld, c.step)));
  // The spec holds the newest change; the static folders' times, a second
  // apart, show the clock's step.
  std::vector<std::pair<std::string, PathState>> entries = {
      {kRepo + "/contentspec.yaml", File(3, 20, newest, newest)},
      {kContent, folderWas},
      {kRepo + "/static", Folder(4, Round(kOld + kSec, c.step))},
      {kRepo + "/static/a", Folder(5, Round(kOld + 2 * kSec, c.step))},
  };
  if (c.was) entries.emplace_back(kPage, *c.was);
  const BuildSnapshot snap = BuildSnapshot::Of(entries, c.walk);
  std::map<std::string, PathState> disk = {{kContent, c.folderNow.value_or(folderWas)}};
  if (c.now) disk[kPage] = *c.now;
  auto stat = [&](const std::string& p) -> std::optional<PathState> {
    auto it = disk.find(p);
    if (it == disk.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(snap.IsNews(kPage, c.ops, stat), c.news);
}

using platform::kWatchChmod;
using platform::kWatchCreate;
using platform::kWatchRemove;
using platform::kWatchWrite;

const PathState kPageWas = File(10, 100, kOld, kOld);

INSTANTIATE_TEST_SUITE_P(
    Rule, RuleTest,
    ::testing::Values(
        RuleCase{"SameStateIsStale", kPageWas, kPageWas, kWatchWrite, false},
        RuleCase{"ModificationTimeChanged", kPageWas, File(10, 100, kOld + 1, kOld + 1),
                 kWatchWrite, true},
        // cp -p: the old modification time set back, the change time moved.
        RuleCase{"ChangeTimeAloneChanged", kPageWas, File(10, 100, kOld, kNewest + kSec),
                 kWatchWrite, true},
        RuleCase{"SizeChanged", kPageWas, File(10, 101, kOld, kOld), kWatchWrite, true},
        // An editor's save renamed over the page, times kept (mv, tar x).
        RuleCase{"InodeChanged", kPageWas, File(11, 100, kOld, kOld), kWatchCreate, true},
        RuleCase{"TypeChanged", kPageWas, PathState{1, 10, S_IFLNK, 0644, 100, kOld, kOld}, kWatchCreate,
                 true},
        RuleCase{"DeviceChanged", kPageWas, PathState{2, 10, S_IFREG, 0644, 100, kOld, kOld},
                 kWatchCreate, true},
        RuleCase{"AttributesOfAnOlderPageAreStale", kPageWas, File(10, 100, kOld, kNewest + kSec),
                 kWatchChmod, false},
        // touch: attributes only, but the modification time moved.
        RuleCase{"AttributesWithANewModificationTime", kPageWas,
                 File(10, 100, kNewest + kSec, kNewest + kSec), kWatchChmod, true},
        RuleCase{"AttributesOfAPageTheBuildDidNotSee", std::nullopt, kPageWas, kWatchChmod, true},
        RuleCase{"NewPage", std::nullopt, kPageWas, kWatchCreate, true},
        // Saved in the last tick of the kernel's clock before the build: a
        // save of the same size may not move its times.
        RuleCase{"SameStateChangedInTheLastTickBeforeTheBuild",
                 File(10, 100, kNewest - 2'000'000, kNewest - 2'000'000),
                 File(10, 100, kNewest - 2'000'000, kNewest - 2'000'000), kWatchWrite, true},
        // A walk meets every file a checkout wrote just before the build: only
        // an event, or a kept digest, tells that one was written again.
        RuleCase{"SameStateChangedInTheLastTickMetByAWalkIsStale",
                 File(10, 100, kNewest - 2'000'000, kNewest - 2'000'000),
                 File(10, 100, kNewest - 2'000'000, kNewest - 2'000'000), kNoEvent, false},
        RuleCase{"SameStateInTheLastSecondMetByAWalkIsStale",
                 File(10, 100, Round(kNewest, kSec), Round(kNewest, kSec)),
                 File(10, 100, Round(kNewest, kSec), Round(kNewest, kSec)), kNoEvent, false,
                 std::nullopt, kSec},
        RuleCase{"SameStateMetByAWalkIsStale", kPageWas, kPageWas, kNoEvent, false},
        RuleCase{"ModificationTimeChangedMetByAWalk", kPageWas, File(10, 100, kOld + 1, kOld + 1),
                 kNoEvent, true},
        RuleCase{"SizeChangedInTheLastTickMetByAWalk",
                 File(10, 100, kNewest - 2'000'000, kNewest - 2'000'000),
                 File(10, 101, kNewest - 2'000'000, kNewest - 2'000'000), kNoEvent, true},
        RuleCase{"NewPageMetByAWalk", std::nullopt, kPageWas, kNoEvent, true},
        // One-second times (ext3, small ext4): saved in the second the build
        // began, then again in that second with the same size.
        RuleCase{"SameSecondSameSizeSave", File(10, 100, Round(kNewest, kSec), Round(kNewest, kSec)),
                 File(10, 100, Round(kNewest, kSec), Round(kNewest, kSec)), kWatchWrite, true,
                 std::nullopt, kSec},
        RuleCase{"SameStateOneSecondBeforeTheNewestCount",
                 File(10, 100, Round(kNewest, kSec) - kSec, Round(kNewest, kSec) - kSec),
                 File(10, 100, Round(kNewest, kSec) - kSec, Round(kNewest, kSec) - kSec),
                 kWatchWrite, true, std::nullopt, kSec},
        RuleCase{"SameStateTwoSecondsBeforeTheNewestIsStale",
                 File(10, 100, Round(kNewest, kSec) - 2 * kSec, Round(kNewest, kSec) - 2 * kSec),
                 File(10, 100, Round(kNewest, kSec) - 2 * kSec, Round(kNewest, kSec) - 2 * kSec),
                 kWatchWrite, false, std::nullopt, kSec},
        RuleCase{"SameStateOfAnOldPageOnOneSecondTimesIsStale",
                 File(10, 100, Round(kOld, kSec), Round(kOld, kSec)),
                 File(10, 100, Round(kOld, kSec), Round(kOld, kSec)), kWatchWrite, false,
                 std::nullopt, kSec},
        // FAT: two-second times.
        RuleCase{"SameTwoSecondsSameSizeSave",
                 File(10, 100, Round(kNewest, 2 * kSec), Round(kNewest, 2 * kSec)),
                 File(10, 100, Round(kNewest, 2 * kSec), Round(kNewest, 2 * kSec)),
                 kWatchWrite, true, std::nullopt, 2 * kSec},
        // Changed while the snapshot was taken: a long walk on a slow share.
        RuleCase{"SameStateFourSecondsBeforeTheNewestOnTwoSecondTimesIsStale",
                 File(10, 100, Round(kNewest, 2 * kSec) - 4 * kSec,
                      Round(kNewest, 2 * kSec) - 4 * kSec),
                 File(10, 100, Round(kNewest, 2 * kSec) - 4 * kSec,
                      Round(kNewest, 2 * kSec) - 4 * kSec),
                 kWatchWrite, false, std::nullopt, 2 * kSec},
        RuleCase{"SameStateChangedDuringTheWalk",
                 File(10, 100, kNewest - 900'000'000, kNewest - 900'000'000),
                 File(10, 100, kNewest - 900'000'000, kNewest - 900'000'000), kWatchWrite, true,
                 std::nullopt, 0, milliseconds(1000)},
        // A share whose clock is far behind or ahead of this machine's: the
        // save's times are all that count, however they compare with it.
        RuleCase{"SaveOnAClockHoursBehind", kPageWas,
                 File(10, 100, kOld - 5 * 3600 * kSec, kOld - 5 * 3600 * kSec), kWatchWrite, true},
        RuleCase{"SaveOnAClockHoursAhead", kPageWas,
                 File(10, 100, kOld + 500 * 3600 * kSec, kOld + 500 * 3600 * kSec), kWatchWrite,
                 true},
        RuleCase{"RemovedPageTheBuildSaw", kPageWas, std::nullopt, kWatchRemove, true},
        // Made and removed before the build began: its folder is unchanged.
        RuleCase{"RemovedBeforeTheBuild", std::nullopt, std::nullopt, kWatchRemove, false},
        // Made after the build began (it may have read it) and removed.
        RuleCase{"MadeAndRemovedSinceTheBuildBegan", std::nullopt, std::nullopt, kWatchRemove,
                 true, Folder(2, kNewest + kSec)},
        // Made and removed in a folder changed in the last tick before the
        // build, whose times need not move.
        RuleCase{"MadeAndRemovedInAFolderChangedInTheLastTick", std::nullopt, std::nullopt,
                 kWatchRemove, true, std::nullopt, 0, milliseconds(5),
                 Folder(2, kNewest - 2'000'000)},
        // Its folder made unreadable (chmod 000): the folder's change time.
        RuleCase{"BelowAFolderMadeUnreadable", std::nullopt, std::nullopt, kWatchWrite, true,
                 PathState{1, 2, S_IFDIR, 0644, 4096, kOld, kNewest + kSec}}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

TEST(BuildSnapshotTest, WithoutASnapshotEverythingIsNews) {
  const BuildSnapshot none;
  EXPECT_TRUE(none.IsNews(kPage, kWatchWrite, [](const std::string&) {
    return std::optional<PathState>(kPageWas);
  }));
}

TEST(BuildSnapshotTest, TakesTheSpecAndTheTopFoldersWithoutFollowingLinks) {
  platform::testing::TempDir dir("snapshot");
  const std::string repo = dir.path();
  fs::create_directories(repo + "/content/a/b");
  fs::create_directories(repo + "/static");
  fs::create_directories(repo + "/outside/x");
  std::ofstream(repo + "/contentspec.yaml") << "v";
  std::ofstream(repo + "/content/a/b/page.md") << "# page";
  std::ofstream(repo + "/outside/x/other.md") << "# other";
  std::ofstream(repo + "/untracked.md") << "# not a part";
  fs::create_directory_symlink(repo + "/outside", repo + "/content/link");
  const BuildSnapshot snap =
      BuildSnapshot::Take(repo + "/contentspec.yaml", TopFoldersOf(repo));
  // The repository folder, the content spec, content, a, b, page.md, link, static.
  EXPECT_EQ(snap.size(), 8u);
  const auto real = [](const std::string& p) { return PathStateOf(p); };
  EXPECT_TRUE(snap.IsNews(repo + "/content/link/x/other.md", kWatchWrite, real));
  // A change of a new page and of the content spec.
  std::ofstream(repo + "/content/a/b/new.md") << "# new";
  EXPECT_TRUE(snap.IsNews(repo + "/content/a/b/new.md", kWatchCreate, real));
  std::ofstream(repo + "/contentspec.yaml", std::ios::app) << "2";
  EXPECT_TRUE(snap.IsNews(repo + "/contentspec.yaml", kWatchWrite, real));
}

// The page keeps its times (as a same-size save in the same second does):
// untrusted, it is judged by its content; trusted, by its times alone.
TEST(BuildSnapshotTest, FilesChangedInTheClocksLastStepAreJudgedByTheirContent) {
  platform::testing::TempDir dir("snapshot");
  const std::string repo = dir.path();
  const std::string page = repo + "/content/page.md";
  fs::create_directories(repo + "/content");
  std::ofstream(repo + "/contentspec.yaml") << "v";
  std::ofstream(page) << "# one";
  const std::optional<PathState> was = PathStateOf(page);
  ASSERT_TRUE(was.has_value());
  auto timesKept = [&](const std::string& p) { return p == page ? was : PathStateOf(p); };

  const BuildSnapshot recent = BuildSnapshot::Take(repo + "/contentspec.yaml", TopFoldersOf(repo));
  EXPECT_GE(recent.digests(), 1u);
  EXPECT_FALSE(recent.IsNews(page, kWatchWrite, timesKept));
  std::ofstream(page, std::ios::trunc) << "# two";
  EXPECT_TRUE(recent.IsNews(page, kWatchWrite, timesKept));

  // A change well after the page's moves the clock on: later by more than
  // the clock's step and the walk, which a sanitizer on a busy machine
  // stretches to tens of milliseconds.
  const std::optional<PathState> again = PathStateOf(page);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::ofstream(repo + "/content/later.md") << "# later";
  const BuildSnapshot later = BuildSnapshot::Take(repo + "/contentspec.yaml", TopFoldersOf(repo));
  std::ofstream(page, std::ios::trunc) << "# six";
  EXPECT_FALSE(later.IsNews(page, kWatchWrite,
                            [&](const std::string& p) { return p == page ? again : PathStateOf(p); }));
}

// Writes `n` pages of 8 bytes into `dir` until their change times lie within a few
// milliseconds of each other, as a checkout's last moments do; bounded tries
// on a machine that may be busy.
std::vector<std::string> WriteTogether(const std::string& dir, int n) {
  std::vector<std::string> pages;
  for (int i = 0; i < n; ++i) pages.push_back(dir + "/page-" + std::to_string(i) + ".md");
  for (int attempt = 0; attempt < 20; ++attempt) {
    for (const std::string& page : pages) std::ofstream(page, std::ios::trunc) << "# page A";
    std::int64_t low = INT64_MAX, high = INT64_MIN;
    for (const std::string& page : pages) {
      const std::int64_t t = PathStateOf(page)->ctimeNs;
      low = std::min(low, t);
      high = std::max(high, t);
    }
    if (high - low < 5'000'000) break;
  }
  return pages;
}

// Past the limit of kept digests, what a walk meets is as the build saw it
// unless its state moved, and what an event reports is news.
TEST(BuildSnapshotTest, FilesPastTheDigestLimitAreNewsOnlyWhenAnEventReportsThem) {
  platform::testing::TempDir dir("snapshot");
  const std::string repo = dir.path();
  fs::create_directories(repo + "/content");
  // Larger than the bytes the snapshot may read, as the folders are: only
  // pages have their content kept.
  std::ofstream(repo + "/contentspec.yaml") << std::string(64, 'v');
  const std::vector<std::string> pages = WriteTogether(repo + "/content", 10);
  const BuildSnapshot snap = BuildSnapshot::Take(repo + "/contentspec.yaml", TopFoldersOf(repo),
                                                 DigestLimits{.files = 3, .bytes = 4 * 8});
  ASSERT_EQ(snap.digests(), 3u);
  // The bytes are a limit of their own.
  EXPECT_EQ(BuildSnapshot::Take(repo + "/contentspec.yaml", TopFoldersOf(repo),
                                DigestLimits{.files = 100, .bytes = 2 * 8})
                .digests(),
            2u);
  const auto real = [](const std::string& p) { return PathStateOf(p); };
  int reported = 0;
  for (const std::string& page : pages) {
    EXPECT_FALSE(snap.IsNews(page, kNoEvent, real)) << page;
    reported += snap.IsNews(page, kWatchWrite, real);
  }
  // The files whose content was kept are stale on an event too.
  EXPECT_EQ(reported, 7);

  // Saves of the same size that keep every time.
  std::map<std::string, PathState> kept;
  for (const std::string& page : pages) kept[page] = *PathStateOf(page);
  for (const std::string& page : pages) std::ofstream(page, std::ios::trunc) << "# page B";
  const auto timesKept = [&](const std::string& p) -> std::optional<PathState> {
    auto it = kept.find(p);
    return it != kept.end() ? std::optional<PathState>(it->second) : PathStateOf(p);
  };
  int walked = 0;
  for (const std::string& page : pages) {
    EXPECT_TRUE(snap.IsNews(page, kWatchWrite, timesKept)) << page;
    walked += snap.IsNews(page, kNoEvent, timesKept);
  }
  // A walk sees the saves of the files whose content was kept.
  EXPECT_GE(walked, 3);
}

// What the build in the folder read of a path, not what its snapshot saw
// before, decides whether an event on it is news: a save may come between
// the two, and a page read while an editor had it empty is read again.
TEST(BuildSnapshotTest, IsNewsJudgesAPathTheBuildReadByThatRead) {
  const std::string page = "/repo/content/page.md";
  const PathState old = File(7, 100, kOld, kOld);
  const PathState newest = File(8, 5, kNewest, kNewest);
  const BuildSnapshot snap = BuildSnapshot::Of({{page, old}, {"/repo/content/x.md", newest}},
                                               milliseconds(5));
  PathState mode = old;
  mode.perm = 0600;
  mode.ctimeNs = kNewest + kSec;
  PathState owner = old;
  owner.ctimeNs = kNewest + kSec;
  const PathState recent = File(7, 100, kNewest, kNewest);
  const struct {
    const char* name;
    platform::FileRead read;
    PathState now;
    std::uint32_t ops;
    bool news;
  } cases[] = {
      {"as read", {old, true}, old, kWatchWrite, false},
      {"read empty, whole now", {File(7, 0, kOld, kOld), true}, old, kWatchWrite, true},
      {"read while written", {old, false}, old, kWatchWrite, true},
      {"read while written, met by a walk", {old, false}, old, kNoEvent, true},
      {"permission bits", {old, true}, mode, kWatchChmod, true},
      {"owner alone", {old, true}, owner, kWatchChmod, false},
      {"times may stand still, an event", {recent, true}, recent, kWatchWrite, true},
      {"times may stand still, a walk", {recent, true}, recent, kNoEvent, false},
  };
  for (const auto& c : cases) {
    const PathState now = c.now;
    auto stat = [&](const std::string& p) -> std::optional<PathState> {
      if (p == page) return now;
      return std::nullopt;
    };
    EXPECT_EQ(snap.IsNews(page, c.ops, stat, &c.read), c.news) << c.name;
    // The late event of a change the build read already: the build folder
    // holds what the page holds.
    const bool built = c.news && c.read.steady && c.read.state == now && c.ops != kNoEvent;
    EXPECT_EQ(snap.IsNews(page, c.ops, stat, &c.read, [](const std::string&) { return true; }),
              c.news && !built)
        << c.name << ", as built";
  }
}

// A rebuild keeps what an earlier build copied from a source only when the
// later snapshot sees the source in the state the copy read it in, and the
// earlier snapshot shows that the file system's clock had left that state's
// time step behind; never for a read that saw two states, nor for a link.
TEST(BuildSnapshotTest, UnchangedOnlyWhereTheSourceIsAsTheBuildReadIt) {
  const std::string page = "/repo/content/page.md";
  const std::string other = "/repo/content/other.md";
  const PathState old = File(7, 5, kOld, kOld);
  const PathState newer = File(8, 5, kNewest, kNewest);
  auto snap = [&](std::vector<std::pair<std::string, PathState>> entries) {
    return BuildSnapshot::Of(entries, milliseconds(5));
  };
  const platform::FileRead copied{old, /*steady=*/true};
  // Trusted: the page changed an hour before the newest change seen.
  const BuildSnapshot earlier = snap({{page, old}, {other, newer}});
  EXPECT_TRUE(snap({{page, old}, {other, newer}}).Unchanged(earlier, page, copied));
  PathState mode = old;
  mode.perm = 0600;
  const struct {
    const char* name;
    PathState now;
  } moved[] = {{"another inode", File(9, 5, kOld, kOld)},
               {"another size", File(7, 6, kOld, kOld)},
               {"another modification time", File(7, 5, kOld + 1, kOld)},
               {"another change time", File(7, 5, kOld, kOld + 1)},
               {"other permission bits", mode},
               {"a link", PathState{1, 7, S_IFLNK, 0644, 5, kOld, kOld}}};
  for (const auto& c : moved) {
    EXPECT_FALSE(snap({{page, c.now}, {other, newer}}).Unchanged(earlier, page, copied))
        << c.name;
  }
  EXPECT_FALSE(snap({{other, newer}}).Unchanged(earlier, page, copied)) << "gone";
  EXPECT_FALSE(snap({{page, old}, {other, newer}}).Unchanged(BuildSnapshot(), page, copied))
      << "no earlier snapshot";
  // The snapshot before the build saw A; the build copied B of the same
  // size and times; the disk holds A again. The copy is judged by B.
  const platform::FileRead copiedB{File(7, 5, kOld, kOld + 1), true};
  EXPECT_FALSE(snap({{page, old}, {other, newer}}).Unchanged(earlier, page, copiedB));
  EXPECT_FALSE(snap({{page, old}, {other, newer}})
                   .Unchanged(earlier, page, platform::FileRead{old, /*steady=*/false}))
      << "written while it was copied";

  // Untrusted: the page is the newest change, so its times may stand still
  // through another save.
  const platform::FileRead recentCopy{newer, true};
  const std::int64_t hourLater = kNewest + 3600 * kSec;
  EXPECT_FALSE(snap({{page, newer}, {other, File(9, 5, hourLater, hourLater)}})
                   .Unchanged(snap({{page, newer}}), page, recentCopy));
  // The clock moved on before the build read it: trusted.
  EXPECT_TRUE(snap({{page, newer}, {other, File(9, 5, hourLater, hourLater)}})
                  .Unchanged(snap({{page, newer}, {other, File(9, 5, hourLater, hourLater)}}),
                             page, recentCopy));
}

}  // namespace
}  // namespace previews
