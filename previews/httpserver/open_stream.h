// The event stream of one open connection, as its handler's EventStream:
// once the handler has returned, the connection's worker serves it from the
// event loop, and every piece sent is a write that never waits (what the
// socket does not take waits with the stream). Every field is guarded by
// the connection's lock; Send takes it and may be called from any thread
// but the one running the stream's own handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "previews/httpserver/connection.h"

namespace previews::http {

struct OpenConnection;

struct OpenStream final : EventStream {
  OpenStream(std::weak_ptr<OpenConnection> c, std::function<void()> end)
      : conn(std::move(c)), onEnd(std::move(end)) {}

  bool Send(std::string_view data) override;
  // Sends what waits, as far as the socket takes it; false (and the stream
  // ended) when the connection failed.
  bool Flush(OpenConnection& c);
  // Ends the stream; its worker then sees the connection fail and closes it.
  void Fail(OpenConnection& c);

  const std::weak_ptr<OpenConnection> conn;
  std::function<void()> onEnd;
  bool live = false;   // its handler has returned, the event loop serves it
  bool ended = false;  // nothing more is sent
  bool chunked = true;
  std::string head;  // sent with the first piece
  std::string out;   // what the socket has not taken yet
};

// Ends the stream of a connection about to close; gives its end callback,
// to be run with no lock held. Takes the connection's lock.
std::function<void()> endStream(OpenConnection& c);

}  // namespace previews::http
