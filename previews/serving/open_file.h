// An open file shared by the lookups and the content providers that read it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>

namespace previews {

// An open file shared by a content provider and its releaser.
struct OpenFile {
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

// Reads `n` bytes at `offset` into `out`; false (with what was read) when
// the file ends first or a read fails.
bool readAt(int fd, std::int64_t offset, std::size_t n, std::string& out);

}  // namespace previews
