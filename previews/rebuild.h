// The rebuild that the ENTER mode and the watch mode share, and the listing
// of a folder that it and the watch loop read.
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
