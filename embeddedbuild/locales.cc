#include "embeddedbuild/locales.h"

#include <unordered_map>

namespace embeddedbuild {
namespace {

struct Locale {
  const char* canonical;
  const char* short_code;  // the two-letter form, or null
  const char* language_name;
  std::int64_t weight;
};

// The names are spelled with escapes so that their exact bytes, combining
// marks included, do not depend on how an editor normalises the source.
constexpr Locale kLocales[] = {
    {"en-US", "en", "English", 1},
    {"es-US", "es", "Espa\u00F1ol", 10},
    {"ja-JP", "ja", "\u65E5\u672C\u8A9E", 20},
    {"fr-FR", "fr", "Fran\u00E7ais", 30},
    {"ko-KR", "ko", "\uD55C\uAD6D\uC5B4", 40},
    {"pt-BR", "pt", "Portugu\u00EAs", 50},
    {"de-DE", "de", "Deutsch", 60},
    {"it-IT", "it", "Italiano", 70},
    {"zh-CN", "zh", "\u4E2D\u6587(\u7B80\u4F53)", 80},
    // Traditional Chinese has no two-letter form.
    {"zh-TW", nullptr, "\u4E2D\u6587(\u7E41\u9AD4)", 90},
    // U+0301 COMBINING ACUTE ACCENT follows the fifth letter.
    {"uk-UA", "uk", "\u0443\u043A\u0440\u0430\u0457\u0301\u043D\u0441\u044C\u043A\u0430", 100},
    {"pl-PL", "pl", "Polski", 110},
    {"id-ID", "id", "Bahasa Indonesia", 120},
    {"nl-NL", "nl", "Nederlands", 130},
    {"ar-AE", "ar", "\u0627\u0644\u0639\u0631\u0628\u064A\u0629", 140},
    // U+05B4 HEBREW POINT HIRIQ follows the first and the third letter.
    {"he-IL", "he", "\u05E2\u05B4\u05D1\u05E8\u05B4\u05D9\u05EA", 150},
};

struct Tables {
  std::unordered_map<std::string_view, std::string_view> supportedLocaleCodes;
  std::unordered_map<std::string_view, manifestLocaleCode> supportedLocaleCodesInfo;
};

const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    for (const Locale& l : kLocales) {
      t.supportedLocaleCodes.emplace(l.canonical, l.canonical);
      if (l.short_code != nullptr) t.supportedLocaleCodes.emplace(l.short_code, l.canonical);
      t.supportedLocaleCodesInfo.emplace(l.canonical, manifestLocaleCode{l.language_name, l.weight});
    }
    return t;
  }();
  return t;
}

}  // namespace

void initLocaleTables() { tables(); }

std::optional<std::string_view> resolveLocaleCode(std::string_view code) {
  const auto& m = tables().supportedLocaleCodes;
  auto it = m.find(code);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

const manifestLocaleCode* localeCodeInfo(std::string_view canonical) {
  const auto& m = tables().supportedLocaleCodesInfo;
  auto it = m.find(canonical);
  return it == m.end() ? nullptr : &it->second;
}

std::vector<std::string> getSupportedLocaleCodes() {
  std::vector<std::string> codes;
  for (const auto& [code, canonical] : tables().supportedLocaleCodes) codes.emplace_back(code);
  return codes;
}

}  // namespace embeddedbuild
