// The time-stamp value of catalog members.
//
// A point in time with nanosecond precision, kept with the offset of the zone
// it was written in. The zero value is the first instant of year 1 (January 1,
// 00:00:00 UTC), which is what a time-stamp accessor gives for an absent
// member. A plain value type, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string_view>

namespace velloraiface {

struct Timestamp {
  static constexpr std::string_view kTypeName = "time.Time";

  std::int64_t seconds = 0;            // since 0001-01-01T00:00:00 UTC
  std::int32_t nanoseconds = 0;        // 0..999999999
  std::int32_t utc_offset_seconds = 0; // of the zone the time was written in

  bool IsZero() const { return seconds == 0 && nanoseconds == 0; }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

}  // namespace velloraiface
