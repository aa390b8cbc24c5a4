// The functions that the HTML-safe engine appends to pipelines, one per
// context: each takes the pipeline's value and gives text that is safe where
// the action stands. Values that are not texts are printed first; nil
// operands print as nothing.
#pragma once

#include <string_view>

#include "platform/template/template.h"

namespace platform::tmpl::html {

// What an unsafe value becomes where no safe form exists.
inline constexpr std::string_view kFilterFailsafe = "ZgotmplZ";

// The names the escapers are called by in the pipelines the engine rewrites.
inline constexpr std::string_view kAttrEscaper = "_html_template_attrescaper";
inline constexpr std::string_view kCommentEscaper = "_html_template_commentescaper";
inline constexpr std::string_view kCSSEscaper = "_html_template_cssescaper";
inline constexpr std::string_view kCSSValueFilter = "_html_template_cssvaluefilter";
inline constexpr std::string_view kHTMLNameFilter = "_html_template_htmlnamefilter";
inline constexpr std::string_view kHTMLEscaper = "_html_template_htmlescaper";
inline constexpr std::string_view kJSRegexpEscaper = "_html_template_jsregexpescaper";
inline constexpr std::string_view kJSStrEscaper = "_html_template_jsstrescaper";
inline constexpr std::string_view kJSValEscaper = "_html_template_jsvalescaper";
inline constexpr std::string_view kNospaceEscaper = "_html_template_nospaceescaper";
inline constexpr std::string_view kRCDATAEscaper = "_html_template_rcdataescaper";
inline constexpr std::string_view kSrcsetEscaper = "_html_template_srcsetescaper";
inline constexpr std::string_view kURLEscaper = "_html_template_urlescaper";
inline constexpr std::string_view kURLFilter = "_html_template_urlfilter";
inline constexpr std::string_view kURLNormalizer = "_html_template_urlnormalizer";
// Prints its operands as print does, for a predefined escaper given
// several operands.
inline constexpr std::string_view kEvalArgs = "_eval_args_";

// Adds the escapers and kEvalArgs under their names.
void AddEscapers(Template& t);

// The JSON form of a value, as JS values are written (texts with "<", ">"
// and "&" escaped); an error for functions and non-finite numbers.
Result<std::string> MarshalJSON(const Value& v);

}  // namespace platform::tmpl::html
