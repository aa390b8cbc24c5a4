// The functions that the HTML-safe engine appends to pipelines, one per
// context: each takes the pipeline's value and gives text that is safe where
// the action stands. Values that are not texts are printed first; nil
// operands print as nothing.
#pragma once

#include "platform/template/template.h"

namespace platform::tmpl::html {

// What an unsafe value becomes where no safe form exists.
inline constexpr std::string_view kFilterFailsafe = "ZgotmplZ";

// Adds the escapers under their "_html_template_..." names, and
// "_eval_args_", which prints its operands as print does.
void AddEscapers(Template& t);

// The JSON form of a value, as JS values are written (texts with "<", ">"
// and "&" escaped); an error for functions and non-finite numbers.
Result<std::string> MarshalJSON(const Value& v);

}  // namespace platform::tmpl::html
