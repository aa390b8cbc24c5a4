// Copies into the build folder.
//
// copyFile copies one page and copyDir the repository's static folder. Both
// keep the source's permission bits and the holes of sparse files, flush
// every copied file to stable storage (except the copies of a FileCopier, see
// copier.h), and return the first failure; a file whose copy fails is
// removed, never left behind in part. Distinct
// destinations may be copied from several threads at once.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file_state.h"

namespace embeddedbuild {

// Copies src to dst, creating dst's missing parent folders with mode 0740
// (with a `floor`, only those below it, as mkdirAll) and replacing an
// existing dst. Without `flush`, dst is not flushed to stable storage.
// `read`, when given, learns what the copy saw of src.
platform::Error copyFile(const std::string& src, const std::string& dst,
                         std::string_view floor = {}, bool flush = true,
                         platform::FileRead* read = nullptr);

// Copies the folder src to dst, which must not exist yet ("destination
// already exists"). Only folders and regular files are copied: symbolic
// links, pipes, sockets and devices are skipped. Empty folders are created.
platform::Error copyDir(const std::string& src, const std::string& dst);

class BuildHistory;
// For a rebuild into the folder of an earlier build: copies src to a new
// name in the incoming folder and puts it in place of dst, removing a file
// or folder of the earlier build that stands in the way of dst or of its
// folders. A copy that fails leaves nothing behind.
platform::Error replaceFile(const std::string& src, const std::string& dst,
                            const BuildHistory& history, std::string_view floor,
                            platform::FileRead* read = nullptr);

class FileCopier;
// The same, with the files copied by `copier` (folders are still made at
// once, so each file's folder exists), and folders made only below the
// copier's floor; once the copier's build is stopped, the walk ends with
// buildStopped's error at its next folder or file. It waits for its copies;
// its error is the first that copying one file after another would have met.
platform::Error copyDir(const std::string& src, const std::string& dst, FileCopier* copier);

// The kind of the error of a build step taken after its build was stopped.
inline constexpr std::string_view kStopped = "embeddedbuild.stopped";
// "build stopped" (kind kStopped) once a stop was asked for on `stop`, else
// an empty error.
platform::Error buildStopped(const std::stop_token& stop);

}  // namespace embeddedbuild
