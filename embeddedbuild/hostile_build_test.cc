// Builds of unusual repositories and on a constrained machine: no threads,
// pipes and devices where files belong, huge files, read-only folders.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <new>
#include <string>
#include <vector>

#include "buildcommon/build_result.h"
#include "embeddedbuild/build.h"
#include "embeddedbuild/build_internal.h"
#include "embeddedbuild/copy.h"
#include "embeddedbuild/navigation.h"
#include "embeddedbuild/test_util.h"
#include "platform/testing/read_file.h"
#include "platform/testing/temp_dir.h"
#include "platform/unique_fd.h"

namespace embeddedbuild {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::TempDir;
using testing::inChild;
using testing::inputFor;
using testing::modeOf;
using testing::ThreadLimit;
using testing::tree;
using testing::writeFile;

const std::string kFixtures = std::string(PREVIEWS_SOURCE_DIR) + "/testdata/embeddedbuild";

std::vector<std::string> entries(const buildcommon::BuildResult& r) {
  std::vector<std::string> lines;
  for (const auto& l : r.Logs) lines.push_back(l.Severity + " " + l.Code + " " + l.Message);
  return lines;
}

void page(const std::string& path, const std::string& title) {
  writeFile(path, "---\ntitle: " + title + "\n---\n");
}

std::string spec(const std::string& locales) {
  return "version: \"2.0\"\ndefaultLocaleCode: en-US\nlocaleCodes: [" + locales + "]\n";
}

// A repository with home pages for en-US and ja-JP.
void homeRepo(const TempDir& dir, const std::string& locales) {
  writeFile(dir / "repo/contentspec.yaml", spec(locales));
  page(dir / "repo/content/index.md", "Home");
  page(dir / "repo/content/index.ja.md", "Home");
}

// A build that a path waiting for a writer could hold up: after the
// time-out the pipes are opened for writing, which lets a stuck read go on,
// and the test fails.
BuildOutput buildWithin(const BuildInput& in, const std::vector<std::string>& pipes) {
  std::packaged_task<BuildOutput()> task([in] { return Build(in); });
  std::future<BuildOutput> done = task.get_future();
  std::jthread runner(std::move(task));
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the build waits on a pipe";
    for (const std::string& p : pipes) {
      platform::UniqueFd writer(::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
  }
  return done.get();
}

void makeSocket(const std::string& path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path) << path;
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
}

// Whatever threads the machine gives, the build makes the same entries and
// files as with all it asks for.
TEST(ThreadsTest, BuildsAlikeWithFewOrNoThreads) {
  const std::string repo = kFixtures + "/golden/repo";
  TempDir want_dir;
  BuildOutput want = Build(inputFor(repo, want_dir.path()));
  ASSERT_FALSE(want.error) << want.error.message();
  for (int allowed : {0, 1, 3, static_cast<int>(kCopyWorkers) + 1,
                      static_cast<int>(kCopyWorkers + walkWorkers()) + 1}) {
    ThreadLimit limit(allowed);
    TempDir dir;
    BuildOutput got = Build(inputFor(repo, dir.path()));
    EXPECT_FALSE(got.error) << allowed << " threads: " << got.error.message();
    EXPECT_EQ(entries(*got.result), entries(*want.result)) << allowed << " threads";
    EXPECT_EQ(tree(dir.path()), tree(want_dir.path())) << allowed << " threads";
  }
}

// A thread start that fails otherwise than by a refusal ends the build
// promptly, with the error and every entry so far: those of the steps
// before the tasks and those of the tasks that had started.
TEST(ThreadsTest, OtherThreadFailureKeepsTheEntries) {
  TempDir dir;
  homeRepo(dir, "xx, ja");
  writeFile(dir / "repo/content/-draft.md", "");
  const std::string unsupported = "error UNSUPPORTED_LOCALE_CODE locale code 'xx' not supported*";
  const std::string draft = "warn INVALID_MARKDOWN_FILE_NAME invalid markdown filename '-draft.md'";
  struct Case {
    int allowed;
    std::vector<std::string> want;
  } cases[] = {
      {0, {unsupported}},                                  // the copy pool's first worker
      {static_cast<int>(kCopyWorkers), {unsupported}},     // the walk pool's first worker
      {static_cast<int>(kCopyWorkers + walkWorkers()) + 1,  // the second locale's task
       {unsupported, draft}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir / "build");
    fs::create_directories(dir / "build");
    ThreadLimit limit(c.allowed, [] { throw std::bad_alloc(); });
    BuildOutput out = Build(inputFor(dir / "repo", dir / "build"));
    EXPECT_EQ(out.error.message(), "build failed: std::bad_alloc") << c.allowed;
    std::vector<std::string> got = entries(*out.result);
    ASSERT_EQ(got.size(), c.want.size()) << c.allowed;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_THAT(got[i], ::testing::StartsWith(c.want[i].substr(0, c.want[i].find('*'))))
          << c.allowed;
    }
    EXPECT_EQ(out.result->Status, "error");
    EXPECT_FALSE(fs::exists(dir / "build/manifest.json"));
  }
}

// The real thing: a process limit that lets the build start no thread. The
// child is another user, so it builds a copy of the fixture that it may read.
TEST(ThreadsTest, ProcessLimitLetsNoThreadStart) {
  TempDir dir("embeddedbuild", testing::sharedTempBase());
  fs::copy(kFixtures + "/golden/repo", dir / "repo", fs::copy_options::recursive);
  fs::create_directories(dir / "build");
  ASSERT_TRUE(testing::giveToUnprivileged(dir.path()));
  std::string got = inChild({.unprivileged = true, .max_processes = 1}, [&dir] {
    try {
      std::jthread probe([] {});
      return std::string("skip: the process limit does not hold here");
    } catch (const std::system_error&) {
    }
    const std::string build = dir / "build";
    BuildOutput out = Build(inputFor(dir / "repo", build));
    if (out.error) return "build error: " + out.error.message();
    if (!fs::exists(build + "/manifest.json")) return std::string("no manifest");
    if (!fs::exists(build + "/static/images/logo.png")) return std::string("no static copy");
    if (!fs::exists(build + "/content/Getting Started/index.ja.md")) return std::string("no page");
    return std::string();
  });
  if (got.starts_with("skip: ")) GTEST_SKIP() << got;
  EXPECT_EQ(got, "");
}

// Pages whose copies a test fails, then an entry (the folder name) and a
// read failure (a link to nowhere) that the walk meets after them.
void failingTaskRepo(const TempDir& dir) {
  homeRepo(dir, "");
  page(dir / "repo/content/a.md", "A");
  page(dir / "repo/content/b.md", "B");
  writeFile(dir / "repo/content/-draft.md", "");
  page(dir / "repo/content/bad+name/index.md", "Bad");
  fs::create_directories(dir / "repo/content/sub");
  ::symlink((dir / "nowhere").c_str(), (dir / "repo/content/sub/index.md").c_str());
}

// A page copy that fails ends its task with its own error, even when a page
// read later fails too, and the task adds no entry after it; on the pool as
// on the task's own thread.
TEST(CopyFailureTest, FailedPageCopyEndsItsTask) {
  for (int allowed : {1000, 0}) {
    ThreadLimit limit(allowed);
    TempDir dir;
    failingTaskRepo(dir);
    // The copy of a.md cannot be written: a folder holds its place.
    fs::create_directories(dir / "build/content/a.md");
    BuildOutput out = Build(inputFor(dir / "repo", dir / "build"));
    EXPECT_EQ(out.error.message(), "open " + (dir / "build/content/a.md") + ": is a directory")
        << allowed;
    EXPECT_THAT(entries(*out.result),
                ::testing::ElementsAre("warn INVALID_MARKDOWN_FILE_NAME invalid markdown filename "
                                       "'-draft.md'"))
        << allowed;
    // On the pool a later copy may be under way when the failure comes.
    if (allowed == 0) {
      EXPECT_FALSE(fs::exists(dir / "build/content/b.md"));
    }
    EXPECT_FALSE(fs::exists(dir / "build/manifest.json")) << allowed;
  }
}

// Sub-folders are walked at once, yet a copy that fails in one of them ends
// the walk there, as if the folders had been walked one after another: the
// entries of the folders before it and its own up to the copy stay, none
// of the folders after it counts, and its copy's error is the build's.
TEST(CopyFailureTest, FailedCopyInASubFolderEndsTheWalkThere) {
  struct Case {
    int folders, failing;  // the sub-folders, and the one whose copy fails
  } cases[] = {{4, 1}, {70, 63}, {70, 64}, {130, 66}};
  static_assert(kWalkBatch == 64, "the cases straddle a batch's end");
  for (const Case& c : cases) {
    for (int allowed : {1000, 0}) {
      const std::string what = fmt::format("{} of {}, {} threads", c.failing, c.folders, allowed);
      ThreadLimit limit(allowed);
      TempDir dir;
      writeFile(dir / "repo/contentspec.yaml", spec(""));
      page(dir / "repo/content/index.md", "Home");
      std::vector<std::string> want;
      for (int i = 0; i < c.folders; ++i) {
        const std::string folder = fmt::format("f{:03}", i);
        page(dir / ("repo/content/" + folder + "/index.md"), folder);
        writeFile(dir / ("repo/content/" + folder + "/-draft.md"), "");
        if (i <= c.failing) {
          want.push_back("warn INVALID_MARKDOWN_FILE_NAME invalid markdown filename '" + folder +
                         "/-draft.md'");
        }
      }
      const std::string failing = dir / fmt::format("build/content/f{:03}/index.md", c.failing);
      fs::create_directories(failing);
      BuildOutput out = Build(inputFor(dir / "repo", dir / "build"));
      EXPECT_EQ(out.error.message(), "open " + failing + ": is a directory") << what;
      EXPECT_EQ(entries(*out.result), want) << what;
      EXPECT_FALSE(fs::exists(dir / "build/manifest.json")) << what;
      // The walk ends with the folders walked at once with the failing one.
      const int batch = static_cast<int>(kWalkBatch);
      const int past = (c.failing / batch + 1) * batch;
      if (past < c.folders) {
        EXPECT_FALSE(fs::exists(dir / fmt::format("build/content/f{:03}", past))) << what;
      }
    }
  }
}

// The same when the copy ends only after the walk has gone on to a later
// failure and a later entry: the copy's destination is a pipe, which lets
// the copy go on (and fail, since a copy must land in a file) only once the
// walk has opened the folder that fails it.
TEST(CopyFailureTest, PageCopyThatFailsAfterTheWalkEndsItsTask) {
  TempDir dir;
  failingTaskRepo(dir);
  fs::create_directories(dir / "build/content");
  const std::string pipe = dir / "build/content/a.md";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), (dir / "repo/content/sub").c_str(), IN_OPEN), 0);
  bool walk_reached_sub = false;
  platform::UniqueFd reader;
  std::jthread release([&] {
    pollfd p{watch.get(), POLLIN, 0};
    walk_reached_sub = ::poll(&p, 1, 20000) == 1;
    // Also after the time-out, so that the copy and the build end.
    reader.reset(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  });
  BuildOutput out = Build(inputFor(dir / "repo", dir / "build"));
  release.join();
  EXPECT_TRUE(walk_reached_sub);
  EXPECT_EQ(out.error.message(), "write " + pipe + ": not a regular file");
  EXPECT_THAT(entries(*out.result),
              ::testing::ElementsAre("warn INVALID_MARKDOWN_FILE_NAME invalid markdown filename "
                                     "'-draft.md'"));
  EXPECT_FALSE(fs::exists(dir / "build/manifest.json"));
}

TEST(SpecialFilesTest, PipesSocketsAndDevicesAreSkipped) {
  TempDir dir;
  homeRepo(dir, "ja");
  writeFile(dir / "repo/static/a.txt", "A");
  const std::vector<std::string> pipes = {dir / "repo/content/pipe.md",
                                          dir / "repo/content/-pipe.md", dir / "repo/static/pipe",
                                          dir / "repo/static/sub/pipe"};
  fs::create_directories(dir / "repo/static/sub");
  for (const std::string& p : pipes) ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
  ::symlink("pipe.md", (dir / "repo/content/linked-pipe.md").c_str());
  ::symlink("/dev/null", (dir / "repo/content/null.md").c_str());
  ::symlink("/dev/zero", (dir / "repo/content/zero.ja.md").c_str());
  makeSocket(dir / "repo/content/socket.md");
  ::symlink("socket.md", (dir / "repo/content/linked-socket.md").c_str());
  makeSocket(dir / "repo/static/socket");
  fs::create_directories(dir / "build");

  BuildOutput out = buildWithin(inputFor(dir / "repo", dir / "build"), pipes);
  EXPECT_FALSE(out.error) << out.error.message();
  EXPECT_THAT(entries(*out.result), ::testing::IsEmpty());
  EXPECT_THAT(tree(dir / "build"),
              ::testing::ElementsAre("content", "content/index.ja.md", "content/index.md",
                                     "manifest.json", "static", "static/a.txt", "static/sub"));
}

// The content spec as a pipe, a socket or a device: the read-error entry, at once
// and without reading. In a child with an address-space limit, so that a
// build that reads /dev/zero ends there.
TEST(SpecialFilesTest, ContentSpecThatIsNoRegularFile) {
  std::string got = inChild({.extra_address_space = 1ull << 30, .seconds = 20}, [] {
    std::string problems;
    for (const std::string kind : {"/dev/zero", "pipe", "socket"}) {
      TempDir dir;
      page(dir / "repo/content/index.md", "Home");
      fs::create_directories(dir / "build");
      const std::string path = dir / "repo/contentspec.yaml";
      if (kind == "pipe") {
        ::mkfifo(path.c_str(), 0644);
      } else if (kind == "socket") {
        makeSocket(path);
      } else {
        ::symlink(kind.c_str(), path.c_str());
      }
      BuildOutput out = Build(inputFor(dir / "repo", dir / "build"));
      std::vector<std::string> want = {
          "error ERROR_READING_CONTENTSPEC error reading contentspec.yaml file: open " + path +
          ": not a regular file"};
      if (out.error) problems += fmt::format("{}: error {}\n", kind, out.error.message());
      if (entries(*out.result) != want) {
        problems += fmt::format("{}: entries {}\n", kind, fmt::join(entries(*out.result), "; "));
      }
    }
    return problems;
  });
  EXPECT_EQ(got, "");
}

// Below the read cap an oversized content spec is reported and built; above
// it, it is a read error, and no more than the cap is read. A size limit at
// or above the cap raises it, so that a spec just over the limit is still
// reported and built.
TEST(SpecialFilesTest, ContentSpecReadCap) {
  const size_t cap = 4u << 20;
  const std::string head = spec("");
  struct Case {
    size_t size;
    std::int64_t limit;
    bool built;
  } cases[] = {
      {cap, 307200, true},
      {cap + 1, 307200, false},
      {cap + 1, static_cast<std::int64_t>(cap), true},
      {cap + 2, static_cast<std::int64_t>(cap) + 1, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    page(dir / "repo/content/index.md", "Home");
    fs::create_directories(dir / "build");
    const std::string path = dir / "repo/contentspec.yaml";
    // A comment runs to the end of the file.
    writeFile(path, head + "#" + std::string(c.size - head.size() - 1, ' '));
    BuildInput in = inputFor(dir / "repo", dir / "build");
    in.ContentSpecMaxSizeBytes = c.limit;
    BuildOutput out = Build(in);
    EXPECT_FALSE(out.error) << c.size << ": " << out.error.message();
    std::vector<std::string> want = {
        c.built ? fmt::format("error ERROR_CONTENT_SPEC_EXCEEDS_MAX_BYTE_SIZE error contentspec "
                              "file exceeds max byte size of {} bytes",
                              c.limit)
                : fmt::format("error ERROR_READING_CONTENTSPEC error reading contentspec.yaml "
                              "file: read {}: file is larger than {} bytes",
                              path, cap)};
    EXPECT_EQ(entries(*out.result), want) << c.size << " limit " << c.limit;
    EXPECT_EQ(fs::exists(dir / "build/manifest.json"), c.built) << c.size << " limit " << c.limit;
  }
}

// A page is read for its front matter only: a large one costs no memory
// to speak of. In a child, whose peak memory starts near its size at the
// fork.
TEST(LargeFilesTest, LargePageCostsItsFrontMatterOnly) {
  std::string got = inChild({}, [] {
    const off_t kPage = off_t{256} << 20;
    TempDir dir;
    homeRepo(dir, "");
    // Hidden, so that it is read but not copied.
    writeFile(dir / "repo/content/big.md", "---\ntitle: Big\nhidden: true\n---\n");
    if (::truncate((dir / "repo/content/big.md").c_str(), kPage) != 0)
      return std::string("truncate");
    fs::create_directories(dir / "build");
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    BuildOutput out = Build(inputFor(dir / "repo", dir / "build"));
    ::getrusage(RUSAGE_SELF, &after);
    if (out.error) return "build error: " + out.error.message();
    long grown_mib = (after.ru_maxrss - before.ru_maxrss) / 1024;
    if (grown_mib >= 64) return fmt::format("peak memory grew by {} MiB", grown_mib);
    return std::string();
  });
  EXPECT_EQ(got, "");
}

// A folder its owner may not write is copied, files and all, and keeps its
// mode. As a user other than root, for whom modes do not count, in a folder
// given to that user.
TEST(ModesTest, ReadOnlyFoldersInStaticCopy) {
  TempDir dir("embeddedbuild", testing::sharedTempBase());
  ASSERT_TRUE(testing::giveToUnprivileged(dir.path()));
  std::string got = inChild({.unprivileged = true}, [&dir] {
    ::umask(022);
    homeRepo(dir, "");
    writeFile(dir / "repo/static/ro/a.txt", "A");
    writeFile(dir / "repo/static/ro/inner/b.txt", "B");
    writeFile(dir / "repo/static/open/c.txt", "C");
    writeFile(dir / "repo/static/ro-open/d.txt", "D");
    ::chmod((dir / "repo/static/ro/inner").c_str(), 0500);
    ::chmod((dir / "repo/static/ro").c_str(), 0500);
    ::chmod((dir / "repo/static/open").c_str(), 0777);
    // Its mode waits for its files too, and the umask still applies to it.
    ::chmod((dir / "repo/static/ro-open").c_str(), 0577);
    fs::create_directories(dir / "build");
    std::string problems;
    for (bool pool : {true, false}) {
      fs::remove_all(dir / "build/static");
      platform::Error err = pool ? Build(inputFor(dir / "repo", dir / "build")).error
                                 : copyDir(dir / "repo/static", dir / "build/static");
      if (err) problems += fmt::format("pool {}: {}\n", pool, err.message());
      if (ReadFile(dir / "build/static/ro/inner/b.txt") != "B") problems += "no b.txt\n";
      if (ReadFile(dir / "build/static/ro/a.txt") != "A") problems += "no a.txt\n";
      if (ReadFile(dir / "build/static/ro-open/d.txt") != "D") problems += "no d.txt\n";
      for (auto [rel, mode] : {std::pair{"ro", 0500u}, {"ro/inner", 0500u}, {"open", 0755u},
                                 {"ro-open", 0555u}}) {
        unsigned got = modeOf(dir / ("build/static/" + std::string(rel)));
        if (got != mode) problems += fmt::format("pool {}: {} has mode {:o}\n", pool, rel, got);
      }
      ::chmod((dir / "build/static/ro/inner").c_str(), 0700);
      ::chmod((dir / "build/static/ro").c_str(), 0700);
      ::chmod((dir / "build/static/ro-open").c_str(), 0700);
    }
    return problems;
  });
  EXPECT_EQ(got, "");
}

// When several tasks fail, the build's error is the first one's, in locale
// order and then the static copy's, however the tasks ran.
TEST(OrderTest, TheFirstFailedTaskInLocaleOrderGivesTheError) {
  struct Case {
    std::vector<std::string> blocked;  // destinations a folder holds the place of
    std::string want;                  // the one whose failure is the build's
  } cases[] = {
      {{"content/index.md", "content/index.ja.md"}, "content/index.md"},
      {{"content/index.ja.md", "static/a.png"}, "content/index.ja.md"},
  };
  for (const Case& c : cases) {
    for (int allowed : {1000, 0}) {
      ThreadLimit limit(allowed);
      TempDir dir;
      homeRepo(dir, "ja");
      writeFile(dir / "repo/static/a.png", "A");
      for (const std::string& rel : c.blocked) fs::create_directories(dir / ("build/" + rel));
      BuildOutput out = Build(inputFor(dir / "repo", dir / "build"));
      EXPECT_EQ(out.error.message(), "open " + (dir / ("build/" + c.want)) + ": is a directory")
          << c.want << ", " << allowed << " threads";
    }
  }
}

// Entries come in locale order, the same in every build, however the
// locale tasks ran.
TEST(OrderTest, TwoBuildsGiveTheSameEntriesInLocaleOrder) {
  TempDir dir;
  writeFile(dir / "repo/contentspec.yaml",
            "version: \"2.0\"\ndefaultLocaleCode: ja\nlocaleCodes: [fr, en-US]\n");
  for (const char* locale : {"", ".fr", ".en"}) {
    page(dir / fmt::format("repo/content/index{}.md", locale), "Home");
  }
  for (int i = 0; i < 30; ++i) {
    page(dir / fmt::format("repo/content/f{:02}/page.md", i), "Page");
    writeFile(dir / fmt::format("repo/content/f{:02}/-draft.md", i), "");
  }
  std::vector<std::string> first;
  for (int run = 0; run < 3; ++run) {
    fs::remove_all(dir / "build");
    fs::create_directories(dir / "build");
    BuildOutput out = Build(inputFor(dir / "repo", dir / "build"));
    ASSERT_FALSE(out.error) << out.error.message();
    std::vector<std::string> got = entries(*out.result);
    ASSERT_EQ(got.size(), 3u * 30 * 2);
    // Each task's entries, whole: 30 folders of two entries per locale.
    for (size_t i = 0; i < got.size(); ++i) {
      const char* locale = i < 60 ? "ja-JP" : i < 120 ? "fr-FR" : "en-US";
      if (i % 2 == 1) {
        EXPECT_THAT(got[i], ::testing::HasSubstr(fmt::format("for locale '{}'", locale)))
            << "entry " << i;
      }
    }
    if (run == 0) {
      first = got;
    } else {
      EXPECT_EQ(got, first) << "run " << run;
    }
  }
}

}  // namespace
}  // namespace embeddedbuild
