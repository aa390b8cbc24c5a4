/*
 * Turns a Range header value into the list of byte ranges to send from a file of a given size.
 * parseRange removes the "bytes=" prefix, splits the rest on commas and trims each spec. It reads
 * the spec's bounds with parseInt, cuts them to the file, and hands each range to addMerged, which
 * keeps the list disjoint. The part bound is checked after every spec, and a header whose specs
 * all miss the file gives kNoOverlap.
 */
#include "previews/serving/byte_ranges.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstddef>

namespace previews {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Succeeds only when the whole string is a decimal integer that fits in int64;
// "99999999999999999999" overflows and fails. A leading '-' is accepted, so callers must reject
// negatives themselves.
bool parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Adds `r` to the disjoint ranges of `out`, merging every range it overlaps
// or touches into one that stands where the first of them stood.
void addMerged(std::vector<ByteRange>& out, ByteRange r) {
  // at is the slot of the first range merged so far; out.size() means none yet.
  std::size_t at = out.size();
  for (std::size_t i = 0; i < out.size();) {
    const ByteRange& o = out[i];
    // Touching counts as overlap: 0+2 and 2+2 share the edge 2, so they merge into 0+4.
    if (o.start > r.end() || r.start > o.end()) {
      ++i;
      continue;
    }
    const std::int64_t start = std::min(o.start, r.start);
    r = {start, std::max(o.end(), r.end()) - start};
    // The first overlap keeps its slot and i moves on; later overlaps are erased and i stays,
    // because the next range shifts into i.
    if (at == out.size()) {
      at = i++;
    } else {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (at == out.size()) {
    out.push_back(r);
  } else {
    out[at] = r;
  }
}

}  // namespace

RangeError parseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeError::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeError::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    auto comma = s.find(',');
    std::string_view ra = trimBlanks(s.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      std::string_view start = trimBlanks(ra.substr(0, dash));
      std::string_view end = trimBlanks(ra.substr(dash + 1));
      ByteRange r;
      std::int64_t i = 0;
      if (start.empty()) {
        // Suffix spec "-N": "--1" fails here, and parseInt's negatives are refused. "-20" of size
        // 10 becomes 0+10.
        if (end.empty() || end.front() == '-' || !parseInt(end, i) || i < 0) {
          return RangeError::kInvalid;
        }
        // A suffix of no bytes (or of an empty file) overlaps nothing.
        i = std::min(i, size);
        if (i == 0) {
          noOverlap = true;
        } else {
          r.start = size - i;
          r.length = i;
          addMerged(out, r);
        }
      } else {
        if (!parseInt(start, i) || i < 0) return RangeError::kInvalid;
        // A start at or past the end, as in "10-" of size 10, overlaps nothing.
        if (i >= size) {
          noOverlap = true;
        } else {
          r.start = i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            std::int64_t e = 0;
            // "5-2" is invalid; "3-100" of size 10 clamps e to 9, giving 3+7.
            if (!parseInt(end, e) || r.start > e) return RangeError::kInvalid;
            e = std::min(e, size - 1);
            r.length = e - r.start + 1;
          }
          addMerged(out, r);
        }
      }
    }
    // Checked after every spec, so a huge header stops as soon as its merged parts pass the bound.
    if (out.size() > kMaxRangeParts) {
      out.clear();
      return RangeError::kTooMany;
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // "-0,-3" still gives kNone, since one spec overlapped.
  if (noOverlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

}  // namespace previews
