// The executor: runs a parsed template's trees over a data value.
//
// Template::Execute calls it with the template's own functions; it keeps no
// state between calls, so one Template may be executed from several threads
// at once.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/template/template.h"

namespace platform::tmpl {

// Writes the template named t.name() over `data`, with `funcs` callable beside
// the built-in functions. Fails with the first execution error, or when a
// bound of template.h (depth, output size, steps) is passed.
Result<std::string> ExecuteTemplate(const Template& t, const FuncMap& funcs, const Value& data);

}  // namespace platform::tmpl
