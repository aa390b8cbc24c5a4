// The plain answers of the file handler: a text error and a local redirect.
#pragma once

#include <string>
#include <string_view>

#include "previews/httpserver/answer.h"
#include "previews/httpserver/request.h"

namespace previews {

// Answers `code` with `text` as a plain-text body that is never sniffed.
void httpError(Answer& res, std::string_view text, int code);
// Answers 301 to `location`, keeping the request's query.
void localRedirect(const Request& req, Answer& res, std::string location);

}  // namespace previews
