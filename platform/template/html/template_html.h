// The HTML-safe variant of the double-brace template engine.
//
// ParseHTML parses like Template::Parse and then walks the trees as a
// browser would read their text, so that each action knows the context its
// output lands in and gets the matching escapers appended to its pipeline:
// HTML escaping in text and in the title and textarea elements; attribute
// escaping in quoted values and a stricter one in unquoted values; in URL
// attributes a filter that turns an unsafe scheme into "#ZgotmplZ" and then
// percent-normalising (or, after "?" or "#", percent-escaping); in style
// attributes and elements a filter that turns unsafe CSS into "ZgotmplZ";
// in scripts and event handlers JS literals, or escaping for the JS string or
// regular expression the action stands in. HTML, JS and CSS comments are
// dropped from the output. A template called with {{template}} is escaped for
// the context it is called in. Escaping errors (a text that ends inside a tag
// or an attribute, branches that end in different contexts, a range body
// that changes the context, an action inside a JS template literal, a
// predefined escaper in the middle of a pipeline) are reported by ParseHTML
// as "html/template:<name>[:<line>[:<column>]]: ...". The result is an
// ordinary Template: immutable, executable from several threads.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/template/template.h"

namespace platform::tmpl {

Result<Template> ParseHTML(std::string name, std::string_view text, FuncMap funcs = {});

}  // namespace platform::tmpl
