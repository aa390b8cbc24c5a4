// Checks the packed test web application and the local artifact server: the
// manifest's digest matches the archive, the archive unpacks to the sources,
// and the cache downloads and installs it from a running artifact_server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/sha384.h"
#include "platform/testing/pipe.h"
#include "platform/testing/read_file.h"
#include "platform/testing/temp_dir.h"
#include "previews/webapp/cache.h"
#include "previews/webapp/util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Both paths come from build-defined macros: the tests read the packed manifest and archive under
// kArtifacts and compare unpacked files against the originals under kSources.
const fs::path kArtifacts = PREVIEWS_ARTIFACTS_DIR;
const fs::path kSources = fs::path(PREVIEWS_SOURCE_DIR) / "testdata" / "webapp";

using platform::testing::ReadFile;
using platform::testing::TempDir;

// Runs artifact_server on a free port until destruction.
class ArtifactServerProcess {
 public:
  // If the pipe cannot be made, the constructor returns with pid_ still -1 and url_ empty, so the
  // destructor kills nothing and the test stops at its empty url() check.
  explicit ArtifactServerProcess(const fs::path& root) {
    auto out = platform::testing::MakePipe();
    if (!out) return;
    pid_ = ::fork();
    // fork returned 0 in the child, which execs the server; _exit(127) runs only when exec fails,
    // so the child never returns into the test code.
    if (pid_ == 0) {
      // Both ends close on exec; the copy on standard output stays.
      ::dup2(out->write.get(), STDOUT_FILENO);
      ::execl(PREVIEWS_ARTIFACT_SERVER, PREVIEWS_ARTIFACT_SERVER, "-root", root.c_str(), "-port",
              "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The parent drops its write end so that, once the child exits, read sees end of file instead
    // of waiting out the poll timeout.
    out->write.reset();
    line_ = ReadLine(out->read.get());
    const size_t at = line_.find("http://127.0.0.1:");
    if (at != std::string::npos) url_ = line_.substr(at, line_.find(' ', at) - at);
  }
  // SIGTERM reaches the server's handler, which stops listening; waitpid then reaps the child so
  // no process outlives the test.
  ~ArtifactServerProcess() {
    // A failed fork also leaves -1 here, so only a real child is signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& url() const { return url_; }
  const std::string& line() const { return line_; }

 private:
  // The first line of output, waiting at most ten seconds.
  static std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  pid_t pid_ = -1;
  std::string line_;
  std::string url_;
};

// The manifest's app.path is relative to kArtifacts, its sha384sum must equal the hex SHA-384 of
// that file's bytes, and parseManifest must accept the manifest once it is serialized again.
TEST(WebAppArtifactsTest, ManifestDigestMatchesTheArchive) {
  const auto manifest = nlohmann::json::parse(ReadFile(kArtifacts / "v2" / "manifest.json"));
  const std::string path = manifest["app"]["path"];
  const std::string zip = ReadFile(kArtifacts / path);
  ASSERT_FALSE(zip.empty()) << path;
  EXPECT_EQ(manifest["app"]["sha384sum"], platform::Sha384Hex(zip));
  EXPECT_TRUE(previews::parseManifest(manifest.dump()).has_value());
}

// unzip returns the paths it wrote and an error. The archive must hold exactly index.html and
// app.js, each byte-for-byte equal to its source.
TEST(WebAppArtifactsTest, ArchiveUnpacksToTheSources) {
  TempDir tmp("artifacts_test");
  const fs::path out = tmp / "static";
  auto [paths, err] =
      previews::unzip((kArtifacts / "v2" / "webapp" / "previews.zip").string(), out.string());
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(paths, UnorderedElementsAre((out / "index.html").string(), (out / "app.js").string()));
  for (const char* name : {"index.html", "app.js"}) {
    EXPECT_EQ(ReadFile(out / name), ReadFile(kSources / name)) << name;
  }
}

// A real server process serves the artifacts folder to a cache whose folder is fresh, so the cache
// starts empty and the file it returns must match the packed archive.
TEST(ArtifactServerTest, CacheDownloadsTheWebAppFromIt) {
  ArtifactServerProcess server(kArtifacts);
  // An empty URL means no listening line arrived in time; the line that was read is printed to
  // explain the failure.
  ASSERT_FALSE(server.url().empty()) << "output: " << server.line();
  TempDir tmp("artifacts_test");
  previews::CacheOptions options;
  options.cacheDir = tmp / "cache";
  auto cache = previews::NewCache(server.url(), std::move(options));
  ASSERT_TRUE(cache.has_value()) << cache.error().message();

  auto got = (*cache)->GetLatestOrCachedWebAppPath();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(ReadFile(*got), ReadFile(kArtifacts / "v2" / "webapp" / "previews.zip"));
}

// secret.txt sits beside the served root. Fetching it through "/../" must give neither status 200
// nor its content, and a PUT must be refused and leave a.txt unchanged.
TEST(ArtifactServerTest, ServesReadOnlyAndNothingOutsideItsRoot) {
  TempDir tmp("artifacts_test");
  fs::create_directories(tmp / "root");
  std::ofstream(tmp / "root/a.txt") << "inside";
  std::ofstream(tmp / "secret.txt") << "outside";
  ArtifactServerProcess server(tmp / "root");
  ASSERT_FALSE(server.url().empty()) << "output: " << server.line();

  httplib::Client client(server.url());
  auto inside = client.Get("/a.txt");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->status, 200);
  EXPECT_EQ(inside->body, "inside");
  auto outside = client.Get("/../secret.txt");
  ASSERT_TRUE(outside);
  EXPECT_NE(outside->status, 200);
  EXPECT_THAT(outside->body, ::testing::Not(HasSubstr("outside")));
  auto put = client.Put("/a.txt", "changed", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_NE(put->status, 200);
  EXPECT_EQ(ReadFile(tmp / "root/a.txt"), "inside");
}

}  // namespace
