// The console backlog: a bounded queue between the logger and a console that
// may stop taking lines.
//
// A terminal paused with Ctrl-S, or a pager left at its first page, takes no
// more lines, and a write to it waits until it does. The backlog takes every
// line at once and a thread of its own writes them, so that no thread that
// logs ever waits for the console. While the console takes nothing, the
// lines that do not fit in the bound are dropped and counted. Once it takes
// lines again it gets, in order, the lines the backlog held, the count of
// those dropped ("%d console lines were dropped while the console was not
// being read.", at warn), and the newest summary whole (log.h: a build's
// outcome): a summary that does not fit is kept aside, replacing one kept
// before it, whose lines then count as dropped. The count is written as soon
// as the console takes it, whether or not a later line comes.
//
// The lines for standard output beside the log (WriteStdoutLine: the
// build's metric lines) take their place in the same order and bound.
//
// The run owns one and diverts the logger's lines to it (log::Diversion)
// while it lives.
//
// Threads: the Take methods may be called from any thread; they never wait
// for the console. The backlog's thread alone calls the writers. The destructor
// takes no more lines, waits until everything held has been written (so a
// console that never takes lines again holds it up) and ends the thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace platform::log {

// The backlog's bound, in bytes of formatted lines.
inline constexpr std::size_t kConsoleBacklogBytes = 256 * 1024;

class ConsoleBacklog final : public LineDiverter {
 public:
  // Where lines go: the log's to the logger's writer, by default, and the
  // others to standard output.
  using Writer = std::function<void(std::string_view line)>;

  explicit ConsoleBacklog(std::size_t boundBytes = kConsoleBacklogBytes,
                          Writer write = WriteLine, Writer writeStdout = WriteStdoutNow);
  ~ConsoleBacklog() override;
  ConsoleBacklog(const ConsoleBacklog&) = delete;
  ConsoleBacklog& operator=(const ConsoleBacklog&) = delete;

  void TakeLine(std::string line) override;
  void TakeSummary(std::vector<std::string> lines) override;
  void TakeStdoutLine(std::string line) override;

 private:
  // A line, or (with `dropped` set) the count of the lines dropped before it.
  struct Entry {
    std::string text;
    std::uint64_t dropped = 0;
    bool toStdout = false;
  };

  bool fitsLocked(std::size_t bytes) const;
  void pushLocked(std::string text, bool toStdout = false);
  void takeLine(std::string line, bool toStdout);
  // Queues the count of dropped lines and the summary kept aside, if any.
  void settleLocked();
  void run();

  const std::size_t bound_;
  const Writer write_;
  const Writer writeStdout_;

  std::mutex mu_;
  std::condition_variable changed_;
  // The entry being written stays at the front until it is.
  std::deque<Entry> entries_;                // guarded by mu_
  std::size_t bytes_ = 0;                    // guarded by mu_
  std::uint64_t dropped_ = 0;                // guarded by mu_; not yet queued as a count
  std::vector<std::string> keptSummary_;     // guarded by mu_
  bool closing_ = false;                     // guarded by mu_
  std::thread thread_;
};

}  // namespace platform::log
