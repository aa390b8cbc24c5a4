/*
 * Builds a Template by keeping its name, text and functions and parsing the text against the
 * built-in and given function names; Execute passes the Template and its functions to the
 * executor.
 */
#include "platform/template/template.h"

#include "platform/template/exec.h"
#include "platform/template/funcs.h"

namespace platform::tmpl {

Result<Template> Template::Parse(std::string name, std::string_view text, FuncMap funcs) {
  Template t;
  t.name_ = std::move(name);
  t.text_ = std::string(text);
  t.funcs_ = std::move(funcs);
  std::set<std::string, std::less<>> names = BuiltinNames();
  // Given names join the built-in ones, so actions may call either; a name in both is kept once.
  for (const auto& [k, f] : t.funcs_) names.insert(k);
  auto trees = ParseTrees(t.name_, t.text_, names);
  if (!trees) return Fail(trees.error());
  t.trees_ = std::move(*trees);
  return t;
}

Result<std::string> Template::Execute(const Value& data) const {
  return ExecuteTemplate(*this, funcs_, data);
}

}  // namespace platform::tmpl
