// The answers the server writes: status lines, heads, and an answer on its
// way out with its body read a piece at a time. Used by the server alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "previews/httpserver/answer.h"
#include "previews/httpserver/request.h"

namespace previews {
class DiskPool;
}

namespace previews::http {

// The reason phrase of the statuses this server answers with.
std::string_view reasonPhrase(int status);

// The text of a refused request: one line, as the reason phrase says it.
std::string refusalText(int status);

// Whether an answer with `status` carries no body.
bool noBodyStatus(int status);

enum class Body { kText, kLength, kChunked, kUntilClose };

// The head of `res` as the answer to `req` with a body of `kind`.
std::string responseHead(const Request& req, const Answer& res, Body kind, std::uint64_t length,
                         bool close, std::chrono::seconds keepAlive);

// A file's or a provider's body is read in pieces of at most this length,
// each when the socket has taken the one before, so that a client that does
// not read holds one piece of its answer in memory, not the answer.
constexpr std::size_t kBodyPiece = 16 * 1024;

// The body of an answer made off the event loop, read a piece at a time on
// a disk pool: it moves here when the answer is prepared, so that a job
// still reading it owns it when the connection is gone. The worker sets
// `at` and `want` before it submits the read (and `inFlight`, guarded by
// the connection's lock); only that job then uses `body`, and it hands the
// piece over under `mu`. A file that the first job finds on this machine's
// own disk is then read by the worker itself wherever its pieces are in
// memory already, which no stalled share can hold up (`cachedReads`, the
// worker's).
struct PieceRead {
  explicit PieceRead(decltype(Answer::body) b) : body(std::move(b)) {}
  decltype(Answer::body) body;
  std::uint64_t at = 0;
  std::size_t want = 0;
  bool inFlight = false;
  bool cachedReads = false;
  bool noCachedReads = false;  // the file system refused such reads
  std::mutex mu;
  bool done = false;  // guarded by mu, as are the three below
  bool ok = false;
  bool localDisk = false;
  std::string data;
};

// Whether the open file `fd` lies on a disk file system of this machine,
// whose reads of what is in memory never wait on another machine.
bool onLocalDisk(int fd);

// An answer on its way out: the bytes the socket has not taken yet and the
// handler's answer, whose file or provider gives the next piece of the body
// as the socket takes the last. Guarded by its connection's lock.
struct OutgoingAnswer {
  bool active = false;
  bool endsRequest = true;  // false for an interim "100 Continue"
  bool close = false;       // the connection closes after it
  std::string out;          // what the socket has not taken yet, from `sent` on
  std::size_t sent = 0;
  Answer res;                // keeps the file or the provider alive
  std::uint64_t length = 0;  // of a body read in pieces
  std::uint64_t offset = 0;  // body bytes read so far
  bool providing = false;    // the body has more to give
  // Set for an answer made off the event loop: the pool its body's pieces
  // are read on, and the body with the piece being read there.
  std::shared_ptr<DiskPool> reads;
  std::shared_ptr<PieceRead> reading;
};

// Makes `res` the answer to `req`. The connection closes afterwards when
// `close` is set, or when the handler set "Connection: close". With `reads`,
// the pieces of its body are read on that pool.
void prepareAnswer(OutgoingAnswer& a, const Request& req, Answer&& res, bool close,
                   std::chrono::seconds keepAlive, std::shared_ptr<DiskPool> reads = nullptr);

// An interim response ahead of the answer.
void prepareInterim(OutgoingAnswer& a, std::string_view text);

// Appends the next piece of the body to what waits; false when the file
// failed or changed, or the provider gave up or gave nothing: the body can no
// longer be what the head announced, and the connection ends.
bool pullPiece(OutgoingAnswer& a);

// Appends to `out` the piece of `body` (a file's range or a provider) that
// starts at `at`, at most `want` bytes; false when the file failed or
// changed, or the provider gave up.
bool readBodyPiece(const decltype(Answer::body)& body, std::uint64_t at, std::size_t want,
                   std::string& out);

enum class Written {
  kAll,      // the answer is out; it is no longer active
  kWaiting,  // the socket is full; it reports when it can take more
  // The next piece of a body read on a pool is to be read (`reading` is not
  // in flight: the caller submits it) or is being read; the connection is
  // poked once it is.
  kReading,
  kFailed,   // the socket or the body failed: the connection ends
};

// Sends as much of the answer as the socket `sock` takes, reading its body a
// piece at a time. `stalledSince` (steady-clock ticks, 0 for none) is when
// the socket last took bytes while some wait, for the reaper's stall check.
Written sendAnswer(OutgoingAnswer& a, int sock,
                   std::atomic<std::chrono::steady_clock::rep>& stalledSince);

}  // namespace previews::http
