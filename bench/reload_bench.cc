// Reload latency: from the write of a page to the "go" event on an open
// reload stream, with the real watcher, the real 300 ms ticker and the real
// build of a repository of 100 pages.
//
// The preview server's serving and waiting phase run in this process (the
// web application is a stub page); a raw socket holds the reload stream.
// Each round waits a random time (so that writes fall anywhere in the
// ticker's period), rewrites one page and times until the next event. It
// prints the median, the 95th percentile and the worst round.
//
//   reload_bench [--pages=100] [--rounds=60] [--dir=/tmp]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "buildcommon/build_result.h"
#include "embeddedbuild/build.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/testing/temp_dir.h"
#include "platform/watcher/watcher.h"
#include "previews/console_output.h"
#include "previews/httpserver/http_server_testing.h"
#include "previews/preview_server.h"
#include "previews/preview_server_testing.h"
#include "previews/reload/broker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string pageText(const std::string& title, int weight, int round) {
  std::string s = fmt::format("---\ntitle: {}\nweight: {}\n---\n# {}\n\n", title, weight, title);
  for (int i = 0; i < 30; ++i) {
    s += fmt::format(
        "Paragraph {} of {} (round {}): set up the content account, open the "
        "console and follow the steps.\n\n",
        i, title, round);
  }
  return s;
}

// 100 pages in folders of 10, two levels deep, plus a static folder.
void makeRepo(const std::string& repo, int pages) {
  writeFile(repo + "/contentspec.yaml",
            "version: \"2.0\"\ndefaultLocaleCode: en-US\nparams:\n  product: Bench\n");
  writeFile(repo + "/content/index.md", pageText("Welcome", 1, 0));
  for (int i = 0; i < pages - 1; ++i) {
    const std::string dir = fmt::format("{}/content/part-{:02}", repo, i / 10);
    if (i % 10 == 0)
      writeFile(dir + "/index.md", pageText(fmt::format("Part {}", i / 10), i, 0));
    else
      writeFile(fmt::format("{}/page-{:03}.md", dir, i), pageText(fmt::format("Page {}", i), i, 0));
  }
  writeFile(repo + "/static/notes.txt", "notes");
}

std::string arg(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--" + name + "=", 0) == 0) return a.substr(name.size() + 3);
  }
  return def;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = std::stoi(arg(argc, argv, "pages", "100"));
  const int rounds = std::stoi(arg(argc, argv, "rounds", "60"));
  ::setenv("TMPDIR", arg(argc, argv, "dir", platform::TempDir()).c_str(), 1);
  platform::log::SetLevel(platform::log::Level::kError);

  const platform::testing::TempDir root_dir("reload-bench");
  const std::string& root = root_dir.path();
  if (root.empty()) return 1;
  const std::string repo = root + "/repo";
  const std::string build = root + "/build";
  makeRepo(repo, pages);
  writeFile(root + "/web/static/index.html", "<html>app</html>");
  fs::create_directories(build);

  previews::PreviewServer s;
  auto watcher = platform::NewWatcher();
  if (!watcher) {
    std::fprintf(stderr, "watcher: %s\n", watcher.error().message().c_str());
    return 1;
  }
  s.Watcher = std::move(*watcher);
  s.Build = [](const embeddedbuild::BuildInput& in) { return embeddedbuild::Build(in); };
  s.configureServer(build, root + "/web", repo + "/assets");
  const auto input = previews::PreviewServer::buildInputFor(repo, build);
  const auto firstStarted = platform::TheClock().FileNow();
  auto first = s.Build(input);
  previews::createPlaceholderMetadataFile(build);
  s.lastReloadTime = firstStarted;
  const int port = *s.startHTTPServerOn("127.0.0.1", 0);
  auto waiting = std::async(std::launch::async, [&] {
    return s.waitForChanges(input, repo + "/contentspec.yaml", false);
  });

  previews::testing::RawConn tab(port);
  tab.Send("GET /file-change-stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pause(50, 350);
  std::vector<double> ms;
  std::string got;
  for (int r = 1; r <= rounds; ++r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    const std::string page = fmt::format("{}/content/part-{:02}/page-{:03}.md", repo, (r % 9) + 0,
                                         (r % 9) * 10 + 1 + r % 9);
    const std::string target = fs::exists(page) ? page : repo + "/content/index.md";
    got.clear();
    const auto t0 = platform::TheClock().Now();
    writeFile(target, pageText("Edited", r, r));
    if (!tab.ReadUntil(got, "data: go\n\n", std::chrono::seconds(20))) {
      std::fprintf(stderr, "round %d: no event within 20 s\n", r);
      return 1;
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(platform::TheClock().Now() - t0).count());
  }

  // One timed build alone, for the split between waiting and building.
  const auto b0 = platform::TheClock().Now();
  auto again = embeddedbuild::Build(input);
  const double buildMs =
      std::chrono::duration<double, std::milli>(platform::TheClock().Now() - b0).count();

  std::printf(
      "reload latency, %d pages, %d rounds: median %.1f ms, p95 %.1f ms, max %.1f ms "
      "(one build alone: %.1f ms)\n",
      pages, rounds, percentile(ms, 0.5), percentile(ms, 0.95),
      *std::max_element(ms.begin(), ms.end()), buildMs);
  platform::log::SetLevel(platform::log::Level::kDisabled);
  previews::PreviewServerTesting::Serving(s).errors()->Send(platform::Error::New("bench over"));
  waiting.get();
  s.stopServing();
  return 0;
}
