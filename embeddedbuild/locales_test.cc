/*
 * Checks the locale tables only through their public functions: which codes resolve and to what,
 * how many codes and canonical codes exist, and the exact name bytes and weight of each canonical
 * locale.
 */
#include "embeddedbuild/locales.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace embeddedbuild {
namespace {

// Each short code must map to its canonical code and each canonical code to itself; other cases,
// underscores, other regions, unknown words and the empty text must all be refused.
TEST(LocalesTest, Resolve) {
  struct Case {
    const char* code;
    const char* want;  // null: not accepted
  } cases[] = {
      {"en", "en-US"}, {"en-US", "en-US"}, {"zh", "zh-CN"}, {"zh-CN", "zh-CN"},
      {"zh-TW", "zh-TW"}, {"es", "es-US"}, {"pt", "pt-BR"}, {"ar", "ar-AE"},
      {"he", "he-IL"}, {"ja", "ja-JP"}, {"uk", "uk-UA"}, {"id", "id-ID"},
      {"EN", nullptr}, {"en-us", nullptr}, {"en_US", nullptr}, {"tw", nullptr},
      {"", nullptr}, {"en-GB", nullptr}, {"page", nullptr},
  };
  for (const Case& c : cases) {
    auto got = resolveLocaleCode(c.code);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.code;
    } else {
      ASSERT_TRUE(got.has_value()) << c.code;
      EXPECT_EQ(*got, c.want) << c.code;
    }
  }
}

TEST(LocalesTest, SupportedCodes) {
  std::vector<std::string> codes = getSupportedLocaleCodes();
  // Sixteen locales, fifteen of them with a two-letter form, give 16 + 15 = 31 accepted codes.
  EXPECT_EQ(codes.size(), 31u);
  std::set<std::string> canonical;
  for (const std::string& c : codes) {
    auto r = resolveLocaleCode(c);
    ASSERT_TRUE(r.has_value()) << c;
    canonical.emplace(*r);
    EXPECT_NE(localeCodeInfo(*r), nullptr) << c;
  }
  // Resolving all 31 codes must reach all sixteen canonical codes, and each of them must have
  // info.
  EXPECT_EQ(canonical.size(), 16u);
  // A short code resolves, but it has no info entry of its own.
  EXPECT_EQ(localeCodeInfo("en"), nullptr);  // info is keyed by canonical codes only
}

TEST(LocalesTest, NamesAndWeights) {
  struct Case {
    const char* code;
    const char* name;
    // Expected length in bytes, so that a combining mark lost or added by normalisation fails the
    // case even where the text looks the same.
    size_t bytes;
    std::int64_t weight;
  } cases[] = {
      {"en-US", "English", 7, 1},
      {"es-US", "Espa\xc3\xb1ol", 8, 10},
      {"ja-JP", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 9, 20},
      {"fr-FR", "Fran\xc3\xa7" "ais", 9, 30},
      {"ko-KR", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4", 9, 40},
      {"pt-BR", "Portugu\xc3\xaas", 10, 50},
      {"de-DE", "Deutsch", 7, 60},
      {"it-IT", "Italiano", 8, 70},
      {"zh-CN", "\xe4\xb8\xad\xe6\x96\x87(\xe7\xae\x80\xe4\xbd\x93)", 14, 80},
      {"zh-TW", "\xe4\xb8\xad\xe6\x96\x87(\xe7\xb9\x81\xe9\xab\x94)", 14, 90},
      // The acute accent (CC 81) follows the fifth letter.
      {"uk-UA",
       "\xd1\x83\xd0\xba\xd1\x80\xd0\xb0\xd1\x97\xcc\x81\xd0\xbd\xd1\x81\xd1\x8c\xd0\xba\xd0\xb0", 22,
       100},
      {"pl-PL", "Polski", 6, 110},
      {"id-ID", "Bahasa Indonesia", 16, 120},
      {"nl-NL", "Nederlands", 10, 130},
      {"ar-AE", "\xd8\xa7\xd9\x84\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a\xd8\xa9", 14, 140},
      // HIRIQ (D6 B4) after the first and the third letter.
      {"he-IL", "\xd7\xa2\xd6\xb4\xd7\x91\xd7\xa8\xd6\xb4\xd7\x99\xd7\xaa", 14, 150},
  };
  for (const Case& c : cases) {
    const manifestLocaleCode* info = localeCodeInfo(c.code);
    ASSERT_NE(info, nullptr) << c.code;
    EXPECT_EQ(info->languageName, c.name) << c.code;
    EXPECT_EQ(info->languageName.size(), c.bytes) << c.code;
    EXPECT_EQ(info->weight, c.weight) << c.code;
  }
}

}  // namespace
}  // namespace embeddedbuild
