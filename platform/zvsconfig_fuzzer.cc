/*
 * Feeds arbitrary bytes to ParseIni, discarding the result; only crashes or hangs are found.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/zvsconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)platform::zvsconfig::ParseIni(text, "fuzz");
  return 0;
}
