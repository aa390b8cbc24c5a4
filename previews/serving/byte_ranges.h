// The byte ranges of a Range header.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace previews {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  std::string contentRange(std::int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

// Parses a Range header's value for a file of `size` bytes into `out`.
RangeError parseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& out);

}  // namespace previews
