// A small HTTP client for fetching files over HTTP(S).
//
// The interface is the seam through which callers download; tests substitute
// their own. The real client is built on libcurl: one time-out covers the
// whole exchange up to the end of the body, redirects are followed as a
// browser follows them (at most 10), the proxy variables of the environment
// are honoured (loopback addresses never go through a proxy), and only http
// and https are spoken. A client may be used from one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

struct HttpResponse {
  long status = 0;  // of the last response after redirects
};

// Receives the body piece by piece as it arrives. It is not called at all for
// an empty body. An error it returns aborts the transfer and is given back by
// Get.
using HttpBodyWriter = std::function<Error(std::string_view piece)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // GETs `url` and streams the body into `body`, whatever the status. Fails
  // when the exchange cannot be completed (unreachable host, time-out, a
  // broken connection, an error of `body`); a status of 4xx or 5xx is not a
  // failure.
  virtual Result<HttpResponse> Get(const std::string& url, const HttpBodyWriter& body) = 0;
};

// Error kind of a request that ran out of time.
inline constexpr std::string_view kHttpTimeout = "http-timeout";

std::unique_ptr<HttpClient> NewCurlHttpClient(std::chrono::milliseconds timeout);

}  // namespace platform
