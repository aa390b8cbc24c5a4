// Test helper: collects the logger's lines while it lives, then gives the
// logger back its console writer on standard output and the level it had.
// Lines are kept without their line feed: in the console layout with the
// time cut off ("INF Build succeeded."), or whole in the JSON layout.
//
// Threads: any thread may log and read meanwhile; the lines are guarded by
// one lock. Only one capture may live at a time, since the logger is one.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace platform::testing {

class LogCapture {
 public:
  struct Options {
    bool json = false;
    // The level while capturing; nullopt keeps the one set.
    std::optional<log::Level> level = log::Level::kTrace;
    // Called with each line as it is kept, on the thread that logged it.
    std::function<void(const std::string& line)> each_line;
  };

  LogCapture() : LogCapture(Options{}) {}
  explicit LogCapture(Options options)
      : json_(options.json), each_line_(std::move(options.each_line)), old_level_(log::GetLevel()) {
    if (options.level) log::SetLevel(*options.level);
    sink_.emplace([this](std::string_view line) { keep(line); }, json_);
  }
  ~LogCapture() {
    sink_.reset();
    log::SetLevel(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& line) {
    auto l = Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // How many lines start with `prefix`.
  int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& l : Lines()) n += l.starts_with(prefix);
    return n;
  }
  // Waits (bounded) until a line starting with `prefix` has been logged
  // `count` times.
  bool WaitFor(const std::string& prefix, int count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Count(prefix) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void keep(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    // The console layout starts with the time ("3:04PM ").
    if (!json_) line.remove_prefix(std::min(line.size(), line.find(' ') + 1));
    std::string l(line);
    if (each_line_) each_line_(l);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(l));
  }

  const bool json_;
  const std::function<void(const std::string&)> each_line_;
  const log::Level old_level_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::optional<log::SinkForTest> sink_;
};

}  // namespace platform::testing
