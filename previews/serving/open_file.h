// An open file shared by the lookups and the content providers that read it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/unique_fd.h"

namespace previews {

// An open file shared by a content provider and its releaser.
struct OpenFile {
  explicit OpenFile(platform::UniqueFd f) : fd(std::move(f)) {}
  const platform::UniqueFd fd;
};

// Reads `n` bytes at `offset` into `out`; false (with what was read) when
// the file ends first or a read fails.
bool readAt(int fd, std::int64_t offset, std::size_t n, std::string& out);

}  // namespace previews
