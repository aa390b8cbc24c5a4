/*
 * Table-driven tests of parseRange and ByteRange::contentRange. Each case pairs a header and file
 * size with the expected error and the expected ranges. The expected ranges are written in the
 * text that RangesText builds, so a whole list is compared as one string. The cases cover merging
 * and its place in the list, the part bound, cutting suffix and open ranges to the file, ranges
 * that miss the file, and headers that do not parse.
 */
#include "previews/serving/byte_ranges.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace previews {
namespace {

// Renders each range as "start+length " with a trailing space, so an empty list renders as "".
std::string RangesText(const std::vector<ByteRange>& ranges) {
  std::string out;
  for (const auto& r : ranges) out += fmt::format("{}+{} ", r.start, r.length);
  return out;
}

// Overlapping and touching ranges are merged where the first of them stood;
// more parts than the bound make the whole header of no use.
TEST(ParseRangeTest, MergesOverlappingAndTouchingRangesAndBoundsTheParts) {
  std::string many = "bytes=";
  // kMaxRangeParts+1 single-byte ranges at 0, 2, 4 and on: one-byte gaps keep them apart, so they
  // stay 65 parts and give kTooMany. The trailing comma leaves an empty spec, which is skipped.
  for (std::size_t i = 0; i <= kMaxRangeParts; ++i) many += fmt::format("{}-{},", 2 * i, 2 * i);
  std::string adjacent = "bytes=";
  // 100000 specs over bytes 0 to 999 only, each touching the last, merge into 0+1000. The bound
  // counts merged parts, not specs.
  for (int i = 0; i < 100000; ++i) adjacent += fmt::format("{}-{},", i % 1000, i % 1000);
  std::string bounded = "bytes=";
  // Exactly kMaxRangeParts parts is still allowed; this case is checked by count rather than by
  // text.
  for (std::size_t i = 0; i < kMaxRangeParts; ++i) bounded += fmt::format("{}-{},", 2 * i, 2 * i);
  struct Case {
    std::string header;
    std::int64_t size;
    RangeError err;
    std::string ranges;
  } cases[] = {
      {"bytes=0-1,3-6", 10, RangeError::kNone, "0+2 3+4 "},
      {"bytes=0-1,2-3", 10, RangeError::kNone, "0+4 "},
      {"bytes=5-9,0-4", 10, RangeError::kNone, "0+10 "},
      {"bytes=6-7,0-1,3-4", 10, RangeError::kNone, "6+2 0+2 3+2 "},
      {"bytes=6-8,0-1,2-4", 10, RangeError::kNone, "6+3 0+5 "},
      {"bytes=6-7,0-1,2-5", 10, RangeError::kNone, "0+8 "},
      {"bytes=0-1,6-7,3-4,1-6", 10, RangeError::kNone, "0+8 "},
      {"bytes=0-0,0-0,0-0", 10, RangeError::kNone, "0+1 "},
      {"bytes=-3,7-", 10, RangeError::kNone, "7+3 "},
      {"bytes=0-1,20-30,3-4", 10, RangeError::kNone, "0+2 3+2 "},
      {"bytes=20-,-0", 10, RangeError::kNoOverlap, ""},
      {many, 100000, RangeError::kTooMany, ""},
      {many + "x", 100000, RangeError::kTooMany, ""},
      {bounded, 100000, RangeError::kNone, ""},
      {adjacent, 100000, RangeError::kNone, "0+1000 "},
  };
  for (const auto& c : cases) {
    // Only the first 60 characters are traced, since the generated headers run very long.
    SCOPED_TRACE(c.header.substr(0, 60));
    std::vector<ByteRange> got;
    EXPECT_EQ(parseRange(c.header, c.size, got), c.err);
    if (c.header == bounded) {
      EXPECT_EQ(got.size(), kMaxRangeParts);
    } else {
      EXPECT_EQ(RangesText(got), c.ranges);
    }
  }
}

// Suffix and open ranges are cut to the file; ranges wholly past its end
// are left out, and a header of nothing else overlaps nothing (416); a
// header that does not parse is invalid, and ignored by the handler.
TEST(ParseRangeTest, SuffixOpenAndOutOfRangeRanges) {
  struct Case {
    std::string header;
    std::int64_t size;
    RangeError err;
    std::string ranges;
  } cases[] = {
      {"", 10, RangeError::kNone, ""},
      {"bytes=-3", 10, RangeError::kNone, "7+3 "},
      {"bytes=-10", 10, RangeError::kNone, "0+10 "},
      {"bytes=-20", 10, RangeError::kNone, "0+10 "},
      {"bytes=7-", 10, RangeError::kNone, "7+3 "},
      {"bytes=9-", 10, RangeError::kNone, "9+1 "},
      {"bytes=0-", 10, RangeError::kNone, "0+10 "},
      {"bytes=3-100", 10, RangeError::kNone, "3+7 "},
      {"bytes=9-9", 10, RangeError::kNone, "9+1 "},
      {"bytes=0-9223372036854775807", 10, RangeError::kNone, "0+10 "},
      {"bytes= 1 - 2 , ,4-5", 10, RangeError::kNone, "1+2 4+2 "},
      {"bytes=20-30,5-6", 10, RangeError::kNone, "5+2 "},
      {"bytes=-0,-3", 10, RangeError::kNone, "7+3 "},
      {"bytes=10-", 10, RangeError::kNoOverlap, ""},
      {"bytes=10-20", 10, RangeError::kNoOverlap, ""},
      {"bytes=-0", 10, RangeError::kNoOverlap, ""},
      {"bytes=9223372036854775807-", 10, RangeError::kNoOverlap, ""},
      {"bytes=0-", 0, RangeError::kNoOverlap, ""},
      {"bytes=-5", 0, RangeError::kNoOverlap, ""},
      {"bytes=1", 10, RangeError::kInvalid, ""},
      {"bytes=-", 10, RangeError::kInvalid, ""},
      {"bytes=--1", 10, RangeError::kInvalid, ""},
      {"bytes=+1-2", 10, RangeError::kInvalid, ""},
      {"bytes=1-+2", 10, RangeError::kInvalid, ""},
      {"bytes=-+2", 10, RangeError::kInvalid, ""},
      {"bytes=5-2", 10, RangeError::kInvalid, ""},
      {"bytes=0-99999999999999999999", 10, RangeError::kInvalid, ""},
      {"Bytes=0-1", 10, RangeError::kInvalid, ""},
      {"items=0-1", 10, RangeError::kInvalid, ""},
  };
  // The ranges are compared only on kNone. On an error the list's contents are not part of the
  // contract, and kInvalid can leave earlier ranges in it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " of " + std::to_string(c.size));
    std::vector<ByteRange> got;
    EXPECT_EQ(parseRange(c.header, c.size, got), c.err);
    if (c.err == RangeError::kNone) {
      EXPECT_EQ(RangesText(got), c.ranges);
    }
  }
}

// The last byte is start+length-1: 7+3 of 10 gives "bytes 7-9/10".
TEST(ByteRangeTest, ContentRangeNamesTheLastByte) {
  EXPECT_EQ((ByteRange{0, 1}.contentRange(1)), "bytes 0-0/1");
  EXPECT_EQ((ByteRange{7, 3}.contentRange(10)), "bytes 7-9/10");
}

}  // namespace
}  // namespace previews
