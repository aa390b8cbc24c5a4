// The connection of a request, as its handler sees it.
//
// The server passes each handler the Connection of the request it answers;
// the handler may use it only while it runs, on its own thread. Through it a
// handler says that its request lasts (Hold), parks a request it cannot
// answer yet (Park), or turns its answer into an event stream (Stream).
// A DetachedConnection stands for a connection outside any server (a
// handler called directly): it parks nothing and streams nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "previews/httpserver/answer.h"
#include "previews/httpserver/request.h"

namespace previews {

class DiskPool;

// What a handler hands to a disk pool: it finishes the answer to the request.
using OffloadedWork = std::function<void(const Request& req, Answer& res)>;

// An answer served by the event loop for as long as its client stays: its
// head is sent with the first piece, each piece as one chunk (for HTTP/1.0
// as it is, the connection closing at its end). A stream whose socket has
// taken nothing of what waits for kStalledStream, or that has more than
// kMaxQueuedStream bytes waiting, has a client that stopped reading and
// ends.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Sends `data` as one piece without waiting; what the socket cannot take
  // at once goes out as the client reads. False once the stream has ended.
  // May be called from any thread but the one running the stream's handler.
  virtual bool Send(std::string_view data) = 0;
};

inline constexpr std::chrono::seconds kStalledStream{10};
inline constexpr std::size_t kMaxQueuedStream = 64 * 1024;

class Connection {
 public:
  // The current request lasts (a handler about to wait): the worker running
  // it first leaves its other connections to the rest, until the request
  // ends.
  virtual void Hold() = 0;

  // Parks the current request, for a handler that cannot answer it yet:
  // once the handler returns, the connection waits with its event loop,
  // holding no thread, and the handler runs again for the same request when
  // the returned waker is called (from any thread, any number of times); at
  // `limit` after the request was first parked, `expired` is its answer
  // instead. Null where nothing can park (the handler must then wait
  // itself).
  virtual std::shared_ptr<const std::function<void()>> Park(std::chrono::milliseconds limit,
                                                            Answer expired) = 0;
  // Takes back the current request's Park: the handler answers it now.
  virtual void Unpark() = 0;
  // Whether the handler is running again for a request it parked.
  virtual bool Resumed() const = 0;

  // Answers the current request off the event loop, for a handler whose
  // work may wait on a file system that stalls: once the handler returns,
  // `work` is given the request and its answer as it stands and finishes it
  // on one of `pool`'s threads, while the connection waits with its event
  // loop holding no worker; the answer then goes out from the loop, the
  // pieces of a file or a provider in its body read on `pool` as well. The
  // request stays alive and unchanged until `work` returns; anything else
  // `work` uses it must own. With the pool's queue full the answer is a 503.
  // False where nothing can wait so (the handler then does the work
  // itself), or once the handler parked or streamed.
  virtual bool Offload(std::shared_ptr<DiskPool> pool, OffloadedWork work) = 0;

  // Makes the current answer an event stream once the handler returns with
  // status 200 (with another status the stream ends unstarted and the answer
  // goes out as it is). `onEnd` runs once the started stream has ended: the
  // client went away, stalled, or the server stopped. Null where nothing
  // can stream.
  virtual std::shared_ptr<EventStream> Stream(std::function<void()> onEnd) = 0;

 protected:
  ~Connection() = default;
};

class DetachedConnection final : public Connection {
 public:
  void Hold() override {}
  std::shared_ptr<const std::function<void()>> Park(std::chrono::milliseconds, Answer) override {
    return nullptr;
  }
  void Unpark() override {}
  bool Resumed() const override { return false; }
  bool Offload(std::shared_ptr<DiskPool>, OffloadedWork) override { return false; }
  std::shared_ptr<EventStream> Stream(std::function<void()>) override { return nullptr; }
};

}  // namespace previews
