// The plain answers of the file handler: a text error and a local redirect.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

namespace previews {

// Answers `code` with `text` as a plain-text body that is never sniffed.
void httpError(httplib::Response& res, std::string_view text, int code);
// Answers 301 to `location`, keeping the request's query.
void localRedirect(const httplib::Request& req, httplib::Response& res, std::string location);

}  // namespace previews
