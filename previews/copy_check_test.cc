#include "previews/copy_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "embeddedbuild/build_record.h"
#include "platform/file_state.h"
#include "platform/testing/temp_dir.h"
#include "previews/build_snapshot.h"

namespace previews {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

// A repository with a page and a static file, a build folder with their
// copies, the record of that build and the snapshot it began with.
class CopyCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write(spec_, "version: \"2.0\"\n");
    for (const char* rel : {"content/index.md", "static/a.txt"}) {
      Write(repo_ + "/" + rel, std::string("text of ") + rel);
      Write(build_ + "/" + rel, std::string("text of ") + rel);
    }
    saw_ = BuildSnapshot::Take(spec_, TopFoldersOf(repo_));
    for (const char* rel : {"content/index.md", "static/a.txt"}) Copied(rel);
  }
  void Copied(const std::string& rel, bool steady = true) {
    const std::string src = repo_ + "/" + rel;
    record_->AddFile(rel, src);
    record_->AddRead(src, platform::FileRead{*platform::FileStateOfPath(src), steady});
  }
  std::vector<std::string> Pass() {
    return CopyCheck::Pass(record_.get(), saw_, build_, spec_, TopFoldersOf(repo_));
  }

  platform::testing::TempDir dir_{"copycheck"};
  const std::string repo_ = dir_.path() + "/repo";
  const std::string build_ = dir_.path() + "/build";
  const std::string spec_ = repo_ + "/contentspec.yaml";
  BuildSnapshot saw_;
  std::unique_ptr<embeddedbuild::BuildRecord> record_ =
      std::make_unique<embeddedbuild::BuildRecord>();
};

TEST_F(CopyCheckTest, FindsWhatNeitherAnEventNorATimeShows) {
  EXPECT_EQ(Pass(), std::vector<std::string>{});
  const std::string page = repo_ + "/content/index.md";
  const std::string file = repo_ + "/static/a.txt";
  const struct {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> found;
  } cases[] = {
      // What a write through a shared map leaves: the bytes differ from the
      // copy's, the source's times do not. The copy is changed instead, which
      // its source's status cannot show either.
      {"same-size bytes", [&] { Write(build_ + "/static/a.txt", "TEXT of static/a.txt"); },
       {file}},
      {"permission bits", [&] { fs::permissions(build_ + "/content/index.md", fs::perms::owner_read); },
       {page}},
      {"a shorter copy", [&] { Write(build_ + "/static/a.txt", "text"); }, {file}},
      {"a copy gone", [&] { fs::remove(build_ + "/static/a.txt"); }, {file}},
      {"a source gone", [&] { fs::remove(file); }, {repo_ + "/static", file}},
      {"a new file", [&] { Write(repo_ + "/static/new.txt", "new"); }, {repo_ + "/static", repo_ + "/static/new.txt"}},
      // The repository folder changes with every git operation; it takes no
      // part in a build.
      {"a file beside the content spec", [&] { Write(repo_ + "/notes.txt", "notes"); }, {}},
      {"a read that saw two states", [&] { Copied("static/a.txt", /*steady=*/false); }, {file}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    record_ = std::make_unique<embeddedbuild::BuildRecord>();
    fs::remove_all(dir_.path());
    SetUp();
    c.change();
    EXPECT_EQ(Pass(), c.found);
  }
}

TEST_F(CopyCheckTest, BuiltAsItIsWhenTheCopyAndTheFrontMatterAreAsTheSourceIsNow) {
  const std::string page = repo_ + "/content/index.md";
  const std::string file = repo_ + "/static/a.txt";
  Write(page, "---\ntitle: One\n---\nbody");
  Write(build_ + "/content/index.md", "---\ntitle: One\n---\nbody");
  record_->AddPage(page, embeddedbuild::FrontMatter{"One", 0, false});
  EXPECT_TRUE(BuiltAsItIs(*record_, build_, repo_, page));
  EXPECT_TRUE(BuiltAsItIs(*record_, build_, repo_, file));
  EXPECT_FALSE(BuiltAsItIs(*record_, build_, repo_, repo_ + "/static/never.txt"));
  EXPECT_FALSE(BuiltAsItIs(*record_, build_, repo_, "/elsewhere/static/a.txt"));
  Write(file, "TEXT of static/a.txt");
  EXPECT_FALSE(BuiltAsItIs(*record_, build_, repo_, file)) << "same size, other bytes";
  // The copy as the page is, but the manifest has another title: the
  // front matter was read from a save in between.
  record_->AddPage(page, embeddedbuild::FrontMatter{"Between", 0, false});
  EXPECT_FALSE(BuiltAsItIs(*record_, build_, repo_, page));
}

// A page may be a link: the build copies what it leads to, and so the check
// compares that, or it would rebuild the page at every pass.
TEST_F(CopyCheckTest, ALinkedSourceIsComparedThroughItsLink) {
  Write(dir_.path() + "/shared.md", "shared text");
  fs::create_symlink(dir_.path() + "/shared.md", repo_ + "/content/linked.md");
  Write(build_ + "/content/linked.md", "shared text");
  saw_ = BuildSnapshot::Take(spec_, TopFoldersOf(repo_));
  Copied("content/linked.md");
  EXPECT_EQ(Pass(), std::vector<std::string>{});
  Write(dir_.path() + "/shared.md", "SHARED text");
  EXPECT_EQ(Pass(), std::vector<std::string>{repo_ + "/content/linked.md"});
}

TEST_F(CopyCheckTest, APassThatFindsSomethingIsTheLastUntilTheNextStart) {
  CopyCheck check(std::chrono::milliseconds(10));
  Write(build_ + "/static/a.txt", "TEXT of static/a.txt");
  check.Start(std::shared_ptr<const embeddedbuild::BuildRecord>(record_.get(), [](auto*) {}), saw_,
              build_, spec_, TopFoldersOf(repo_));
  auto found = check.found()->ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->paths, std::vector<std::string>{repo_ + "/static/a.txt"});
  for (int i = 0; i < 3000 && check.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(check.running());
  EXPECT_FALSE(check.found()->TryReceive().has_value());
  // Stopped before its pause ends, it finds nothing.
  CopyCheck slow(std::chrono::hours(1));
  slow.Start(nullptr, saw_, build_, spec_, TopFoldersOf(repo_));
  EXPECT_TRUE(slow.running());
  slow.Stop();
  EXPECT_FALSE(slow.running());
  EXPECT_FALSE(slow.found()->TryReceive().has_value());
}

}  // namespace
}  // namespace previews
