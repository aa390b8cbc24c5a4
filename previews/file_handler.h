// Case-sensitive file serving for the local preview site.
//
// A handler made by validateCaseSensitivePathAndServe serves a file of its
// folder only when the request writes every name exactly as it stands on
// disk, letter case included, and never serves or lists anything whose real
// location lies outside its folder (a link pointing elsewhere is a missing
// file). Its static-file serving gives the content type, Last-Modified with
// conditional requests, byte ranges (several as a streamed multipart body),
// folder redirects, index.html and listings, and refuses any ".." element.
// A handler keeps the listings of its folders while they are unchanged, under
// a lock of its own, so any number of workers may run it at once.
//
// Last-Modified is sent only for bytes that were read from a file unchanged
// throughout and whose modification time lies in a second that has passed,
// so that no later change can carry the same date: a conditional request
// never confirms a copy that was cut short or has since been replaced.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace previews {

using HTTPHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Keeps requests for a folder out while a rebuild empties and refills it.
// Any thread may use it; a rebuild closes it, requests pass it.
class RebuildGate {
 public:
  // While a Closed lives (or until its Open), requests wait at the gate.
  class [[nodiscard]] Closed {
   public:
    explicit Closed(RebuildGate* gate) : gate_(gate) {}
    Closed(Closed&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;
    ~Closed() { Open(); }
    void Open();

   private:
    RebuildGate* gate_;
  };
  // Held by a request between the gate and the end of its lookup.
  class [[nodiscard]] Pass {
   public:
    explicit Pass(RebuildGate* gate) : gate_(gate) {}
    Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

   private:
    RebuildGate* gate_;
  };

  // Closes the gate, then waits until the requests already past it are done.
  Closed Close();
  // Passes the gate, waiting at most `limit` while it is closed; `beforeWait`
  // runs (outside the gate's lock) when the request has to wait. Nullopt
  // when the gate was still closed at the limit.
  std::optional<Pass> Enter(std::chrono::milliseconds limit,
                            const std::function<void()>& beforeWait = {});

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  int inside_ = 0;       // guarded by mu_
};

// How long a request waits for a rebuild before it is answered 503.
inline constexpr std::chrono::seconds kRebuildWaitLimit{30};

// What a route adds to the plain case-sensitive file handler.
struct ServeOptions {
  // The folder is a repository's own: a link leading out of the folder that
  // holds it makes it missing (with a warning saying so).
  bool containedInParent = false;
  // Lookups wait while this gate is closed, up to `gateLimit`; past it the
  // answer is 503.
  std::shared_ptr<RebuildGate> gate;
  std::chrono::milliseconds gateLimit = kRebuildWaitLimit;
};

// The handler for one route: `pathPrefix` is cut from the request target,
// the rest names a file below `fsDir`; with `serveIndexIfMissingFile` a name
// that is not found gets fsDir's index.html in its place, else a 404.
HTTPHandler validateCaseSensitivePathAndServe(std::string pathPrefix, std::string fsDir,
                                              bool serveIndexIfMissingFile,
                                              ServeOptions options = {});

// The request's URL path: the target up to its first "?", percent escapes
// decoded where they are well formed.
std::string requestURLPath(const httplib::Request& req);

// Decodes percent escapes only ("+" stays "+"). Fails on a malformed escape
// with `invalid URL escape "%zz"`.
platform::Result<std::string> unescapePath(std::string_view s);

// The path of `rel` below `dir` when every component of `rel` is the exact
// name of an entry on disk (byte for byte) and it resolves, links included,
// to a file or folder inside `dir`. A trailing "/" is allowed when the last
// component is a folder; empty, "." and ".." components, and `rel` itself
// being empty, never match. A folder on the way that exists but cannot be
// read sets `*err` (when given).
std::optional<std::string> findExact(const std::string& dir, std::string_view rel,
                                     platform::Error* err = nullptr);

// Tests: with false, opens below a folder take the way of kernels without
// openat2 (open, then compare the opened file's real location).
void setOpenat2ForTest(bool available);

// The content type for a file name's extension, or "" when unknown.
std::string contentTypeByExtension(std::string_view name);
// The content type guessed from a file's first bytes.
std::string sniffContentType(std::string_view head);

// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"), in UTC.
std::string formatHTTPDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view s);

}  // namespace previews
