// Rebuilds that keep what is unchanged, held against builds of the same
// repository into an empty folder: after random changes of every kind, each
// followed by a rebuild, the build folder must hold, entry by entry and
// byte by byte, what the build into an empty folder holds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "embeddedbuild/build.h"
#include "embeddedbuild/build_record.h"
#include "platform/fsutil.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "previews/console_output.h"
#include "previews/preview_server.h"
#include "previews/preview_server_testing.h"
#include "previews/reload/broker.h"

namespace previews {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeAll(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Every entry below `dir`: its kind, mode and content (a manifest's node ids,
// new at every build, taken out), keyed by its path below `dir`.
std::map<std::string, std::string> treeOf(const fs::path& dir) {
  static const std::regex ids("\"id\": *\"[0-9a-f-]{36}\"");
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (rel == "metadata.json") continue;
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      std::string text = readAll(it->path());
      if (rel == "manifest.json") text = std::regex_replace(text, ids, "\"id\": \"\"");
      what += " " + text;
    }
    tree[rel] = what;
  }
  return tree;
}

// The first difference of two trees, or empty.
std::string firstDifference(const std::map<std::string, std::string>& got,
                            const std::map<std::string, std::string>& want) {
  for (const auto& [rel, what] : want) {
    auto it = got.find(rel);
    if (it == got.end()) return "missing " + rel;
    if (it->second != what) {
      std::size_t at = 0;
      while (at < what.size() && at < it->second.size() && what[at] == it->second[at]) ++at;
      const std::size_t from = at < 60 ? 0 : at - 60;
      return "differs " + rel + " at byte " + std::to_string(at) + ": " +
             it->second.substr(from, 120) + "\nwanted: " + what.substr(from, 120);
    }
  }
  for (const auto& [rel, what] : got) {
    if (!want.contains(rel)) return "left over " + rel;
  }
  return {};
}

class DifferentialRebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    fs::create_directories(build_);
    writeSpec(true);
    for (int f = 0; f < 4; ++f) {
      for (int p = 0; p < 5; ++p) addPage(folder(f), p);
    }
    writeAll(repo_ / "static/images/a.png", std::string(3000, 'a'));
    writeAll(repo_ / "static/b.txt", "bee\n");
    writeAll(repo_ / "shared.md", page("Shared", 3));
    server_ = std::make_unique<PreviewServer>();
    broker_ = server_->configureServer(build_, root_ + "/web", root_ + "/assets");
    server_->Build = [](const embeddedbuild::BuildInput& in) { return embeddedbuild::Build(in); };
    input_ = PreviewServer::buildInputFor(repo_.string(), build_.string());
  }
  void TearDown() override { server_.reset(); }

  static std::string page(const std::string& title, int weight, const std::string& body = "") {
    return "---\ntitle: " + title + "\nweight: " + std::to_string(weight) + "\n---\n" + body +
           "Some text.\n";
  }
  fs::path folder(int f) const { return repo_ / "content" / ("part-" + std::to_string(f)); }
  void addPage(const fs::path& dir, int p) {
    if (!fs::exists(dir / "index.md")) writeAll(dir / "index.md", page(dir.filename(), 1));
    const fs::path top = repo_ / "content/index.md";
    if (!fs::exists(top)) writeAll(top, page("Top", 1));
    const std::string name = "page-" + std::to_string(p);
    writeAll(dir / (name + ".md"), page(name, p + 2));
    if (p % 2 == 0) writeAll(dir / (name + ".ja.md"), page(name + " ja", p + 2));
  }
  void writeSpec(bool japanese) {
    writeAll(repo_ / "contentspec.yaml",
             std::string("version: \"2.0\"\ndefaultLocaleCode: en-US\n") +
                 (japanese ? "localeCodes:\n  - ja-JP\n" : "") + "params:\n  product: Test\n");
  }

  // Rebuilds, then builds the repository into an empty folder and compares.
  void rebuildAndCompare(const std::string& step) {
    const std::size_t logged = log_.Lines().size();
    ASSERT_FALSE(server_->rebuildAndNotify(input_, *broker_)) << step;
    const std::vector<std::string> lines = log_.Lines();
    for (std::size_t i = logged; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i].find("Build failed to complete"), std::string::npos) << step << ": "
                                                                               << lines[i];
    }
    (void)broker_->Notifier->TryReceive();
    ++rebuilds_;
    platform::testing::TempDir fresh("fullbuild");
    auto in = PreviewServer::buildInputFor(repo_.string(), fresh.path());
    embeddedbuild::BuildOutput full = embeddedbuild::Build(in);
    ASSERT_FALSE(full.error) << step << ": " << full.error.message();
    const std::string diff = firstDifference(treeOf(build_), treeOf(fresh.path()));
    ASSERT_EQ(diff, "") << "after " << step << " (rebuild " << rebuilds_ << ")";
    ASSERT_FALSE(fs::exists(build_ / embeddedbuild::kIncomingFolder)) << step;
    ASSERT_TRUE(fs::exists(build_ / "metadata.json")) << step;
  }

  // Writes a file well after everything before it, so that the snapshot of
  // the next rebuild sees the file system's clock past what was written
  // before: only then can a copy be kept on its times.
  void letTheClockMoveOn() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    writeAll(repo_ / "static/clock.txt", std::to_string(++clock_));
  }

  // The steady folder, and the top index above it, are never changed.
  bool steady(const fs::path& p) const {
    return p.parent_path() == repo_ / "content" || p.string().find("/steady") != std::string::npos;
  }
  // Any page file of the repository's content folder (links included).
  std::vector<fs::path> pages() {
    std::vector<fs::path> out;
    for (auto it = fs::recursive_directory_iterator(repo_ / "content");
         it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_directory() && it->path().extension() == ".md" && !steady(it->path())) {
        out.push_back(it->path());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<fs::path> folders(const fs::path& top) {
    std::vector<fs::path> out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_directory() && !it->is_symlink() && !steady(it->path() / "x")) {
        out.push_back(it->path());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[rng_() % from.size()];
  }

  // One random change; gives what it did.
  std::string change();

  platform::testing::LogCapture log_;
  platform::testing::TempDir dir_{"rebuildtest"};
  const std::string root_ = dir_.path();
  const fs::path repo_ = fs::path(root_) / "repo";
  const fs::path build_ = fs::path(root_) / "build";
  const fs::path away_ = fs::path(root_) / "away";
  std::unique_ptr<PreviewServer> server_;
  std::shared_ptr<Broker> broker_;
  embeddedbuild::BuildInput input_;
  std::mt19937 rng_{std::random_device{}()};
  int rebuilds_ = 0;
  int made_ = 100;
  int clock_ = 0;
};

std::string DifferentialRebuildTest::change() {
  const std::vector<fs::path> all = pages();
  const fs::path p = pick(all);
  const std::string name = p.filename().string();
  switch (rng_() % 16) {
    case 0: {  // a page added
      const fs::path dir = pick(folders(repo_ / "content"));
      addPage(dir, made_++);
      return "added a page in " + dir.string();
    }
    case 1: {  // an edit of the same size, its modification time put back
      std::string text = readAll(p);
      struct stat st {};
      ::stat(p.c_str(), &st);
      text[text.size() - 3] = text[text.size() - 3] == 'x' ? 'y' : 'x';
      writeAll(p, text);
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ::utimensat(AT_FDCWD, p.c_str(), times, 0);
      return "same-size edit of " + p.string();
    }
    case 2:  // a new title and size
      writeAll(p, page("Edited " + std::to_string(made_++), 7, "More.\n"));
      return "edited " + p.string();
    case 3:
      fs::remove(p);
      return "removed " + p.string();
    case 4: {  // renamed within its folder, or moved to another
      const fs::path to = pick(folders(repo_ / "content")) / ("moved-" + std::to_string(made_++) +
                                                              (name.ends_with(".ja.md") ? ".ja.md"
                                                                                        : ".md"));
      fs::rename(p, to);
      return "moved " + p.string() + " to " + to.string();
    }
    case 5: {  // a folder moved out of the repository, or back in
      if (fs::exists(away_)) {
        const fs::path to = repo_ / "content" / ("back-" + std::to_string(made_++));
        fs::rename(away_, to);
        return "moved a folder in as " + to.string();
      }
      const std::vector<fs::path> dirs = folders(repo_ / "content");
      if (dirs.size() < 3) return "nothing";
      const fs::path from = dirs.back();
      fs::rename(from, away_);
      return "moved " + from.string() + " out";
    }
    case 6: {  // a page file replaced by a folder of the same name
      if (name.starts_with("index")) return "nothing";
      fs::remove(p);
      writeAll(p / "index.md", page("Folder " + name, 4));
      return "replaced " + p.string() + " by a folder";
    }
    case 7: {  // a page that is a link, and later a change of what it leads to
      const fs::path link = pick(folders(repo_ / "content")) / "linked.md";
      if (fs::is_symlink(link)) {
        writeAll(repo_ / "shared.md", page("Shared " + std::to_string(made_++), 3));
        return "changed what " + link.string() + " leads to";
      }
      fs::remove_all(link);
      fs::create_symlink(repo_ / "shared.md", link);
      return "linked " + link.string();
    }
    case 8:  // hidden from the navigation
      writeAll(p, "---\ntitle: Hidden\nhidden: true\n---\n");
      return "hid " + p.string();
    case 9: {  // a static file added, edited or removed
      const fs::path f = repo_ / "static" / ("f" + std::to_string(rng_() % 4)) /
                         ("s" + std::to_string(rng_() % 3) + ".txt");
      if (fs::is_regular_file(f) && rng_() % 2 == 0) {
        fs::remove(f);
        return "removed " + f.string();
      }
      if (fs::is_directory(f)) fs::remove_all(f);
      writeAll(f, std::string(rng_() % 5000, 's'));
      return "wrote " + f.string();
    }
    case 10: {  // a static file replaced by a folder, or a folder by a file
      const fs::path f = repo_ / "static/b.txt";
      if (fs::is_directory(f)) {
        fs::remove_all(f);
        writeAll(f, "bee again\n");
        return "static folder replaced by a file";
      }
      fs::remove_all(f);
      writeAll(f / "inside.txt", "inside\n");
      fs::create_directories(repo_ / "static/empty" / std::to_string(made_++));
      return "static file replaced by a folder";
    }
    case 11: {  // a static file's permissions, and a folder's
      ::chmod((repo_ / "static/images/a.png").c_str(), rng_() % 2 ? 0600 : 0644);
      ::chmod((repo_ / "static/images").c_str(), rng_() % 2 ? 0750 : 0755);
      return "changed permissions";
    }
    case 12:  // the content spec
      writeSpec(rng_() % 2 == 0);
      return "rewrote contentspec.yaml";
    case 13: {  // a page that breaks its folder, or a broken folder mended
      const fs::path dir = p.parent_path();
      if (fs::exists(dir / "index.md")) {
        fs::rename(dir / "index.md", dir / "index.md.off");
        return "took the index of " + dir.string();
      }
      writeAll(dir / "index.md", page("Mended", 1));
      return "mended " + dir.string();
    }
    case 14:  // front matter that does not parse
      writeAll(p, "---\ntitle: [unclosed\n---\n");
      return "broke " + p.string();
    default: {  // a static link, which is not copied
      const fs::path link = repo_ / "static" / ("link" + std::to_string(rng_() % 2));
      if (fs::is_symlink(link)) {
        fs::remove(link);
        return "removed a static link";
      }
      fs::create_symlink(repo_ / "static/b.txt", link);
      return "added a static link";
    }
  }
}

TEST_F(DifferentialRebuildTest, EveryRebuildEndsAsABuildIntoAnEmptyFolder) {
  // REBUILD_SEED repeats a run.
  const char* given = std::getenv("REBUILD_SEED");
  const unsigned seed = given != nullptr ? std::stoul(given) : std::random_device{}();
  rng_.seed(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  rebuildAndCompare("the first build");
  // A page and a static file that no change touches keep their copies: the
  // rebuilds keep what is unchanged rather than copy everything again. The
  // steady folder holds more pages than the others, so that most sources are
  // always unchanged.
  writeAll(repo_ / "content/steady/index.md", page("Steady", 99));
  for (int p = 0; p < 60; ++p) addPage(repo_ / "content/steady", p);
  writeAll(repo_ / "static/steady/kept.txt", "kept");
  letTheClockMoveOn();
  rebuildAndCompare("a steady folder");
  const char* steadyFiles[] = {"content/steady/index.md", "static/steady/kept.txt"};
  std::vector<ino_t> steady;
  for (const char* f : steadyFiles) {
    struct stat st {};
    ASSERT_EQ(::stat((build_ / f).c_str(), &st), 0) << f;
    steady.push_back(st.st_ino);
  }
  for (int i = 0; i < 60 && !HasFatalFailure(); ++i) {
    std::string did = change();
    if (rng_() % 3 == 0) did += "; " + change();
    rebuildAndCompare(did);
    for (std::size_t k = 0; k < steady.size(); ++k) {
      struct stat after {};
      ASSERT_EQ(::stat((build_ / steadyFiles[k]).c_str(), &after), 0) << steadyFiles[k];
      ASSERT_EQ(after.st_ino, steady[k]) << steadyFiles[k] << " copied again after " << did;
    }
  }
}

// A rebuild that finds most sources changed (a branch switch) builds into an
// empty folder: the old entries leave by a rename, the build copies anew.
TEST_F(DifferentialRebuildTest, MostSourcesChangedBuildsIntoAnEmptyFolder) {
  rebuildAndCompare("the first build");
  struct stat before {};
  ASSERT_EQ(::stat((build_ / "content/part-0/page-1.md").c_str(), &before), 0);
  for (const fs::path& p : pages()) writeAll(p, readAll(p) + "More.\n");
  letTheClockMoveOn();
  std::vector<std::string> seen;
  auto real = server_->Build;
  server_->Build = [&](const embeddedbuild::BuildInput& in) {
    seen.push_back(in.Earlier == nullptr ? "empty" : "kept");
    EXPECT_EQ(in.Earlier == nullptr, fs::is_empty(in.DestinationBuildPath));
    return real(in);
  };
  rebuildAndCompare("every page edited");
  writeAll(folder(1) / "page-1.md", page("One more", 3));
  rebuildAndCompare("one page edited");
  EXPECT_EQ(seen, (std::vector<std::string>{"empty", "kept"}));
}

// After a build that failed, the next one starts from an empty folder: what
// a failed build left is not known well enough to keep.
TEST_F(DifferentialRebuildTest, AFailedBuildIsNotKept) {
  rebuildAndCompare("the first build");
  auto real = server_->Build;
  int n = 0;
  server_->Build = [&](const embeddedbuild::BuildInput& in) {
    embeddedbuild::BuildOutput out = real(in);
    if (n++ == 0) out.error = platform::Error::New("copy failed");
    return out;
  };
  ASSERT_FALSE(server_->rebuildAndNotify(input_, *broker_));
  EXPECT_EQ(PreviewServerTesting::Runner(*server_).built(), nullptr);
  server_->Build = [&](const embeddedbuild::BuildInput& in) {
    EXPECT_EQ(in.Earlier, nullptr);
    return real(in);
  };
  rebuildAndCompare("the build after the failure");
  EXPECT_NE(PreviewServerTesting::Runner(*server_).built(), nullptr);
}

ino_t InodeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A path the watcher reported is copied again whatever its state says (a
// file system whose change time follows the modification time put back);
// after lost events or in the ENTER mode, nothing is kept.
TEST_F(DifferentialRebuildTest, ReportedPathsAreCopiedAgain) {
  rebuildAndCompare("the first build");
  letTheClockMoveOn();
  rebuildAndCompare("the clock moved on");
  const fs::path reported = folder(0) / "page-1.md";
  const fs::path quiet = folder(1) / "page-1.md";
  const ino_t reportedWas = InodeOf(build_ / "content/part-0/page-1.md");
  const ino_t quietWas = InodeOf(build_ / "content/part-1/page-1.md");
  PreviewServerTesting::Runner(*server_).Report(reported.string());
  rebuildAndCompare("a reported page");
  EXPECT_NE(InodeOf(build_ / "content/part-0/page-1.md"), reportedWas);
  EXPECT_EQ(InodeOf(build_ / "content/part-1/page-1.md"), quietWas);
  (void)quiet;

  auto real = server_->Build;
  bool kept = true;
  server_->Build = [&](const embeddedbuild::BuildInput& in) {
    kept = in.Earlier != nullptr;
    return real(in);
  };
  PreviewServerTesting::Runner(*server_).ReportAll();
  rebuildAndCompare("everything reported");
  EXPECT_FALSE(kept);
  rebuildAndCompare("nothing reported");
  EXPECT_TRUE(kept);
}

// A left-over of the build before that cannot be removed fails the rebuild,
// which says why; the next one starts from an empty folder without it.
TEST_F(DifferentialRebuildTest, ALeftOverThatCannotBeRemovedFailsTheRebuild) {
  rebuildAndCompare("the first build");
  letTheClockMoveOn();
  rebuildAndCompare("the clock moved on");
  fs::remove(repo_ / "static/b.txt");
  {
    platform::ScopedFsFaults refused(platform::FsFaults{.refuseRemoval = EACCES});
    ASSERT_FALSE(server_->rebuildAndNotify(input_, *broker_));
  }
  (void)broker_->Notifier->TryReceive();
  const std::string path = (build_ / "static/b.txt").string();
  EXPECT_TRUE(log_.Has("ERR Build failed to complete. error=\"remove " + path +
                       ": permission denied\""))
      << ::testing::PrintToString(log_.Lines());
  EXPECT_EQ(PreviewServerTesting::Runner(*server_).built(), nullptr);
  auto real = server_->Build;
  server_->Build = [&](const embeddedbuild::BuildInput& in) {
    EXPECT_EQ(in.Earlier, nullptr);
    EXPECT_TRUE(fs::is_empty(in.DestinationBuildPath));
    return real(in);
  };
  rebuildAndCompare("the rebuild after");
}

}  // namespace
}  // namespace previews
