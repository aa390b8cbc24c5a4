// An interrupt (or SIGTERM, or SIGHUP) ends a running preview with status 0
// and removes both temporary folders: once while the first build runs (held
// up by a client configuration file that is a named pipe, which the build
// reads for a content spec that names a required deployable region, so the
// build waits for the test), and once while the tool waits at the folder
// prompt.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/previews/subprocess_testing.h"
#include "platform/testing/run_folders.h"
#include "platform/unique_fd.h"

namespace cmd_previews {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A web-application archive with one page, as the cache keeps it.
void writeCachedWebApp(const std::string& cacheDir) {
  fs::create_directories(cacheDir);
  // The tool uses only a cache folder that nobody else can write.
  fs::permissions(cacheDir, fs::perms::owner_all);
  int err = 0;
  zip_t* z = zip_open((cacheDir + "/previews.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  static const char kPage[] = "<html><body>preview</body></html>";
  zip_source_t* src = zip_source_buffer(z, kPage, sizeof kPage - 1, 0);
  ASSERT_GE(zip_file_add(z, "index.html", src, ZIP_FL_OVERWRITE), 0);
  ASSERT_EQ(zip_close(z), 0);
}

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dirs_.path().empty());
    fs::create_directories(dirs_.repo() + "/content");
    writeCachedWebApp(dirs_.tmp() + "/__qvl_preview_cli_cache__");
  }

  e2e::RunOptions options(const std::string& input) {
    e2e::RunOptions o;
    o.argv = {"previews", "-input", input, "-port", "1", "-download-url", "http://127.0.0.1:1"};
    o.cwd = dirs_.path();
    o.env = {{"TMPDIR", dirs_.tmp()}, {"NO_COLOR", "1"}};
    o.keep_stdin_open = true;
    return o;
  }

  std::vector<std::string> tempFolders(std::string_view prefix) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dirs_.tmp())) {
      std::string n = e.path().filename();
      if (n.rfind(prefix, 0) == 0) names.push_back(n);
    }
    return names;
  }

  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dirs_.tmp())) names.push_back(e.path().filename());
    return names;
  }

  platform::testing::RunFolders dirs_{"interrupttest"};
};

// SIGTERM (a session manager) and SIGHUP (a closed terminal) end the tool
// exactly as the console interrupt does.
class EndingSignalTest : public InterruptTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_P(EndingSignalTest, DuringTheFirstBuild) {
  std::ofstream(dirs_.repo() + "/contentspec.yaml")
      << "version: \"2.0\"\ndefaultLocaleCode: en-US\nzvsAccountConfig:\n"
         "  regionConfiguration:\n    deployableRegions:\n      required: [zv-east-1]\n";
  const std::string config = dirs_.path() + "/zvs-config";
  ASSERT_EQ(::mkfifo(config.c_str(), 0644), 0);
  e2e::RunOptions o = options(dirs_.repo());
  o.env.emplace_back("ZVS_CONFIG_FILE", config);
  e2e::Child child(o);
  ASSERT_TRUE(child.Start());

  // The build has opened the configuration once a writer can open the pipe.
  platform::UniqueFd writer;
  for (int i = 0; i < 300 && !writer; ++i) {
    writer.reset(::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!writer) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(writer) << "the build never read the client configuration";
  EXPECT_EQ(tempFolders("static").size(), 1u);
  EXPECT_EQ(tempFolders("buildassets").size(), 1u);

  ASSERT_EQ(::kill(child.pid(), GetParam()), 0);
  e2e::RunResult r = child.Wait();
  writer.reset();  // held until the tool has ended, so that its read never ends
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("INF Major version: "));
  EXPECT_THAT(leftovers(), ElementsAre("__qvl_preview_cli_cache__"));
}

TEST_F(InterruptTest, AtTheFolderPrompt) {
  fs::create_directories(dirs_.path() + "/no-spec-here");
  e2e::Child child(options(dirs_.path() + "/no-spec-here"));
  ASSERT_TRUE(child.Start());
  ASSERT_TRUE(child.ReadUntil([](const std::string& out, const std::string&) {
    return out.find("Provide an updated directory:") != std::string::npos;
  }));
  EXPECT_EQ(tempFolders("static").size(), 1u);
  EXPECT_EQ(tempFolders("buildassets").size(), 1u);
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  e2e::RunResult r = child.Wait();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(leftovers(), ElementsAre("__qvl_preview_cli_cache__"));
}

}  // namespace
}  // namespace cmd_previews
