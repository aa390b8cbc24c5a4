// A byte-at-a-time JSON syntax check that says where the text went wrong.
//
// Policy files are reported with the bytes around their first syntax error,
// so the error's offset must name the byte at which the text stopped being
// JSON (a token-based parser reports the end of the token instead). It
// accepts exactly what the policy reader accepts: strings must be
// well-formed UTF-8 and their \u surrogate escapes must pair up. Nesting
// deeper than 10000 levels is an error too, so that no later reader recurses
// that deep. Pure function; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace accountsconfig {

struct JSONSyntaxError {
  std::string message;
  // Bytes read up to and including the offending byte; the text's length when
  // the text ends too early.
  std::size_t offset = 0;
};

std::optional<JSONSyntaxError> CheckJSONSyntax(std::string_view text);

}  // namespace accountsconfig
