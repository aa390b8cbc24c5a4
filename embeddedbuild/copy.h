// Copies into the build folder.
//
// copyFile copies one page and copyDir the repository's static folder. Both
// keep the source's permission bits, flush every copied file to stable
// storage, and return the first failure; a partly written destination stays
// behind. Distinct destinations may be copied from several threads at once.
#pragma once

#include <string>

#include "platform/error.h"

namespace embeddedbuild {

// Copies src to dst, creating dst's missing parent folders with mode 0740
// and replacing an existing dst.
platform::Error copyFile(const std::string& src, const std::string& dst);

// Copies the folder src to dst, which must not exist yet ("destination
// already exists"). Only folders and regular files are copied: symbolic
// links, pipes, sockets and devices are skipped. Empty folders are created.
platform::Error copyDir(const std::string& src, const std::string& dst);

class FileCopier;
// The same, with the files copied by `copier` (folders are still made at
// once, so each file's folder exists). It waits for its copies; its error is
// the first that copying one file after another would have met.
platform::Error copyDir(const std::string& src, const std::string& dst, FileCopier* copier);

}  // namespace embeddedbuild
