/*
 * Builds the text error and the local redirect; the redirect keeps whatever follows the first '?'
 * of the raw target.
 */
#include "previews/serving/responses.h"

namespace previews {
namespace {

std::string rawQuery(const Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

}  // namespace

void httpError(Answer& res, std::string_view text, int code) {
  res.status = code;
  res.fields.Set("X-Content-Type-Options", "nosniff");
  res.SetText(std::string(text) + "\n", "text/plain; charset=utf-8");
}

void localRedirect(const Request& req, Answer& res, std::string location) {
  // An empty query, as in a target ending with '?', adds nothing.
  if (std::string q = rawQuery(req); !q.empty()) location += "?" + q;
  res.fields.Set("Location", location);
  res.status = 301;
}

}  // namespace previews
