// Fresh-request latency beside many open reload streams and clients that
// never read, and the time a rebuild's event takes to reach every stream.
//
// The HTTP server runs in this process with the preview's routes for a page
// and the reload stream. First --streams reload streams are opened, then
// --stuck clients each pipeline requests for a 1 MiB file and never read.
// Then --requests fresh connections, one after the other, each fetch a
// 5.6 KB page, once the server has settled; the bench prints the median, the 99th percentile and the
// worst. Last, one "go" is put on the broker's notifier and timed until
// every stream has its event.
//
//   stream_latency_bench [--streams=5000] [--stuck=500] [--requests=1000]
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "previews/reload/broker.h"
#include "previews/httpserver/http_server.h"
#include "previews/httpserver/http_server_testing.h"
#include "previews/serving/file_handler.h"
#include "previews/serving/router.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using previews::testing::RawConn;

std::string arg(int argc, char** argv, const std::string& name, const std::string& def) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with(prefix)) return a.substr(prefix.size());
  }
  return def;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int threadsOfThisProcess() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"),
                                        fs::directory_iterator()));
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = std::stoi(arg(argc, argv, "streams", "5000"));
  const int stuck = std::stoi(arg(argc, argv, "stuck", "500"));
  const int requests = std::stoi(arg(argc, argv, "requests", "1000"));

  platform::log::SetLevel(platform::log::Level::kWarn);
  // Both ends of every connection live in this process.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  const std::string root = *platform::MakeTempDir("streambench");
  std::ofstream(root + "/page.html") << std::string(5600, 'p');
  std::ofstream(root + "/big.bin") << std::string(1 << 20, 'b');

  auto broker = previews::NewSSEHandler();
  auto router = std::make_shared<previews::Router>();
  router->Handle("/", previews::validateCaseSensitivePathAndServe("", root, false));
  router->Handle("/file-change-stream",
                 [broker](const previews::Request& req, previews::Answer& res,
                          previews::Connection& conn) { broker->ServeHTTP(req, res, conn); });
  previews::HTTPServer server([router](const previews::Request& req, previews::Answer& res,
                                       previews::Connection& conn) {
    if (!router->Dispatch(req, res, conn)) res.status = 404;
  });
  server.SetLimits(static_cast<std::size_t>(streams + stuck + 1000), previews::kRequestHeadTimeout);
  const int port = *server.Bind("127.0.0.1", 0);
  std::thread serving([&] { (void)server.Serve(); });

  std::vector<std::unique_ptr<RawConn>> tabs;
  for (int i = 0; i < streams; ++i) {
    tabs.push_back(std::make_unique<RawConn>(port));
    tabs.back()->Send("GET /file-change-stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }
  std::string pipeline;
  for (int i = 0; i < 16; ++i) pipeline += "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> stuckConns;
  for (int i = 0; i < stuck; ++i) {
    stuckConns.push_back(std::make_unique<RawConn>(port));
    stuckConns.back()->Send(pipeline);
  }
  // Let the server take them all in: until its threads have not changed for
  // two seconds (at most a minute), as every client that never reads ends
  // up waiting with its socket full.
  {
    const auto limit = Clock::now() + std::chrono::seconds(60);
    int last = -1;
    int same = 0;
    while (same < 4 && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const int now = threadsOfThisProcess();
      same = now == last ? same + 1 : 0;
      last = now;
    }
  }
  std::printf("open: %d streams, %d clients that never read; %d threads in the process\n", streams,
              stuck, threadsOfThisProcess());

  std::vector<double> took;
  int failed = 0;
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    RawConn c(port);
    c.Send("GET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const std::string got = c.ReadAll();
    took.push_back(ms(Clock::now() - start));
    if (got.find("200 OK") == std::string::npos || got.size() < 5600) ++failed;
  }
  std::printf("after them: %d threads in the process\n", threadsOfThisProcess());
  std::sort(took.begin(), took.end());
  std::printf("fresh requests: %d, failed %d; median %.2f ms, p99 %.2f ms, p99.9 %.2f ms, worst %.2f ms\n",
              requests, failed, took[took.size() / 2], took[took.size() * 99 / 100],
              took[took.size() * 999 / 1000], took.back());

  // One event to every stream.
  const platform::UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, tabs[i]->fd(), &ev);
  }
  std::vector<std::string> got(tabs.size());
  std::size_t reached = 0;
  const auto start = Clock::now();
  (void)broker->Notifier->Send("go");
  std::vector<epoll_event> evs(256);
  while (reached < tabs.size() && Clock::now() - start < std::chrono::seconds(30)) {
    const int n = ::epoll_wait(ep.get(), evs.data(), static_cast<int>(evs.size()), 1000);
    for (int k = 0; k < n; ++k) {
      const auto i = evs[k].data.u64;
      char buf[4096];
      const ssize_t r = ::recv(tabs[i]->fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) {
        ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, tabs[i]->fd(), nullptr);
        continue;
      }
      const bool before = got[i].find("data: go\n\n") != std::string::npos;
      got[i].append(buf, static_cast<std::size_t>(r));
      if (!before && got[i].find("data: go\n\n") != std::string::npos) {
        ++reached;
        ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, tabs[i]->fd(), nullptr);
      }
    }
  }
  std::printf("event: reached %zu of %zu streams in %.1f ms\n", reached, tabs.size(),
              ms(Clock::now() - start));

  stuckConns.clear();
  tabs.clear();
  server.Stop();
  serving.join();
  (void)platform::RemoveAll(root);
  return reached == static_cast<std::size_t>(streams) && failed == 0 ? 0 : 1;
}
