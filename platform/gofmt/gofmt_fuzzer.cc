// Quoting must accept any bytes and always give a text in double quotes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/gofmt/gofmt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string q = platform::gofmt::Quote(in);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') __builtin_trap();
  platform::gofmt::RuneCount(in);
  return 0;
}
