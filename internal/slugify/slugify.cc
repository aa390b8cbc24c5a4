#include "internal/slugify/slugify.h"

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace slugify {
namespace {

const RE2& noneAllowedSlugCharactersRegexp() {
  static const RE2 re("[^a-z0-9/]+");
  return re;
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lowerCase(std::string_view text) {
  if (isASCII(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // The root locale gives the language-neutral full mapping (İ becomes i and a
  // combining dot), not the Turkish or Lithuanian special cases.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string Slugify(std::string_view text) {
  std::string s = lowerCase(text);
  RE2::GlobalReplace(&s, noneAllowedSlugCharactersRegexp(), "-");
  if (!s.empty() && s.front() == '-') s.erase(0, 1);
  if (!s.empty() && s.back() == '-') s.pop_back();
  return s;
}

void InitPatterns() { (void)noneAllowedSlugCharactersRegexp(); }

}  // namespace slugify
