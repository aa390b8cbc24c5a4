// The preview's route table and its request log.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "previews/httpserver/http_server.h"

namespace previews {

// A route table of exact and subtree patterns: a pattern ending in "/"
// matches every path below it, any other pattern only itself; the longest
// matching pattern wins, and a subtree's root named without its trailing "/"
// is redirected to it. Paths are matched in their percent-decoded form.
class Router {
 public:
  void Handle(std::string pattern, HTTPHandler handler);
  // False when no pattern matches.
  bool Dispatch(const Request& req, Answer& res, Connection& conn) const;

 private:
  std::map<std::string, HTTPHandler> exact_;
  std::vector<std::pair<std::string, HTTPHandler>> subtrees_;  // longest first
};

// The request-log wrapper: traces "Received Request: %s %s" and passes the
// request on.
HTTPHandler logHandler(HTTPHandler next);

}  // namespace previews
