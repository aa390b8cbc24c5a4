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
#include "previews/build_runner.h"
#include "previews/build_snapshot.h"
#include "previews/console_output.h"
#include "previews/descriptors.h"
#include "previews/interrupt.h"
#include "previews/local_host.h"
#include "previews/reload/broker.h"
#include "previews/serving/file_handler.h"
#include "previews/serving_state.h"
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

PreviewServer::PreviewServer()
    : runner_(std::make_unique<BuildRunner>()), serving_(std::make_unique<ServingState>()) {}

PreviewServer::~PreviewServer() {
  disarmInterrupt(this);
  stopServing();
}

void PreviewServer::Close() {
  if (Watcher) Watcher->Close();
}

void PreviewServer::CleanUp() {
  for (const auto& [dir, err] : TempDirs.RemoveAll()) {
    log::Err().Err(err).Msg(
        fmt::format("Error cleaning temp directory. Please delete manually: [{}]", dir));
  }
}

void PreviewServer::StopBuild() { runner_->StopBuild(); }

void PreviewServer::FreezeTempDirs() { TempDirs.Freeze(); }

TempDirFailures PreviewServer::RemoveFrozenTempDirs() { return TempDirs.RemoveFrozen(); }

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

  auto staticDir = TempDirs.Make("static");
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

  auto buildDir = TempDirs.Make("buildassets");
  if (!buildDir) return buildDir.error();
  log::Debug().Str("tempDir", *buildDir).Msg("Created local content build temp directory.");
  buildDirMade = *buildDir;

  auto repoDir = validateOrPromptForInputDir(inputDir);
  if (!repoDir) return repoDir.error();

  const std::string contentSpecPath = platform::JoinPath(*repoDir, "contentspec.yaml");
  const std::string assetsPath =
      assetsDir.empty() ? platform::JoinPath(*repoDir, "assets") : assetsDir;

  log::Debug().Msg("Creating local hosting routes and handlers.");
  configureServer(*buildDir, *staticDir, assetsPath, assetsDir.empty());

  const embeddedbuild::BuildInput buildInput =
      buildInputFor(*repoDir, *buildDir, runner_->StopToken());
  // Changes made from here on may not be in the first build.
  const auto buildStarted = platform::TheClock().FileNow();
  runner_->SetLastBuildSaw(BuildSnapshot::Take(contentSpecPath, TopFoldersOf(*repoDir)));
  embeddedbuild::BuildOutput out = Build(buildInput);
  if (!out.error) runner_->SetBuilt(out.record);
  haltIfInterrupted();
  printBuildResults(out.error, out.result);
  createPlaceholderMetadataFile(*buildDir);
  lastReloadTime = buildStarted;

  log::Info().Msg(fmt::format(
      "Started local preview site. Visit http://localhost:{} in your browser of choice.", port));

  // Before the interrupt task freezes the folders and then shuts the
  // sockets down, so that no server starts after that.
  bool ending = false;
  TempDirs.BeforeFreeze([&] {
    ending = interrupted();
    if (!ending) startHTTPServer(port);
  });
  if (ending) haltIfInterrupted();

  return waitForChanges(buildInput, contentSpecPath, disableRefresh);
}

std::shared_ptr<Broker> PreviewServer::configureServer(const std::string& fsDir,
                                                       const std::string& staticDir,
                                                       const std::string& assetsDir,
                                                       bool assetsInRepository) {
  ServingState& serving = *serving_;
  serving.Handle(
      "/", validateCaseSensitivePathAndServe("", platform::JoinPath(staticDir, "static"), true));
  serving.Handle("/builds", [](const Request&, Answer& res, Connection&) { res.status = 404; });
  serving.Handle("/builds/", validateCaseSensitivePathAndServe("/builds", fsDir, false,
                                                               {.gate = runner_->gate()}));
  // The repository's own assets folder stays inside the repository; one
  // given on the command line is the author's choice. It may lie on a share
  // that stops answering, so its files are read on a pool of its own, off
  // the workers that serve the rest. The build and web-application folders
  // are this run's own, under the temporary folder that its builds write:
  // they are served from the workers at once.
  serving.Handle("/builds/assets/",
                 validateCaseSensitivePathAndServe("/builds/assets", assetsDir, false,
                                                   {.containedInParent = assetsInRepository,
                                                    .disk = std::make_shared<DiskPool>()}));
  platform::log::Debug().Msg("Starting SSE endpoint for automatic refreshes.");
  std::shared_ptr<Broker> b = NewSSEHandler();
  serving.Handle("/file-change-stream", [b](const Request& req, Answer& res, Connection& conn) {
    b->ServeHTTP(req, res, conn);
  });
  serving.SetBroker(b);
  return b;
}

platform::Result<int> PreviewServer::startHTTPServerOn(const std::string& host, int port) {
  return serving_->Start({host}, port);
}

void PreviewServer::startHTTPServer(int port) { (void)serving_->Start(kLoopbackHosts, port); }

void PreviewServer::stopServing() {
  serving_->KeepConsoleReader(ConsoleReader);
  serving_->Stop();
  // No request reads the build folder any more: its old entries go now.
  runner_->RemoveTrash();
}

// The watcher's event queue holds this many events while a build runs.
constexpr std::size_t kWatcherEventQueueSize = platform::kWatcherEventCapacity;

platform::Result<std::unique_ptr<PreviewServer>> NewPreviewServer(
    const std::string& artifactLocation) {
  auto watcher = platform::NewWatcher(kWatcherEventQueueSize);
  if (!watcher) return platform::Fail(watcher.error());
  auto server = std::make_unique<PreviewServer>();
  CacheOptions cacheOptions;
  // A cache folder for this run only goes with the run's other folders.
  cacheOptions.makeRunFolder = [&dirs = server->TempDirs](const CacheOptions::FolderMaker& make) {
    return dirs.Add(make);
  };
  auto cache = NewCache(artifactLocation, std::move(cacheOptions));
  if (!cache) return platform::Fail(cache.error());
  server->Watcher = std::move(*watcher);
  server->Cache = std::move(*cache);
  server->ConsoleReader = std::make_unique<platform::BufferedReader>(STDIN_FILENO, 4096);
  server->Build = [](const embeddedbuild::BuildInput& in) { return embeddedbuild::Build(in); };
  server->Util = std::make_unique<util>();
  return server;
}

}  // namespace previews
