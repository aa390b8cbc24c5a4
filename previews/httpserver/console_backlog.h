// The console backlog of request handlers.
#pragma once

#include <cstddef>

namespace previews {

// Console lines written while a request is being answered go through a
// bounded backlog that a thread of its own writes, so that a console nobody
// reads (a pager left open) never holds up a request. When the backlog is
// full such a line is dropped, and the next line written says how many were.
// Lines of other threads wait for room in the same backlog and return once
// written, so the lines that are printed keep their order. A test's log sink
// takes every line at once.
//
// Starts the backlog's thread once per process; later calls do nothing.
void StartConsoleBacklog();

// While it lives, the calling thread's console lines are those of a thread
// of the server (a request handler, the broker's thread): dropped rather than
// waited for when the backlog is full.
class HandlerLines {
 public:
  HandlerLines();
  ~HandlerLines();
  HandlerLines(const HandlerLines&) = delete;
  HandlerLines& operator=(const HandlerLines&) = delete;

 private:
  bool outer_;
};

// The backlog's bound, in bytes of formatted lines.
inline constexpr std::size_t kConsoleBacklogBytes = 256 * 1024;

}  // namespace previews
