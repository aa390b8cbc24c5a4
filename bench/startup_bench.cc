// What the catalog's registration adds to the tool's start-up.
//
// Two measures. First, whole processes: this binary starts itself again as a
// child that creates the framework's registries and either stops there or
// also registers the catalog, then exits; the parent times spawn to exit,
// alternating the two kinds, and compares the medians. Second, in process:
// the registration alone on fresh registries, best of several runs.
//
//   ninja -C build startup_bench && build/bench/startup_bench [runs]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pelvarmodel/registry.h"
#include "pelvarmodel/service.h"
#include "vellora/registration.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Spawns this binary with one argument and waits for it; the wall time in ms.
double RunChild(const char* self, const char* mode) {
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = Millis(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child %s failed\n", mode);
    std::exit(1);
  }
  return ms;
}

int Child(const std::string& mode) {
  pelvarmodel::InitRegistries();
  if (mode == "--child-with") vellora::RegisterCatalog();
  // Make sure the work is not optimised away: 39 operations must be there.
  const auto ops = pelvarmodel::LookupService("ContentCatalog").Ops().size();
  return (mode == "--child-with") == (ops == 39) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]).starts_with("--child-")) return Child(argv[1]);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const char* self = "/proc/self/exe";
  char path[4096];
  const ssize_t n = readlink(self, path, sizeof(path) - 1);
  if (n > 0) {
    path[n] = '\0';
    self = path;
  }

  std::vector<double> without, with;
  for (int i = 0; i < runs; ++i) {
    without.push_back(RunChild(self, "--child-without"));
    with.push_back(RunChild(self, "--child-with"));
  }
  const double m_without = Median(without), m_with = Median(with);
  std::printf("process start to exit, median of %d: without catalog %.2f ms, with catalog %.2f ms, "
              "difference %.2f ms\n",
              runs, m_without, m_with, m_with - m_without);

  std::vector<double> in_process;
  for (int i = 0; i < 20; ++i) {
    pelvarmodel::FreshRegistriesForTest fresh;
    pelvarmodel::InitRegistries();
    const auto start = Clock::now();
    vellora::RegisterCatalog();
    in_process.push_back(Millis(Clock::now() - start));
  }
  std::printf("registration alone, in process: best %.3f ms, median %.3f ms\n",
              *std::min_element(in_process.begin(), in_process.end()), Median(in_process));
  const bool met = m_with - m_without <= 20.0;
  std::printf("goal (at most 20 ms more with the registration): %s\n", met ? "met" : "NOT met");
  return met ? 0 : 1;
}
