#include "previews/temp_dirs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsutil.h"
#include "platform/testing/temp_dir.h"

namespace previews {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A maker that gives `dir`, making it when `make` is set.
std::function<platform::Result<std::string>()> Given(const std::string& dir, bool make = true) {
  return [dir, make]() -> platform::Result<std::string> {
    if (make) fs::create_directories(dir);
    return dir;
  };
}

std::function<platform::Result<std::string>()> Failing() {
  return [] { return platform::Result<std::string>(platform::Fail(platform::Error::New("no"))); };
}

// Runs `check` in a process of its own, which a frozen list cannot leave
// otherwise: exits 0 when it holds, 1 when not, 2 when it hangs.
void InChild(const std::function<bool()>& check) {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::_Exit(2);
  }).detach();
  std::_Exit(check() ? 0 : 1);
}

// Fills every free descriptor with a socket, under a lowered limit.
void UseUpDescriptorsWithSockets() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_cur, 256);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  while (::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) >= 0) {
  }
}

class TempDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_FALSE(root_.path().empty());
  }
  const platform::testing::TempDir root_{"tempdirs"};
  TempDirs dirs_;
};

TEST_F(TempDirsTest, ListsWhatWasMadeInTheOrderItWasMade) {
  auto made = dirs_.Make("tempdirs-made");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(fs::path(*made).filename().string().rfind("tempdirs-made", 0), 0u);
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_FALSE(dirs_.Add(Failing()));
  ASSERT_TRUE(dirs_.Add(Given(root_ / "beside")));
  EXPECT_FALSE(dirs_.Make("no/such/folder/x"));
  ASSERT_TRUE(dirs_.Add(Given(root_ / "later")));
  EXPECT_THAT(dirs_.List(), ElementsAre(*made, root_ / "beside", root_ / "later"));
  EXPECT_THAT(dirs_.RemoveAll(), IsEmpty());
  EXPECT_FALSE(fs::exists(*made));
}

TEST_F(TempDirsTest, RemoveAllEmptiesTheListAndNamesWhatStayed) {
  // A path below a regular file cannot be examined, so it cannot be removed.
  platform::WriteFile(root_ / "plain", "", 0644);
  struct Listed {
    std::string dir;
    bool made;
  };
  struct Case {
    std::vector<Listed> listed;
    std::vector<std::string> stayed;
  };
  const Case cases[] = {
      {{}, {}},
      {{{root_ / "a", true}, {root_ / "b", true}}, {}},
      {{{root_ / "never-made", false}}, {}},
      {{{root_ / "plain/sub", false}, {root_ / "after", true}}, {root_ / "plain/sub"}},
      {{{root_ / "first", true}, {root_ / "plain/x", false}, {root_ / "plain/y", false}},
       {root_ / "plain/x", root_ / "plain/y"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> listed;
    for (const Listed& l : c.listed) {
      ASSERT_TRUE(dirs_.Add(Given(l.dir, l.made)));
      if (l.made) platform::WriteFile(l.dir + "/f", "x", 0644);
      listed.push_back(l.dir);
    }
    SCOPED_TRACE(::testing::PrintToString(listed));
    std::vector<std::string> stayed;
    for (const auto& [dir, err] : dirs_.RemoveAll()) {
      EXPECT_TRUE(err);
      stayed.push_back(dir);
    }
    EXPECT_EQ(stayed, c.stayed);
    EXPECT_THAT(dirs_.List(), IsEmpty());
    for (const std::string& dir : listed) EXPECT_FALSE(fs::exists(dir)) << dir;
    // Removed once: a second removal has nothing left to do.
    EXPECT_THAT(dirs_.RemoveAll(), IsEmpty());
  }
}

// A removal just before the process ends finds the descriptors it needs by
// closing the process's sockets; any other leaves them, and the folder.
TEST_F(TempDirsTest, AnEndingRemovalClosesSocketsForTheDescriptorsItNeeds) {
#if defined(__SANITIZE_ADDRESS__)
  // With no descriptor left, the sanitizers' runtime cannot check memory
  // (it tests it through a pipe) and reports every virtual call.
  GTEST_SKIP() << "needs every descriptor used up, which the sanitizers' runtime cannot bear";
#endif
  struct Case {
    bool ending;
    bool removed;
  };
  const Case cases[] = {{true, true}, {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending ? "ending" : "going on");
    const std::string dir = root_ / (c.ending ? "ending" : "going-on");
    ASSERT_TRUE(dirs_.Add(Given(dir)));
    platform::WriteFile(dir + "/f", "x", 0644);
    auto check = [&] {
      UseUpDescriptorsWithSockets();
      if (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) return false;  // not used up
      TempDirFailures failures;
      if (c.ending) {
        dirs_.Freeze();
        failures = dirs_.RemoveFrozen();
      } else {
        failures = dirs_.RemoveAll();
      }
      return failures.empty() == c.removed && fs::exists(dir) != c.removed;
    };
    EXPECT_EXIT(InChild(check), ::testing::ExitedWithCode(0), "");
    EXPECT_THAT(dirs_.RemoveAll(), IsEmpty());
  }
}

// Once frozen, nothing is added or run under the lock any more, and what
// was listed is still removed by the thread that froze it.
TEST_F(TempDirsTest, AFrozenListTakesNoMoreFolders) {
  const std::string kept = root_ / "kept";
  ASSERT_TRUE(dirs_.Add(Given(kept)));
  auto check = [&] {
    dirs_.Freeze();
    std::atomic<bool> made{false}, ran{false};
    std::thread([&] {
      (void)dirs_.Add([&]() -> platform::Result<std::string> {
        made = true;
        return root_ / "late";
      });
    }).detach();
    std::thread([&] { dirs_.BeforeFreeze([&] { ran = true; }); }).detach();
    // Not timed: an unfrozen list would let either through within this.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const bool removed = dirs_.RemoveFrozen().empty() && !fs::exists(kept);
    return !made && !ran && removed;
  };
  EXPECT_EXIT(InChild(check), ::testing::ExitedWithCode(0), "");
}

// A freeze that comes while a folder is made waits for it to be listed, so
// that the folder goes with the others.
TEST_F(TempDirsTest, AFreezeDuringAnAddRemovesTheNewFolder) {
  const std::string late = root_ / "late";
  auto check = [&] {
    std::atomic<bool> frozen{false};
    TempDirFailures failures{{"not yet", platform::Error::New("")}};
    std::thread freezer;
    auto made = dirs_.Add([&]() -> platform::Result<std::string> {
      freezer = std::thread([&] {
        dirs_.Freeze();
        frozen = true;
        failures = dirs_.RemoveFrozen();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (frozen) return platform::Fail(platform::Error::New("frozen while making"));
      fs::create_directories(late);
      return late;
    });
    freezer.join();
    return made.has_value() && failures.empty() && !fs::exists(late);
  };
  EXPECT_EXIT(InChild(check), ::testing::ExitedWithCode(0), "");
}

// What runs before a freeze is done before the freeze begins.
TEST_F(TempDirsTest, AFreezeWaitsForWhatRunsBeforeIt) {
  auto check = [&] {
    std::atomic<bool> frozen{false};
    bool frozenDuring = true;
    std::thread freezer;
    dirs_.BeforeFreeze([&] {
      freezer = std::thread([&] {
        dirs_.Freeze();
        frozen = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      frozenDuring = frozen;
    });
    freezer.join();
    return !frozenDuring && frozen;
  };
  EXPECT_EXIT(InChild(check), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace previews
