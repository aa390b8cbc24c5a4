// Parses arbitrary bytes as a plain template and runs it over a small record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/template/template.h"

// libFuzzer calls this once for each generated input; it always returns 0, so a run fails only if
// the engine itself goes wrong.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::tmpl::Value;
  // The bytes are viewed in place as template text, so the input need not be valid UTF-8 or end in
  // a null byte.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = platform::tmpl::Template::Parse("fuzz", text);
  // Most random inputs fail to parse, and those are skipped.
  if (!t) return 0;
  // Built once and reused for every later input. It holds one value of each kind the engine can
  // print, index, range over or call.
  static const Value vars = Value::Record(
      "fuzz.Vars",
      {{"A", "a"},
       {"N", 1},
       {"U", Value::Uint(2)},
       {"F", 0.5},
       {"L", Value::List{Value("x"), Value(3), Value::List{}}},
       {"M", Value::Map{{"k", Value("v")}, {"n", Value()}}},
       {"Fn",
        Value(platform::tmpl::Func([](std::span<const Value> args) -> platform::Result<Value> {
          return Value(static_cast<std::int64_t>(args.size()));
        }))}});
  (void)t->Execute(vars);
  return 0;
}
