#include "previews/serving/http_date.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>

#include "platform/clock.h"

namespace previews {
namespace {

using Clock = platform::Clock;

}  // namespace

// Written out by hand: gmtime_r takes the C library's time-zone lock, which
// every worker would contend for on every response.
Clock::time_point truncateToSecond(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

std::string formatHTTPDate(Clock::time_point t) {
  const std::int64_t secs = Clock::ToTimeT(truncateToSecond(t));
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const std::int64_t daySecs = secs - days * 86400;
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Days to a civil date (proleptic Gregorian), after H. Hinnant.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday], day,
                     kMonths[month - 1], year, daySecs / 3600, daySecs / 60 % 60, daySecs % 60);
}

std::optional<Clock::time_point> parseHTTPDate(std::string_view s) {
  // The preferred form, then the two obsolete ones browsers may still send.
  for (const char* fmt :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    std::string text(s);
    const char* end = ::strptime(text.c_str(), fmt, &tm);
    if (end != nullptr && *end == '\0') {
      return Clock::FromTimeT(std::clamp<std::time_t>(::timegm(&tm), -(1LL << 33), 1LL << 33));
    }
  }
  return std::nullopt;
}

}  // namespace previews
