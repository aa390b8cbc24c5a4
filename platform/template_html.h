// The HTML-safe variant of the double-brace template engine.
//
// ParseHTML parses like Template::Parse and then walks the tree with a small
// HTML tokenizer, so that each action knows the context its output lands in
// (text, an attribute value, a script or style body, a comment) and gets the
// matching escaper appended to its pipeline. A text that leaves the template
// inside a tag, an attribute or a comment, or branches of if/with/range that
// end in different contexts, are escaping errors, reported by ParseHTML as
// "html/template:<name>: ...". The result is an ordinary Template: immutable,
// executable from several threads.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/template.h"

namespace platform::tmpl {

Result<Template> ParseHTML(std::string name, std::string_view text, FuncMap funcs = {});

}  // namespace platform::tmpl
