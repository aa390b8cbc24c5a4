// The built tool end to end: it serves a copy of the sample repository, an
// open reload stream receives "go" after a page is edited, and the rebuilt
// manifest.json shows the edit.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "cmd/previews/subprocess_testing.h"
#include "platform/fsutil.h"
#include "platform/testing/run_folders.h"
#include "previews/httpserver/http_server_testing.h"

namespace previews {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    files[fs::relative(e.path(), dir).string()] =
        e.is_regular_file() ? platform::ReadFile(e.path().string()).value_or("?") : "<dir>";
  }
  return files;
}

TEST(ServeEndToEndTest, EditedPageReloadsTheTabWithARebuiltManifest) {
  const std::string zip =
      std::string(PREVIEWS_BINARY_DIR) + "/testdata/artifacts/v2/webapp/previews.zip";
  if (!fs::exists(cmd_previews::e2e::BinaryPath()) || !fs::exists(zip)) {
    GTEST_SKIP() << "the tool or the test web application is not built";
  }
  const platform::testing::RunFolders dirs("serve-e2e");
  ASSERT_FALSE(dirs.path().empty());
  const std::string& tmp = dirs.tmp();
  const std::string& repo = dirs.repo();
  fs::create_directories(tmp + "/__qvl_preview_cli_cache__");
  // The tool uses only a cache folder that nobody else can write.
  fs::permissions(tmp + "/__qvl_preview_cli_cache__", fs::perms::owner_all);
  fs::copy_file(zip, tmp + "/__qvl_preview_cli_cache__/previews.zip");
  fs::copy(std::string(PREVIEWS_SOURCE_DIR) + "/testdata/sample", repo,
           fs::copy_options::recursive);
  const auto before = Snapshot(repo);
  const int port = testing::FreePort();

  cmd_previews::e2e::RunOptions o;
  o.argv = {"previews",          "-input", repo, "-port", std::to_string(port), "-download-url",
            "http://127.0.0.1:1"};
  o.env = {{"TMPDIR", tmp}, {"NO_COLOR", "1"}};
  o.keep_stdin_open = true;
  o.timeout = std::chrono::seconds(60);
  cmd_previews::e2e::Child child(o);
  ASSERT_TRUE(child.Start());
  auto outHas = [](const std::string& text) {
    return [text](const std::string& out, const std::string&) {
      return out.find(text) != std::string::npos;
    };
  };
  ASSERT_TRUE(child.ReadUntil(outHas("Started local preview site.")));

  // The first build is served, the app too.
  testing::RawResponse manifest;
  for (int i = 0; i < 200 && manifest.status != 200; ++i) {
    manifest = testing::Fetch(port, "/builds/manifest.json");
    if (manifest.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(manifest.status, 200);
  EXPECT_THAT(manifest.body, Not(HasSubstr("Edited welcome")));
  EXPECT_EQ(testing::Fetch(port, "/").status, 200);

  testing::RawConn tab(port);
  ASSERT_TRUE(tab.Send("GET /file-change-stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(child.ReadUntil(outHas("Client added. 1 active browser sessions.")));

  std::string page = *platform::ReadFile(repo + "/content/index.md");
  const auto title = page.find("title:");
  ASSERT_NE(title, std::string::npos);
  page.replace(title, page.find('\n', title) - title, "title: Edited welcome");
  // The watches are set up after the start message, so on a slow machine
  // (a sanitizer build) the first save can come before them: save again
  // until a reload comes, a bounded number of times.
  std::string events;
  bool reloaded = false;
  for (int attempt = 0; attempt < 10 && !reloaded; ++attempt) {
    { std::ofstream(repo + "/content/index.md", std::ios::trunc) << page; }
    reloaded = tab.ReadUntil(events, "data: go\n\n", std::chrono::seconds(3));
  }
  ASSERT_TRUE(reloaded) << events;
  manifest = testing::Fetch(port, "/builds/manifest.json");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_THAT(manifest.body, HasSubstr("Edited welcome"));
  EXPECT_THAT(child.ReadUntil(outHas("File change detected in 1 file(s)")), true);

  ::kill(child.pid(), SIGINT);
  auto r = child.Wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Only the cache is left in the temporary folder, and the repository
  // holds nothing but the edit.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename());
  EXPECT_THAT(left, ::testing::ElementsAre("__qvl_preview_cli_cache__"));
  auto after = Snapshot(repo);
  after["content/index.md"] = before.at("content/index.md");
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace previews
