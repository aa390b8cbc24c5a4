/*
 * Exercises the web-application cache against an HTTP server run inside the test process, whose
 * files, status codes and pacing each test sets. Each CacheTest gets a fresh temporary folder with
 * a 0700 cache folder two levels below it, and NewTestCache builds a Cache on that folder through
 * NewCache with a chosen time-out, size limits and an executable path that exists only when a test
 * writes it. Tests call the cacheIface methods, then check the returned path or error text, the
 * cached files, the request count per server path, and that no download file is left in the
 * folder. Tests on folder safety plant files, links and permissions under the cache folder's names
 * and compare listings taken before and after.
 */
#include "previews/webapp/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sha384.h"
#include "platform/testing/http_client_testing.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/read_file.h"
#include "platform/testing/temp_dir.h"

namespace previews {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using platform::testing::ReadFile;
using platform::testing::TempDir;

// Replaces the whole content of `path`; binary mode keeps the bytes exactly as given.
void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Uses lstat, so a link reports its own mode and not its target's; masking with 07777 keeps only
// the permission, set-id and sticky bits, so a folder made with mode 0700 compares equal to 0700u.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Names, link targets and contents of what a folder holds, for before-and-after
// comparisons; a path that is not a folder gives its own description.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> out;
  // A link is listed first, so a folder replaced by a link to an identical folder still compares
  // different.
  if (fs::is_symlink(dir)) out.push_back("link to " + fs::read_symlink(dir).string());
  // For a plain file the listing is its content, so a planted file that was overwritten shows as
  // changed.
  if (!fs::is_directory(dir)) {
    out.push_back("file " + ReadFile(dir));
    return out;
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string item = e.path().filename().string();
    // Entries that are links are listed by their target and never read, so taking a listing never
    // follows a planted link into the author's files.
    item += fs::is_symlink(e.path()) ? " -> " + fs::read_symlink(e.path()).string()
                                     : " = " + ReadFile(e.path());
    out.push_back(item);
  }
  // directory_iterator gives no fixed order; sorting makes two listings of the same content
  // compare equal.
  std::sort(out.begin(), out.end());
  return out;
}

// Used to give the manifest an upper-case digest, which the cache treats as a mismatch because the
// digest it computes is lower-case hex.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Builds a manifest with the keys parseManifest reads: the app's digest and path, and one CLI
// digest repeated under all six platform keys, so `cliSum` applies whichever platform runs the
// test. The default path is kAppURLPath without its leading slash, so the archive is requested at
// kAppURLPath on the server.
std::string ManifestFor(const std::string& appSum, const std::string& cliSum = "",
                        const std::string& appPath = "v2/app/previews-1.2.zip") {
  return "{\"app\":{\"version\":\"1.2\",\"sha384sum\":\"" + appSum + "\",\"path\":\"" + appPath +
         "\"},\"cli\":{\"version\":\"1.0.700.0\",\"sha384sums\":{"
         "\"windows/quillbuild.exe\":\"" + cliSum + "\",\"linux/quillbuild\":\"" + cliSum +
         "\",\"osx/quillbuild\":\"" + cliSum + "\",\"windows_arm/quillbuild.exe\":\"" + cliSum +
         "\",\"linux_arm/quillbuild\":\"" + cliSum + "\",\"osx_arm/quillbuild\":\"" + cliSum +
         "\"}},\"published\":\"2026-01-01T00:00:00Z\"}";
}

constexpr const char* kAppURLPath = "/v2/app/previews-1.2.zip";
// Two archives with different bytes and therefore different digests; kNewZip is longer, so a size
// limit can be set just below it.
const std::string kOldZip = "PK old archive bytes";
const std::string kNewZip = "PK new archive bytes, a little longer";

// An artifact server on 127.0.0.1 whose files the test sets, counting the
// requests per path. A path marked slow holds its answer until the test ends.
class ArtifactServer {
 public:
  ArtifactServer() {
    // Every GET goes through this one handler, which holds mu_ while it counts the hit and looks
    // up the file; waiting on released_ lets go of mu_ until the wait ends.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      // Counted before any wait, so a test can see that a request arrived while its answer is
      // still held.
      ++hits_[req.path];
      if (slow_.count(req.path) != 0) {
        // Waits at most 10 seconds, so a test that never calls Release still ends; the predicate
        // guards against spurious wake-ups.
        released_.wait_for(lock, 10s, [this] { return release_; });
      }
      auto it = files_.find(req.path);
      // A stalling path answers in chunks; the provider runs on the server's thread after this
      // handler has returned, so it takes mu_ again itself.
      if (it != files_.end() && stalling_.count(req.path) != 0) {
        // The body is captured by value, so a later Put for the same path cannot change an answer
        // already begun.
        const std::string body = it->second.second;
        res.set_chunked_content_provider(
            "application/octet-stream", [this, body](size_t, httplib::DataSink& sink) {
              // The first half, rounded down: a 37-byte body sends 18 bytes now and 19 after
              // Release.
              sink.write(body.data(), body.size() / 2);
              std::unique_lock wait(mu_);
              // If Release does not come within 10 seconds, only the first half is ever sent
              // before the answer ends.
              if (released_.wait_for(wait, 10s, [this] { return release_; })) {
                sink.write(body.data() + body.size() / 2, body.size() - body.size() / 2);
              }
              sink.done();
              return true;
            });
        return;
      }
      if (it == files_.end()) {
        // Unknown paths answer 404, the case of an archive or manifest missing from the server.
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain");
        return;
      }
      // A Put with a status other than 200 serves its body under that status, as an error page
      // would be served.
      res.status = it->second.first;
      res.set_content(it->second.second, "application/octet-stream");
    });
  }
  // Releases every held answer so that handler threads waiting on released_ can return; the
  // members are then destroyed in reverse order of declaration, local_ first.
  ~ArtifactServer() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    released_.notify_all();
  }

  // Replaces the file at `path`; requests that arrive afterwards see the new status and body.
  void Put(const std::string& path, const std::string& body, int status = 200) {
    std::lock_guard lock(mu_);
    files_[path] = {status, body};
  }
  // The whole answer waits for Release, so a client with a short time-out gives up before
  // receiving any byte.
  void MakeSlow(const std::string& path) {
    std::lock_guard lock(mu_);
    slow_[path] = true;
  }
  // Answers `path` with a first part of its body, then holds the rest until
  // Release.
  void SetStalling(const std::string& path, bool on) {
    std::lock_guard lock(mu_);
    if (on) {
      stalling_[path] = true;
    } else {
      stalling_.erase(path);
    }
  }
  // Lets every held answer go on.
  void Release() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    released_.notify_all();
  }
  // A path never requested reads 0; operator[] also adds it to the map.
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::string URL() const { return local_.URL(); }

 private:
  // Guards every map and release_, which the test thread and the server's handler threads share.
  std::mutex mu_;
  std::condition_variable released_;
  // Set by Release or the destructor and never reset, so from then on every slow or stalling path
  // answers at once.
  bool release_ = false;
  std::map<std::string, std::pair<int, std::string>> files_;
  std::map<std::string, bool> slow_;
  std::map<std::string, bool> stalling_;
  std::map<std::string, int> hits_;
  httplib::Server server_;
  // Declared after server_, so it is built once server_ exists and is destroyed before it.
  platform::httptest::LocalServer local_{server_};
};

class CacheTest : public ::testing::Test {
 protected:
  // The parent folders keep the default mode; only the cache folder itself is narrowed.
  CacheTest() {
    fs::create_directories(cacheDir_);
    // Whatever the umask: the cache uses only a folder nobody else can write.
    fs::permissions(cacheDir_, fs::perms::owner_all);
  }

  // Each call makes a new Cache on the same folder, so two caches from it behave like two
  // instances of the tool sharing one cache. The executable path names a file in tmp_ that only
  // the version test writes, so elsewhere the version check finds no executable.
  std::unique_ptr<Cache> NewTestCache(const std::string& base,
                                      std::chrono::milliseconds timeout = 15s,
                                      DownloadLimits limits = {}) {
    CacheOptions options;
    options.cacheDir = cacheDir_.string();
    options.httpTimeout = timeout;
    options.limits = limits;
    options.executablePath = tmp_ / "quillbuild";
    auto cache = NewCache(base, std::move(options));
    // A failed NewCache is reported without stopping the test; the caller then gets nullptr.
    EXPECT_TRUE(cache.has_value());
    return cache ? std::move(*cache) : nullptr;
  }
  void CacheZip(const std::string& data) { WriteFile(cacheDir_ / "previews.zip", data); }
  std::string CachedZip() { return ReadFile(cacheDir_ / "previews.zip"); }
  std::string ZipPath() const { return (cacheDir_ / "previews.zip").string(); }
  // Whatever the cache folder holds besides manifest.json and previews.zip.
  bool DownloadLeftBehind() const {
    // Any other name, such as a download file left behind, makes this true.
    for (const auto& e : fs::directory_iterator(cacheDir_)) {
      const std::string name = e.path().filename().string();
      if (name != "manifest.json" && name != "previews.zip") return true;
    }
    return false;
  }
  // Used where the artifact server must be unreachable, so the cache falls back to its cached
  // manifest.
  std::string Unreachable() const {
    return "http://127.0.0.1:" + std::to_string(platform::httptest::ClosedLoopbackPort());
  }

  // Declared before cacheDir_, which is built from it; members are initialised in declaration
  // order.
  TempDir tmp_{"cache_test"};
  fs::path cacheDir_ = tmp_ / "nested/__qvl_preview_cli_cache__";
  // Declared last, so it is destroyed first and releases held answers while the temporary folder
  // still exists.
  ArtifactServer server_;
};

TEST_F(CacheTest, NewCacheCreatesTheFolderWithItsParents) {
  // Neither "a" nor "b" exists yet, so NewCache must make both parents before the folder itself.
  const fs::path dir = tmp_ / "a/b/__qvl_preview_cli_cache__";
  CacheOptions options;
  options.cacheDir = dir.string();
  auto cache = NewCache(server_.URL(), std::move(options));
  ASSERT_TRUE(cache.has_value()) << cache.error().message();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ((*cache)->cacheDir(), dir.string());
  // The folder's own mode is 0700 whatever the umask, since it is compared exactly.
  EXPECT_EQ(ModeOf(dir), 0700u);
}

// A cache folder that somebody else made, or that others can write, or that
// is no folder at all, is left alone: the tool warns, naming it, and uses the
// same name followed by "-" and the user's id. What was planted there, links
// to the author's files included, stays as it was.
TEST_F(CacheTest, FolderThatOthersControlIsNotUsed) {
  const fs::path victim = tmp_ / "victim.txt";
  const fs::path other = tmp_ / "elsewhere";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
  };
  // Links named like the cache's two files and pointing at the author's file; had the cache
  // followed or written through them, the victim's content would change.
  auto plantLinks = [&](const fs::path& dir) {
    fs::create_symlink(victim, dir / "manifest.json");
    fs::create_symlink(victim, dir / "previews.zip");
  };
  std::vector<Case> cases = {
      {"writable by others",
       [&](const fs::path& dir) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms::all);
         plantLinks(dir);
       }},
      {"a link to a folder",
       [&](const fs::path& dir) {
         fs::create_directories(other);
         plantLinks(other);
         fs::create_directory_symlink(other, dir);
       }},
      {"writable by its group",
       [&](const fs::path& dir) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms::owner_all | fs::perms::group_all);
         plantLinks(dir);
       }},
      {"a plain file", [&](const fs::path& dir) { WriteFile(dir, "not a folder"); }},
  };
  // Changing a file's owner needs root, so this case runs only as root.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user", [&](const fs::path& dir) {
                       // create_directory with a second path copies the attributes of tmp_, and
                       // chmod then leaves the folder writable by its owner only, so only the
                       // owner check can reject it.
                       fs::create_directory(dir, tmp_.path());
                       ::chmod(dir.c_str(), 0755);
                       plantLinks(dir);
                       // lchown changes the owner of the link itself, not of the author's file it
                       // points to.
                       ASSERT_EQ(::lchown((dir / "manifest.json").c_str(), 65534, 65534), 0);
                       ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
                     }});
  }
  server_.Put("/v2/manifest.json", ManifestFor(platform::Sha384Hex(kNewZip)));
  server_.Put(kAppURLPath, kNewZip);
  for (const Case& c : cases) {
    WriteFile(victim, "the author's file");
    // `&c - cases.data()` is the case's index, giving each case a parent folder of its own so that
    // one case's planted files cannot affect the next.
    const fs::path dir =
        fs::path(tmp_ / ("case-" + std::to_string(&c - cases.data()))) / kCacheDirName;
    fs::create_directories(dir.parent_path());
    c.plant(dir);
    const auto before = Listing(dir);
    // The second name the cache tries: the first name, a dash and the effective user id.
    const fs::path own = dir.string() + "-" + std::to_string(::geteuid());

    // Captures the log lines written while NewCache runs, so the single warning can be counted and
    // read.
    platform::testing::LogCapture log({.level = std::nullopt});
    CacheOptions options;
    options.cacheDir = dir.string();
    auto cache = NewCache(server_.URL(), std::move(options));
    const std::vector<std::string> lines = log.Lines();
    ASSERT_TRUE(cache.has_value()) << c.name << ": " << cache.error().message();
    EXPECT_EQ((*cache)->cacheDir(), own.string()) << c.name;
    EXPECT_EQ(ModeOf(own), 0700u) << c.name;
    // Exactly one line, the warning naming both folders.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_THAT(lines[0], HasSubstr("WRN Not using cache directory [" + dir.string() +
                                    "], using [" + own.string() + "] instead"))
        << c.name;

    // The archive is then downloaded into the second folder and the path given is the one there.
    auto got = (*cache)->GetLatestOrCachedWebAppPath();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, (own / "previews.zip").string()) << c.name;
    EXPECT_EQ(ReadFile(own / "previews.zip"), kNewZip) << c.name;
    EXPECT_EQ(ReadFile(victim), "the author's file") << c.name;
    EXPECT_EQ(Listing(dir), before) << c.name;
  }
}

// When both names are taken, the run still starts: it uses a folder of a
// fresh name that it made itself (mode 0700), beside them, lists it with the
// run's folders and says so in one line. Nothing planted under either name
// is touched, and each run gets a folder of its own.
TEST_F(CacheTest, BothNamesTakenUsesAFolderOfThisRunOnly) {
  const fs::path victim = tmp_ / "victim.txt";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    // The reason text expected in the warning for each of the two names.
    std::string problem;
  };
  std::vector<Case> cases = {
      {"plain files", [](const fs::path& dir) { WriteFile(dir, "not a folder"); },
       "not a directory"},
      {"writable by others",
       [&](const fs::path& dir) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms::all);
         fs::create_symlink(victim, dir / "previews.zip");
       },
       "writable by other users"},
  };
  // Changing an owner needs root, so this case is added only when running as root.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user",
                     [&](const fs::path& dir) {
                       fs::create_directory(dir);
                       ::chmod(dir.c_str(), 0755);
                       fs::create_symlink(victim, dir / "previews.zip");
                       ASSERT_EQ(::lchown((dir / "previews.zip").c_str(), 65534, 65534), 0);
                       ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
                     },
                     "owned by another user"});
  }
  server_.Put("/v2/manifest.json", ManifestFor(platform::Sha384Hex(kNewZip)));
  server_.Put(kAppURLPath, kNewZip);
  for (const Case& c : cases) {
    WriteFile(victim, "the author's file");
    const fs::path parent = tmp_ / ("both-" + std::to_string(&c - cases.data()));
    fs::create_directories(parent);
    const fs::path dir = parent / kCacheDirName;
    const fs::path own = dir.string() + "-" + std::to_string(::geteuid());
    c.plant(dir);
    // The same thing is planted under both names, so both are refused for the same reason.
    c.plant(own);
    const auto before = std::make_pair(Listing(dir), Listing(own));

    std::vector<std::string> listed;
    auto open = [&] {
      CacheOptions options;
      options.cacheDir = dir.string();
      // The hook calls the maker that NewCache hands it and records the path, so the test can
      // check the folder is listed exactly once and is the one the cache uses.
      options.makeRunFolder = [&listed](const CacheOptions::FolderMaker& make) {
        auto made = make();
        if (made) listed.push_back(*made);
        return made;
      };
      return NewCache(server_.URL(), std::move(options));
    };
    platform::testing::LogCapture log({.level = std::nullopt});
    auto cache = open();
    const std::vector<std::string> lines = log.Lines();
    ASSERT_TRUE(cache.has_value()) << c.name << ": " << cache.error().message();
    const fs::path mine = (*cache)->cacheDir();
    EXPECT_EQ(listed, std::vector<std::string>{mine.string()}) << c.name;
    EXPECT_EQ(mine.parent_path(), parent) << c.name;
    // The fresh name starts with the second name and a dash; what follows is not checked.
    EXPECT_THAT(mine.filename().string(), StartsWith(own.filename().string() + "-")) << c.name;
    EXPECT_EQ(ModeOf(mine), 0700u) << c.name;
    struct stat st {};
    // lstat on the folder itself shows it is a real folder and not a link, owned by the effective
    // user.
    ASSERT_EQ(::lstat(mine.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) << c.name;
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[0], HasSubstr("WRN Not using cache directories [" + dir.string() + "] and [" +
                                    own.string() + "], using [" + mine.string() +
                                    "] for this run only: the web app is downloaded at every "
                                    "start until one of them can be used"))
        << c.name;
    // The warning also gives each name's reason, the two joined by a semicolon.
    EXPECT_THAT(lines[0], HasSubstr("cache directory " + dir.string() + ": " + c.problem + "; " +
                                    "cache directory " + own.string() + ": " + c.problem))
        << c.name;

    auto got = (*cache)->GetLatestOrCachedWebAppPath();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, (mine / "previews.zip").string()) << c.name;
    EXPECT_EQ(ReadFile(mine / "previews.zip"), kNewZip) << c.name;

    // A second NewCache while the first run's folder still exists must not reuse it.
    auto again = open();
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_NE((*again)->cacheDir(), mine.string()) << c.name << ": a second run's folder";
    EXPECT_EQ(ReadFile(victim), "the author's file") << c.name;
    EXPECT_EQ(std::make_pair(Listing(dir), Listing(own)), before) << c.name;
  }
}

// A folder of this run that cannot be made either fails the start, naming
// the name that was taken and why the last resort failed.
TEST_F(CacheTest, NoFolderAtAllFailsNamingIt) {
  const fs::path dir = tmp_ / kCacheDirName;
  const fs::path own = dir.string() + "-" + std::to_string(::geteuid());
  // Both names are plain files, so both are refused as not a directory; the hook never calls its
  // maker and returns its own error instead.
  WriteFile(dir, "a file");
  WriteFile(own, "a file too");
  CacheOptions options;
  options.cacheDir = dir.string();
  options.makeRunFolder = [](const CacheOptions::FolderMaker&) -> platform::Result<std::string> {
    return platform::Fail(platform::Error::New("no room"));
  };
  auto cache = NewCache(server_.URL(), std::move(options));
  ASSERT_FALSE(cache.has_value());
  // The error names only the second name, its reason, and then the hook's error.
  EXPECT_EQ(cache.error().message(),
            "cache directory " + own.string() + ": not a directory: no room");
}

// Links and pipes inside the user's own folder are never followed or waited
// on: the cached copies count as missing and are replaced, the link targets
// stay as they were.
TEST_F(CacheTest, LinksAndPipesInTheFolderAreNotFollowed) {
  const fs::path victim = tmp_ / "victim.zip";
  // The victim holds exactly the archive the manifest expects, so a cache that followed the link
  // would find a match and skip the download; one request shows it did not.
  WriteFile(victim, kOldZip);  // would match the manifest if the link were followed
  fs::create_symlink(victim, cacheDir_ / "previews.zip");
  fs::create_symlink(victim, cacheDir_ / "manifest.json");
  server_.Put("/v2/manifest.json", ManifestFor(platform::Sha384Hex(kOldZip)));
  server_.Put(kAppURLPath, kOldZip);

  auto got = NewTestCache(server_.URL())->GetLatestOrCachedWebAppPath();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(server_.Hits(kAppURLPath), 1);
  EXPECT_FALSE(fs::is_symlink(cacheDir_ / "previews.zip"));
  EXPECT_FALSE(fs::is_symlink(cacheDir_ / "manifest.json"));
  EXPECT_EQ(CachedZip(), kOldZip);
  EXPECT_EQ(ReadFile(victim), kOldZip);

  fs::remove(cacheDir_ / "previews.zip");
  // A pipe under the archive's name: opening it for reading would block until some writer
  // appeared, so the cache must treat it as missing and replace it.
  ASSERT_EQ(::mkfifo(ZipPath().c_str(), 0600), 0);
  got = NewTestCache(server_.URL())->GetLatestOrCachedWebAppPath();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(fs::is_regular_file(ZipPath()));  // reading a pipe would wait for ever
  EXPECT_EQ(CachedZip(), kOldZip);
  // The second Cache downloads again, because the pipe was not accepted as a cached archive.
  EXPECT_EQ(server_.Hits(kAppURLPath), 2);
}

// Two instances of the tool started together each end with an intact cache.
TEST_F(CacheTest, TwoInstancesDownloadingTogetherBothSucceed) {
  const std::string manifest = ManifestFor(platform::Sha384Hex(kNewZip));
  server_.Put("/v2/manifest.json", manifest);
  server_.Put(kAppURLPath, kNewZip);
  // Ten rounds give the two downloads many chances to overlap, and each round starts from an empty
  // cache so that both must download.
  for (int round = 0; round < 10; ++round) {
    fs::remove(cacheDir_ / "previews.zip");
    fs::remove(cacheDir_ / "manifest.json");
    // Two Cache objects on one folder, used from separate threads like two processes of the tool.
    auto a = NewTestCache(server_.URL());
    auto b = NewTestCache(server_.URL());
    platform::Result<std::string> gotA, gotB;
    std::thread ta([&] { gotA = a->GetLatestOrCachedWebAppPath(); });
    std::thread tb([&] { gotB = b->GetLatestOrCachedWebAppPath(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(gotA.has_value()) << round << ": " << gotA.error().message();
    ASSERT_TRUE(gotB.has_value()) << round << ": " << gotB.error().message();
    // Both downloads carry the same bytes, so whichever replaced the cached files last, they must
    // be whole.
    EXPECT_EQ(CachedZip(), kNewZip) << round;
    EXPECT_EQ(ReadFile(cacheDir_ / "manifest.json"), manifest) << round;
    EXPECT_FALSE(DownloadLeftBehind()) << round;
  }
}

// Downloads left by runs that ended on the way are removed at the next start;
// one that another running instance is writing stays and completes, and
// names that are not the cache's own download files stay as they are.
TEST_F(CacheTest, StaleDownloadsAreRemovedAtStartButNotOneBeingWritten) {
  CacheZip(kOldZip);
  server_.Put("/v2/manifest.json", ManifestFor(platform::Sha384Hex(kNewZip)));
  server_.Put(kAppURLPath, kNewZip);
  // The archive's answer sends its first half and then waits, so the writer's download file stays
  // open in the cache folder.
  server_.SetStalling(kAppURLPath, true);
  auto writer = NewTestCache(server_.URL());
  platform::Result<std::string> got;
  std::thread download([&] { got = writer->GetLatestOrCachedWebAppPath(); });
  auto downloads = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cacheDir_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("previews.zip.download.")) names.push_back(name);
    }
    return names;
  };
  // Polls for at most 5 seconds, 500 times 10 ms, until the server has seen the request and the
  // download file exists.
  for (int i = 0; i < 500 && (server_.Hits(kAppURLPath) == 0 || downloads().empty()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const std::vector<std::string> inProgress = downloads();
  ASSERT_EQ(inProgress.size(), 1u);

  // Names following the cache's download pattern: a cached file's name, ".download." and 16
  // hexadecimal digits.
  const std::vector<std::string> stale = {"previews.zip.download.0123456789abcdef",
                                          "manifest.json.download.fedcba9876543210"};
  // Names close to the pattern that must not match it: no suffix, a suffix that is not
  // hexadecimal, and an unrelated file.
  const std::vector<std::string> others = {"previews.zip.download", "previews.zip.download.notours",
                                           "notes.txt"};
  for (const auto& name : stale) WriteFile(cacheDir_ / name, "the start of a download");
  for (const auto& name : others) WriteFile(cacheDir_ / name, "kept");
  // Making a second cache runs removeStaleDownloads on the shared folder while the first download
  // is still being written.
  auto second = NewTestCache(server_.URL());
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(cacheDir_ / name)) << name;
  for (const auto& name : others) EXPECT_EQ(ReadFile(cacheDir_ / name), "kept") << name;
  // The file being written survives, so the writer can finish its download.
  EXPECT_TRUE(fs::exists(cacheDir_ / inProgress[0]));

  // Release sends the second half; the writer then renames its download over the cached archive,
  // leaving no download file.
  server_.Release();
  download.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(CachedZip(), kNewZip);
  EXPECT_FALSE(fs::exists(cacheDir_ / inProgress[0]));
}

// The server offers a different archive, so only a download could change the cache; no request and
// the old bytes show that the digest match was enough, while the manifest is still downloaded and
// stored.
TEST_F(CacheTest, MatchingCachedArchiveIsUsedWithoutDownload) {
  CacheZip(kOldZip);
  const std::string manifest = ManifestFor(platform::Sha384Hex(kOldZip));
  server_.Put("/v2/manifest.json", manifest);
  server_.Put(kAppURLPath, kNewZip);

  auto got = NewTestCache(server_.URL())->GetLatestOrCachedWebAppPath();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, ZipPath());
  EXPECT_EQ(server_.Hits(kAppURLPath), 0);
  EXPECT_EQ(CachedZip(), kOldZip);
  EXPECT_EQ(ReadFile(cacheDir_ / "manifest.json"), manifest);
}

TEST_F(CacheTest, ChangedOrMissingArchiveIsDownloadedAndInstalled) {
  // With and without an archive cached beforehand; in both cases the manifest's digest differs
  // from what is there, so the archive is downloaded.
  for (bool cachedBefore : {true, false}) {
    fs::remove(cacheDir_ / "previews.zip");
    auto cache = NewTestCache(server_.URL());
    if (cachedBefore) CacheZip(kOldZip);
    server_.Put("/v2/manifest.json", ManifestFor(platform::Sha384Hex(kNewZip)));
    server_.Put(kAppURLPath, kNewZip);

    auto got = cache->GetLatestOrCachedWebAppPath();
    ASSERT_TRUE(got.has_value()) << cachedBefore << ": " << got.error().message();
    EXPECT_EQ(*got, ZipPath());
    EXPECT_EQ(CachedZip(), kNewZip) << cachedBefore;
    EXPECT_FALSE(DownloadLeftBehind()) << cachedBefore;
  }
}

// Three ways a download fails the digest: an upper-case digest in the manifest, which never equals
// the lower-case computed one, an error page served with 500, and a 404 body. All three end in the
// same mismatch error rather than a status error, and the previous archive stays usable through
// GetCachedWebAppPath.
TEST_F(CacheTest, DownloadThatFailsItsDigestKeepsThePreviousArchive) {
  struct Case {
    std::string name;
    std::string manifestSum;
    int appStatus;
    std::string appBody;
  };
  const Case cases[] = {
      {"upper-case digest", Upper(platform::Sha384Hex(kNewZip)), 200, kNewZip},
      {"error page", platform::Sha384Hex(kNewZip), 500, "<html>Internal Server Error</html>"},
      {"missing archive", platform::Sha384Hex(kNewZip), 404, "not found"},
  };
  for (const Case& c : cases) {
    CacheZip(kOldZip);
    server_.Put("/v2/manifest.json", ManifestFor(c.manifestSum));
    server_.Put(kAppURLPath, c.appBody, c.appStatus);
    auto cache = NewTestCache(server_.URL());

    auto got = cache->GetLatestOrCachedWebAppPath();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), "hash (SHA384) of latest does not match") << c.name;
    EXPECT_EQ(CachedZip(), kOldZip) << c.name;
    EXPECT_FALSE(DownloadLeftBehind()) << c.name;
    auto fallback = cache->GetCachedWebAppPath();
    ASSERT_TRUE(fallback.has_value()) << c.name;
    EXPECT_EQ(*fallback, ZipPath()) << c.name;
  }
}

// The manifest written by the test is read when the server cannot be reached and is left as it
// was; the version check has no such fallback and fails.
TEST_F(CacheTest, UnreachableServerUsesTheCachedManifestAndArchive) {
  CacheZip(kOldZip);
  const std::string manifest = ManifestFor(platform::Sha384Hex(kOldZip));
  WriteFile(cacheDir_ / "manifest.json", manifest);
  auto cache = NewTestCache(Unreachable());

  auto got = cache->GetLatestOrCachedWebAppPath();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, ZipPath());
  EXPECT_EQ(ReadFile(cacheDir_ / "manifest.json"), manifest);
  EXPECT_FALSE(cache->CheckForNewToolVersion().has_value());
}

// With nothing cached and no server, both calls fail, and the stat error names the archive's path.
TEST_F(CacheTest, NoCacheAtAllFailsBothWays) {
  auto cache = NewTestCache(Unreachable());
  EXPECT_FALSE(cache->GetLatestOrCachedWebAppPath().has_value());
  auto got = cache->GetCachedWebAppPath();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "error accessing cached webapp path: stat " + ZipPath() +
                                       ": no such file or directory");

  // A Cache built directly with an empty folder, without NewCache, refuses before touching the
  // file system.
  Cache unset(server_.URL(), "", platform::NewCurlHttpClient(1s));
  ASSERT_FALSE(unset.GetCachedWebAppPath().has_value());
  EXPECT_EQ(unset.GetCachedWebAppPath().error().message(), "cache directory is not set");
}

// With an empty digest in the manifest and no cached archive, nothing is downloaded and the
// archive's path is still given, though no file is there.
TEST_F(CacheTest, EmptyManifestDigestWithoutArchiveGivesTheMissingPath) {
  server_.Put("/v2/manifest.json", ManifestFor(""));
  server_.Put(kAppURLPath, kNewZip);
  auto got = NewTestCache(server_.URL())->GetLatestOrCachedWebAppPath();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, ZipPath());
  EXPECT_FALSE(fs::exists(ZipPath()));
  EXPECT_EQ(server_.Hits(kAppURLPath), 0);
}

// A complete 200 answer replaces the cached manifest even when it is not JSON; the reading then
// fails, no archive is requested, and the old archive stays available through GetCachedWebAppPath.
TEST_F(CacheTest, ManifestThatIsNotJSONIsStoredAndFailsTheReading) {
  CacheZip(kOldZip);
  WriteFile(cacheDir_ / "manifest.json", ManifestFor(platform::Sha384Hex(kOldZip)));
  const std::string page = "<html><body>Welcome</body></html>";
  server_.Put("/v2/manifest.json", page, 200);
  auto cache = NewTestCache(server_.URL());

  EXPECT_FALSE(cache->GetLatestOrCachedWebAppPath().has_value());
  EXPECT_EQ(ReadFile(cacheDir_ / "manifest.json"), page);
  EXPECT_EQ(server_.Hits(kAppURLPath), 0);
  auto fallback = cache->GetCachedWebAppPath();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(CachedZip(), kOldZip);
}

// Only a complete download with a success status replaces the cached
// manifest; the run then goes on with the cached manifest and archive.
TEST_F(CacheTest, IncompleteErrorOrOversizedManifestKeepsTheCachedOne) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool stall;
    std::string errorHas;
  };
  // A body past 1 MiB: the padding alone is 1 << 20 bytes, plus the JSON around it.
  const std::string big = "{\"published\":\"" + std::string(1 << 20, 'x') + "\"}";
  const Case cases[] = {
      {"error page", 502, "<html><body>Bad Gateway</body></html>", false, "status 502"},
      {"not found", 404, "404 page not found", false, "status 404"},
      {"bad request from a proxy", 400, "{\"error\": \"bad request\"}", false, "status 400"},
      {"timed out", 200, ManifestFor(platform::Sha384Hex(kNewZip)), true, "timed out"},
      {"too large", 200, big, false, "the manifest is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    CacheZip(kOldZip);
    const std::string cached = ManifestFor(platform::Sha384Hex(kOldZip));
    WriteFile(cacheDir_ / "manifest.json", cached);
    server_.Put("/v2/manifest.json", c.body, c.status);
    server_.SetStalling("/v2/manifest.json", c.stall);
    // A 500 ms time-out, so the stalled case fails quickly.
    auto cache = NewTestCache(server_.URL(), 500ms);

    // The version check reports the failed manifest download itself; the web-app path then falls
    // back to the cached manifest.
    auto version = cache->CheckForNewToolVersion();
    ASSERT_FALSE(version.has_value()) << c.name;
    EXPECT_THAT(version.error().message(), HasSubstr(c.errorHas)) << c.name;
    auto got = cache->GetLatestOrCachedWebAppPath();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, ZipPath()) << c.name;
    EXPECT_EQ(ReadFile(cacheDir_ / "manifest.json"), cached) << c.name;
    EXPECT_EQ(CachedZip(), kOldZip) << c.name;
    EXPECT_FALSE(DownloadLeftBehind()) << c.name;
    // The cached manifest's digest matches the cached archive, so no archive request follows.
    EXPECT_EQ(server_.Hits(kAppURLPath), 0) << c.name;
  }
}

TEST_F(CacheTest, OversizedArchiveIsRefused) {
  CacheZip(kOldZip);
  server_.Put("/v2/manifest.json", ManifestFor(platform::Sha384Hex(kNewZip)));
  server_.Put(kAppURLPath, kNewZip);
  DownloadLimits limits;
  // One byte below the archive's size, so the download is refused.
  limits.webApp = kNewZip.size() - 1;
  auto got = NewTestCache(server_.URL(), 15s, limits)->GetLatestOrCachedWebAppPath();
  ASSERT_FALSE(got.has_value());
  // The error names the full URL and the limit in bytes.
  EXPECT_EQ(got.error().message(), "Get \"" + server_.URL() + kAppURLPath +
                                       "\": the web app archive is larger than " +
                                       std::to_string(limits.webApp) + " bytes");
  EXPECT_EQ(CachedZip(), kOldZip);
  EXPECT_FALSE(DownloadLeftBehind());
  // The default archive limit, 512 MiB.
  EXPECT_EQ(DownloadLimits{}.webApp, 512u << 20);
}

TEST_F(CacheTest, CachedManifestOverTheLimitIsNotRead) {
  // One byte past 1 MiB of spaces; the size error is reported, not a parse error.
  WriteFile(cacheDir_ / "manifest.json", std::string((1 << 20) + 1, ' '));
  auto got = NewTestCache(Unreachable())->GetLatestOrCachedWebAppPath();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), HasSubstr("larger than 1 MiB"));
}

TEST(ParseManifestTest, ErrorRepeatsOnlyTheStartOfABadToken) {
  // Each input puts a 100000-byte run where the parser stops, and the error must quote only the
  // start of it, staying under kMaxTokenInError plus 200 bytes.
  const std::string run(100000, 'a');
  const std::string inputs[] = {
      "{\"app\":\"" + run,                            // an unterminated text
      "{\"app\":t" + run,                             // a bad literal
      "{\"" + run,                                    // an unterminated key
      "{\"app\":1" + std::string(100000, '1') + "x",  // a number running into junk
  };
  for (const std::string& in : inputs) {
    auto got = parseManifest(in);
    ASSERT_FALSE(got.has_value()) << in.substr(0, 20);
    const std::string& message = got.error().message();
    EXPECT_THAT(message, StartsWith("invalid manifest: ")) << in.substr(0, 20);
    EXPECT_LT(message.size(), platform::log::kMaxTokenInError + 200) << message.substr(0, 400);
  }
}

TEST_F(CacheTest, SlowResponseFailsWithTheTimeOutAndKeepsTheArchive) {
  CacheZip(kOldZip);
  server_.Put("/v2/manifest.json", ManifestFor(platform::Sha384Hex(kNewZip)));
  server_.Put(kAppURLPath, kNewZip);
  // Held past the 300 ms time-out, so the archive download fails with the time-out error, checked
  // with Is rather than by its text.
  server_.MakeSlow(kAppURLPath);
  auto cache = NewTestCache(server_.URL(), 300ms);

  auto got = cache->GetLatestOrCachedWebAppPath();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(platform::kHttpTimeout)) << got.error().message();
  EXPECT_EQ(CachedZip(), kOldZip);
  EXPECT_FALSE(DownloadLeftBehind());
}

TEST_F(CacheTest, NewVersionLinkNamesTheDefaultServerEvenFromAMirror) {
  // The executable path that NewTestCache gives now exists, so its digest can be compared with the
  // manifest's.
  WriteFile(tmp_ / "quillbuild", "this build of the tool");
  const std::string ownSum = platform::Sha384Hex("this build of the tool");
  struct Case {
    std::string cliSum;
    std::string want;
  };
  // An equal digest gives empty, meaning no other build; a different digest, or an empty one in
  // the manifest, gives this platform's download link.
  const Case cases[] = {
      {ownSum, ""},
      {platform::Sha384Hex("a newer build"), *getCliDownloadLink(buildPlatformKey())},
      {"", *getCliDownloadLink(buildPlatformKey())},
  };
  for (const Case& c : cases) {
    server_.Put("/v2/manifest.json", ManifestFor("", c.cliSum));
    auto got = NewTestCache(server_.URL())->CheckForNewToolVersion();
    ASSERT_TRUE(got.has_value()) << c.cliSum << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.cliSum;
    if (!c.want.empty()) {
      // The link names the default server even though the manifest came from the local one.
      EXPECT_THAT(*got, StartsWith(PREVIEWS_DEFAULT_DOWNLOAD_URL "/v2/cli/"));
    }
  }
  // Each case makes a new Cache that downloads the manifest again.
  EXPECT_EQ(server_.Hits("/v2/manifest.json"), 3);
}

TEST_F(CacheTest, MirrorServesManifestAndArchive) {
  server_.Put("/v2/manifest.json", ManifestFor(platform::Sha384Hex(kNewZip)));
  server_.Put(kAppURLPath, kNewZip);
  // A trailing slash on the base URL still gives the same request paths, one request each.
  auto got = NewTestCache(server_.URL() + "/")->GetLatestOrCachedWebAppPath();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(server_.Hits("/v2/manifest.json"), 1);
  EXPECT_EQ(server_.Hits(kAppURLPath), 1);
}

TEST_F(CacheTest, MissingExecutableFailsTheVersionCheck) {
  server_.Put("/v2/manifest.json", ManifestFor(""));
  // The executable file in tmp_ was never written, so its digest cannot be computed and the check
  // fails.
  EXPECT_FALSE(NewTestCache(server_.URL())->CheckForNewToolVersion().has_value());
}

TEST(CliDownloadLinkTest, Table) {
  // Each supported key maps to a folder under /v2/cli/: darwin keys to the osx folders, arm64 keys
  // to the _arm folders, and the Windows builds end in .exe.
  const std::pair<std::string, std::string> cases[] = {
      {"windows_amd64", "/v2/cli/windows/quillbuild.exe"},
      {"linux_amd64", "/v2/cli/linux/quillbuild"},
      {"darwin_amd64", "/v2/cli/osx/quillbuild"},
      {"windows_arm64", "/v2/cli/windows_arm/quillbuild.exe"},
      {"linux_arm64", "/v2/cli/linux_arm/quillbuild"},
      {"darwin_arm64", "/v2/cli/osx_arm/quillbuild"},
  };
  for (const auto& [key, path] : cases) {
    auto got = getCliDownloadLink(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, PREVIEWS_DEFAULT_DOWNLOAD_URL + path) << key;
  }
  // A key outside the table is an error that names it.
  auto bad = getCliDownloadLink("plan9_mips");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "detected architecture and operating system does not match a supported OS "
            "(windows/linux/darwin). Detected: plan9_mips");
}

TEST(ParseManifestTest, ReadsTextsAndIgnoresTheRest) {
  // Unknown keys at any level, a number and a list under them, and a null are accepted; absent
  // keys and the null stay empty.
  auto m = parseManifest(
      R"({"app":{"sha384sum":"abc","path":"p.zip","extra":1},"cli":{"sha384sums":)"
      R"({"linux/quillbuild":"l","osx_arm/quillbuild":"m"}},"published":null,"other":[1]})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->App.SHA384Sum, "abc");
  EXPECT_EQ(m->App.Path, "p.zip");
  EXPECT_EQ(m->App.Version, "");
  EXPECT_EQ(m->CLI.SHA384Sums.Linux, "l");
  EXPECT_EQ(m->CLI.SHA384Sums.OSXArm, "m");
  EXPECT_EQ(m->CLI.SHA384Sums.Windows, "");
  EXPECT_EQ(m->Published, "");
}

TEST(ParseManifestTest, RejectsWhatIsNotAManifest) {
  // Empty input, non-JSON, top-level values that are not objects, a number or boolean where a text
  // belongs, a text where an object belongs, and an unfinished object.
  const std::string inputs[] = {
      "", "<html></html>", "[1,2]", "\"text\"", R"({"app":{"sha384sum":5}})",
      R"({"app":"x"})", R"({"cli":{"sha384sums":{"linux/quillbuild":true}}})", R"({"app":{})",
  };
  for (const std::string& in : inputs) {
    EXPECT_FALSE(parseManifest(in).has_value()) << "input: " << in;
  }
}

TEST(ComputeSHA384SumTest, MissingFileFails) {
  // The error keeps the operating system's reason for the missing file.
  auto got = computeSHA384Sum("/nonexistent/previews.zip");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), HasSubstr("no such file or directory"));
}

// Every size limit of the downloads holds at its value and refuses one byte
// past it: the manifest from the server, the archive, the cached manifest.
TEST_F(CacheTest, SizeLimitsHoldAtTheirValueAndRefuseOneBytePast) {
  const std::uint64_t kManifestLimit = DownloadLimits{}.manifest;
  ASSERT_EQ(kManifestLimit, 1u << 20);
  // A manifest padded with white space, which JSON allows, to `size` bytes.
  auto padded = [](const std::string& zip, std::uint64_t size) {
    std::string m = ManifestFor(platform::Sha384Hex(zip));
    // `size` must be at least the manifest's own length; padding to 1000 gives an ordinary
    // manifest for the archive cases.
    return m + std::string(size - m.size(), ' ');
  };
  struct Case {
    std::string name;
    std::string served;  // the server's manifest; empty: the server is unreachable
    std::string cached;  // the cached manifest
    std::uint64_t webAppLimit;
    std::string zipAfter;  // the cached archive afterwards
    std::string errorHas;  // empty: the archive's path is given
  };
  const std::string old = ManifestFor(platform::Sha384Hex(kOldZip));
  // The cached-manifest cases set the archive limit to zero, which is never reached: the cached
  // manifest's digest matches the cached archive, so nothing is downloaded.
  const Case cases[] = {
      {"a manifest of the limit", padded(kNewZip, kManifestLimit), old, kNewZip.size(), kNewZip,
       ""},
      {"a manifest one byte past", padded(kNewZip, kManifestLimit + 1), old, kNewZip.size(),
       kOldZip, "the manifest is larger than 1 MiB"},
      {"an archive of the limit", padded(kNewZip, 1000), old, kNewZip.size(), kNewZip, ""},
      {"an archive one byte past", padded(kNewZip, 1000), old, kNewZip.size() - 1, kOldZip,
       "the web app archive is larger than"},
      {"a cached manifest of the limit", "", padded(kOldZip, kManifestLimit), 0, kOldZip, ""},
      {"a cached manifest one byte past", "", padded(kOldZip, kManifestLimit + 1), 0, kOldZip,
       "larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no cached manifest unless it sets one, and with the old archive
    // cached.
    fs::remove(cacheDir_ / "manifest.json");
    CacheZip(kOldZip);
    if (!c.cached.empty()) WriteFile(cacheDir_ / "manifest.json", c.cached);
    // An empty `served` puts an empty body, but those cases use the unreachable URL, so it is
    // never requested.
    server_.Put("/v2/manifest.json", c.served);
    server_.Put(kAppURLPath, kNewZip);
    DownloadLimits limits;
    limits.webApp = c.webAppLimit;
    auto cache = NewTestCache(c.served.empty() ? Unreachable() : server_.URL(), 15s, limits);
    // The version check must fail with the manifest size error in the too-large manifest case and
    // in no other.
    if (!c.served.empty()) {
      auto version = cache->CheckForNewToolVersion();
      const std::string error = version ? "" : version.error().message();
      EXPECT_EQ(error.find("the manifest is larger than") != std::string::npos,
                c.errorHas.starts_with("the manifest"))
          << error;
    }
    auto got = cache->GetLatestOrCachedWebAppPath();
    // A too-large manifest from the server still lets the path call succeed through the cached
    // manifest, which matches the old archive.
    if (c.errorHas.empty() || c.errorHas.starts_with("the manifest")) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().message(), HasSubstr(c.errorHas));
    }
    // The archive is replaced only where both the manifest and the archive were within their
    // limits.
    EXPECT_EQ(CachedZip(), c.zipAfter);
    EXPECT_FALSE(DownloadLeftBehind());
  }
}

}  // namespace
}  // namespace previews
