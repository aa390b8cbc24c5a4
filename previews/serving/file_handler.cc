#include "previews/serving/file_handler.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "previews/httpserver/http_server.h"
#include "previews/serving/byte_ranges.h"
#include "previews/serving/conditional.h"
#include "previews/serving/listing_html.h"
#include "previews/serving/multipart.h"
#include "previews/serving/open_file.h"
#include "previews/serving/responses.h"
#include "previews/serving/served_folder.h"

namespace previews {
namespace {

using Clock = platform::Clock;

// A body up to this length is read whole into the response; a longer one is
// read from the open file as the client takes it, so that a client that does
// not read holds little memory.
constexpr std::size_t kInMemoryLimit = 64 * 1024;
constexpr std::size_t kSniffLen = 512;

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Takes back what an answer of the file put into the response, for another
// try.
void clearAnswer(Answer& res) {
  for (const char* h : {"Last-Modified", "Accept-Ranges", "Content-Range", "Content-Type",
                        "Content-Length", "X-Content-Type-Options"}) {
    res.fields.Remove(h);
  }
  res.body = std::string();
  res.status = 200;
}

// Answers with the file as `st` describes it and `mod` as its validator
// (zero for none). False when the file changed while it was read into the
// body; `*now` is then how it is now.
bool answerContent(const Request& req, Answer& res, const std::string& name,
                   const std::shared_ptr<OpenFile>& file, const struct stat& st,
                   Clock::time_point mod, struct stat* now) {
  setLastModified(res, mod);
  std::string rangeHeader;
  if (checkPreconditions(req, res, mod, rangeHeader)) return true;

  const std::int64_t size = st.st_size;
  std::string ctype = contentTypeByExtension(name);
  if (ctype.empty()) {
    std::string head;
    readAt(file->fd.get(), 0, std::min<std::size_t>(kSniffLen, static_cast<std::size_t>(size)),
           head);
    ctype = sniffContentType(head);
  }

  std::vector<ByteRange> ranges;
  switch (parseRange(rangeHeader, size, ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kNoOverlap:
      res.fields.Set("Content-Range", fmt::format("bytes */{}", size));
      httpError(res, "invalid range: failed to overlap", 416);
      return true;
    case RangeError::kInvalid:
      // A Range that does not parse is ignored, as other servers do.
      ranges.clear();
      break;
    case RangeError::kTooMany:
      // Too many parts to be worth their heads: the whole file, which is
      // never larger.
      ranges.clear();
      break;
  }

  res.fields.Set("Accept-Ranges", "bytes");
  std::vector<Piece> pieces;
  std::string bodyType = ctype;
  res.status = 200;
  if (ranges.size() > 1) {
    const std::string boundary = randomBoundary();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      pieces.push_back(
          {fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                       i == 0 ? "" : "\r\n", boundary, ranges[i].contentRange(size), ctype)});
      pieces.push_back({"", ranges[i].start, ranges[i].length});
    }
    pieces.push_back({fmt::format("\r\n--{}--\r\n", boundary)});
    bodyType = "multipart/byteranges; boundary=" + boundary;
    res.status = 206;
  } else if (ranges.size() == 1) {
    pieces.push_back({"", ranges[0].start, ranges[0].length});
    res.status = 206;
    res.fields.Set("Content-Range", ranges[0].contentRange(size));
  } else {
    pieces.push_back({"", 0, size});
  }
  std::int64_t length = 0;
  for (const auto& p : pieces) {
    length += p.fileOffset < 0 ? static_cast<std::int64_t>(p.text.size()) : p.length;
  }
  if (req.method == "HEAD") {
    res.fields.Set("Content-Type", bodyType);
    res.fields.Set("Content-Length", std::to_string(length));
    return true;
  }
  if (pieces.size() == 1 && length <= static_cast<std::int64_t>(kInMemoryLimit)) {
    std::string body;
    const bool whole =
        readAt(file->fd.get(), pieces[0].fileOffset, static_cast<std::size_t>(length), body);
    res.SetText(std::move(body), bodyType);
    if (::fstat(file->fd.get(), now) != 0) *now = st;
    return whole && unchanged(st, *now);
  }
  if (pieces.size() == 1) {
    // The server reads the range as the client takes it and cuts the body
    // short once the file is no longer as `st` says.
    res.SetFile({.file = std::shared_ptr<const platform::UniqueFd>(file, &file->fd),
                 .offset = static_cast<std::uint64_t>(pieces[0].fileOffset),
                 .length = static_cast<std::uint64_t>(length),
                 .expect = st},
                bodyType);
    return true;
  }
  streamPieces(res, bodyType, file, st, std::move(pieces));
  return true;
}

// Reads of a file that keeps changing before the last is sent without a
// validator.
constexpr int kContentReads = 3;

void serveContent(const Request& req, Answer& res, const std::string& name,
                  std::shared_ptr<OpenFile> file, struct stat st) {
  for (int read = 1;; ++read) {
    const bool last = read == kContentReads;
    struct stat now {};
    if (answerContent(req, res, name, file, st, last ? Clock::time_point{} : validatorTime(st),
                      &now) ||
        last) {
      return;
    }
    clearAnswer(res);
    st = now;
  }
}

void openError(Answer& res, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    httpError(res, "404 page not found", 404);
  } else if (err == EACCES || err == EPERM) {
    httpError(res, "403 Forbidden", 403);
  } else {
    httpError(res, "500 Internal Server Error", 500);
  }
}

std::string withoutTrailingSlash(std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  return std::string(rel);
}

// The static-file serving of an entry already opened below `folder` (`rel`
// names it there): the request's URL path decides the redirects and the ".."
// refusal, and a folder's index.html is opened below the folder as well.
void serveEntry(const Request& req, Answer& res, ServedFolder& folder, const std::string& rel,
                ServedFolder::Entry entry, const ServeOptions& options) {
  const std::string url = requestURLPath(req);
  if (containsDotDot(url)) {
    httpError(res, "invalid URL path", 400);
    return;
  }
  if (url.ends_with("/index.html")) {
    localRedirect(req, res, "./");
    return;
  }
  if (!entry.file) {
    openError(res, entry.err);
    return;
  }
  std::string name = baseName(platform::JoinPath(folder.path(), rel));
  if (S_ISDIR(entry.st.st_mode)) {
    if (url.empty() || url.back() != '/') {
      // Escaped, the folder's name cannot make the target leave the site
      // (a folder named "\\evil.example" would read as another host).
      localRedirect(req, res, escapePathForLink(baseName(url)) + "/");
      return;
    }
    const std::string dirRel = withoutTrailingSlash(rel);
    ServedFolder::Entry index =
        folder.Open(entry.root, dirRel.empty() ? "index.html" : dirRel + "/index.html");
    if (index.file && S_ISREG(index.st.st_mode)) {
      serveContent(req, res, "index.html", std::move(index.file), index.st);
      return;
    }
    const Clock::time_point mod = validatorTime(entry.st);
    if (checkIfModifiedSince(req, mod) == Cond::kFalse) {
      writeNotModified(res);
      return;
    }
    dirList(res, folder, *entry.root, dirRel, *entry.file);
    if (options.afterListing) options.afterListing();
    // The date goes only with a listing of a folder that stayed as it was.
    struct stat after {};
    if (res.status == 200 && ::fstat(entry.file->fd.get(), &after) == 0 &&
        unchanged(entry.st, after)) {
      setLastModified(res, mod);
    }
    return;
  }
  serveContent(req, res, name, std::move(entry.file), entry.st);
}

}  // namespace

std::optional<std::string> findExact(const std::string& dir, std::string_view rel) {
  ServedFolder folder(dir, false);
  auto found = folder.OpenExact(rel);
  if (!found || !*found) return std::nullopt;
  return dir + "/" + withoutTrailingSlash(rel);
}

namespace {

// What one route's handler keeps for its requests, shared with the work it
// hands to its disk pool.
struct Route {
  std::string pathPrefix;
  std::shared_ptr<ServedFolder> folder;
  bool serveIndexIfMissingFile;
  ServeOptions options;
};

// Everything of a request that touches the folder: the lookup, the opens,
// the listings and the reads.
void serveFromFolder(const Route& route, const Request& req, Answer& res) {
  std::string_view target = req.target;
  const std::string cut = route.pathPrefix + "/";
  if (target.starts_with(cut)) target.remove_prefix(cut.size());
  std::string decoded;
  if (auto d = unescapePath(target)) {
    decoded = std::move(*d);
  } else {
    platform::log::Err().Err(d.error()).Msg(
        fmt::format("Error encountered when decoding path [{}]", target));
  }
  std::string_view requested = decoded;
  requested = requested.substr(0, requested.find('?'));
  ServedFolder& folder = *route.folder;
  auto found = folder.OpenExact(requested);
  if (found && *found) {
    serveEntry(req, res, folder, std::string(requested), std::move(**found), route.options);
    return;
  }
  const std::string filePath = platform::JoinPath(folder.path(), requested);
  if (!found) {
    platform::log::Err()
        .Err(found.error())
        .Msg(fmt::format("Error encountered when checking file with path [{}]", filePath));
  }
  if (route.serveIndexIfMissingFile) {
    if (auto ev = platform::log::Debug(); ev.enabled()) {
      ev.Msg(fmt::format("Path not found, redirecting to index.html: [{}]", filePath));
    }
    ServedFolder::Entry index{nullptr, nullptr, {}, ENOENT};
    if (auto root = folder.OpenRoot(); root && *root) index = folder.Open(*root, "index.html");
    serveEntry(req, res, folder, "index.html", std::move(index), route.options);
    return;
  }
  platform::log::Err().Msg(fmt::format(
      "Missing file at path. If using Windows, is filename case incorrect?: [{}]", filePath));
  res.status = 404;
}

}  // namespace

HTTPHandler validateCaseSensitivePathAndServe(std::string pathPrefix, std::string fsDir,
                                              bool serveIndexIfMissingFile, ServeOptions options) {
  auto folder = std::make_shared<ServedFolder>(fsDir, options.containedInParent);
  // A folder already leading outside is reported now rather than at the
  // first request.
  if (options.containedInParent) (void)folder->OpenRoot();
  auto route = std::make_shared<const Route>(
      Route{std::move(pathPrefix), folder, serveIndexIfMissingFile, std::move(options)});
  return [route](const Request& req, Answer& res, Connection& conn) {
    const ServeOptions& options = route->options;
    // A rebuild empties the folder and fills it again: a request waits for
    // the finished build rather than find it half written. On the server it
    // waits parked, holding no thread, and this runs again once the gate
    // opens (or it gets the 503 at the limit).
    auto pass = [&]() -> std::optional<RebuildGate::Pass> {
      if (!options.gate) return std::nullopt;
      if (auto open = options.gate->TryEnter()) return open;
      Answer unavailable;
      httpError(unavailable, "Service Unavailable: the build is still being written", 503);
      if (auto wake = conn.Park(options.gateLimit, unavailable)) {
        auto open = options.gate->TryEnter(wake);
        if (open) conn.Unpark();
        return open;
      }
      auto open = options.gate->Enter(options.gateLimit);
      if (!open) res = std::move(unavailable);
      return open;
    }();
    if (options.gate && !pass) return;  // parked, or 503
    if (options.disk) {
      // The pass goes with the work, to the end of its lookup.
      auto held = std::make_shared<std::optional<RebuildGate::Pass>>(std::move(pass));
      if (conn.Offload(options.disk, [route, held](const Request& r, Answer& answer) {
            serveFromFolder(*route, r, answer);
          })) {
        return;
      }
    }
    serveFromFolder(*route, req, res);
  };
}

}  // namespace previews
