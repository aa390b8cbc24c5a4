// Formats arbitrary bytes as a message, a key and a value: the JSON line must
// parse, and no control character may reach the console line raw.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace log = platform::log;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<log::Field> fields = {{text, text}};
  if (!nlohmann::json::accept(log::FormatJSON(log::Level::kInfo, "t", text, fields))) {
    __builtin_trap();
  }
  const std::string line = log::FormatConsole(log::Level::kInfo, "t", text, fields, false);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) __builtin_trap();
    // A C1 control, UTF-8 encoded.
    if (c == 0xc2 && i + 1 < line.size() && (line[i + 1] & 0xe0) == 0x80) __builtin_trap();
  }
  return 0;
}
