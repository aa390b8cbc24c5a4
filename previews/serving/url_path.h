// URL paths of requests: percent escapes decoded, ".." elements found, and
// names escaped for the links of a listing.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "previews/httpserver/request.h"

namespace previews {

// Percent-decodes, keeping malformed escapes as they are; for the URL path
// that the redirects and the ".." test look at.
std::string unescapeLenient(std::string_view s);

// Whether a "/"- or "\"-separated path has a ".." element.
bool containsDotDot(std::string_view v);

// The request's URL path: the target up to its first "?", percent escapes
// decoded where they are well formed.
std::string requestURLPath(const Request& req);

// Decodes percent escapes only ("+" stays "+"). Fails on a malformed escape
// with `invalid URL escape "%zz"`.
platform::Result<std::string> unescapePath(std::string_view s);

// Go-style path escaping for the links of a listing.
std::string escapePathForLink(std::string_view name);

}  // namespace previews
