// URL-friendly forms of navigation paths.
//
// Slugify lower-cases a path (full Unicode lower-casing), turns every run of
// characters other than a-z, 0-9 and "/" into one "-" and trims one leading
// and one trailing "-". Slashes survive, so the slug keeps the folder
// structure. It never fails and is safe to call from several threads at once.
#pragma once

#include <string>
#include <string_view>

namespace slugify {

std::string Slugify(std::string_view text);

// Compiles the slug pattern; idempotent. Call before any task starts.
void InitPatterns();

}  // namespace slugify
