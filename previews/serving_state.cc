// What PreviewServer keeps for serving and waiting, made on first use.
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/fsutil.h"
#include "previews/build_trash.h"
#include "previews/preview_server.h"
#include "previews/preview_server_internal.h"

namespace previews {

PreviewServer::ServingState::~ServingState() { Stop(); }

void PreviewServer::ServingState::Stop() {
  if (http) http->Stop();
  // The server's task may be waiting to hand its error to a serve loop that
  // has already returned.
  if (serveError) serveError->Close();
  if (httpThread.joinable()) httpThread.join();
  // No request reads the build folder any more: its old entries go now.
  trash.reset();
  if (consoleThread.joinable()) {
    if (consoleDone->load()) {
      consoleThread.join();
    } else {
      // Still blocked on the console; the process ends after Serve anyway.
      consoleThread.detach();
    }
  }
}

PreviewServer::ServingState& servingState(PreviewServer& s) {
  if (!s.serving) s.serving = std::make_unique<PreviewServer::ServingState>();
  return *s.serving;
}

BuildTrash* buildTrashFor(PreviewServer& s, const std::string& buildDir) {
  PreviewServer::ServingState& st = servingState(s);
  if (st.trash) return st.trash.get();
  std::lock_guard lock(s.tempDirsMu);
  // Beside the build folder, so that a rename moves an entry without a copy.
  std::string dir = platform::CleanPath(buildDir) + "-old-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return nullptr;
  s.TempDirs.push_back(dir);
  st.trash = std::make_unique<BuildTrash>(std::move(dir));
  return st.trash.get();
}

}  // namespace previews
