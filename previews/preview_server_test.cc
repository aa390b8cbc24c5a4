/*
 * Drives PreviewServer::Serve end to end with every seam replaced: FakeCache and FakeUtil record
 * each call, and the fake build records its input, into one Journal that also takes the captured
 * log lines, so isSubsequence can check their order. The console is a pipe; closing its write end
 * ends console input, which in ENTER mode makes Serve return EOF after the first build plus one
 * rebuild for each line typed once serving has begun. TMPDIR points at the test's own folder, so
 * TempEntries shows whether a run left folders behind. Tests of the interrupt run in a child
 * process and end it with _Exit.
 */
#include "previews/preview_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "buildcommon/build_result.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/testing/descriptors_used_up.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/pipe.h"
#include "platform/testing/run_folders.h"
#include "platform/testing/temp_dir.h"
#include "platform/unique_fd.h"
#include "platform/watcher/watcher_fake.h"
#include "previews/httpserver/http_server_testing.h"
#include "previews/preview_server_testing.h"

namespace previews {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One ordered record of what a run did: log lines ("INF text") and calls of
// the fakes ("call Name args").
class Journal {
 public:
  // Called from the serve loop, from tasks it starts and from the log capture, so every access
  // holds mu_.
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so a test can inspect it while a run still adds entries.
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// Each call is journaled before it returns the preset result, so a test sees both whether and when
// the run asked.
class FakeCache : public cacheIface {
 public:
  explicit FakeCache(Journal& j) : j_(j) {}
  platform::Result<std::string> CheckForNewToolVersion() override {
    j_.Add("call CheckForNewToolVersion");
    return newVersion;
  }
  platform::Result<std::string> GetCachedWebAppPath() override {
    j_.Add("call GetCachedWebAppPath");
    return cached;
  }
  platform::Result<std::string> GetLatestOrCachedWebAppPath() override {
    j_.Add("call GetLatestOrCachedWebAppPath");
    return latest;
  }
  platform::Error RemoveCachedWebApp() override {
    j_.Add("call RemoveCachedWebApp");
    return {};
  }
  platform::Result<std::string> newVersion = std::string();
  platform::Result<std::string> latest = std::string("/cache/previews.zip");
  platform::Result<std::string> cached = std::string("/cache/previews.zip");

 private:
  Journal& j_;
};

// Unpacks a one-file web application.
class FakeUtil : public utilIface {
 public:
  explicit FakeUtil(Journal& j) : j_(j) {}
  // Records `out` first, even on failure, so tests can find the site folder the run chose; a
  // success leaves index.html there and reports it as the one extracted file.
  UnzipResult DoUnzip(const std::string& in, const std::string& out) override {
    j_.Add("call DoUnzip " + in);
    outDir = out;
    // Fails before making anything, so the output folder is left as the run made it.
    if (fail) return {{}, failure};
    platform::MkdirAll(out, 0755);
    platform::WriteFile(out + "/index.html", "<html></html>", 0644);
    // A folder in the way of settings.json makes its write fail.
    if (blockSettings) platform::MkdirAll(out + "/settings.json", 0755);
    return {{out + "/index.html"}, platform::Error()};
  }
  bool fail = false;
  platform::Error failure =
      platform::Error::WithKind(std::string(kBadArchive), "zip: not a valid zip file");
  bool blockSettings = false;
  std::string outDir;

 private:
  Journal& j_;
};

// Whether `want` appears in `got` in order, other entries allowed between; matching is greedy. For
// want {a,c}: got {a,b,c} moves i from 0 to 1 at a, keeps it at b and reaches 2 at c, so true; got
// {c,a} matches only a, i ends at 1, so false. An empty want always holds.
bool isSubsequence(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::size_t i = 0;
  for (const auto& g : got) {
    if (i < want.size() && g == want[i]) ++i;
  }
  return i == want.size();
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dirs_.path().empty());
    platform::WriteFile(repo_ + "/contentspec.yaml", "version: \"2.0\"\n", 0644);
    // The run makes its folders under TMPDIR; pointing it at tmp_ lets TempEntries see them, and
    // the old value is kept so TearDown can restore it, or unset it when there was none.
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? old : "";
    hadTmp_ = old != nullptr;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    // A pipe that could not be made leaves a default Pipe, which this catches.
    ASSERT_TRUE(console_.read.valid());

    server_ = std::make_unique<PreviewServer>();
    auto cache = std::make_unique<FakeCache>(journal_);
    cache_ = cache.get();
    server_->Cache = std::move(cache);
    auto util = std::make_unique<FakeUtil>(journal_);
    util_ = util.get();
    server_->Util = std::move(util);
    server_->ConsoleReader = std::make_unique<platform::BufferedReader>(console_.read.get());
    auto watcher = std::make_unique<platform::FakeWatcher>();
    watcher_ = watcher.get();
    server_->Watcher = std::move(watcher);
    // Besides recording the call and its input, notes whether the build folder was empty and what
    // settings.json held at the moment of the build, and fails with buildError_ when a test has
    // set it.
    server_->Build = [this](const embeddedbuild::BuildInput& in) {
      journal_.Add("call Build " + in.SourceRepoPath);
      inputs_.push_back(in);
      buildDirEmpty_ = fs::is_empty(in.DestinationBuildPath);
      settingsAtBuild_ = platform::ReadFile(util_->outDir + "/settings.json").value_or("");
      embeddedbuild::BuildOutput out;
      out.result = std::make_shared<buildcommon::BuildResult>();
      out.error = buildError_;
      return out;
    };
  }

  void TearDown() override {
    // The server goes first, while TMPDIR still names the test's folder.
    server_.reset();
    if (hadTmp_) {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Types on the console, then ends console input.
  void Console(const std::string& text) {
    // Writes the whole text in one call, then closes the write end, so the reader gets the text
    // followed by end of input; Console("") ends input at once.
    ASSERT_EQ(::write(console_.write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    console_.write.reset();
  }

  platform::Error Serve(const std::string& input, bool disableRefresh = true) {
    // No assets folder is given, and "1.2.3" shows up in the run's first log line. disableRefresh
    // defaults to true, the ENTER mode, where end of console input ends the run.
    return server_->Serve(input, "", port_, disableRefresh, "1.2.3");
  }

  std::vector<std::string> TempEntries() {
    std::vector<std::string> names;
    // Only entries directly in tmp_; an empty result means every folder the run made there is
    // gone.
    for (const auto& e : fs::directory_iterator(tmp_)) names.push_back(e.path().filename());
    return names;
  }

  void CheckTypedFolder(const std::string& ending);

  Journal journal_;
  // Log lines go to the journal, in order with the calls of the fakes.
  platform::testing::LogCapture log_{{.each_line = [this](const std::string& l) { journal_.Add(l); }}};
  const platform::testing::RunFolders dirs_{"servetest"};
  const std::string root_ = dirs_.path(), tmp_ = dirs_.tmp(), repo_ = dirs_.repo();
  platform::testing::Pipe console_ = platform::testing::MakePipe().value_or(platform::testing::Pipe{});
  std::unique_ptr<PreviewServer> server_;
  FakeCache* cache_ = nullptr;
  FakeUtil* util_ = nullptr;
  platform::FakeWatcher* watcher_ = nullptr;
  std::vector<embeddedbuild::BuildInput> inputs_;
  bool buildDirEmpty_ = false;
  std::string settingsAtBuild_;
  platform::Error buildError_;
  std::string oldTmp_;
  bool hadTmp_ = false;
  // The run listens on this port and its Visit line names it.
  int port_ = testing::FreePort();
};

TEST_F(ServeTest, StepsInOrderUntilConsoleInputEnds) {
  // With console input already ended, the run builds once, starts the site and returns EOF.
  cache_->newVersion = std::string("https://dl.example/previews");
  Console("");
  platform::Error err = Serve(repo_);
  EXPECT_EQ(err.message(), "EOF");

  ASSERT_EQ(inputs_.size(), 1u);
  const std::string buildDir = inputs_[0].DestinationBuildPath;
  // The extractor's output is `static` inside the site folder; both the site folder and the build
  // folder must sit directly in tmp_ with their name prefixes.
  const std::string staticDir = fs::path(util_->outDir).parent_path();
  EXPECT_EQ(util_->outDir, staticDir + "/static");
  EXPECT_EQ(fs::path(staticDir).parent_path(), fs::path(tmp_));
  EXPECT_EQ(fs::path(staticDir).filename().string().rfind("static", 0), 0u);
  EXPECT_EQ(fs::path(buildDir).parent_path(), fs::path(tmp_));
  EXPECT_EQ(fs::path(buildDir).filename().string().rfind("buildassets", 0), 0u);

  const std::vector<std::string> want = {
      "INF Major version: 1.2.3",
      "call CheckForNewToolVersion",
      "INF there's a new version of the preview build tool available at "
      "https://dl.example/previews",
      "call GetLatestOrCachedWebAppPath",
      "DBG Extracting webapp zip and writing config file: [/cache/previews.zip]",
      "call DoUnzip /cache/previews.zip",
      "DBG Created local content build temp directory. tempDir=" + buildDir,
      "DBG Creating local hosting routes and handlers.",
      "call Build " + repo_,
      "INF Build succeeded.",
      "INF Started local preview site. Visit http://localhost:" + std::to_string(port_) +
          " in your browser of choice.",
  };
  auto got = journal_.Entries();
  // Checked as a subsequence, since entries from other tasks may fall between the expected ones.
  EXPECT_TRUE(isSubsequence(want, got)) << ::testing::PrintToString(got);
  // Nothing of the cache's fallback happened.
  EXPECT_THAT(got, ::testing::Not(::testing::Contains("call GetCachedWebAppPath")));

  // The first build sees an empty build folder and a settings.json already written by the run.
  EXPECT_TRUE(buildDirEmpty_);
  EXPECT_EQ(settingsAtBuild_,
            R"({"baseUrl":"","endpoints":{"static":"/builds","reload":"/file-change-stream"}})");
  EXPECT_THAT(TempEntries(), IsEmpty());
}

TEST_F(ServeTest, BuildInputIsFixed) {
  Console("");
  Serve(repo_);
  ASSERT_EQ(inputs_.size(), 1u);
  const auto& in = inputs_[0];
  EXPECT_EQ(in.SourceRepoPath, repo_);
  EXPECT_EQ(in.ContentID, "content-id");
  EXPECT_EQ(in.BuildBucketName, "");
  EXPECT_EQ(in.GrantscopeClient, nullptr);
  EXPECT_EQ(in.IAMClient, nullptr);
  EXPECT_EQ(in.TrelliqClient, nullptr);
  EXPECT_EQ(in.BlobvaneClient, nullptr);
  EXPECT_TRUE(in.SkipZVSChecks);
  EXPECT_EQ(in.ContentSpecMaxSizeBytes, 307200);
  // The run sets lastReloadTime when its build begins, so it is no longer the zero time point.
  EXPECT_NE(server_->lastReloadTime, std::chrono::system_clock::time_point{});
}

TEST_F(ServeTest, FailedFirstBuildStillStartsTheSite) {
  buildError_ = platform::Error::New("missing content directory");
  Console("");
  // A failed first build is logged as an error, yet the site still starts and the run waits as
  // usual.
  EXPECT_EQ(Serve(repo_).message(), "EOF");
  EXPECT_TRUE(isSubsequence({"ERR Build failed to complete. error=\"missing content directory\"",
                             "INF Started local preview site. Visit http://localhost:" +
                                 std::to_string(port_) + " in your browser of choice."},
                            journal_.Entries()))
      << ::testing::PrintToString(journal_.Entries());
  EXPECT_THAT(TempEntries(), IsEmpty());
}

TEST_F(ServeTest, FailedVersionCheckIsOnlyTraced) {
  cache_->newVersion = platform::Fail(platform::Error::New("offline"));
  Console("");
  EXPECT_EQ(Serve(repo_).message(), "EOF");
  // A failed version check is only traced, and the run goes on to fetch the web application.
  EXPECT_TRUE(
      isSubsequence({"call CheckForNewToolVersion",
                     "TRC Failed to check if current version against is the latest. Skipping...",
                     "call GetLatestOrCachedWebAppPath"},
                    journal_.Entries()));
}

TEST_F(ServeTest, NoLatestAndNoCachedWebAppEndsBeforeAnyFolder) {
  cache_->latest = platform::Fail(platform::Error::New("dial tcp: connection refused"));
  cache_->cached = platform::Fail(platform::Error::New("error accessing cached webapp path: gone"));
  Console("");
  platform::Error err = Serve(repo_);
  // With both the latest and the cached path failing, the run warns about the first and returns
  // the cached path's error, and it neither builds nor leaves a folder.
  EXPECT_EQ(err.message(), "error accessing cached webapp path: gone");
  EXPECT_TRUE(
      isSubsequence({"call GetLatestOrCachedWebAppPath",
                     "WRN error checking for updates, attempting to proceed with cached version "
                     "error=\"dial tcp: connection refused\"",
                     "call GetCachedWebAppPath"},
                    journal_.Entries()));
  EXPECT_TRUE(inputs_.empty());
  EXPECT_THAT(TempEntries(), IsEmpty());
}

TEST_F(ServeTest, CachedWebAppUsedWhenLatestFails) {
  cache_->latest = platform::Fail(platform::Error::New("offline"));
  cache_->cached = std::string("/cache/old.zip");
  Console("");
  EXPECT_EQ(Serve(repo_).message(), "EOF");
  EXPECT_TRUE(isSubsequence({"call GetCachedWebAppPath", "call DoUnzip /cache/old.zip"},
                            journal_.Entries()));
}

TEST_F(ServeTest, ExtractionFailureRemovesTheSiteFolder) {
  util_->fail = true;
  Console("");
  // Extraction fails after the site folder was made and listed; Serve removes the folder, but its
  // entry stays in TempDirs.
  EXPECT_EQ(Serve(repo_).message(), "zip: not a valid zip file");
  EXPECT_TRUE(inputs_.empty());
  EXPECT_THAT(TempEntries(), IsEmpty());
  // The folder was listed for an interrupt while it existed.
  const std::vector<std::string> listed = server_->TempDirs.List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(fs::path(listed[0]).filename().string().rfind("static", 0), 0u);
}

TEST_F(ServeTest, OnlyABadArchiveIsRemovedFromTheCache) {
  struct Case {
    platform::Error failure;
    bool removed;
  };
  const Case cases[] = {
      {platform::Error::WithKind(std::string(kBadArchive), "zip: not a valid zip file"), true},
      // A full disk is no fault of the archive, which stays for the next start.
      {platform::Error::New("write /tmp/x: no space left on device"), false},
  };
  // Neither run reaches the console, as the given folder holds a contentspec.yaml and extraction
  // ends both, so one end of input serves both cases.
  Console("");
  int removals = 0;
  for (const Case& c : cases) {
    util_->fail = true;
    util_->failure = c.failure;
    EXPECT_EQ(Serve(repo_).message(), c.failure.message());
    const auto entries = journal_.Entries();
    // Counts every removal so far; the difference from the previous case is this case's own.
    const int now =
        static_cast<int>(std::count(entries.begin(), entries.end(), "call RemoveCachedWebApp"));
    // Only an error of kind kBadArchive removes the cached archive.
    EXPECT_EQ(now - removals, c.removed ? 1 : 0) << c.failure.message();
    removals = now;
  }
}

TEST_F(ServeTest, SettingsWriteFailureEndsServe) {
  // settings.json is written into the extracted folder before any build; when it is blocked, its
  // error, which names the file, ends the run with no build and no folder left.
  util_->blockSettings = true;
  Console("");
  platform::Error err = Serve(repo_);
  EXPECT_THAT(err.message(), HasSubstr("settings.json"));
  EXPECT_TRUE(inputs_.empty());
  EXPECT_THAT(TempEntries(), IsEmpty());
}

// While the run serves, the assets folder of a typed repository folder is
// its own `assets` folder.
TEST_F(ServeTest, AssetsDefaultToTheTypedFolder) {
  const std::string typed = root_ + "/typed";
  fs::create_directories(typed + "/assets");
  platform::WriteFile(typed + "/contentspec.yaml", "version: \"2.0\"\n", 0644);
  platform::WriteFile(typed + "/assets/logo.txt", "typed logo", 0644);
  fs::create_directories(repo_ + "/assets");
  platform::WriteFile(repo_ + "/assets/logo.txt", "given logo", 0644);
  // repo_ loses its contentspec.yaml, so the prompt reads the typed line, which names a folder
  // whose own assets must win over repo_'s.
  fs::remove(repo_ + "/contentspec.yaml");
  const std::string line = typed + "\n";
  // Written without closing, so input stays open and the run keeps serving until the write end is
  // closed below.
  ASSERT_EQ(::write(console_.write.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));

  platform::Error err;
  // Serve returns only at end of console input, so it runs on its own thread while this one
  // fetches.
  std::thread serve([&] { err = Serve(repo_); });
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(std::chrono::seconds(1));
  std::string body;
  // Polls until the site answers 200, at most 200 tries 25 ms apart, since the server starts some
  // time after Serve is called.
  for (int i = 0; i < 200 && body.empty(); ++i) {
    if (auto res = client.Get("/builds/assets/logo.txt"); res && res->status == 200) {
      body = res->body;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // Ending console input ends the ENTER mode and with it Serve.
  console_.write.reset();
  serve.join();
  EXPECT_EQ(body, "typed logo");
  EXPECT_EQ(err.message(), "EOF");
}

// The repository's own assets folder linked outside it is missing; the same
// folder given with -assets is the author's choice and is served.
class LinkedAssetsTest : public ServeTest {
 protected:
  // Replaces repo_/assets with a link to a folder outside repo_, serves with the given assets
  // folder, and returns the status of the first response to a request for a file through that
  // link, or 0 if none came.
  int StatusOfALinkedAsset(const std::string& assetsDir) {
    const std::string outside = root_ + "/outside";
    fs::create_directories(outside);
    platform::WriteFile(outside + "/logo.txt", "outside logo", 0644);
    fs::remove_all(repo_ + "/assets");
    fs::create_directory_symlink(outside, repo_ + "/assets");
    platform::Error err;
    std::thread serve([&] { err = server_->Serve(repo_, assetsDir, port_, true, "1.2.3"); });
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::seconds(1));
    int status = 0;
    // Any response counts, 404 included; only failed connections are retried.
    for (int i = 0; i < 200 && status == 0; ++i) {
      if (auto res = client.Get("/builds/assets/logo.txt")) {
        status = res->status;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    console_.write.reset();
    serve.join();
    EXPECT_EQ(err.message(), "EOF");
    return status;
  }
};

TEST_F(LinkedAssetsTest, DefaultAssetsLinkedOutsideAreMissing) {
  // An empty assets folder means the repository's own, so a link leading out of it reads as
  // missing.
  EXPECT_EQ(StatusOfALinkedAsset(""), 404);
}

TEST_F(LinkedAssetsTest, GivenAssetsAreServedWhereverTheyLead) {
  // The same link, given explicitly as the assets folder, is served.
  EXPECT_EQ(StatusOfALinkedAsset(repo_ + "/assets"), 200);
}

TEST_F(ServeTest, TempDirsListedInCreationOrder) {
  Console("");
  Serve(repo_);
  const std::vector<std::string> listed = server_->TempDirs.List();
  // The site folder is listed first, then the build folder, in the order they were made; Serve's
  // removal leaves both entries in the list.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0] + "/static", util_->outDir);
  EXPECT_EQ(listed[1], inputs_[0].DestinationBuildPath);
}

// A folder typed at the prompt replaces the given one.
void ServeTest::CheckTypedFolder(const std::string& ending) {
  // The given folder exists but holds no contentspec.yaml, so the run warns with the stat error
  // and then reads the typed folder, which is the one built.
  const std::string missing = root_ + "/empty";
  fs::create_directories(missing);
  Console(repo_ + ending);
  EXPECT_EQ(Serve(missing).message(), "EOF");
  ASSERT_EQ(inputs_.size(), 1u);
  EXPECT_EQ(inputs_[0].SourceRepoPath, repo_);
  EXPECT_TRUE(isSubsequence({"WRN Unable to find contentspec.yaml in provided path [" + missing +
                                 "] Provide an updated directory: error=\"stat " + missing +
                                 "/contentspec.yaml: no such file or directory\"",
                             "call Build " + repo_},
                            journal_.Entries()))
      << ::testing::PrintToString(journal_.Entries());
}

TEST_F(ServeTest, PromptAcceptsTypedFolder) { CheckTypedFolder("\n"); }

// A carriage return before the line feed is dropped as well.
TEST_F(ServeTest, PromptAcceptsTypedFolderWithCarriageReturn) { CheckTypedFolder("\r\n"); }

TEST_F(ServeTest, PromptKeepsBlanksOfTheTypedLine) {
  // The trailing blank is part of the folder name, so the typed line must be kept as typed apart
  // from its line end.
  const std::string spaced = root_ + "/with space ";
  fs::create_directories(spaced);
  platform::WriteFile(spaced + "/contentspec.yaml", "version: \"2.0\"\n", 0644);
  Console(spaced + "\n");
  EXPECT_EQ(Serve(root_ + "/nowhere").message(), "EOF");
  ASSERT_EQ(inputs_.size(), 1u);
  EXPECT_EQ(inputs_[0].SourceRepoPath, spaced);
}

TEST_F(ServeTest, PromptRejectsAPathWithANulByte) {
  // Cut short at the NUL byte, the path would name an existing file.
  const std::string typed = repo_ + "/contentspec.yaml" + std::string(1, '\0');
  // The first line is refused with an invalid-argument warning; the second is accepted and built.
  Console(typed + "\n" + repo_ + "\n");
  EXPECT_EQ(Serve(root_ + "/nowhere").message(), "EOF");
  ASSERT_EQ(inputs_.size(), 1u);
  EXPECT_EQ(inputs_[0].SourceRepoPath, repo_);
  // How the log writer shows the NUL byte is its own affair.
  auto got = journal_.Entries();
  // Exactly one warning for the NUL path, matched by its start and its error text, not by how the
  // NUL byte is written.
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [this](const std::string& l) {
                            return l.rfind("WRN Unable to find contentspec.yaml in provided path [" +
                                               repo_ + "/contentspec.yaml",
                                           0) == 0 &&
                                   l.find(": invalid argument") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(got);
}

TEST_F(ServeTest, PromptRejectsContentSpecThatIsAFolder) {
  const std::string odd = root_ + "/odd";
  // contentspec.yaml exists but is a folder, which the prompt refuses with its own warning before
  // it takes the typed repo_.
  fs::create_directories(odd + "/contentspec.yaml");
  Console(repo_ + "\n");
  EXPECT_EQ(Serve(odd).message(), "EOF");
  EXPECT_TRUE(isSubsequence(
      {"WRN Provided path [" + odd +
           "] invalid: contentspec.yaml is a directory. Provide a directory containing a "
           "contentspec.yaml file:",
       "call Build " + repo_},
      journal_.Entries()));
}

TEST_F(ServeTest, EndOfConsoleInputAtThePromptEndsServe) {
  // The typed folder is missing too: one warning for the given folder and one for the typed one,
  // then end of input returns EOF before any build or folder.
  Console("nowhere-either\n");
  platform::Error err = Serve(root_ + "/nowhere");
  EXPECT_EQ(err.message(), "EOF");
  EXPECT_TRUE(inputs_.empty());
  auto got = journal_.Entries();
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& s) {
                            return s.rfind("WRN Unable to find contentspec.yaml", 0) == 0;
                          }),
            2);
  EXPECT_THAT(TempEntries(), IsEmpty());
}

// In the watch mode, a watcher error ends the run; the folders go with it.
TEST_F(ServeTest, WatcherErrorEndsTheWatchMode) {
  std::thread failer([this] {
    // Fail once the serve loop has started watching.
    for (int i = 0; i < 500 && watcher_->Added().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    watcher_->Fail(platform::Error::New("queue overflow"));
  });
  // disableRefresh false selects the watch mode, which returns only with the watcher's error.
  platform::Error err = Serve(repo_, /*disableRefresh=*/false);
  failer.join();
  EXPECT_EQ(err.message(), "queue overflow");
  // The repository's contentspec.yaml is among the watched paths.
  EXPECT_THAT(watcher_->Added(), ::testing::Contains(repo_ + "/contentspec.yaml"));
  EXPECT_TRUE(isSubsequence(
      {"call Build " + repo_,
       "INF Started local preview site. Visit http://localhost:" + std::to_string(port_) +
           " in your browser of choice.",
       "ERR Error while watching input directory for file changes. error=\"queue overflow\""},
      journal_.Entries()))
      << ::testing::PrintToString(journal_.Entries());
  EXPECT_THAT(TempEntries(), IsEmpty());
}

// Lists folders made elsewhere, as the run lists those it makes.
void ListDirs(TempDirs& dirs, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    // Add lists whatever its maker returns; here the maker only hands back the given path, so
    // nothing is made.
    ASSERT_TRUE(dirs.Add([&p]() -> platform::Result<std::string> { return p; }));
  }
}

TEST_F(ServeTest, CleanUpRemovesListedFoldersAndEmptiesTheList) {
  auto a = platform::MakeTempDir("a");
  auto b = platform::MakeTempDir("b");
  ASSERT_TRUE(a && b);
  platform::WriteFile(*a + "/f", "x", 0644);
  // The third path was never made; CleanUp passes over it without a log line, as the empty journal
  // shows.
  ListDirs(server_->TempDirs, {*a, *b, root_ + "/never-made"});
  server_->CleanUp();
  EXPECT_FALSE(fs::exists(*a));
  EXPECT_FALSE(fs::exists(*b));
  EXPECT_THAT(server_->TempDirs.List(), IsEmpty());
  EXPECT_THAT(journal_.Entries(), IsEmpty());
}

TEST_F(ServeTest, CleanUpLogsAFolderItCannotRemove) {
  // A path below a regular file cannot be examined, so it cannot be removed.
  const std::string file = root_ + "/plain";
  platform::WriteFile(file, "", 0644);
  auto b = platform::MakeTempDir("b");
  ASSERT_TRUE(b.has_value());
  // The failing entry comes first, so the test shows that removal goes on after a failure.
  ListDirs(server_->TempDirs, {file + "/sub", *b});
  server_->CleanUp();
  auto got = journal_.Entries();
  ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
  EXPECT_THAT(got[0], ::testing::StartsWith("ERR Error cleaning temp directory. Please delete "
                                            "manually: [" +
                                            file + "/sub] error="));
  EXPECT_FALSE(fs::exists(*b));  // the next folder is still tried
}

TEST_F(ServeTest, CleanUpGoesOnPastAnEntryItCannotRemoveAndNamesIt) {
  auto a = platform::MakeTempDir("a");
  auto b = platform::MakeTempDir("b");
  ASSERT_TRUE(a && b);
  // Three files in a, with `stuck` between two subfolders, so the test shows removal continues
  // past it within the folder.
  for (const char* f : {"/first/x", "/stuck", "/last/y"}) {
    platform::MkdirAll(fs::path(*a + f).parent_path(), 0755);
    platform::WriteFile(*a + f, "x", 0644);
  }
  // Immutable: root may remove anything else.
  const std::string stuck = *a + "/stuck";
  // The flag ioctls need an open descriptor of the file itself.
  platform::UniqueFd fd(::open(stuck.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  int flags = 0;
  // The comma operator sets the immutable bit and then writes the flags back; if reading or
  // writing them fails, this filesystem or process cannot set the bit and the test is skipped.
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags |= FS_IMMUTABLE_FL, ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0)) {
    GTEST_SKIP() << "no immutable files here";
  }
  ListDirs(server_->TempDirs, {*a, *b});
  server_->CleanUp();
  // Clears the bit again so that the folder can be removed at the end of the test.
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
  fd.reset();
  // One line naming folder a, carrying the unlinkat error of the stuck file; the other entries of
  // a and all of b are still removed.
  EXPECT_THAT(journal_.Entries(),
              ElementsAre("ERR Error cleaning temp directory. Please delete manually: [" + *a +
                          "] error=\"unlinkat " + stuck + ": operation not permitted\""));
  EXPECT_FALSE(fs::exists(*a + "/first"));
  EXPECT_FALSE(fs::exists(*a + "/last"));
  EXPECT_FALSE(fs::exists(*b));
  (void)platform::RemoveAll(*a);
}

// A run that has used up its descriptors still removes both folders.
TEST_F(ServeTest, FoldersAreRemovedWhenNoDescriptorIsLeft) {
  // The fake build writes a manifest into the build folder and then holds every free descriptor,
  // so the run must remove its folders with none left.
  std::optional<platform::testing::DescriptorsUsedUp> usedUp;
  server_->Build = [&usedUp](const embeddedbuild::BuildInput& in) {
    std::ofstream(in.DestinationBuildPath + "/manifest.json") << "{}";
    usedUp.emplace();
    embeddedbuild::BuildOutput out;
    out.result = std::make_shared<buildcommon::BuildResult>();
    return out;
  };
  Console("");
  platform::Error err = Serve(repo_);
  const auto left = TempEntries();
  ASSERT_TRUE(usedUp.has_value());
  EXPECT_GT(usedUp->held(), 0u);
  usedUp.reset();
  EXPECT_TRUE(err);  // the HTTP server cannot even listen
  EXPECT_THAT(left, IsEmpty());
}

TEST(WriteConfigFileTest, WritesSettingsIntoANewSiteFolder) {
  const platform::testing::TempDir dir("site");
  ASSERT_FALSE(dir.path().empty());
  // Missing parent folders are made; a path that is a regular file makes the write fail, which a
  // true Error shows.
  PreviewServer s;
  ASSERT_FALSE(s.writeConfigFile(dir / "deep/static"));
  EXPECT_EQ(platform::ReadFile(dir / "deep/static/settings.json").value(),
            R"({"baseUrl":"","endpoints":{"static":"/builds","reload":"/file-change-stream"}})");
  platform::WriteFile(dir / "file", "", 0644);
  EXPECT_TRUE(s.writeConfigFile(dir / "file"));
}

// Every build of a run carries the run's stop token, through which the
// interrupt stops the running build; nothing stops it before then.
TEST_F(ServeTest, EveryBuildCarriesTheRunsStopToken) {
  Console("\n");  // one rebuild, then the end of console input
  EXPECT_EQ(Serve(repo_).message(), "EOF");
  ASSERT_EQ(inputs_.size(), 2u);
  for (const auto& in : inputs_) {
    // Each build's token can be stopped, and none has been stopped yet.
    EXPECT_TRUE(in.Stop.stop_possible());
    EXPECT_FALSE(in.Stop.stop_requested());
  }
  // Stopping through the runner reaches every recorded input, so all builds of the run share one
  // stop source.
  PreviewServerTesting::Runner(*server_).StopBuild();
  for (const auto& in : inputs_) EXPECT_TRUE(in.Stop.stop_requested());
}

// The interrupt freezes the run's folders: none is listed after that, and
// those listed before are removed. In a process of its own, which a frozen
// list cannot leave otherwise.
TEST_F(ServeTest, TheInterruptFreezesTheRunsFolders) {
  // The threadsafe style runs the child as a fresh execution of the test binary, so the threads
  // started there belong to it alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto frozenRun = [this] {
    // Listed before the freeze, so RemoveFrozenTempDirs must remove it.
    auto listed = server_->TempDirs.Make("frozen");
    Interruptible& run = PreviewServerTesting::AsInterruptible(*server_);
    run.FreezeTempDirs();
    std::atomic<bool> made{false};
    // An Add after the freeze must not call its maker; the detached thread may still be inside
    // Add, so the child ends with _Exit rather than returning.
    std::thread([&] {
      (void)server_->TempDirs.Add([&]() -> platform::Result<std::string> {
        made = true;
        return root_ + "/late";
      });
    }).detach();
    // Not timed: a list that is not frozen takes the folder within this.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const bool removed = listed && run.RemoveFrozenTempDirs().empty() && !fs::exists(*listed);
    // Exit code 0 only when the late maker never ran, and the removal reported no failure and left
    // no folder.
    std::_Exit(!made && removed ? 0 : 1);
  };
  EXPECT_EXIT(frozenRun(), ::testing::ExitedWithCode(0), "");
}

// Once the interrupt has frozen the run's folders (and then shuts the
// sockets down), the serve loop starts no server.
TEST_F(ServeTest, NoServerStartsOnceTheFoldersAreFrozen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto frozenRun = [this] {
    blockInterruptSignal();  // so that only the interrupt's task takes it
    std::promise<void> frozen;
    std::shared_future<void> isFrozen = frozen.get_future().share();
    // The first build freezes the list from another thread and returns only after that, so
    // everything the run does next happens with TempDirs frozen.
    server_->Build = [&](const embeddedbuild::BuildInput&) {
      // By another thread, as the interrupt's task does it.
      std::thread([&] {
        PreviewServerTesting::AsInterruptible(*server_).FreezeTempDirs();
        frozen.set_value();
      }).detach();
      isFrozen.wait();
      return embeddedbuild::BuildOutput{std::make_shared<buildcommon::BuildResult>(), {}};
    };
    // Detached, since the run may never return; the child ends by _Exit.
    std::thread([this] { (void)Serve(repo_); }).detach();
    isFrozen.wait();
    // Not timed: a server started regardless listens within this.
    for (int i = 0; i < 30; ++i) {
      if (testing::RawConn(port_).ok()) std::_Exit(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(frozenRun(), ::testing::ExitedWithCode(0), "");
}

// The interrupt stops the running build through its token before it ends
// the process. In a process of its own (the interrupt ends it), started
// afresh, so that the interrupt's task is started there.
TEST_F(ServeTest, TheInterruptStopsTheRunningBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto interruptedRun = [this] {
    blockInterruptSignal();  // so that only the interrupt's task takes it
    std::promise<void> building;
    // The build registers a callback on its token that writes to stderr, signals that it runs and
    // sleeps; EXPECT_EXIT wants that line and exit code 0, so the interrupt must both stop the
    // build and end the process.
    server_->Build = [&](const embeddedbuild::BuildInput& in) {
      std::stop_callback stopped(in.Stop, [] {
        constexpr std::string_view kSaid = "the running build was stopped\n";
        (void)!::write(2, kSaid.data(), kSaid.size());
      });
      building.set_value();
      std::this_thread::sleep_for(std::chrono::seconds(20));
      return embeddedbuild::BuildOutput{std::make_shared<buildcommon::BuildResult>(), {}};
    };
    std::thread serve([this] { (void)Serve(repo_); });
    // The signal is sent only once the build runs, so the interrupt finds a running build to stop.
    building.get_future().wait();
    ::kill(::getpid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    std::_Exit(3);  // the interrupt did not end the process
  };
  EXPECT_EXIT(interruptedRun(), ::testing::ExitedWithCode(0), "the running build was stopped");
}

// A build that the interrupt stops, the first or a rebuild, prints nothing
// of its own: no failure shows for an interrupt the user asked for. The build ends at once when
// stopped, while the interrupt task, which stops it, waits here (bounded)
// for such a line before it silences the other writers.
TEST_F(ServeTest, ABuildTheInterruptStopsPrintsNoFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // stoppedCall picks which build the interrupt hits: 1 is the first build, 2 the rebuild that the
  // typed line gives.
  auto interruptedBuild = [this](int stoppedCall) {
    blockInterruptSignal();  // so that only the interrupt's task takes it
    std::promise<void> building;
    int calls = 0;
    // Outlives the build: its end must not wait for the callback.
    std::optional<std::stop_callback<std::function<void()>>> stopped;
    server_->Build = [&](const embeddedbuild::BuildInput& in) {
      embeddedbuild::BuildOutput out;
      out.result = std::make_shared<buildcommon::BuildResult>();
      // Builds other than the chosen one succeed at once.
      if (++calls != stoppedCall) return out;
      // Runs on the stopping thread: for up to 500 ms it watches the log and exits with 4 if a
      // build failure line shows, so a failure printed after the stop fails the test.
      stopped.emplace(in.Stop, [this] {
        for (int i = 0; i < 50; ++i) {
          if (log_.Count("ERR Build failed to complete.") > 0) {
            constexpr std::string_view kSaid = "a failure was printed after the interrupt\n";
            (void)!::write(2, kSaid.data(), kSaid.size());
            std::_Exit(4);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      building.set_value();
      // Waits up to 20 s for the stop, then fails with an error, as a stopped build does.
      for (int i = 0; i < 20000 && !in.Stop.stop_requested(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      out.error = platform::Error::New("build stopped");
      return out;
    };
    Console("\n");
    std::thread serve([this] { (void)Serve(repo_); });
    // SIGHUP is sent only once the chosen build runs.
    building.get_future().wait();
    ::kill(::getpid(), SIGHUP);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    std::_Exit(3);  // the interrupt did not end the process
  };
  for (int stoppedCall : {1, 2}) {
    // Names the case in any failure, since both run through the same lambda.
    SCOPED_TRACE(stoppedCall);
    // Each case runs in a child process of its own.
    EXPECT_EXIT(interruptedBuild(stoppedCall), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace previews
