// The answers the server writes: status lines, heads, and an answer on its
// way out with its body asked for a piece at a time. Used by the server alone.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace previews::http {

// The reason phrase of the statuses this server answers with.
std::string_view reasonPhrase(int status);

// The text of a refused request: one line, as the reason phrase says it.
std::string refusalText(int status);

// Whether an answer with `status` carries no body.
bool noBodyStatus(int status);

enum class Body { kText, kLength, kChunked, kUntilClose };

// The head of `res` as the answer to `req` with a body of `kind`.
std::string responseHead(const httplib::Request& req, const httplib::Response& res, Body kind,
                         std::uint64_t length, bool close, std::chrono::seconds keepAlive);

// A provider's body is asked for in pieces of at most this length, each
// when the socket has taken the one before, so that a client that does not
// read holds one piece of its answer in memory, not the answer.
constexpr std::size_t kBodyPiece = 16 * 1024;

// An answer on its way out: the bytes the socket has not taken yet and the
// handler's response, whose provider is asked for the next piece of the body
// as the socket takes the last. Guarded by its connection's lock.
struct Answer {
  bool active = false;
  bool endsRequest = true;  // false for an interim "100 Continue"
  bool close = false;       // the connection closes after it
  std::string out;          // what the socket has not taken yet, from `sent` on
  std::size_t sent = 0;
  httplib::Response res;  // keeps the provider (and what it reads) alive
  Body kind = Body::kText;
  std::uint64_t length = 0;  // of a kLength body
  std::uint64_t offset = 0;  // body bytes the provider has given
  bool providing = false;    // the provider has more to give
};

// Makes `res` the answer to `req`. The connection closes afterwards when
// `close` is set, or when the answer needs it (a body without length, a
// handler's "Connection: close").
void prepareAnswer(Answer& a, const httplib::Request& req, httplib::Response&& res, bool close,
                   std::chrono::seconds keepAlive);

// An interim response ahead of the answer.
void prepareInterim(Answer& a, std::string_view text);

// Appends the provider's next piece of the body to what waits; false when
// the provider gave up or gave nothing: the body can no longer be what the
// head announced, and the connection ends.
bool pullPiece(Answer& a);

}  // namespace previews::http
