// The preview server: the pieces of one preview run and its serve loop.
//
// A PreviewServer is made once per process by NewPreviewServer, runs Serve
// once and is closed by the command line. It reaches the web-application
// cache, the zip extractor and the content builder only through the seams
// below, so tests replace each with a fake. What it keeps for serving
// (serving_state.h) and for its builds (build_runner.h) it composes
// privately; tests reach them through preview_server_testing.h.
//
// Threads: Serve runs on the caller's thread (the serve loop), which alone runs
// builds and alone touches lastReloadTime. TempDirs is shared with the
// interrupt task, which freezes it, removes every folder listed before that
// and ends the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embeddedbuild/build.h"
#include "platform/error.h"
#include "platform/fsutil.h"
#include "previews/builder.h"
#include "previews/interrupt.h"
#include "previews/temp_dirs.h"
#include "previews/webapp/cache_iface.h"
#include "previews/webapp/util_iface.h"

namespace platform {
class Watcher;
}

namespace previews {

class Broker;
class BuildRunner;
class ServingState;

// The fixed parts of every build of a run.
inline constexpr const char* kContentID = "content-id";
inline constexpr std::int64_t kContentSpecMaxSizeBytes = 307200;

class PreviewServer : private Interruptible {
 public:
  PreviewServer();
  ~PreviewServer();
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  // Closes the file watcher.
  void Close();
  // Removes every folder of TempDirs with its content, in list order, and
  // empties the list; logs each folder that stayed.
  void CleanUp();
  // Runs the preview until an error ends it; returns only with that error.
  // The temporary folders are removed on every return.
  platform::Error Serve(const std::string& inputDir, const std::string& assetsDir, int port,
                        bool disableRefresh, const std::string& version);

  // Writes settings.json into the site folder.
  platform::Error writeConfigFile(const std::string& sitePath);

  // The build input of the run (fixed values plus the two folders and the
  // run's stop token).
  static embeddedbuild::BuildInput buildInputFor(const std::string& repoDir,
                                                 const std::string& buildDir,
                                                 std::stop_token stop = {});

  // Fields, in the record's order.
  BuilderFunc Build;
  std::unique_ptr<cacheIface> Cache;
  std::unique_ptr<platform::BufferedReader> ConsoleReader;
  previews::TempDirs TempDirs;
  std::unique_ptr<utilIface> Util;
  std::unique_ptr<platform::Watcher> Watcher;
  // When the last build began (file-system clock): changes older than that
  // are in it; newer ones give another rebuild. Serve loop only.
  std::chrono::system_clock::time_point lastReloadTime{};

  // Serving and waiting: defined in preview_server.cc and watch_loop.cc
  // --------------------------------------------------------------------------
  // Registers the routes (site folder `static` inside staticDir, the build
  // folder fsDir, the assets folder) and starts the broker, which it returns.
  // With `assetsInRepository`, an assets folder that is a link leading out
  // of the repository is missing.
  std::shared_ptr<Broker> configureServer(const std::string& fsDir, const std::string& staticDir,
                                          const std::string& assetsDir,
                                          bool assetsInRepository = false);
  // Starts the HTTP server on a task of its own, listening on `port` on the
  // loopback addresses only (127.0.0.1, and ::1 where the machine has it);
  // when it stops, its task puts the server's error where the waiting phase
  // takes it.
  void startHTTPServer(int port);
  // As startHTTPServer, on `host` (port 0 picks a free one); gives the bound
  // port or the bind error, which the server's task also hands on.
  platform::Result<int> startHTTPServerOn(const std::string& host, int port);
  // The waiting phase: ENTER mode when disableRefresh is set, else watch mode.
  // Returns only with the error that ended it.
  platform::Error waitForChanges(const embeddedbuild::BuildInput& buildInput,
                                 const std::string& contentSpecPath, bool disableRefresh);
  // Empties the build folder, builds, prints the outcome, writes
  // metadata.json and puts "go" on the broker's notifier queue.
  platform::Error rebuildAndNotify(const embeddedbuild::BuildInput& buildInput, Broker& broker);
  // Stops the HTTP server and the tasks started for serving, and joins them.
  // Safe to call when nothing was started, and more than once.
  void stopServing();
  // --------------------------------------------------------------------------

  // The input-folder prompt: the first folder (starting with `dir`, then the
  // lines typed on the console) holding a contentspec.yaml that is not a
  // folder. Fails with the read error once console input has ended.
  platform::Result<std::string> validateOrPromptForInputDir(const std::string& dir);

 private:
  friend class PreviewServerTesting;

  // What the interrupt asks of the run (interrupt.h): the running build
  // stopped, TempDirs frozen until the process ends, and its folders
  // removed.
  void StopBuild() override;
  void FreezeTempDirs() override;
  TempDirFailures RemoveFrozenTempDirs() override;

  std::unique_ptr<BuildRunner> runner_;
  // Declared after runner_: the HTTP server stops before the rebuild gate
  // and the trash go.
  std::unique_ptr<ServingState> serving_;
};

// Creates the watcher, the cache on artifactLocation, the console reader, the
// builder and the zip extractor.
platform::Result<std::unique_ptr<PreviewServer>> NewPreviewServer(
    const std::string& artifactLocation);

}  // namespace previews
