// The rebuild that the ENTER mode and the watch mode share.
#include "previews/rebuild.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/fsutil.h"
#include "platform/watcher/watcher.h"
#include "previews/build_trash.h"
#include "previews/console_output.h"
#include "previews/interrupt.h"
#include "previews/preview_server.h"
#include "previews/preview_server_internal.h"
#include "previews/reload/broker.h"

namespace previews {

platform::Result<std::vector<platform::DirEntry>> readDirSorted(const std::string& dir) {
  auto entries = platform::ListDir(dir);
  if (entries) return entries;
  const platform::Error& e = entries.error();
  const platform::Errno* err = e.Find<platform::Errno>();
  if (err != nullptr && err->value == ENOTDIR) {
    return platform::Fail(platform::Error::WithKind(std::string(kNotADirectory), e.message()));
  }
  if (err != nullptr && err->value == EACCES) {
    return platform::Fail(
        platform::Error::WithKind(std::string(platform::kWatchNoAccess), e.message()));
  }
  return entries;
}

platform::Error PreviewServer::rebuildAndNotify(const embeddedbuild::BuildInput& buildInput,
                                                Broker& b) {
  const std::string& outDir = buildInput.DestinationBuildPath;
  auto entries = readDirSorted(outDir);
  if (!entries) {
    return platform::Error::Wrap("error reading outputDir", entries.error());
  }
  auto build = [&] {
    embeddedbuild::BuildOutput out;
    if (Build) {
      out = Build(buildInput);
    } else {
      out.error = platform::Error::New("no builder");
    }
    // A build the interrupt stopped is no failure to report, and its folder
    // is the interrupt task's to remove.
    haltIfInterrupted();
    return out;
  };
  BuildTrash* trash = buildTrashFor(*this, outDir);
  // What the rebuild before took goes first: however fast the saves come,
  // old builds hold the room of one at most.
  if (trash != nullptr) trash->EmptyNow();
  embeddedbuild::BuildOutput out;
  platform::Error metadataErr;
  {
    // Requests for the build folder wait until it is whole again. The old
    // entries leave it by a rename each and are removed once it is.
    RebuildGate::Closed gate = servingState(*this).rebuildGate->Close();
    if (trash != nullptr) trash->Pause();
    emptyBuildFolder(outDir, *entries, trash);
    out = build();
    if (trash != nullptr && trash->HoldsAny() && outOfSpace(out)) {
      // The old build still took its room on the disk.
      trash->EmptyNow();
      if (auto again = readDirSorted(outDir)) emptyBuildFolder(outDir, *again, nullptr);
      out = build();
    }
    metadataErr = writePlaceholderMetadataFile(outDir);
    if (servingState(*this).beforeGateOpens) servingState(*this).beforeGateOpens();
    gate.Open();
  }
  // The console may be slow to take these: the folder is served meanwhile.
  printBuildResults(out.error, out.result);
  logPlaceholderMetadataFileError(metadataErr);
  if (trash != nullptr) trash->Empty();
  b.Notifier->Send("go");
  return platform::Error();
}

}  // namespace previews
