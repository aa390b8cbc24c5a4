// Zip extraction for the preview web application.
//
// `unzip` unpacks an archive into a folder, entry by entry in the order of the
// archive's central directory, and refuses any entry whose path would lead
// out of that folder or expand beyond what the limit and the target file
// system allow. Entry data is streamed into its file and its CRC-32 checked on
// the way; nothing is held in memory whole. Safe to call from any
// thread; concurrent extractions into one folder are not coordinated.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "previews/webapp/util_iface.h"

namespace previews {

// The most that the entries of one archive may expand to.
inline constexpr std::uint64_t kMaxUnzippedBytes = std::uint64_t{1} << 30;

// The paths written, in entry order, and the first failure (empty when the
// archive was unpacked completely). What was written before a failure stays.
// Before anything is written, the entries' recorded sizes must stay within
// `maxBytes` in total and within the free space of the target file system;
// an entry whose data runs past its recorded size stops the extraction. The
// archive is opened without following a link. Failures caused by the archive
// itself are of kind kBadArchive.
UnzipResult unzip(const std::string& inputFile, const std::string& outputDir,
                  std::uint64_t maxBytes);
UnzipResult unzip(const std::string& inputFile, const std::string& outputDir);

// The zip extractor behind the preview server's seam.
class util : public utilIface {
 public:
  UnzipResult DoUnzip(const std::string& inputFile, const std::string& outputDir) override {
    return unzip(inputFile, outputDir);
  }
};

}  // namespace previews
