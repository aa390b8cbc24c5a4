#include "previews/serving_state.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "previews/httpserver/listener.h"
#include "previews/local_host.h"

namespace previews {
namespace {

// Binds every address on one port (the first one's, when `port` is 0). An
// IPv6 loopback address that the machine does not have is left out; any other
// failure, a port in use included, is the server's error.
platform::Result<int> bindAll(HTTPServer& http, const std::vector<std::string>& hosts, int port) {
  platform::Result<int> first =
      platform::Fail(platform::Error::New("http: no address to listen on"));
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto bound = http.Bind(hosts[i], i == 0 ? port : *first);
    if (i == 0) {
      first = bound;
      if (!bound) return bound;
    } else if (!bound) {
      if (hosts[i] == "::1" && bound.error().Is(http::kAddressUnavailable)) continue;
      return bound;
    }
  }
  return first;
}

}  // namespace

ServingState::ServingState() : errors_(std::make_shared<platform::Queue<platform::Error>>(0)) {}

ServingState::~ServingState() { Stop(); }

void ServingState::Handle(std::string pattern, HTTPHandler handler) {
  router_.Handle(std::move(pattern), std::move(handler));
}

platform::Result<int> ServingState::Start(const std::vector<std::string>& hosts, int port) {
  const Router* router = &router_;
  http_ = std::make_unique<HTTPServer>(
      logHandler([router](const Request& req, Answer& res, Connection& conn) {
        // A page elsewhere can reach this server through a name of its own
        // that resolves to the loopback address; such a name is refused.
        if (!isLocalHost(req.fields.Get("Host"))) {
          res.status = 403;
          res.SetText(std::string(kForeignHostText) + "\n", "text/plain; charset=utf-8");
          return;
        }
        if (!router->Dispatch(req, res, conn)) {
          res.status = 404;
          res.SetText("404 page not found\n", "text/plain; charset=utf-8");
        }
      }));
  auto bound = bindAll(*http_, hosts, port);
  httpThread_ = std::thread([http = http_.get(), bound, q = errors_] {
    platform::Error err = bound ? http->Serve() : bound.error();
    q->Send(err);
  });
  return bound;
}

void ServingState::StartConsoleTask(std::function<void()> read) {
  consoleThread_ = std::thread([read = std::move(read), done = consoleDone_, keep = consoleKeep_] {
    read();
    done->store(true);
  });
}

void ServingState::KeepConsoleReader(std::unique_ptr<platform::BufferedReader>& reader) {
  // The console task is still blocked reading the console and is left to
  // the end of the process; it keeps the reader it reads from.
  if (consoleThread_.joinable() && !consoleDone_->load()) consoleKeep_->reader = std::move(reader);
}

void ServingState::Stop() {
  if (http_) http_->Stop();
  // The server's task may be waiting to hand its error to a serve loop that
  // has already returned.
  errors_->Close();
  if (httpThread_.joinable()) httpThread_.join();
  if (consoleThread_.joinable()) {
    if (consoleDone_->load()) {
      consoleThread_.join();
    } else {
      // Still blocked on the console; the process ends after Serve anyway.
      consoleThread_.detach();
    }
  }
}

}  // namespace previews
