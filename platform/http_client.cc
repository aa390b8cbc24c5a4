/*
 * Each Get creates a fresh libcurl transfer, sets its options and streams the body through
 * WriteBody into the caller's writer. A Transfer record carries the writer in and the writer's
 * error back out. Once the transfer ends, a writer error is returned ahead of curl's own code, a
 * time-out gets the kHttpTimeout kind, and any other failure carries curl's message. curl's
 * process-wide setup runs once, from the first client's constructor.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "platform/log.h"

namespace platform {
namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl reads no_proxy by itself, but setting CURLOPT_NOPROXY replaces it, so
// the environment's list is kept and loopback added: a local server must be
// reachable even when a proxy is configured.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  // "*" is returned unchanged rather than extended with loopback entries.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

struct Transfer {
  const HttpBodyWriter* body;
  Error body_error;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // An empty piece is never handed to the writer.
  if (n == 0) return 0;
  if (Error err = (*t->body)(std::string_view(data, n)); err) {
    t->body_error = std::move(err);
    return 0;  // makes curl abort with a write error
  }
  return n;
}

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
    GlobalInitOnce();
  }

  Result<HttpResponse> Get(const std::string& url, const HttpBodyWriter& body) override {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
      return Fail(
          Error::New(fmt::format("Get \"{}\": cannot create a transfer", log::ClipToken(url))));
    }
    Transfer transfer{&body, {}};
    char errbuf[CURL_ERROR_SIZE] = {};
    const std::string no_proxy = NoProxyList();
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Redirects are held to the same two schemes, so a redirect cannot move the transfer onto
    // another protocol.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

    const CURLcode rc = curl_easy_perform(c);
    // A writer error surfaces from curl only as a write error, so it is checked first to give the
    // caller the writer's own error.
    if (transfer.body_error) return Fail(transfer.body_error);
    if (rc != CURLE_OK) {
      // curl's error buffer holds more specific text when curl filled it, and the generic text for
      // the code is used otherwise; the address is clipped with ClipToken so that a very long URL
      // does not swell the message.
      std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      std::string message = fmt::format("Get \"{}\": {}", log::ClipToken(url), detail);
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        return Fail(Error::WithKind(std::string(kHttpTimeout), std::move(message)));
      }
      return Fail(Error::New(std::move(message)));
    }
    HttpResponse response;
    // CURLINFO_RESPONSE_CODE writes a long, which is why status is declared long.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<HttpClient> NewCurlHttpClient(std::chrono::milliseconds timeout) {
  return std::make_unique<CurlHttpClient>(timeout);
}

}  // namespace platform
