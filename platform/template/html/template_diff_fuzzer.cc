// Runs the same bytes through the plain and the HTML-safe engine. Where the
// template's own text opens no tag, everything it prints stands in the text
// context, so the HTML-safe output must hold no "<" at all, whatever the
// values hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/template/template.h"
#include "platform/template/html/template_html.h"

namespace {

using platform::tmpl::ListNode;
using platform::tmpl::Node;
using platform::tmpl::NodeType;

bool TextHoldsLessThan(const Node& n) {
  switch (n.type) {
    case NodeType::kText:
      return NodeString(n).find('<') != std::string::npos;
    case NodeType::kList:
      for (const auto& c : static_cast<const ListNode&>(n).nodes) {
        if (TextHoldsLessThan(*c)) return true;
      }
      return false;
    case NodeType::kIf:
    case NodeType::kWith:
    case NodeType::kRange: {
      const auto& b = static_cast<const platform::tmpl::BranchNode&>(n);
      return TextHoldsLessThan(*b.list) || (b.else_list && TextHoldsLessThan(*b.else_list));
    }
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::tmpl::Value;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = platform::tmpl::Template::Parse("fuzz", text);
  if (!plain) return 0;
  for (const auto& [name, tree] : plain->trees()) {
    if (TextHoldsLessThan(*tree)) return 0;
  }
  static const Value vars =
      Value::Record("fuzz.Vars", {{"A", "<script>alert(1)</script>"},
                                  {"N", 1},
                                  {"L", Value::List{Value("<b>"), Value(2)}},
                                  {"M", Value::Map{{"k", Value("</textarea><")}}}});
  (void)plain->Execute(vars);
  auto safe = platform::tmpl::ParseHTML("fuzz", text);
  if (!safe) return 0;
  auto out = safe->Execute(vars);
  if (out && out->find('<') != std::string::npos) std::abort();
  return 0;
}
