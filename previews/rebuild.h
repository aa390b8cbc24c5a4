// The rebuild that the ENTER mode and the watch mode share, and the listing
// of a folder that it and the watch loop read.
//
// rebuildAndNotify takes a build snapshot of the repository before the build
// reads anything (or begins with the one the watch loop took while it waited
// for its tick, when the watcher said nothing since), and holds it against
// what the build in the folder read of each source: a source is unchanged
// when the new snapshot sees it in the state that read saw throughout
// (device, inode, type, permission bits, size and times) and the snapshot
// that build began with shows its file system's clock past that state's
// time step, and when the watcher did not report it since. No file time is
// held against this machine's clock. When
// the build in the folder left a record and at least half its copies come from
// unchanged sources, the build runs into the folder as it is and keeps each of
// those copies where it is (embeddedbuild/build_record.h); otherwise, and
// after a build that failed, the old entries leave the folder by one rename
// each into the trash and the build starts from an empty folder, as the first
// build did. Either way the folder ends holding what a build into an empty
// folder would. The rebuild gate is closed from before the folder is first
// touched until metadata.json is written, so a request waits only while the
// folder is not whole and never sees the files of two builds; one that opened
// a file before reads that file whole, since no file is rewritten in place.
//
// Threads: the serve loop alone calls it, one rebuild at a time; the build
// asks the two snapshots from its own threads while the serve loop waits
// for it, and nothing changes them meanwhile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fsutil.h"

namespace previews {

// The kind of a walked path that is no folder.
inline constexpr std::string_view kNotADirectory = "not_a_directory";

// The entries of a folder in byte order (links are not followed), its
// errors of the kinds that the walk tells apart: a path that is no folder
// and a folder that may not be read.
platform::Result<std::vector<platform::DirEntry>> readDirSorted(const std::string& dir);

}  // namespace previews
