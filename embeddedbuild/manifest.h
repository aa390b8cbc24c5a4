// The build's manifest.json: navigation trees, locales, parameters and links
// for the preview web application.
//
// The records are plain data, written by one task each (a locale's task
// fills only its own navigation root) and encoded on the build's own thread
// once every task has finished.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contentspec/contentspec.h"
#include "embeddedbuild/locales.h"
#include "platform/error.h"

namespace embeddedbuild {

// One navigation node: a folder (from its index page) or a page. A node left
// empty (no id, no texts, navigation absent) stands for a folder whose
// navigation failed for the locale; it is written with "navigation": null.
struct manifestNavigation {
  std::string id;
  std::string path;
  std::string resource;
  std::string title;
  std::int64_t weight = 0;  // only for sorting; not written
  std::optional<std::vector<manifestNavigation>> navigation;
};

struct manifestAdditionalLink {
  std::string title;
  std::string link;
};

inline constexpr std::int64_t manifestVersion = 2;

struct manifest {
  std::string contentGuideId;
  std::string defaultLocaleCode;
  std::int64_t version = manifestVersion;
  std::map<std::string, manifestLocaleCode> localeCodes;
  std::map<std::string, manifestNavigation> content;
  // Null when not written and empty.
  contentspec::ContentSpecParams params;
  std::vector<manifestAdditionalLink> additionalLinks;
};

// The JSON text of the manifest: members in the order above, map keys in
// byte order, two-space indentation, no final line feed. A parameter that has
// no JSON form (a mapping with a key that is not a text, NaN, an infinity)
// fails the encoding.
platform::Result<std::string> encodeManifest(const manifest& m);
// The same text in pieces, in order: a large site's tree is never joined
// into one text.
platform::Result<std::vector<std::string>> encodeManifestPieces(const manifest& m);

// Writes the pieces one after another to path with mode 0644 (before the
// umask), replacing an earlier file.
platform::Error writeManifestFile(const std::string& path,
                                  const std::vector<std::string>& pieces);

}  // namespace embeddedbuild
