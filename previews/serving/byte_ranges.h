// The byte ranges of a Range header.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace previews {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  std::int64_t end() const { return start + length; }  // one past the last byte
  std::string contentRange(std::int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// The most parts an answer to a Range has once overlapping and adjacent
// ranges are merged. Past it the Range is ignored and the whole file is
// sent, so that an answer is never much larger than the file: a multipart
// body adds at most this many part heads.
inline constexpr std::size_t kMaxRangeParts = 64;

// kTooMany: more than kMaxRangeParts parts after merging.
enum class RangeError { kNone, kInvalid, kNoOverlap, kTooMany };

// Parses a Range header's value for a file of `size` bytes into `out`: the
// ranges that overlap the file, those that overlap or touch another merged
// into one, which stands where the first of them stood. The list never
// holds more than kMaxRangeParts ranges: past that the parse stops with
// kTooMany, whatever the rest of the header holds.
RangeError parseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& out);

}  // namespace previews
