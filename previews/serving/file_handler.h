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
#include "previews/httpserver/disk_pool.h"
#include "previews/httpserver/http_server.h"
#include "previews/serving/content_type.h"
#include "previews/serving/http_date.h"
#include "previews/serving/rebuild_gate.h"
#include "previews/serving/url_path.h"

namespace previews {

// What a route adds to the plain case-sensitive file handler.
struct ServeOptions {
  // The folder is a repository's own: a link leading out of the folder that
  // holds it makes it missing (with a warning saying so).
  bool containedInParent = false;
  // Lookups wait while this gate is closed, up to `gateLimit`; past it the
  // answer is 503.
  std::shared_ptr<RebuildGate> gate;
  std::chrono::milliseconds gateLimit = kRebuildWaitLimit;
  // Tests: runs once a folder's names have been read for a listing, before
  // the folder is looked at again.
  std::function<void()> afterListing;
  // The folder may lie on a file system that stalls (a share): on a server,
  // every lookup, open, listing and read of the route is done on this pool,
  // so that a stalled read holds up only the requests that wait for it.
  std::shared_ptr<DiskPool> disk;
};

// The handler for one route: `pathPrefix` is cut from the request target,
// the rest names a file below `fsDir`; with `serveIndexIfMissingFile` a name
// that is not found gets fsDir's index.html in its place, else a 404.
HTTPHandler validateCaseSensitivePathAndServe(std::string pathPrefix, std::string fsDir,
                                              bool serveIndexIfMissingFile,
                                              ServeOptions options = {});

// The path of `rel` below `dir` when every component of `rel` is the exact
// name of an entry on disk (byte for byte) and it resolves, links included,
// to a file or folder inside `dir`. A trailing "/" is allowed when the last
// component is a folder; empty, "." and ".." components, and `rel` itself
// being empty, never match; nor does a path through a folder that exists
// but cannot be read.
std::optional<std::string> findExact(const std::string& dir, std::string_view rel);

}  // namespace previews
