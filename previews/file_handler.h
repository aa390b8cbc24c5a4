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
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace previews {

using HTTPHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The handler for one route: `pathPrefix` is cut from the request target,
// the rest names a file below `fsDir`; with `serveIndexIfMissingFile` a name
// that is not found gets fsDir's index.html in its place, else a 404.
HTTPHandler validateCaseSensitivePathAndServe(std::string pathPrefix, std::string fsDir,
                                              bool serveIndexIfMissingFile);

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
