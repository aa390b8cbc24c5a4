// What answers a request, as the server calls it: on the worker serving the
// request's connection, holding that connection's lock (http_server.h says
// what a handler may and may not wait for).
#pragma once

#include <functional>

#include "previews/httpserver/answer.h"
#include "previews/httpserver/connection.h"
#include "previews/httpserver/request.h"

namespace previews {

// It fills in the answer, whose body the server writes as the client takes
// it. `conn` is the request's connection, for the handler's own use while it
// runs.
using HTTPHandler = std::function<void(const Request& req, Answer& res, Connection& conn)>;

}  // namespace previews
