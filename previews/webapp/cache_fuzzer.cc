// Feeds arbitrary bytes to the artifact-manifest reader; an error text must
// stay short whatever the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/log.h"
#include "previews/webapp/cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = previews::parseManifest(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (manifest) {
    previews::manifestJSON(*manifest);
  } else if (manifest.error().message().size() > platform::log::kMaxTokenInError + 400) {
    // The parser's own words around the token take up to about 250 bytes.
    __builtin_trap();  // an error text repeats a bad token in full
  }
  return 0;
}
