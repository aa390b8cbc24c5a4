// The rebuild that the ENTER mode and the watch mode share.
#include "previews/rebuild.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "embeddedbuild/build_record.h"
#include "platform/fsutil.h"
#include "platform/watcher/watcher.h"
#include "previews/build_runner.h"
#include "previews/build_snapshot.h"
#include "previews/build_trash.h"
#include "previews/console_output.h"
#include "previews/interrupt.h"
#include "previews/preview_server.h"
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
  BuildRunner& st = *runner_;
  std::optional<BuildSnapshot> early = st.TakeNextSnapshot();
  const BuildRunner::Reported reported = st.TakeReported();
  const std::string& outDir = buildInput.DestinationBuildPath;
  auto entries = readDirSorted(outDir);
  if (!entries) {
    return platform::Error::Wrap("error reading outputDir", entries.error());
  }
  // Taken before the build reads anything: a save made while it runs
  // differs from it and gives one more rebuild.
  BuildSnapshot now = early ? std::move(*early)
                            : BuildSnapshot::Take(ContentSpecPathOf(buildInput.SourceRepoPath),
                                                  TopFoldersOf(buildInput.SourceRepoPath));
  // What the build in the folder saw as it began; alive until this build
  // has returned, since the build asks it from several threads.
  const BuildSnapshot was = st.ExchangeLastBuildSaw(std::move(now));
  embeddedbuild::BuildInput input = buildInput;
  if (st.built() != nullptr && !reported.all) {
    // Judged by what the build in the folder read of each source, not by
    // what its snapshot saw before: a save may come between the two.
    auto unchanged = [&was, &saw = st.lastBuildSaw(), built = st.built(),
                      &reported](const std::string& src) {
      if (reported.paths.contains(src)) return false;
      const platform::FileRead* read = built->ReadOf(src);
      return read != nullptr && saw.Unchanged(was, src, *read);
    };
    // Where most sources changed, as after a branch switch, a build into an
    // empty folder costs less: the old copies leave by one rename and are
    // removed later, instead of each being replaced in turn.
    const auto [kept, all] = st.built()->CountSources(unchanged);
    if (kept * 2 >= all) {
      input.Earlier = st.built();
      input.Unchanged = unchanged;
    }
  }
  st.SetBuilt(nullptr);
  auto build = [&] {
    embeddedbuild::BuildOutput out;
    if (Build) {
      out = Build(input);
    } else {
      out.error = platform::Error::New("no builder");
    }
    // A build the interrupt stopped is no failure to report, and its folder
    // is the interrupt task's to remove.
    haltIfInterrupted();
    return out;
  };
  BuildTrash* trash = st.TrashFor(outDir, TempDirs);
  // What the rebuild before took goes first: however fast the saves come,
  // old builds hold the room of one at most.
  if (trash != nullptr) trash->EmptyNow();
  embeddedbuild::BuildOutput out;
  platform::Error metadataErr;
  {
    // Requests for the build folder wait until it is whole again. A rebuild
    // that keeps the build before changes only what changed; otherwise the
    // old entries leave by a rename each and are removed once it is whole.
    RebuildGate::Closed gate = st.gate()->Close();
    if (trash != nullptr) trash->Pause();
    if (input.Earlier == nullptr) emptyBuildFolder(outDir, *entries, trash);
    out = build();
    if (trash != nullptr && trash->HoldsAny() && outOfSpace(out)) {
      // The old build still took its room on the disk.
      trash->EmptyNow();
      if (auto again = readDirSorted(outDir)) emptyBuildFolder(outDir, *again, nullptr);
      input.Earlier = nullptr;
      out = build();
    }
    metadataErr = writePlaceholderMetadataFile(outDir);
    st.BeforeGateOpens();
    gate.Open();
  }
  // What a failed build left is not known well enough to keep.
  if (!out.error) st.SetBuilt(out.record);
  // The console may be slow to take these: the folder is served meanwhile.
  printBuildResults(out.error, out.result);
  logPlaceholderMetadataFileError(metadataErr);
  if (trash != nullptr) trash->Empty();
  b.Notifier->Send("go");
  return platform::Error();
}

}  // namespace previews
