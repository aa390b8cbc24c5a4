// Percent-encoding of path segments and query components, as the HTTP
// binding writes them and the request matcher reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelvarmodel::operation {

// Letters, digits and - _ . ~ $ & + : = @ stay; every other byte is %XX.
std::string PathEscape(std::string_view s);
// Letters, digits and - _ . ~ stay; a blank is "+"; every other byte is %XX.
std::string QueryEscape(std::string_view s);
// %XX gives that byte, "+" stays; none when a "%" is not followed by two
// hexadecimal digits.
std::optional<std::string> PathUnescape(std::string_view s);
// As PathUnescape, but "+" is a blank.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace pelvarmodel::operation
