// The syntax check must stop on any bytes with an offset inside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "accountsconfig/json_syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto err = accountsconfig::CheckJSONSyntax(text);
  if (err && err->offset > size) __builtin_trap();
  return 0;
}
