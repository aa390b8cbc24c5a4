/*
 * Tests findExact, which finds a path only when each component is byte-for-byte an entry's name,
 * and the HTTP date parser and formatter. The date formatter is compared with gmtime_r and
 * strftime over fixed edge seconds and random ones.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "previews/serving/file_handler.h"
#include "previews/serving/http_date.h"
#include "previews/serving/serving_testing.h"

namespace previews {
namespace {

using platform::testing::TempDir;
using testing::Write;

TEST(FindExactTest, ComponentsMustMatchByteForByte) {
  const TempDir tmp("findexact");
  const std::string& root = tmp.path();
  Write(root + "/Dir/File.txt", "x");
  // Glob characters in a name must match literally, not as patterns.
  Write(root + "/[a]*?/b", "x");
  struct Case {
    std::string rel;
    bool found;
  } cases[] = {
      {"Dir/File.txt", true},
      {"dir/File.txt", false},
      {"Dir/file.txt", false},
      {"Dir/", true},
      {"Dir", true},
      {"Dir/File.txt/", false},
      {"", false},
      {"/Dir", false},
      {"Dir//File.txt", false},
      {"./Dir", false},
      {"Dir/../Dir", false},
      {"[a]*?/b", true},
      {"[a]*?", true},
      {"*", false},
      {"Dir/File.tx", false},
      {std::string("Dir\0", 4), false},
  };
  // Covers case changes, a trailing "/" on a file, empty, leading or doubled slashes, dot
  // elements, a prefix of a name and an embedded NUL.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rel));
    EXPECT_EQ(findExact(root, c.rel).has_value(), c.found);
  }
}

TEST(HTTPDateTest, RoundTrip) {
  auto t = parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(formatHTTPDate(*t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The two older date forms also parse; the formatter writes only the first.
  EXPECT_TRUE(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT").has_value());
  EXPECT_TRUE(parseHTTPDate("Sun Nov  6 08:49:37 1994").has_value());
  EXPECT_FALSE(parseHTTPDate("yesterday").has_value());
}

// The date is written without the C library; it must agree with strftime on
// leap days, century years, the epoch and before it.
TEST(HTTPDateTest, AgreesWithTheCLibrary) {
  // The ends are those that dates parsed from requests are clamped to.
  std::vector<std::time_t> secs = {0,          -1,        86399,       86400,
                                   951782400,  951868799, 4107542400,  -2208988800,
                                   1709164800, 1LL << 33, -(1LL << 33)};
  // A fixed seed, so a failing second can be reproduced.
  std::mt19937_64 rng(7);
  for (int k = 0; k < 2000; ++k)
    secs.push_back(static_cast<std::time_t>(rng() % 8000000000) - 2000000000);
  for (std::time_t s : secs) {
    std::tm tm{};
    ASSERT_NE(::gmtime_r(&s, &tm), nullptr);
    char want[64];
    std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_EQ(formatHTTPDate(std::chrono::system_clock::from_time_t(s)), want) << s;
  }
}

}  // namespace
}  // namespace previews
