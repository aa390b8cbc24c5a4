// What PreviewServer keeps for serving and waiting: the route table, the
// HTTP server with its task, and the console task of the ENTER mode.
// Shared by preview_server.cc, serving_state.cc, rebuild.cc, watch_loop.cc
// and their tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "embeddedbuild/build_record.h"
#include "platform/error.h"
#include "platform/fsutil.h"
#include "platform/queue.h"
#include "previews/build_snapshot.h"
#include "previews/build_trash.h"
#include "previews/httpserver/http_server.h"
#include "previews/preview_server.h"
#include "previews/serving/file_handler.h"
#include "previews/serving/router.h"

namespace previews {

struct PreviewServer::ServingState {
  ~ServingState();
  // Stops the HTTP server and joins the tasks; safe to call more than once.
  void Stop();

  Router router;
  std::unique_ptr<HTTPServer> http;
  std::thread httpThread;
  std::shared_ptr<platform::Queue<platform::Error>> serveError;

  std::thread consoleThread;
  std::shared_ptr<std::atomic<bool>> consoleDone = std::make_shared<std::atomic<bool>>(false);
  // Co-owned by the console task: a reader handed over here stays alive
  // until the task, still blocked on the console, ends.
  struct ConsoleKeep {
    std::unique_ptr<platform::BufferedReader> reader;
  };
  std::shared_ptr<ConsoleKeep> consoleKeep = std::make_shared<ConsoleKeep>();

  // When set, the watch mode takes its ticks from here instead of its 300 ms
  // clock (tests).
  std::shared_ptr<platform::Queue<bool>> ticks;
  // What the last build of the watch mode saw as it began: events on paths
  // still as it saw them are stale.
  BuildSnapshot lastBuildSaw;
  // What that build left in the build folder; null when the next rebuild
  // starts from an empty folder (the build failed, or made no record).
  std::shared_ptr<const embeddedbuild::BuildRecord> built;

  // Watcher events the watch mode has handled so far (tests wait on it).
  std::atomic<int> eventsHandled{0};

  // Closed by a rebuild while it empties and refills the build folder;
  // requests for the build folder wait at it.
  std::shared_ptr<RebuildGate> rebuildGate = std::make_shared<RebuildGate>();

  // When set, a rebuild calls it once the build folder is whole again, just
  // before it opens rebuildGate (tests hold a rebuild there).
  std::function<void()> beforeGateOpens;

  // Where a rebuild moves the build folder's old entries; made by the
  // first rebuild, removed with its content when serving stops.
  std::unique_ptr<BuildTrash> trash;
};

// The trash beside `buildDir`, made on first use and appended to TempDirs
// (both under tempDirsMu, so that an interrupt never misses it); null when
// it cannot be made.
BuildTrash* buildTrashFor(PreviewServer& s, const std::string& buildDir);

// The ServingState of `s`, made on first use.
PreviewServer::ServingState& servingState(PreviewServer& s);

// Starts the HTTP server of `server` on a task of its own, listening on every
// address of `hosts` on one port (port 0 picks a free one for the first);
// gives the bound port or the bind error, which the task also puts on the
// server's serveError queue.
platform::Result<int> startServing(PreviewServer& server, const std::vector<std::string>& hosts,
                                   int port);

}  // namespace previews
