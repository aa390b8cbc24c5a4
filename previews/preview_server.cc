#include "previews/preview_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "embeddedbuild/build.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "platform/watcher/watcher.h"
#include "previews/build_snapshot.h"
#include "previews/cache.h"
#include "previews/console_output.h"
#include "previews/reload/broker.h"
#include "previews/preview_server_internal.h"
#include "previews/util.h"

namespace previews {
namespace {

namespace log = platform::log;

// The server whose folders an interrupt removes. One interrupt task serves the
// whole process; a server is armed by its Serve and disarmed when destroyed.
std::mutex interruptMu;
PreviewServer* armedServer = nullptr;  // guarded by interruptMu
std::once_flag interruptTaskStarted;

// The signals that end the tool: the console interrupt, and the requests to
// end that a session manager or a closed terminal send.
sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// Descriptors held back for the removal of the temporary folders, which
// needs one even when the run has used up all the others.
std::mutex reserveMu;
std::vector<platform::UniqueFd> reserveFds;  // guarded by reserveMu
constexpr int kReserveFds = 4;

void takeReserve() {
  std::lock_guard lock(reserveMu);
  while (reserveFds.size() < kReserveFds) {
    platform::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    reserveFds.push_back(std::move(fd));
  }
}

void releaseReserve() {
  std::lock_guard lock(reserveMu);
  reserveFds.clear();
}

// Removes a folder; when descriptors run short (the HTTP server may take the
// ones just freed), tries again a few times before giving up.
platform::Error removeDir(const std::string& dir) {
  platform::Error err = platform::RemoveAll(dir);
  for (int i = 0; i < 50 && err && err.Is(platform::kTooManyFiles); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    err = platform::RemoveAll(dir);
  }
  return err;
}

// Shuts every socket of the process down, so that nothing more is answered
// or sent: the HTTP listeners refuse new connections, open connections and
// reload streams end, a download stops. The descriptors stay open, so none
// is taken by another file meanwhile. Twice, for a connection accepted while
// the first round went. Standard input, output and error are left alone:
// under a service manager they are sockets to its journal, which the
// clean-up's lines still have to reach.
void shutDownSockets() {
  for (int round = 0; round < 2; ++round) {
    auto each = [](int fd) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) ::shutdown(fd, SHUT_RDWR);
    };
    if (DIR* d = ::opendir("/proc/self/fd")) {
      const int own = ::dirfd(d);
      while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && fd != own && fd > STDERR_FILENO) {
          each(static_cast<int>(fd));
        }
      }
      ::closedir(d);
      continue;
    }
    // No descriptor to list them with: every number up to the limit.
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    const rlim_t top = std::min<rlim_t>(rl.rlim_cur, 1 << 20);
    for (rlim_t fd = STDERR_FILENO + 1; fd < top; ++fd) each(static_cast<int>(fd));
  }
}

// For a process about to end: closes its sockets, the HTTP listener (which
// takes every descriptor that is freed while connections wait) and its
// connections, which the end of the process would close anyway.
void closeSockets() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t top = std::min<rlim_t>(rl.rlim_cur, 1 << 20);
  for (rlim_t fd = STDERR_FILENO + 1; fd < top; ++fd) {
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // Taken over from whoever held it, to be closed here.
      platform::UniqueFd(static_cast<int>(fd)).reset();
    }
  }
}

using Failures = std::vector<std::pair<std::string, platform::Error>>;

// The writer of an ending run's lines. Standard output may be blocked (a
// pager that does not read, a full pipe), and with it every writer that
// holds the logger's lock: the lines are written by a thread of their own,
// started when the interrupt is armed (an ending run may get no new thread),
// which the interrupt task waits for only briefly. Once told to begin, the
// logger hears that thread alone, so nothing of the run that goes on
// meanwhile is printed. Guarded by mu.
class EndingLog {
 public:
  // Starts the thread; false when the machine gives none.
  static bool start(const std::shared_ptr<EndingLog>& self) {
    try {
      std::thread([self] { self->run(); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  // Silences every other writer, waiting at most `limit` for it.
  void silenceOthers(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    begun_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, limit, [this] { return silenced_; });
  }
  // Writes the folders that stayed, waiting at most `limit` for the lines.
  void write(Failures failures, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    failures_ = std::move(failures);
    haveFailures_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, limit, [this] { return written_; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return begun_; });
    lock.unlock();
    log::OnlyFromThisThread();
    lock.lock();
    silenced_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return haveFailures_; });
    Failures failures = std::move(failures_);
    lock.unlock();
    for (const auto& [dir, err] : failures) {
      log::Err().Err(err).Msg(
          fmt::format("Error cleaning temp directory. Please delete manually: [{}]", dir));
    }
    lock.lock();
    written_ = true;
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool begun_ = false;
  bool silenced_ = false;
  bool haveFailures_ = false;
  bool written_ = false;
  Failures failures_;
};

// Set by the interrupt task as its first step. The serve loop then goes no
// further (haltIfInterrupted), so that it starts, prints and removes nothing
// while the interrupt task ends the process.
std::atomic<bool> interrupting{false};
std::shared_ptr<EndingLog> endingLog;  // set once, before the interrupt task starts

void haltIfInterrupted() {
  if (!interrupting.load()) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Ends the armed server's running build at its next file.
void stopRunningBuild() {
  std::lock_guard lock(interruptMu);
  if (armedServer != nullptr) armedServer->buildStop.request_stop();
}

// The kernel keeps at most one pending instance of each signal, which makes
// sigwait the one-slot queue the interrupt is delivered to.
void interruptTask() {
  sigset_t set = interruptSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    interrupting.store(true);
    // First, so that no request is answered once the signal is in; again
    // below for a listener that the serve loop opened meanwhile.
    shutDownSockets();
    stopRunningBuild();
    if (endingLog) endingLog->silenceOthers(std::chrono::milliseconds(100));
    std::lock_guard lock(interruptMu);
    if (armedServer != nullptr) {
      // Held until the process ends, so the serve loop appends no folder
      // that would then be left behind, and starts no server.
      armedServer->tempDirsMu.lock();
    }
    shutDownSockets();
    if (armedServer != nullptr) {
      Failures failures = armedServer->removeTempDirsLocked(/*ending=*/true);
      if (endingLog && !failures.empty()) {
        endingLog->write(std::move(failures), std::chrono::milliseconds(500));
      }
    }
    // Ends at once, like an exit without deferred steps: the other tasks
    // may still be running, and one may be blocked on standard output, so
    // nothing here waits for its lock. Every log line is flushed as it is
    // written.
    std::_Exit(0);
  }
}

void armInterrupt(PreviewServer* server) {
  blockInterruptSignal();
  takeReserve();
  {
    std::lock_guard lock(interruptMu);
    armedServer = server;
  }
  std::call_once(interruptTaskStarted, [] {
    auto writer = std::make_shared<EndingLog>();
    if (EndingLog::start(writer)) endingLog = std::move(writer);
    std::thread(interruptTask).detach();
  });
}

// Runs a function when the scope ends.
class Deferred {
 public:
  explicit Deferred(std::function<void()> f) : f_(std::move(f)) {}
  ~Deferred() {
    if (f_) f_();
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace

void blockInterruptSignal() {
  sigset_t set = interruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

PreviewServer::PreviewServer() = default;

PreviewServer::~PreviewServer() {
  {
    std::lock_guard lock(interruptMu);
    if (armedServer == this) armedServer = nullptr;
  }
  stopServing();
}

void PreviewServer::Close() {
  if (Watcher) Watcher->Close();
}

void PreviewServer::CleanUp() {
  std::lock_guard lock(tempDirsMu);
  cleanUpLocked();
}

void PreviewServer::cleanUpLocked() {
  for (const auto& [dir, err] : removeTempDirsLocked()) {
    log::Err().Err(err).Msg(
        fmt::format("Error cleaning temp directory. Please delete manually: [{}]", dir));
  }
}

std::vector<std::pair<std::string, platform::Error>> PreviewServer::removeTempDirsLocked(
    bool ending) {
  releaseReserve();
  std::vector<std::pair<std::string, platform::Error>> failures;
  for (const std::string& dir : TempDirs) {
    // A disk that takes its time over each removal (a build's files were
    // just flushed) gets through several at once.
    platform::UnlinkFilesInParallel(dir, 8);
    platform::Error err = removeDir(dir);
    if (err && err.Is(platform::kTooManyFiles) && ending) {
      closeSockets();
      err = removeDir(dir);
    }
    if (err) failures.emplace_back(dir, std::move(err));
  }
  TempDirs.clear();
  return failures;
}

platform::Result<std::string> PreviewServer::makeTempDir(const std::string& pattern) {
  std::lock_guard lock(tempDirsMu);
  auto dir = platform::MakeTempDir(pattern);
  if (dir) TempDirs.push_back(*dir);
  return dir;
}

embeddedbuild::BuildInput PreviewServer::buildInputFor(const std::string& repoDir,
                                                       const std::string& buildDir,
                                                       std::stop_token stop) {
  embeddedbuild::BuildInput in;
  in.SourceRepoPath = repoDir;
  in.DestinationBuildPath = buildDir;
  in.ContentID = kContentID;
  in.BuildBucketName = "";
  in.SkipZVSChecks = true;
  in.ContentSpecMaxSizeBytes = kContentSpecMaxSizeBytes;
  in.Stop = std::move(stop);
  return in;
}

platform::Error PreviewServer::writeConfigFile(const std::string& sitePath) {
  if (platform::Error err = platform::MkdirAll(sitePath, 0744)) return err;
  return platform::WriteFile(platform::JoinPath(sitePath, "settings.json"), kSettingsJSON, 0644);
}

platform::Result<std::string> PreviewServer::validateOrPromptForInputDir(const std::string& dir) {
  std::string current = dir;
  for (;;) {
    auto info = platform::Stat(platform::JoinPath(current, "contentspec.yaml"));
    if (info && !info->is_dir) return current;
    if (!info) {
      log::Warn()
          .Err(info.error())
          .Msg(fmt::format(
              "Unable to find contentspec.yaml in provided path [{}] Provide an updated directory:",
              current));
    } else {
      log::Warn().Msg(fmt::format(
          "Provided path [{}] invalid: contentspec.yaml is a directory. Provide a directory "
          "containing a contentspec.yaml file:",
          current));
    }
    if (!ConsoleReader) return platform::Fail(platform::Error::New("no console input"));
    // Asking again after the console has ended would never stop.
    auto line = ConsoleReader->ReadString('\n');
    if (!line) return platform::Fail(line.error());
    current = std::move(*line);
    if (!current.empty() && current.back() == '\n') current.pop_back();
    if (!current.empty() && current.back() == '\r') current.pop_back();
  }
}

platform::Error PreviewServer::Serve(const std::string& inputDir, const std::string& assetsDir,
                                     int port, bool disableRefresh, const std::string& version) {
  log::Info().Msg(fmt::format("Major version: {}", version));

  armInterrupt(this);

  if (auto link = Cache->CheckForNewToolVersion(); !link) {
    log::Trace().Msg("Failed to check if current version against is the latest. Skipping...");
  } else if (!link->empty()) {
    log::Info().Msg(
        fmt::format("there's a new version of the preview build tool available at {}", *link));
  }

  auto zipPath = Cache->GetLatestOrCachedWebAppPath();
  if (!zipPath) {
    log::Warn()
        .Err(zipPath.error())
        .Msg("error checking for updates, attempting to proceed with cached version");
    zipPath = Cache->GetCachedWebAppPath();
    if (!zipPath) return zipPath.error();
  }

  log::Debug().Msg(fmt::format("Extracting webapp zip and writing config file: [{}]", *zipPath));

  auto staticDir = makeTempDir("static");
  if (!staticDir) return staticDir.error();
  // On every return: the HTTP server stops first, so that no connection
  // reads a folder while it goes or holds a descriptor the removal needs;
  // then the build folder goes, and the web-application folder after it.
  std::string buildDirMade;
  Deferred finish([this, &buildDirMade, staticDir = *staticDir] {
    // An ending run's folders are the interrupt task's to remove.
    haltIfInterrupted();
    stopServing();
    releaseReserve();
    if (!buildDirMade.empty()) (void)removeDir(buildDirMade);
    (void)removeDir(staticDir);
  });

  const std::string sitePath = platform::JoinPath(*staticDir, "static");
  if (platform::Error err = Util->DoUnzip(*zipPath, sitePath).second) {
    // Kept, a damaged archive would fail every later start the same way.
    if (err.Is(kBadArchive)) {
      if (platform::Error rmErr = Cache->RemoveCachedWebApp()) {
        log::Warn().Err(rmErr).Msg("Unable to remove the damaged cached web app.");
      }
    }
    return err;
  }
  if (platform::Error err = writeConfigFile(sitePath)) return err;

  auto buildDir = makeTempDir("buildassets");
  if (!buildDir) return buildDir.error();
  log::Debug().Str("tempDir", *buildDir).Msg("Created local content build temp directory.");
  buildDirMade = *buildDir;

  auto repoDir = validateOrPromptForInputDir(inputDir);
  if (!repoDir) return repoDir.error();

  const std::string contentSpecPath = platform::JoinPath(*repoDir, "contentspec.yaml");
  const std::string assetsPath =
      assetsDir.empty() ? platform::JoinPath(*repoDir, "assets") : assetsDir;

  log::Debug().Msg("Creating local hosting routes and handlers.");
  broker = configureServer(*buildDir, *staticDir, assetsPath, assetsDir.empty());

  const embeddedbuild::BuildInput buildInput =
      buildInputFor(*repoDir, *buildDir, buildStop.get_token());
  // Changes made from here on may not be in the first build.
  const auto buildStarted = platform::FileClockNow();
  if (!disableRefresh) {
    servingState(*this).lastBuildSaw = BuildSnapshot::Take(contentSpecPath, TopFoldersOf(*repoDir));
  }
  embeddedbuild::BuildOutput out = Build(buildInput);
  haltIfInterrupted();
  printBuildResults(out.error, out.result);
  createPlaceholderMetadataFile(*buildDir);
  lastReloadTime = buildStarted;

  log::Info().Msg(fmt::format(
      "Started local preview site. Visit http://localhost:{} in your browser of choice.", port));

  serveError = std::make_shared<platform::Queue<platform::Error>>(0);
  // Under the lock that the interrupt task takes before it shuts the
  // sockets down, so that no server starts after that.
  bool ending;
  {
    std::lock_guard lock(tempDirsMu);
    ending = interrupting.load();
    if (!ending) startHTTPServer(port);
  }
  if (ending) haltIfInterrupted();

  return waitForChanges(buildInput, contentSpecPath, disableRefresh);
}

namespace {

// Binds every address on one port (the first one's, when `port` is 0). An
// IPv6 loopback address that the machine does not have is left out; any other
// failure, a port in use included, is the server's error.
platform::Result<int> bindAll(HTTPServer& http, const std::vector<std::string>& hosts, int port) {
  platform::Result<int> first =
      platform::Fail(platform::Error::New("http: no address to listen on"));
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto bound = http.Bind(hosts[i], i == 0 ? port : *first);
    if (i == 0) {
      first = bound;
      if (!bound) return bound;
    } else if (!bound) {
      if (hosts[i] == "::1" && bound.error().Is(kAddressUnavailable)) continue;
      return bound;
    }
  }
  return first;
}

}  // namespace

std::shared_ptr<Broker> PreviewServer::configureServer(const std::string& fsDir,
                                                       const std::string& staticDir,
                                                       const std::string& assetsDir,
                                                       bool assetsInRepository) {
  ServingState& st = servingState(*this);
  Router& router = st.router;
  router.Handle(
      "/", validateCaseSensitivePathAndServe("", platform::JoinPath(staticDir, "static"), true));
  router.Handle("/builds",
                [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  router.Handle("/builds/", validateCaseSensitivePathAndServe("/builds", fsDir, false,
                                                              {.gate = st.rebuildGate}));
  // The repository's own assets folder stays inside the repository; one
  // given on the command line is the author's choice.
  router.Handle("/builds/assets/",
                validateCaseSensitivePathAndServe("/builds/assets", assetsDir, false,
                                                  {.containedInParent = assetsInRepository}));
  platform::log::Debug().Msg("Starting SSE endpoint for automatic refreshes.");
  std::shared_ptr<Broker> b = NewSSEHandler();
  router.Handle("/file-change-stream", [b](const httplib::Request& req, httplib::Response& res) {
    b->ServeHTTP(req, res);
  });
  broker = b;
  return b;
}

platform::Result<int> startServing(PreviewServer& server, const std::vector<std::string>& hosts,
                                   int port) {
  PreviewServer::ServingState& st = servingState(server);
  const auto& serveError = server.serveError;
  const Router* router = &st.router;
  st.http = std::make_unique<HTTPServer>(
      logHandler([router](const httplib::Request& req, httplib::Response& res) {
        // A page elsewhere can reach this server through a name of its own
        // that resolves to the loopback address; such a name is refused.
        if (!isLocalHost(req.get_header_value("Host"))) {
          res.status = 403;
          res.set_content(std::string(kForeignHostText) + "\n", "text/plain; charset=utf-8");
          return;
        }
        if (!router->Dispatch(req, res)) {
          res.status = 404;
          res.set_content("404 page not found\n", "text/plain; charset=utf-8");
        }
      }));
  st.serveError = serveError;
  auto bound = bindAll(*st.http, hosts, port);
  st.httpThread = std::thread([http = st.http.get(), bound, q = serveError] {
    platform::Error err = bound ? http->Serve() : bound.error();
    if (q) q->Send(err);
  });
  return bound;
}

platform::Result<int> PreviewServer::startHTTPServerOn(const std::string& host, int port) {
  return startServing(*this, {host}, port);
}

void PreviewServer::startHTTPServer(int port) { (void)startServing(*this, kLoopbackHosts, port); }

void PreviewServer::stopServing() {
  if (!serving) return;
  if (serving->consoleThread.joinable() && !serving->consoleDone->load()) {
    // The console task is still blocked reading the console and is left to
    // the end of the process; it keeps the reader it reads from.
    serving->consoleKeep->reader = std::move(ConsoleReader);
  }
  serving->Stop();
}

// The watcher's event queue holds this many events while a build runs.
constexpr std::size_t kWatcherEventQueueSize = platform::kWatcherEventCapacity;

platform::Result<std::unique_ptr<PreviewServer>> NewPreviewServer(
    const std::string& artifactLocation) {
  auto watcher = platform::NewWatcher(kWatcherEventQueueSize);
  if (!watcher) return platform::Fail(watcher.error());
  auto cache = NewCache(artifactLocation);
  if (!cache) return platform::Fail(cache.error());
  auto server = std::make_unique<PreviewServer>();
  server->Watcher = std::move(*watcher);
  server->Cache = std::move(*cache);
  server->ConsoleReader = std::make_unique<platform::BufferedReader>(STDIN_FILENO, 4096);
  server->Build = [](const embeddedbuild::BuildInput& in) { return embeddedbuild::Build(in); };
  server->Util = std::make_unique<util>();
  return server;
}

}  // namespace previews
