// A request as the server has read it.
#pragma once

#include <string>

#include "previews/httpserver/fields.h"

namespace previews {

struct Request {
  std::string method;   // "GET", "HEAD", ...
  // The request target as sent ("/x%20y?q"); an absolute-form target
  // ("http://host/x?q") is given as its path and query, its host standing
  // in the Host field.
  std::string target;
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  Fields fields;
  // The server reads request bodies and drops them, so from the server this
  // is always empty.
  std::string body;
};

}  // namespace previews
