// The zip extractor seam: what the preview asks of the extraction of the web
// application's archive. util (util.h) is the real one; tests give a fake.
//
// Threads: safe to call from any thread; concurrent extractions into one
// folder are not coordinated.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace previews {

// The paths written, in entry order, and the first failure (empty when the
// archive was unpacked completely).
using UnzipResult = std::pair<std::vector<std::string>, platform::Error>;

// Error kind of an extraction that failed because of the archive itself (not
// a zip archive, damaged data, an escaping path, too large an expansion), not
// because of the folder it was unpacked into.
inline constexpr std::string_view kBadArchive = "bad_archive";

class utilIface {
 public:
  virtual ~utilIface() = default;
  virtual UnzipResult DoUnzip(const std::string& inputFile, const std::string& outputDir) = 0;
};

}  // namespace previews
