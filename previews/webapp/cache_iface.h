// The web-application cache seam: what the preview asks of the cache of the
// web application and of the tool's published builds. Cache (cache.h) is the
// real one; tests give a fake.
//
// Threads: the preview calls it from the serve loop only.
#pragma once

#include <string>

#include "platform/error.h"

namespace previews {

class cacheIface {
 public:
  virtual ~cacheIface() = default;
  // Empty, or the download link of a different build of the tool.
  virtual platform::Result<std::string> CheckForNewToolVersion() = 0;
  // The cached archive's path, without looking at the manifest.
  virtual platform::Result<std::string> GetCachedWebAppPath() = 0;
  // The path of an archive whose digest equals the latest manifest's.
  virtual platform::Result<std::string> GetLatestOrCachedWebAppPath() = 0;
  // Removes the cached archive (a missing one is no error), so that the next
  // start downloads it again.
  virtual platform::Error RemoveCachedWebApp() = 0;
};

}  // namespace previews
