// Feeds arbitrary bytes to the artifact-manifest reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "previews/cache.h"

// Parses each fuzz input as a manifest and, when that succeeds, renders it back to JSON,
// discarding the result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = previews::parseManifest(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (manifest) previews::manifestJSON(*manifest);
  return 0;
}
