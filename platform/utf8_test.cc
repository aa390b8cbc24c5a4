/*
 * Table tests of Decode, LeadOf and FirstInvalid: valid sequences at the limits of each length,
 * and each kind of invalid input, which must count as one byte.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace platform::utf8 {
namespace {

TEST(Utf8Test, Decode) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t size;
  };
  // The valid cases sit at the edges of each length and on either side of the surrogate gap. A
  // U+FFFD written in the text decodes as valid, with size 3.
  const Case cases[] = {
      {"", kReplacement, 0},
      {"a", 'a', 1},
      {std::string_view("\0", 1), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", kReplacement, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Invalid: one byte each.
      {"\x80", kReplacement, 1},            // stray continuation
      {"\xbf", kReplacement, 1},
      {"\xc0\x80", kReplacement, 1},        // overlong
      {"\xc1\xbf", kReplacement, 1},
      {"\xe0\x9f\xbf", kReplacement, 1},
      {"\xf0\x8f\xbf\xbf", kReplacement, 1},
      {"\xed\xa0\x80", kReplacement, 1},    // surrogate
      {"\xed\xbf\xbf", kReplacement, 1},
      {"\xf4\x90\x80\x80", kReplacement, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kReplacement, 1},
      {"\xff", kReplacement, 1},
      {"\xc3", kReplacement, 1},            // truncated
      {"\xe2\x82", kReplacement, 1},
      {"\xf0\x9f\x98", kReplacement, 1},
      {"\xc3x", kReplacement, 1},           // continuation missing
      {"\xe2\x28\xa1", kReplacement, 1},
  };
  for (const Case& c : cases) {
    const Decoded d = Decode(c.in);
    EXPECT_EQ(d.rune, c.rune) << "input bytes: " << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << "input bytes: " << testing::PrintToString(c.in);
    // IsValid must agree with the rule of size and rune: a written three-byte U+FFFD passes, and a
    // one-byte replacement fails.
    EXPECT_EQ(IsValid(d), c.size != 1 || c.rune != kReplacement)
        << "input bytes: " << testing::PrintToString(c.in);
  }
}

// The lengths and second-byte ranges at each boundary of the first byte.
TEST(Utf8Test, LeadOf) {
  struct Case {
    unsigned char b;
    std::optional<std::size_t> size;
    unsigned char lo = 0;
    unsigned char hi = 0;
  };
  // Each boundary byte sits beside its neighbour across a change of length or range, such as C1
  // and C2 or EF and F0.
  const Case cases[] = {
      {0x00, 1},
      {0x7F, 1},
      {0x80, {}},
      {0xBF, {}},
      {0xC0, {}},
      {0xC1, {}},
      {0xC2, 2, 0x80, 0xBF},
      {0xDF, 2, 0x80, 0xBF},
      {0xE0, 3, 0xA0, 0xBF},
      {0xE1, 3, 0x80, 0xBF},
      {0xED, 3, 0x80, 0x9F},
      {0xEF, 3, 0x80, 0xBF},
      {0xF0, 4, 0x90, 0xBF},
      {0xF3, 4, 0x80, 0xBF},
      {0xF4, 4, 0x80, 0x8F},
      {0xF5, {}},
      {0xFF, {}},
  };
  for (const Case& c : cases) {
    const std::optional<Lead> lead = LeadOf(c.b);
    // An assertion, because the checks below read both the lead and *c.size.
    ASSERT_EQ(lead.has_value(), c.size.has_value()) << "byte " << int{c.b};
    if (!lead) continue;
    EXPECT_EQ(lead->size, *c.size) << "byte " << int{c.b};
    // A one-byte lead carries no second-byte range, so lo and hi are not checked for it.
    if (lead->size == 1) continue;
    EXPECT_EQ(lead->lo, c.lo) << "byte " << int{c.b};
    EXPECT_EQ(lead->hi, c.hi) << "byte " << int{c.b};
  }
}

TEST(Utf8Test, FirstInvalid) {
  struct Case {
    std::string_view in;
    std::optional<std::size_t> want;
  };
  // Offsets count bytes. In "caf" followed by a two-byte sequence and then a surrogate, the
  // letters and the two bytes put the bad sequence at offset 5. A truncated sequence at the end is
  // reported too.
  const Case cases[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", std::nullopt},
      {"\xef\xbf\xbd", std::nullopt},
      {"\xff", 0},
      {"ab\xc3", 2},
      {"caf\xc3\xa9\xed\xa0\x80", 5},
      {"\xc3\xa9\xc0\x80", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstInvalid(c.in), c.want) << "input bytes: " << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace platform::utf8
