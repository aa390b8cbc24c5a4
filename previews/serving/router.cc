#include "previews/serving/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/log.h"
#include "previews/serving/url_path.h"

namespace previews {

void Router::Handle(std::string pattern, HTTPHandler handler) {
  if (!pattern.empty() && pattern.back() == '/') {
    subtrees_.emplace_back(std::move(pattern), std::move(handler));
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  } else {
    exact_[std::move(pattern)] = std::move(handler);
  }
}

bool Router::Dispatch(const Request& req, Answer& res, Connection& conn) const {
  const std::string path = requestURLPath(req);
  // An exact pattern is longer than any subtree pattern it lies in, and
  // equal to the path, so it wins whenever it matches.
  if (auto it = exact_.find(path); it != exact_.end()) {
    it->second(req, res, conn);
    return true;
  }
  // A subtree's root named without its trailing "/" is sent to the subtree.
  for (const auto& [prefix, handler] : subtrees_) {
    if (prefix.size() == path.size() + 1 && prefix.starts_with(path)) {
      std::string location = prefix;
      if (auto q = req.target.find('?'); q != std::string::npos) location += req.target.substr(q);
      res.status = 301;
      res.fields.Set("Location", location);
      if (req.method == "GET" || req.method == "HEAD") {
        res.SetText(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", location),
                    "text/html; charset=utf-8");
      }
      return true;
    }
  }
  for (const auto& [prefix, handler] : subtrees_) {
    if (path.starts_with(prefix)) {
      handler(req, res, conn);
      return true;
    }
  }
  return false;
}

HTTPHandler logHandler(HTTPHandler next) {
  return [next = std::move(next)](const Request& req, Answer& res, Connection& conn) {
    // A request waiting for a rebuild comes through again when it resumes.
    if (auto ev = platform::log::Trace(); ev.enabled() && !conn.Resumed()) {
      ev.Msg(fmt::format("Received Request: {} {}", req.method, req.target));
    }
    next(req, res, conn);
  };
}

}  // namespace previews
