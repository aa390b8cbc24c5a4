// The builder's fixed locale tables.
//
// supportedLocaleCodes maps every locale code that a content spec or a page
// file name may use to its canonical code; supportedLocaleCodesInfo gives each
// canonical code the language name (in its own script) and the weight that the
// build's manifest.json carries. Both are filled by initLocaleTables at
// start-up and only read afterwards, so any number of build tasks may query
// them at once. Lookups
// are exact and case-sensitive ("EN" and "en-us" are not accepted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace embeddedbuild {

// A locale as the manifest's localeCodes show it.
struct manifestLocaleCode {
  std::string languageName;
  std::int64_t weight = 0;
};

// Fills both tables; later calls do nothing.
void initLocaleTables();

// The canonical code that an accepted code stands for, or nothing.
std::optional<std::string_view> resolveLocaleCode(std::string_view code);

// Language name and weight of a canonical code, or null for any other text.
const manifestLocaleCode* localeCodeInfo(std::string_view canonical);

// Every accepted code, in no fixed order.
std::vector<std::string> getSupportedLocaleCodes();

}  // namespace embeddedbuild
