#include "previews/serving/responses.h"

namespace previews {
namespace {

std::string rawQuery(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

}  // namespace

void httpError(httplib::Response& res, std::string_view text, int code) {
  res.status = code;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

void localRedirect(const httplib::Request& req, httplib::Response& res, std::string location) {
  if (std::string q = rawQuery(req); !q.empty()) location += "?" + q;
  res.set_header("Location", location);
  res.status = 301;
}

}  // namespace previews
