/*
 * Feeds arbitrary bytes to the template parser as text and, when parsing succeeds, executes the
 * result against a fixed two-field record.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::tmpl::Value;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = platform::tmpl::Template::Parse("fuzz", text);
  if (t) (void)t->Execute(Value::Record("fuzz.Vars", {{"A", "a"}, {"N", 1}}));
  return 0;
}
