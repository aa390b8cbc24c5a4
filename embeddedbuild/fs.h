// Small POSIX file-system helpers shared by the navigation and the copies.
//
// Errors read like the operating system's, prefixed by the operation and the
// path: "open /repo/content: permission denied". They carry the kind
// platform::kNotExist when the path does not exist, so callers can tell that
// case apart. All functions are safe to call from several threads at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fsutil.h"
#include "platform/file_state.h"
#include "platform/unique_fd.h"

namespace embeddedbuild {

// "<op> <path>: <reason>" for the errno value.
platform::Error pathError(std::string_view op, std::string_view path, int err);

// stat(2), following symbolic links.
platform::Error statPath(const std::string& path, struct stat* st);
// True unless a query of path answers "does not exist"; any other failure
// counts as existing.
bool pathMayExist(const std::string& path);

// The kind of the error for a path that is not a regular file (after links).
inline constexpr std::string_view kNotRegular = "embeddedbuild.notRegular";

// Opens a regular file for reading and gives its descriptor. Pipes, sockets
// and devices are refused with "open <path>: not a regular file" (kind
// kNotRegular) before they are opened, so that nothing waits for a writer or
// reads an endless device.
platform::Result<platform::UniqueFd> openRegular(const std::string& path);

// Reads a regular file from its start, to its end or until `enough` says
// that the bytes read so far suffice (it is asked after every piece). A file
// that holds more than max_bytes bytes is refused with "read <path>: file is
// larger than N bytes", having read no more than that. `read`, when given,
// learns what the reading saw of the file.
platform::Result<std::string> readRegularFile(
    const std::string& path, std::size_t max_bytes,
    const std::function<bool(std::string_view)>& enough = {}, platform::FileRead* read = nullptr);

// What reading or copying the open file `fd` saw, given its state as opened.
platform::FileRead readOf(int fd, const platform::FileState& opened);

// Creates path and every missing ancestor with mode (modified by the umask).
// An existing folder is fine; an existing file in the way is an error. With
// a `floor` (a clean path), only folders below it are made: a missing floor
// fails with its query's error (kind platform::kNotExist), so that a build
// folder removed from under a build is never made again.
platform::Error mkdirAll(const std::string& path, mode_t mode, std::string_view floor = {});

}  // namespace embeddedbuild
