// The temporary folders of a run, in the order of their creation, and their
// removal.
//
// A folder is made and listed under one lock, which the interrupt takes to
// freeze the list before it removes what the list holds: a folder is then
// either made after the process ends (never) or listed, so none is left
// behind. Once frozen the lock is held until the process ends, and every
// later call but RemoveFrozen waits for that end.
//
// Threads: any thread. The serve loop makes and removes the folders; the
// interrupt task freezes the list and removes them while the serve loop may
// still be running. What runs under mu_ (a maker, BeforeFreeze's function)
// must not wait for the interrupt task.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace previews {

// Folders that could not be removed, each with its error.
using TempDirFailures = std::vector<std::pair<std::string, platform::Error>>;

class TempDirs {
 public:
  TempDirs() = default;
  TempDirs(const TempDirs&) = delete;
  TempDirs& operator=(const TempDirs&) = delete;

  // Makes a folder from `pattern` in the temporary folder (as
  // platform::MakeTempDir) and lists it.
  platform::Result<std::string> Make(const std::string& pattern);
  // Lists the folder that `make` makes (elsewhere, as the trash beside the
  // build folder), made under the lock so that an interrupt cannot come
  // between the two; nothing is listed when it fails.
  platform::Result<std::string> Add(const std::function<platform::Result<std::string>()>& make);
  // Runs `f` under the lock, so that it is done before the list is frozen
  // (the interrupt shuts the sockets down after that, so a server started
  // here is shut too); once frozen, never returns.
  void BeforeFreeze(const std::function<void()>& f);

  // Removes every listed folder with its content, in list order, and
  // empties the list, without logging; gives each folder that stayed with
  // its error, and goes on past it. With `ending` (the process ends next),
  // descriptors run short are found by closing the process's sockets.
  TempDirFailures RemoveAll(bool ending = false);

  // Takes the lock and keeps it until the process ends (the interrupt).
  void Freeze();
  // RemoveAll with `ending`, by the thread that froze the list.
  TempDirFailures RemoveFrozen();

  // A copy of the list.
  std::vector<std::string> List() const;

 private:
  TempDirFailures removeLocked(bool ending);

  mutable std::mutex mu_;
  std::vector<std::string> dirs_;  // guarded by mu_
};

}  // namespace previews
