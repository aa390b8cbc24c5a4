// What a path's status tells of it, as lstat or fstat gives it: enough to
// tell that a file has changed without reading it, as long as its file
// system's clock has moved on since it was last changed. Times count
// nanoseconds on the file system's own clock, never this machine's.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct FileState {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t type = 0;  // the S_IFMT bits of the mode
  std::uint32_t perm = 0;  // the permission bits, which a copy carries too
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;

  bool operator==(const FileState&) const = default;
};

FileState FileStateOf(const struct stat& st);
// The state of an open file; none when fstat fails.
std::optional<FileState> FileStateOfFd(int fd);
// The path's state without following a link; none when it cannot be examined.
std::optional<FileState> FileStateOfPath(const std::string& path);

// What one reading of a file saw of it: its state as opened, and whether it
// still was so once read. A file written while it was read was read in part
// before and in part after the write.
struct FileRead {
  FileState state;
  bool steady = false;

  bool operator==(const FileRead&) const = default;
};

}  // namespace platform
