// Reading a connection's requests: the strict reader of its request heads,
// and the bound that the heads being read on all of a server's connections
// share. Used by the server alone: a reader belongs to one connection and is
// used by the worker serving it, under the connection's lock; the budget
// belongs to the server and is taken from by every worker without a lock.
#pragma once

#include <http_parser.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "previews/httpserver/request.h"

namespace previews::http {

// A request head may be this long in all, whatever the length of its lines:
// cookies for localhost are shared by every local development server.
constexpr std::size_t kMaxHeadBytes = 1 << 20;
// A request body is read and dropped up to this length before the answer, so
// that closing the connection afterwards cannot reset it; past it the answer
// goes out at once and the connection closes.
constexpr std::uint64_t kMaxDiscardedBody = 1 << 20;

// The heads being read on every connection of a server together hold at
// most this much past their first kFreeHead bytes each; a head that would
// pass it gets 431, so that many connections sending long heads at once
// cannot take the machine's memory. What a head holds is counted as it is in
// memory: its names and values as stored, and each field's entry in the
// head's table. It is reserved in blocks, so that ordinary heads never touch
// the shared count.
constexpr std::size_t kAllHeadsBytes = 64 << 20;
constexpr std::size_t kFreeHead = 16 * 1024;
constexpr std::size_t kHeadBlock = 64 * 1024;
// A field's entry in the head's table beyond its text: the tree node with
// its two strings, and what the allocator keeps with it.
constexpr std::size_t kFieldCost = 128;

// The bytes the heads of a server's connections hold past their free part,
// in blocks of kHeadBlock. Safe to use from any thread.
class HeadBudget {
 public:
  // Takes one block; false when the heads would then hold more than
  // kAllHeadsBytes.
  bool TakeBlock() {
    if (reserved_.fetch_add(kHeadBlock, std::memory_order_relaxed) + kHeadBlock > kAllHeadsBytes) {
      reserved_.fetch_sub(kHeadBlock, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void Give(std::size_t n) { reserved_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t reserved() const { return reserved_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> reserved_{0};
};

struct ParserCallbacks;

// Reads the requests of one connection with http-parser, one at a time: the
// head into a Request, the body read and dropped. The parser checks the
// syntax; what it lets through that a request must not carry (a field name
// with blanks, folded lines, a repeated Host, HTTP/1.1 without Host, a
// chunk's data not followed by CRLF) is refused here, since a proxy in
// front could read such a request otherwise. `budget` must outlive the
// reader.
class RequestReader {
 public:
  enum class Step {
    kMore,      // every byte taken, the request is not complete yet
    kContinue,  // the head is in; the client waits for "100 Continue" to send its body
    kRequest,   // a whole request is in, its body dropped
    kLongBody,  // the head is in, the body is too long to drop: answer, then close
    kBad,       // answer refusal() and close
  };

  explicit RequestReader(HeadBudget& budget);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes bytes from `data` up to the end of a request (or of what it holds);
  // `used` tells how many.
  Step Feed(std::string_view data, std::size_t& used);

  // The request read; its head once Feed has said so, until Next.
  const Request& request() const { return req_; }
  bool keepAlive() const { return keepAlive_; }
  int refusal() const { return refusal_; }
  // Whether any byte of the next request has come.
  bool started() const { return started_; }

  // Ready for the next request of the connection.
  void Next();

 private:
  friend struct ParserCallbacks;

  // Counts `n` more bytes of the head; false (431) when the heads of all
  // connections would hold more than they may.
  bool charge(std::size_t n);
  void release();
  // Body bytes, and trailer fields after a chunked body.
  int trailer(std::size_t n);
  Step refuse(int status);
  bool folded(std::string_view head);
  // Remembers the last two bytes the parser took, across reads.
  void keepTail(std::string_view taken);
  bool pushField();
  bool originForm();
  bool checkHead();

  HeadBudget& budget_;
  http_parser parser_;
  Request req_;
  std::string field_, value_;
  bool inValue_, headDone_, done_, tooLong_, sawField_, started_;
  bool lastLF_;      // the last byte of the head so far ended a line
  bool chunkEnded_;  // the parser has taken the line end after a chunk's data
  char tail_[2];
  bool keepAlive_;
  std::uint64_t bodyBytes_;
  std::size_t headBytes_ = 0;
  std::size_t reserved_ = 0;  // taken from budget_
  int refusal_;
};

}  // namespace previews::http
