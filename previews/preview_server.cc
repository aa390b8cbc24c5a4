#include "previews/preview_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "embeddedbuild/build.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/watcher/watcher.h"
#include "previews/build_snapshot.h"
#include "previews/console_output.h"
#include "previews/descriptors.h"
#include "previews/httpserver/listener.h"
#include "previews/interrupt.h"
#include "previews/local_host.h"
#include "previews/preview_server_internal.h"
#include "previews/reload/broker.h"
#include "previews/webapp/cache.h"
#include "previews/webapp/util.h"

namespace previews {
namespace {

namespace log = platform::log;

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

PreviewServer::PreviewServer() = default;

PreviewServer::~PreviewServer() {
  disarmInterrupt(this);
  stopServing();
}

void PreviewServer::Close() {
  if (Watcher) Watcher->Close();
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
  const auto buildStarted = platform::TheClock().FileNow();
  ServingState& st = servingState(*this);
  st.lastBuildSaw = BuildSnapshot::Take(contentSpecPath, TopFoldersOf(*repoDir));
  embeddedbuild::BuildOutput out = Build(buildInput);
  if (!out.error) st.built = out.record;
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
    ending = interrupted();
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
      if (hosts[i] == "::1" && bound.error().Is(http::kAddressUnavailable)) continue;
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
  router.Handle("/builds", [](const Request&, Answer& res, Connection&) { res.status = 404; });
  router.Handle("/builds/", validateCaseSensitivePathAndServe("/builds", fsDir, false,
                                                              {.gate = st.rebuildGate}));
  // The repository's own assets folder stays inside the repository; one
  // given on the command line is the author's choice.
  router.Handle("/builds/assets/",
                validateCaseSensitivePathAndServe("/builds/assets", assetsDir, false,
                                                  {.containedInParent = assetsInRepository}));
  platform::log::Debug().Msg("Starting SSE endpoint for automatic refreshes.");
  std::shared_ptr<Broker> b = NewSSEHandler();
  router.Handle("/file-change-stream", [b](const Request& req, Answer& res, Connection& conn) {
    b->ServeHTTP(req, res, conn);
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
      logHandler([router](const Request& req, Answer& res, Connection& conn) {
        // A page elsewhere can reach this server through a name of its own
        // that resolves to the loopback address; such a name is refused.
        if (!isLocalHost(req.fields.Get("Host"))) {
          res.status = 403;
          res.SetText(std::string(kForeignHostText) + "\n", "text/plain; charset=utf-8");
          return;
        }
        if (!router->Dispatch(req, res, conn)) {
          res.status = 404;
          res.SetText("404 page not found\n", "text/plain; charset=utf-8");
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
