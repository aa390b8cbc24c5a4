/*
 * Makes the production PreviewServer: the watcher and the cache on artifactLocation come first,
 * and a failure of either is returned before any server exists; then a console reader on standard
 * input, a build that calls embeddedbuild::Build and the real zip extractor are set.
 */
#include <unistd.h>

#include "embeddedbuild/build.h"
#include "platform/watcher/watcher.h"
#include "previews/cache.h"
#include "previews/preview_server.h"
#include "previews/util.h"

namespace previews {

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
