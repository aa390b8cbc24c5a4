/*
 * Queues formatted lines for the console under mu_ while their bytes fit the bound, and otherwise
 * counts them in dropped_ or keeps the newest summary aside. run, on the backlog's own thread,
 * writes the front entry with the lock released, then pops it and frees its bytes. settleLocked
 * queues the pending count and kept summary ahead of anything newer, and run settles itself once
 * the queue empties.
 */
#include "platform/log_backlog.h"

#include <fmt/format.h>

#include <utility>

namespace platform::log {

ConsoleBacklog::ConsoleBacklog(std::size_t boundBytes, Writer write, Writer writeStdout)
    : bound_(boundBytes), write_(std::move(write)), writeStdout_(std::move(writeStdout)) {
  thread_ = std::thread([this] { run(); });
}

ConsoleBacklog::~ConsoleBacklog() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  // run returns only when nothing is queued, counted or kept, so join waits for every held line.
  changed_.notify_all();
  thread_.join();
}

bool ConsoleBacklog::fitsLocked(std::size_t bytes) const {
  // Into an empty backlog anything goes, so that no line is too long ever
  // to be written.
  return entries_.empty() || bytes_ + bytes <= bound_;
}

void ConsoleBacklog::pushLocked(std::string text, bool toStdout) {
  bytes_ += text.size();
  entries_.push_back({std::move(text), 0, toStdout});
}

void ConsoleBacklog::settleLocked() {
  if (dropped_ > 0) {
    // An empty-text entry carrying the count; run turns it into the warn line.
    entries_.push_back({std::string(), dropped_});
    dropped_ = 0;
  }
  for (std::string& line : keptSummary_) pushLocked(std::move(line));
  keptSummary_.clear();
}

void ConsoleBacklog::TakeLine(std::string line) { takeLine(std::move(line), false); }

void ConsoleBacklog::TakeStdoutLine(std::string line) { takeLine(std::move(line), true); }

void ConsoleBacklog::takeLine(std::string line, bool toStdout) {
  {
    std::lock_guard lock(mu_);
    if (!fitsLocked(line.size())) {
      ++dropped_;
      return;
    }
    // Settling first puts the count and kept summary ahead of the new line.
    settleLocked();
    pushLocked(std::move(line), toStdout);
  }
  changed_.notify_all();
}

void ConsoleBacklog::TakeSummary(std::vector<std::string> lines) {
  std::size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size();
  {
    std::lock_guard lock(mu_);
    // A newer outcome makes the one kept aside old news.
    dropped_ += keptSummary_.size();
    keptSummary_.clear();
    if (fitsLocked(bytes)) {
      settleLocked();
      for (std::string& line : lines) pushLocked(std::move(line));
    } else {
      keptSummary_ = std::move(lines);
    }
  }
  changed_.notify_all();
}

void ConsoleBacklog::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] {
      return !entries_.empty() || dropped_ > 0 || !keptSummary_.empty() || closing_;
    });
    if (entries_.empty()) {
      if (dropped_ == 0 && keptSummary_.empty()) return;  // closing, all written
      // The console took everything held: now the count, and the newest
      // outcome, without waiting for a later line.
      settleLocked();
      continue;
    }
    Entry& front = entries_.front();
    const std::size_t size = front.text.size();
    const Writer& write = front.toStdout ? writeStdout_ : write_;
    // FormatLine gives empty text below the threshold, so the count is then skipped at the write.
    std::string text = front.dropped > 0
                           ? FormatLine(Level::kWarn,
                                        fmt::format("{} console lines were dropped while the "
                                                    "console was not being read.",
                                                    front.dropped))
                           : std::move(front.text);
    lock.unlock();
    if (!text.empty()) write(text);
    lock.lock();
    // Freed only after the write, so the entry being written still counts against the bound.
    bytes_ -= size;
    entries_.pop_front();
  }
}

}  // namespace platform::log
