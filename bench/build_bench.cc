// Times Build against a plain durable copy of the same files.
//
// For each page count N it generates a repository of N pages, each in two
// locales (en-US and ja-JP), in folders of 20 pages nested three levels below
// content/, plus one static folder with an image per folder. It then times,
// each in a fresh child process, Build into an empty build folder and a plain
// durable copy of every page and image (read, write, fsync, one file after
// another), and prints both times, their ratio, Build's peak resident memory
// and the time per page. Each measurement is taken twice, alternating the
// two, and the faster run counts.
//
// With --large-page=M it instead builds a repository of 100 pages twice,
// without and with one more page of M MiB, and compares Build's peak
// resident memory: a page is read only for its front matter and copied
// file to file, so the large page should cost next to nothing.
//
// With --rebuild=N it times, in one process, the first build of N pages and
// rebuilds after a one-line save as the preview server makes them, three
// after the old entries of the last are gone and three back to back; it
// exits with status 1 when a quiet rebuild takes more than 1.2 times the
// first build.
//
//   build_bench [--dir=/tmp] [N ...]      (default N: 1000 5000 20000)
//   build_bench [--dir=/tmp] --large-page=400
//   build_bench [--dir=/tmp] --rebuild=20000
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "buildcommon/build_result.h"
#include "embeddedbuild/build.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/testing/pipe.h"
#include "platform/testing/temp_dir.h"
#include "platform/unique_fd.h"
#include "previews/console_output.h"
#include "previews/reload/broker.h"
#include "previews/preview_server.h"
#include "previews/preview_server_testing.h"

namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& data) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || ::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

std::string pageText(const std::string& title, int weight, std::mt19937& rng) {
  std::string s = fmt::format("---\ntitle: {}\nweight: {}\n---\n# {}\n\n", title, weight, title);
  // About 2 KiB of prose per page.
  static const char* kWords[] = {"deploy", "the", "stack", "and", "open", "console", "region",
                                 "policy", "select", "bucket", "a", "template", "review"};
  while (s.size() < 2048) {
    s += kWords[rng() % std::size(kWords)];
    s += (rng() % 12 == 0) ? ".\n" : " ";
  }
  return s;
}

// Folder paths (relative to content/, "" for content itself) of a tree with
// `count` folders, filled breadth first with a fan-out that reaches three
// levels below content/.
std::vector<std::string> folderTree(int count) {
  int fan = 1;
  while (1 + fan + fan * fan < count) ++fan;
  std::vector<std::string> folders{""};
  for (size_t i = 0; folders.size() < static_cast<size_t>(count); ++i) {
    for (int k = 0; k < fan && folders.size() < static_cast<size_t>(count); ++k) {
      folders.push_back(folders[i] + (folders[i].empty() ? "" : "/") + fmt::format("Section {:02}", k));
    }
  }
  return folders;
}

// Generates the repository and returns every page and image path relative
// to repo.
std::vector<std::string> generateRepo(const std::string& repo, int pages) {
  std::mt19937 rng(42);
  fs::create_directories(repo + "/content");
  fs::create_directories(repo + "/static/images");
  writeFile(repo + "/contentspec.yaml",
            "version: \"2.0\"\ndefaultLocaleCode: en-US\nlocaleCodes:\n  - ja\n");
  std::vector<std::string> files;
  const int folders = std::max(1, pages / 20);
  std::vector<std::string> tree = folderTree(folders);
  int made = 0;
  for (size_t f = 0; f < tree.size(); ++f) {
    std::string dir = "content" + (tree[f].empty() ? "" : "/" + tree[f]);
    fs::create_directories(repo + "/" + dir);
    int in_folder = (f + 1 == tree.size()) ? pages - made : std::min(20, pages - made);
    for (int p = 0; p < in_folder; ++p, ++made) {
      std::string name = p == 0 ? "index" : fmt::format("page-{:02}", p);
      for (const char* suffix : {"", ".ja"}) {
        std::string rel = fmt::format("{}/{}{}.md", dir, name, suffix);
        writeFile(repo + "/" + rel, pageText(fmt::format("Page {} {}", made, suffix), p + 1, rng));
        files.push_back(rel);
      }
    }
    std::string image(16384, '\0');
    for (char& c : image) c = static_cast<char>(rng());
    std::string rel = fmt::format("static/images/image-{:05}.png", f);
    writeFile(repo + "/" + rel, image);
    files.push_back(rel);
  }
  return files;
}

// The baseline: each file read whole, written, flushed, closed, in turn.
int durableCopy(const std::string& from, const std::string& to,
                const std::vector<std::string>& files) {
  std::set<std::string> made;
  std::vector<char> buf;
  for (const std::string& rel : files) {
    std::string dst = to + "/" + rel;
    std::string parent = fs::path(dst).parent_path();
    if (made.insert(parent).second) fs::create_directories(parent);
    platform::UniqueFd in(::open((from + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!in || ::fstat(in.get(), &st) != 0) return 1;
    buf.resize(static_cast<size_t>(st.st_size));
    if (::read(in.get(), buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) return 1;
    in.reset();
    platform::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) return 1;
    if (::write(out.get(), buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) return 1;
    if (::fsync(out.get()) != 0) return 1;
    // The close is part of a durable copy, so its error counts.
    if (out.Close() != 0) return 1;
  }
  return 0;
}

struct Run {
  double seconds = 0;
  double peak_mib = 0;
};

// Runs fn in a child process; gives its wall time and peak resident memory.
Run inChild(const std::function<int()>& fn) {
  ::sync();
  auto took = platform::testing::MakePipe();
  if (!took) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    took->read.reset();
    auto start = std::chrono::steady_clock::now();
    int rc = fn();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (::write(took->write.get(), &s, sizeof s) != sizeof s) rc = 1;
    ::_exit(rc);
  }
  took->write.reset();
  Run r;
  if (::read(took->read.get(), &r.seconds, sizeof r.seconds) != sizeof r.seconds) r.seconds = NAN;
  took->read.reset();
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "measured run failed\n");
    std::exit(1);
  }
  r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return r;
}

int runBuild(const std::string& repo, const std::string& out) {
  embeddedbuild::BuildInput in;
  in.SourceRepoPath = repo;
  in.DestinationBuildPath = out;
  in.ContentID = "content-id";
  in.SkipZVSChecks = true;
  in.ContentSpecMaxSizeBytes = 307200;
  embeddedbuild::BuildOutput o = embeddedbuild::Build(in);
  if (o.error) {
    std::fprintf(stderr, "Build: %s\n", o.error.message().c_str());
    return 1;
  }
  if (!o.result->Logs.empty()) {
    std::fprintf(stderr, "Build: %zu entries, first: %s\n", o.result->Logs.size(),
                 o.result->Logs[0].Message.c_str());
    return 1;
  }
  return 0;
}

// A page of `mib` MiB of prose, written piece by piece so that this process
// (whose memory the measured children start from) stays small.
void writeLargePage(const std::string& path, int mib) {
  std::mt19937 rng(7);
  std::string piece = pageText("Large", 1, rng);
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::string body;
  while (body.size() < (1u << 20)) body += piece.substr(piece.find("\n---\n") + 5);
  const size_t total = static_cast<size_t>(mib) << 20;
  size_t written = 0;
  for (const std::string* p = &piece; fd && written < total; p = &body) {
    size_t n = std::min(p->size(), total - written);
    if (::write(fd.get(), p->data(), n) != static_cast<ssize_t>(n)) break;
    written += n;
  }
  if (!fd || written < total) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

int largePage(const std::string& work, int mib) {
  fs::remove_all(work);
  const std::string repo = work + "/repo";
  generateRepo(repo, 100);
  auto peak = [&](const char* name) {
    double best = INFINITY;
    for (int round = 0; round < 2; ++round) {
      const std::string out = work + fmt::format("/build-{}-{}", name, round);
      fs::create_directories(out);
      best = std::min(best, inChild([&] { return runBuild(repo, out); }).peak_mib);
      fs::remove_all(out);
    }
    return best;
  };
  double without = peak("without");
  writeLargePage(repo + "/content/large.md", mib);
  double with = peak("with");
  std::printf("build peak RSS: %.1f MiB without, %.1f MiB with one %d MiB page: %.1f MiB more\n",
              without, with, mib, with - without);
  return with - without < 64 ? 0 : 1;
}

// The first build against rebuilds after a one-line save, in one process:
// the first into an empty build folder, as Serve makes it, and each rebuild
// through rebuildAndNotify (old entries out, build, metadata.json, "go").
// A quiet rebuild begins once the previous one's old entries are removed;
// back to back, it begins at once.
int rebuilds(const std::string& work, int pages, int rounds) {
  fs::remove_all(work);
  const std::string repo = work + "/repo";
  const std::string out = work + "/buildassets";
  generateRepo(repo, pages);
  fs::create_directories(out);
  fs::create_directories(work + "/web/static");
  writeFile(work + "/web/static/index.html", "<html>app</html>");
  platform::log::SetLevel(platform::log::Level::kError);
  previews::PreviewServer s;
  s.Build = [](const embeddedbuild::BuildInput& in) { return embeddedbuild::Build(in); };
  const auto broker = s.configureServer(out, work + "/web", repo + "/assets");
  const auto input = previews::PreviewServer::buildInputFor(repo, out);
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  };
  ::sync();
  auto t0 = Clock::now();
  embeddedbuild::BuildOutput first = s.Build(input);
  previews::createPlaceholderMetadataFile(out);
  const double firstSeconds = seconds(t0);
  if (first.error) {
    std::fprintf(stderr, "Build: %s\n", first.error.message().c_str());
    return 1;
  }
  std::printf("%d pages (%d files): first build %.3f s\n", pages, 2 * pages + pages / 20,
              firstSeconds);
  double worst = 0;
  for (const bool quiet : {true, false}) {
    for (int r = 1; r <= rounds; ++r) {
      std::ofstream(repo + "/content/index.md", std::ios::app) << fmt::format("\nSaved {}.\n", r);
      double removal = 0;
      if (quiet) {
        auto w0 = Clock::now();
        previews::BuildTrash* trash = previews::PreviewServerTesting::Runner(s).trash();
        while (trash != nullptr && trash->HoldsAny()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        removal = seconds(w0);
        ::sync();
      }
      t0 = Clock::now();
      if (platform::Error err = s.rebuildAndNotify(input, *broker)) {
        std::fprintf(stderr, "rebuild: %s\n", err.message().c_str());
        return 1;
      }
      const double took = seconds(t0);
      if (quiet) worst = std::max(worst, took);
      std::printf("  rebuild %d (%s): %.3f s, %.2fx the first%s\n", r,
                  quiet ? "quiet" : "back to back", took, took / firstSeconds,
                  quiet ? fmt::format(" (old entries of the last removed {:.2f} s after it)",
                                      removal)
                              .c_str()
                        : "");
      std::fflush(stdout);
    }
  }
  s.stopServing();
  // For comparison, the way rebuilds went before: the old entries removed
  // one by one before the build.
  for (int r = 1; r <= rounds; ++r) {
    std::ofstream(repo + "/content/index.md", std::ios::app) << fmt::format("\nAgain {}.\n", r);
    ::sync();
    t0 = Clock::now();
    auto entries = platform::ListDir(out);
    if (!entries) return 1;
    for (const auto& e : *entries) (void)platform::RemoveAll(out + "/" + e.name);
    const double removal = seconds(t0);
    (void)s.Build(input);
    previews::createPlaceholderMetadataFile(out);
    const double took = seconds(t0);
    std::printf("  removed in place, then built (before): %.3f s, %.2fx the first (removal %.3f s)\n",
                took, took / firstSeconds, removal);
    std::fflush(stdout);
  }
  std::printf("slowest quiet rebuild / first build: %.2f (goal 1.2)\n", worst / firstSeconds);
  return worst <= 1.2 * firstSeconds ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = fs::temp_directory_path().string();
  std::vector<int> counts;
  int large_mib = 0;
  int rebuild_pages = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--dir=")) {
      base = a.substr(6);
    } else if (a.starts_with("--large-page=")) {
      large_mib = std::atoi(a.c_str() + 13);
    } else if (a.starts_with("--rebuild=")) {
      rebuild_pages = std::atoi(a.c_str() + 10);
    } else {
      counts.push_back(std::atoi(a.c_str()));
    }
  }
  if (counts.empty()) counts = {1000, 5000, 20000};
  const platform::testing::TempDir work_dir("build_bench", base);
  if (work_dir.path().empty()) {
    std::perror(base.c_str());
    return 1;
  }
  const std::string& work = work_dir.path();
  if (large_mib > 0) return largePage(work, large_mib);
  if (rebuild_pages > 0) return rebuilds(work, rebuild_pages, 3);
  std::printf("%7s %7s %9s %9s %6s %14s %13s\n", "pages", "files", "build_s", "copy_s", "ratio",
              "build_peak_MiB", "build_us/page");
  std::vector<std::pair<int, double>> per_page;
  for (int n : counts) {
    fs::remove_all(work);
    const std::string repo = work + "/repo";
    std::vector<std::string> files = generateRepo(repo, n);
    Run best_build{INFINITY, 0}, best_copy{INFINITY, 0};
    for (int round = 0; round < 2; ++round) {
      const std::string out = work + fmt::format("/build-{}", round);
      const std::string copy = work + fmt::format("/copy-{}", round);
      fs::create_directories(out);
      Run c = inChild([&] { return durableCopy(repo, copy, files); });
      Run b = inChild([&] { return runBuild(repo, out); });
      best_copy.seconds = std::min(best_copy.seconds, c.seconds);
      best_build.seconds = std::min(best_build.seconds, b.seconds);
      best_build.peak_mib = std::max(best_build.peak_mib, b.peak_mib);
      fs::remove_all(out);
      fs::remove_all(copy);
    }
    double us = best_build.seconds * 1e6 / n;
    per_page.emplace_back(n, us);
    std::printf("%7d %7zu %9.3f %9.3f %6.2f %14.1f %13.1f\n", n, files.size(), best_build.seconds,
                best_copy.seconds, best_build.seconds / best_copy.seconds, best_build.peak_mib, us);
    std::fflush(stdout);
  }
  if (per_page.size() > 1) {
    std::printf("per-page time at %d pages / at %d pages: %.2f\n", per_page.back().first,
                per_page.front().first, per_page.back().second / per_page.front().second);
  }
  return 0;
}
