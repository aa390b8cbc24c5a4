// Parses arbitrary bytes as an HTML-escaping template and runs it over a small record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/template/html/template_html.h"

// Returns 0 on every path, so a rejected parse or a failed execution is an ordinary outcome; only
// a crash or a sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::tmpl::Value;
  auto t = platform::tmpl::ParseHTML("fuzz",
                                     std::string_view(reinterpret_cast<const char*>(data), size));
  // Most random inputs fail to parse and end the run here.
  if (!t) return 0;
  // Built on the first call and reused; its values carry markup, quotes, a script URL and a
  // closing script tag.
  static const Value vars =
      Value::Record("fuzz.Vars", {{"Name", "<b>\"x\" & 'y'</b>"},
                                  {"URL", "javascript:alert(1)"},
                                  {"N", 3},
                                  {"L", Value::List{Value("a"), Value(2)}},
                                  {"M", Value::Map{{"k", Value("</script>")}}}});
  (void)t->Execute(vars);
  return 0;
}
