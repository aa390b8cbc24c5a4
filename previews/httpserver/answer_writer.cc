/*
 * Builds HTTP/1.1 response heads and drives an answer out through a non-blocking socket.
 * prepareAnswer fills an OutgoingAnswer with the head and, for text, the whole body. File and
 * provider bodies are appended a piece at a time by sendAnswer: they are read on the spot by
 * pullPiece or, when a disk pool was given, handed over through PieceRead, with reads of pages
 * already in memory done inline where the file allows. sendAnswer reports whether all was sent,
 * the socket is full, a pool read is pending, or the answer failed, and it keeps the stall clock
 * current.
 */
#include "previews/httpserver/answer_writer.h"

#include <errno.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace previews::http {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 412:
      return "Precondition Failed";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      // Unlisted statuses get a generic phrase by class: 299 gives "OK", 499 gives "Error".
      return status < 400 ? "OK" : "Error";
  }
}

std::string refusalText(int status) { return fmt::format("{} {}\n", status, reasonPhrase(status)); }

// 1xx, 204 and 304 carry no body, so their heads get no length field either.
bool noBodyStatus(int status) { return status < 200 || status == 204 || status == 304; }

std::string responseHead(const Request& req, const Answer& res, Body kind, std::uint64_t length,
                         bool close, std::chrono::seconds keepAlive) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reasonPhrase(res.status));
  // Handler-set Content-Length and Transfer-Encoding are dropped, matched in any letter case, so
  // the server alone decides how the body is framed.
  for (const auto& [name, value] : res.fields) {
    if (::strcasecmp(name.c_str(), "Content-Length") == 0 ||
        ::strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
      continue;
    }
    head += fmt::format("{}: {}\r\n", name, value);
  }
  // A 304 announces no length: the client keeps the one of its copy.
  if (!noBodyStatus(res.status)) {
    // Only for HEAD does the handler's length win: it may answer without building the body, e.g.
    // Content-Length 1234 with an empty text body.
    if (req.method == "HEAD" && res.fields.Has("Content-Length")) {
      head += fmt::format("Content-Length: {}\r\n", res.fields.Get("Content-Length"));
    } else if (kind == Body::kChunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (kind != Body::kUntilClose) {
      head += fmt::format("Content-Length: {}\r\n", length);
    }
  }
  // A Connection field set by the handler suppresses both the server's Connection and its
  // Keep-Alive line.
  if (!res.fields.Has("Connection")) {
    if (close) {
      head += "Connection: close\r\n";
    } else {
      // An HTTP/1.0 client closes by default, so keeping its connection has to be said outright.
      if (req.version == "HTTP/1.0") head += "Connection: keep-alive\r\n";
      head += fmt::format("Keep-Alive: timeout={}\r\n", keepAlive.count());
    }
  }
  head += "\r\n";
  return head;
}

void prepareAnswer(OutgoingAnswer& a, const Request& req, Answer&& res, bool close,
                   std::chrono::seconds keepAlive, std::shared_ptr<DiskPool> reads) {
  // headOnly covers HEAD and the bodiless statuses: their body is neither sent nor read.
  const bool headOnly = req.method == "HEAD" || noBodyStatus(res.status);
  auto* text = std::get_if<std::string>(&res.body);
  // Anything that is not text is framed by length and read in pieces; the chunked and until-close
  // kinds are not produced here.
  const Body kind = text != nullptr ? Body::kText : Body::kLength;
  const std::uint64_t length = res.BodyLength();
  // A handler's close, in any letter case, closes the connection even when the caller wanted it
  // kept. A handler's keep-alive never cancels the caller's close.
  if (::strcasecmp(res.fields.Get("Connection").c_str(), "close") == 0) close = true;
  a.active = true;
  a.endsRequest = true;
  a.close = close;
  a.out = responseHead(req, res, kind, length, close, keepAlive);
  a.sent = 0;
  if (text != nullptr) {
    if (!headOnly) a.out += *text;
    // The text is now in out, so its copy inside res is freed before res is kept.
    std::string().swap(*text);
  }
  a.length = length;
  a.offset = 0;
  // Only a non-empty length body that is actually sent needs pieces; an empty file or a HEAD
  // answer is complete once its head is out.
  a.providing = !headOnly && kind == Body::kLength && length > 0;
  a.reading.reset();
  a.reads.reset();
  // With a pool, the body moves into PieceRead, where a pending job can still own it after the
  // connection is gone; res keeps the moved-from body.
  if (a.providing && reads != nullptr) {
    a.reads = std::move(reads);
    a.reading = std::make_shared<PieceRead>(std::move(res.body));
  }
  a.res = std::move(res);
}

// Leaves res and the body fields alone, so the real answer can be prepared into the same
// OutgoingAnswer afterwards; endsRequest false marks the request as still open.
void prepareInterim(OutgoingAnswer& a, std::string_view text) {
  a.active = true;
  a.endsRequest = false;
  a.close = false;
  a.out.assign(text);
  a.sent = 0;
  a.providing = false;
}

bool onLocalDisk(int fd) {
  struct statfs fs {};
  // A failed fstatfs, or any file system type not listed below (network ones included), gives
  // false.
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

bool readBodyPiece(const decltype(Answer::body)& body, std::uint64_t at, std::size_t want,
                   std::string& out) {
  if (const auto* file = std::get_if<FileBody>(&body)) return ReadFilePiece(*file, at, want, out);
  const auto* p = std::get_if<PieceProvider>(&body);
  // A provider without a function fails rather than being called; a text body also gives false,
  // but it is never providing and so never read here.
  return p != nullptr && p->next && p->next(at, want, out);
}

namespace {

std::size_t nextWant(const OutgoingAnswer& a) {
  // The rest of the body, at most one piece: a 39990-byte body asks for 16384, 16384, then 7222.
  return static_cast<std::size_t>(std::min<std::uint64_t>(a.length - a.offset, kBodyPiece));
}

// Counts what a piece added to what waits: false when the body can no
// longer be what the head announced.
bool tookPiece(OutgoingAnswer& a, bool ok, std::size_t given) {
  // remaining is taken before offset moves, so a provider that gave more than was left is caught:
  // 101 bytes for a 100-byte body fails.
  const std::uint64_t remaining = a.length - a.offset;
  a.offset += given;
  if (!ok || given == 0 || given > remaining) return false;
  // providing turns off exactly when offset reaches length.
  a.providing = a.offset < a.length;
  return true;
}

enum class Take { kTaken, kReading, kFailed };

// The piece of a local file at `at`, read only when all of it is in memory
// (RWF_NOWAIT): kReading when it is not, so that the pool reads it.
Take takeCachedPiece(OutgoingAnswer& a, const FileBody& f) {
  const std::size_t want = nextWant(a);
  const std::size_t start = a.out.size();
  a.out.resize(start + want);
  iovec v{a.out.data() + start, want};
  const ssize_t n =
      ::preadv2(f.file->get(), &v, 1, static_cast<off_t>(f.offset + a.offset), RWF_NOWAIT);
  if (n != static_cast<ssize_t>(want)) {
    a.out.resize(start);
    // EOPNOTSUPP means the file system refuses such reads; noCachedReads then keeps cachedReads
    // off from the next pool piece on.
    if (n < 0 && errno == EOPNOTSUPP) a.reading->noCachedReads = true;
    return Take::kReading;
  }
  // As ReadFilePiece: a file changed under the answer cuts it off.
  struct stat now {};
  if (f.expect && (::fstat(f.file->get(), &now) != 0 || !unchanged(*f.expect, now))) {
    a.out.resize(start);
    return Take::kFailed;
  }
  return tookPiece(a, true, want) ? Take::kTaken : Take::kFailed;
}

// The piece read on the pool, once it is there.
Take takeReadPiece(OutgoingAnswer& a) {
  // Handles three states. With no read in flight, an inline cached read is tried first; failing
  // that, at and want are set for the caller to submit. With a read in flight that is not done, it
  // is still reading. Once done, the piece is taken under mu and cachedReads is recomputed from
  // what the job found.
  PieceRead& r = *a.reading;
  if (!r.inFlight) {
    const auto* file = std::get_if<FileBody>(&r.body);
    if (r.cachedReads && file != nullptr && file->file != nullptr) {
      const Take t = takeCachedPiece(a, *file);
      if (t != Take::kReading) return t;
    }
    // The job reads only at and want, so they are set here before the caller submits the read.
    r.at = a.offset;
    r.want = nextWant(a);
    return Take::kReading;
  }
  std::string data;
  bool ok;
  {
    std::lock_guard lock(r.mu);
    if (!r.done) return Take::kReading;
    r.done = false;
    // Swapping hands the piece over without a copy and leaves data empty for the next job.
    data.swap(r.data);
    ok = r.ok;
    // Inline cached reads start only after a pool read has found the file on a local disk and no
    // such read was refused.
    r.cachedReads = r.localDisk && !r.noCachedReads;
  }
  // inFlight belongs to the connection's lock, not mu, so it is cleared outside the block.
  r.inFlight = false;
  a.out += data;
  return tookPiece(a, ok, data.size()) ? Take::kTaken : Take::kFailed;
}

}  // namespace

bool pullPiece(OutgoingAnswer& a) {
  const std::size_t before = a.out.size();
  const bool ok = readBodyPiece(a.res.body, a.offset, nextWant(a), a.out);
  // The amount given is measured from out's size, so a provider that appended nothing fails in
  // tookPiece even when it returned true.
  return tookPiece(a, ok, a.out.size() - before);
}

Written sendAnswer(OutgoingAnswer& a, int sock,
                   std::atomic<std::chrono::steady_clock::rep>& stalledSince) {
  bool progressed = false;
  for (;;) {
    // The head goes out with the first piece of the body, so that a small
    // answer leaves in one packet.
    if (a.providing && (a.sent == a.out.size() || a.offset == 0)) {
      if (a.sent == a.out.size()) {
        // clear keeps the capacity, so the following pieces reuse the buffer.
        a.out.clear();
        a.sent = 0;
      }
      if (a.reading != nullptr) {
        switch (takeReadPiece(a)) {
          case Take::kTaken:
            break;
          case Take::kReading:
            // Waiting on the disk, not on the client.
            stalledSince.store(0, std::memory_order_relaxed);
            return Written::kReading;
          case Take::kFailed:
            return Written::kFailed;
        }
      } else if (!pullPiece(a)) {
        return Written::kFailed;
      }
    }
    while (a.sent < a.out.size()) {
      const ssize_t n =
          ::send(sock, a.out.data() + a.sent, a.out.size() - a.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        a.sent += static_cast<std::size_t>(n);
        progressed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The clock restarts only when this call moved bytes or none was running, so it measures
        // the time since the socket last took anything, not since the first wait.
        if (progressed || stalledSince.load(std::memory_order_relaxed) == 0) {
          stalledSince.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                             std::memory_order_relaxed);
        }
        return Written::kWaiting;
      }
      return Written::kFailed;
    }
    // A text answer, or one whose last piece is out, is done; otherwise the loop reads the next
    // piece.
    if (!a.providing) break;
  }
  stalledSince.store(0, std::memory_order_relaxed);
  a.active = false;
  a.out.clear();
  a.sent = 0;
  // A long answer leaves its memory behind with it.
  if (a.out.capacity() > 2 * kBodyPiece) std::string().swap(a.out);
  return Written::kAll;
}

}  // namespace previews::http
