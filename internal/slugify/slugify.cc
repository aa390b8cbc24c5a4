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

// Each run of characters that a slug does not allow becomes one "-". On
// ASCII that is a run of bytes, and a page's slug needs no pattern.
void replaceDisallowedASCII(std::string& s) {
  auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/'; };
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (allowed(s[i])) {
      s[out++] = s[i++];
      continue;
    }
    while (i < s.size() && !allowed(s[i])) ++i;
    s[out++] = '-';
  }
  s.resize(out);
}

}  // namespace

std::string Slugify(std::string_view text) {
  std::string s = lowerCase(text);
  if (isASCII(s)) {
    replaceDisallowedASCII(s);
  } else {
    RE2::GlobalReplace(&s, noneAllowedSlugCharactersRegexp(), "-");
  }
  if (!s.empty() && s.front() == '-') s.erase(0, 1);
  if (!s.empty() && s.back() == '-') s.pop_back();
  return s;
}

void InitPatterns() { (void)noneAllowedSlugCharactersRegexp(); }

}  // namespace slugify
