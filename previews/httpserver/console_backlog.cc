#include "previews/httpserver/console_backlog.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/log.h"

namespace previews {
namespace {

// The backlog of console lines. Guarded by mu; the writer thread alone
// writes lines out.
struct Backlog {
  struct Line {
    std::string text;
    std::uint64_t droppedBefore;  // lines dropped since the one before
  };
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Line> lines;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;  // since the last line that got in
  std::uint64_t queued = 0;   // lines that got in so far
  std::uint64_t written = 0;  // lines written so far

  // Takes the line when it fits; the caller holds mu.
  bool PutLocked(std::string_view text) {
    if (bytes + text.size() > kConsoleBacklogBytes && !lines.empty()) return false;
    lines.push_back({std::string(text), dropped});
    bytes += text.size();
    dropped = 0;
    ++queued;
    changed.notify_all();
    return true;
  }
};

Backlog& backlog() {
  static Backlog* b = new Backlog;  // outlives every thread that logs
  return *b;
}

thread_local bool tlsHandlerLines = false;
thread_local bool tlsBacklogWriter = false;

bool divertLine(std::string_view line) {
  // The writer's own note, and a test's sink, go out at once.
  if (tlsBacklogWriter || platform::log::WritesToSink()) return false;
  Backlog& b = backlog();
  std::unique_lock lock(b.mu);
  if (tlsHandlerLines) {
    if (!b.PutLocked(line)) ++b.dropped;
    return true;
  }
  b.changed.wait(lock, [&] { return b.PutLocked(line); });
  const std::uint64_t mine = b.queued;
  b.changed.wait(lock, [&] { return b.written >= mine; });
  return true;
}

void writeBacklog() {
  tlsBacklogWriter = true;
  Backlog& b = backlog();
  std::unique_lock lock(b.mu);
  for (;;) {
    b.changed.wait(lock, [&] { return !b.lines.empty(); });
    Backlog::Line line = std::move(b.lines.front());
    lock.unlock();
    if (line.droppedBefore > 0) {
      platform::log::Warn().Msg(
          fmt::format("{} console lines were dropped while the console was not being read.",
                      line.droppedBefore));
    }
    platform::log::WriteLine(line.text);
    lock.lock();
    b.bytes -= line.text.size();
    b.lines.pop_front();
    ++b.written;
    b.changed.notify_all();
  }
}

}  // namespace

void StartConsoleBacklog() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread(writeBacklog).detach();
    platform::log::DivertLines(divertLine);
  });
}

HandlerLines::HandlerLines() : outer_(!tlsHandlerLines) { tlsHandlerLines = true; }
HandlerLines::~HandlerLines() {
  if (outer_) tlsHandlerLines = false;
}

}  // namespace previews
