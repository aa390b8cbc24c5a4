// The answers the server writes: status lines, heads, and an answer on its
// way out with its body read a piece at a time. Used by the server alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "previews/httpserver/answer.h"
#include "previews/httpserver/request.h"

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
};

// Makes `res` the answer to `req`. The connection closes afterwards when
// `close` is set, or when the handler set "Connection: close".
void prepareAnswer(OutgoingAnswer& a, const Request& req, Answer&& res, bool close,
                   std::chrono::seconds keepAlive);

// An interim response ahead of the answer.
void prepareInterim(OutgoingAnswer& a, std::string_view text);

// Appends the next piece of the body to what waits; false when the file
// failed or changed, or the provider gave up or gave nothing: the body can no
// longer be what the head announced, and the connection ends.
bool pullPiece(OutgoingAnswer& a);

enum class Written {
  kAll,      // the answer is out; it is no longer active
  kWaiting,  // the socket is full; it reports when it can take more
  kFailed,   // the socket or the body failed: the connection ends
};

// Sends as much of the answer as the socket `sock` takes, reading its body a
// piece at a time. `stalledSince` (steady-clock ticks, 0 for none) is when
// the socket last took bytes while some wait, for the reaper's stall check.
Written sendAnswer(OutgoingAnswer& a, int sock,
                   std::atomic<std::chrono::steady_clock::rep>& stalledSince);

}  // namespace previews::http
