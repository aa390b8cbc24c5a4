#include "previews/preview_server.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/log.h"
#include "platform/watcher.h"
#include "previews/console_output.h"

namespace previews {
namespace {

namespace log = platform::log;

// The server whose folders an interrupt removes. One interrupt task serves the
// whole process; a server is armed by its Serve and disarmed when destroyed.
std::mutex interruptMu;
PreviewServer* armedServer = nullptr;  // guarded by interruptMu
std::once_flag interruptTaskStarted;

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

// The kernel keeps at most one pending SIGINT, which makes sigwait the
// one-slot queue the interrupt is delivered to.
void interruptTask() {
  sigset_t set = interruptSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::lock_guard lock(interruptMu);
    if (armedServer != nullptr) {
      // Held until the process ends, so the serve loop appends no folder
      // that would then be left behind.
      armedServer->tempDirsMu.lock();
      armedServer->cleanUpLocked();
    }
    // Ends at once, like an exit without deferred steps: the other tasks
    // may still be running.
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

void armInterrupt(PreviewServer* server) {
  blockInterruptSignal();
  {
    std::lock_guard lock(interruptMu);
    armedServer = server;
  }
  std::call_once(interruptTaskStarted, [] { std::thread(interruptTask).detach(); });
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
  for (const std::string& dir : TempDirs) {
    if (platform::Error err = platform::RemoveAll(dir)) {
      log::Err().Err(err).Msg(
          fmt::format("Error cleaning temp directory. Please delete manually: [{}]", dir));
    }
  }
  TempDirs.clear();
}

platform::Result<std::string> PreviewServer::makeTempDir(const std::string& pattern) {
  std::lock_guard lock(tempDirsMu);
  auto dir = platform::MakeTempDir(pattern);
  if (dir) TempDirs.push_back(*dir);
  return dir;
}

embeddedbuild::BuildInput PreviewServer::buildInputFor(const std::string& repoDir,
                                                       const std::string& buildDir) {
  embeddedbuild::BuildInput in;
  in.SourceRepoPath = repoDir;
  in.DestinationBuildPath = buildDir;
  in.ContentID = kContentID;
  in.BuildBucketName = "";
  in.SkipZVSChecks = true;
  in.ContentSpecMaxSizeBytes = kContentSpecMaxSizeBytes;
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
  Deferred removeStatic([dir = *staticDir] { (void)platform::RemoveAll(dir); });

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
  // Declared after removeStatic, so the build folder goes first.
  Deferred removeBuild([dir = *buildDir] { (void)platform::RemoveAll(dir); });

  auto repoDir = validateOrPromptForInputDir(inputDir);
  if (!repoDir) return repoDir.error();

  const std::string contentSpecPath = platform::JoinPath(*repoDir, "contentspec.yaml");
  const std::string assetsPath =
      assetsDir.empty() ? platform::JoinPath(*repoDir, "assets") : assetsDir;

  log::Debug().Msg("Creating local hosting routes and handlers.");
  broker = configureServer(*buildDir, *staticDir, assetsPath);

  const embeddedbuild::BuildInput buildInput = buildInputFor(*repoDir, *buildDir);
  embeddedbuild::BuildOutput out = Build(buildInput);
  printBuildResults(out.error, out.result);
  createPlaceholderMetadataFile(*buildDir);
  lastReloadTime = std::chrono::system_clock::now();

  log::Info().Msg(fmt::format(
      "Started local preview site. Visit http://localhost:{} in your browser of choice.", port));

  serveError = std::make_shared<platform::Queue<platform::Error>>(0);
  startHTTPServer(port);

  return waitForChanges(buildInput, contentSpecPath, disableRefresh);
}

}  // namespace previews
