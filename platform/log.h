// The process-wide leveled logger.
//
// Events carry a message and typed fields, in the order they were added. Two
// writers exist: the console writer (local time as "3:04PM", a three-letter
// level tag, the message, then the fields as name=value; colour only on a
// terminal and never with NO_COLOR set) and the JSON-lines writer (one object
// per event: "level", "time" in RFC 3339 with up to nine fractional digits,
// "message", then the fields). Control characters and invalid UTF-8 in
// messages, keys and values never reach the output raw: the console writer
// escapes them Go-style, the JSON writer escapes them and writes invalid bytes
// as U+FFFD. The logger is safe to use from any thread: an
// event is formatted on the caller's thread and written with one write under
// the logger's lock, or handed to a diverter (the run's console backlog,
// log_backlog.h) that writes it from a thread of its own.
//
//   platform::log::Info().Str("path", p).Int("files", n).Msg("Rebuilt");
//   platform::log::Err().Err(err).Msg("Build failed to complete.");
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace platform::log {

enum class Level { kTrace = 0, kDebug, kInfo, kWarn, kError, kDisabled };

// A field value; an Error is written as its message.
using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
struct Field {
  std::string key;
  FieldValue value;
};

class Summary;

// One log event under construction. Nothing is written until Msg is called;
// an event below the threshold costs only the level test.
class Event {
 public:
  explicit Event(Level level);
  Event(Event&&) = default;
  Event& operator=(Event&&) = default;

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, std::int64_t value);
  Event& Uint(std::string_view key, std::uint64_t value);
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  // Adds the error's message under "error" (nothing when the error is empty).
  Event& Err(const platform::Error& err);
  // Writes the event.
  void Msg(std::string_view message);
  // Writes the event with a formatted message; the formatting is skipped
  // when the event is below the threshold, so a message that would copy a
  // large text costs nothing then.
  template <typename... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled_) Msg(fmt::format(format, std::forward<Args>(args)...));
  }

  bool enabled() const { return enabled_; }

 private:
  friend class Summary;
  // An event of a summary: its line is kept in `into` instead of written.
  Event(Level level, std::vector<std::string>* into);

  Level level_;
  bool enabled_;
  std::vector<Field> fields_;
  std::vector<std::string>* into_ = nullptr;
};

Event Trace();
Event Debug();
Event Info();
Event Warn();
Event Err();

// Lines that together tell the newest state of something (a build's
// outcome), written as one piece by Write. Where the console cannot take
// every line (ConsoleBacklog, log_backlog.h), a newer summary replaces an
// older one still waiting for room, and the newest is written whole. Events made
// from it are kept until Write; a summary is used by one thread.
//
//   platform::log::Summary outcome;
//   outcome.Info().Msg("Build succeeded.");
//   outcome.Write();
class Summary {
 public:
  Event Trace() { return Event(Level::kTrace, &lines_); }
  Event Debug() { return Event(Level::kDebug, &lines_); }
  Event Info() { return Event(Level::kInfo, &lines_); }
  Event Warn() { return Event(Level::kWarn, &lines_); }
  Event Err() { return Event(Level::kError, &lines_); }
  // Hands the lines kept so far to the writer (or the diverter) as one
  // piece, and forgets them.
  void Write();

 private:
  std::vector<std::string> lines_;
};

void SetLevel(Level level);
Level GetLevel();

// Writers. The console writer colours only when `out` is a terminal and
// NO_COLOR is unset.
void UseConsoleWriter(std::FILE* out);
void UseJSONWriter(std::FILE* out);
// Drops every later event until a writer is chosen again; a line being
// written is finished first. For the end of a run, whose last line is its
// error.
void Silence();
// Drops every later event but the calling thread's until a writer is chosen
// again; a line being written is finished first. For a process that is
// ending, whose last lines are its own.
void OnlyFromThisThread();
// While it lives, every formatted line goes to `sink` instead of a file
// (tests); then to the console writer on standard output. `json` selects
// the JSON layout; colour is off. Making one chooses a writer, so every
// thread is heard again.
class SinkForTest {
 public:
  SinkForTest(std::function<void(std::string_view line)> sink, bool json);
  ~SinkForTest();
  SinkForTest(const SinkForTest&) = delete;
  SinkForTest& operator=(const SinkForTest&) = delete;
};

// Where formatted lines go before the writer (a backlog that a thread of its
// own writes with WriteLine, log_backlog.h). Its calls may come from any
// thread, and must not wait for the writer.
class LineDiverter {
 public:
  virtual ~LineDiverter() = default;
  // One formatted line, with its line feed.
  virtual void TakeLine(std::string line) = 0;
  // The lines of one Summary, in order.
  virtual void TakeSummary(std::vector<std::string> lines) = 0;
  // A line for standard output beside the log (WriteStdoutLine).
  virtual void TakeStdoutLine(std::string line) = 0;
};
// Sends every later line to `d` instead of the writer; null writes each line
// at once. Once it returns, the diverter it replaced is called no more. The
// lines of a thread that OnlyFromThisThread made the last one heard are
// written at once: the process ends next.
void DivertLines(LineDiverter* d);
// Diverts every line to a diverter while it lives.
class Diversion {
 public:
  explicit Diversion(LineDiverter& d) { DivertLines(&d); }
  ~Diversion() { DivertLines(nullptr); }
  Diversion(const Diversion&) = delete;
  Diversion& operator=(const Diversion&) = delete;
};
// Writes a formatted line with the current writer, as an event would be
// (nothing once OnlyFromThisThread has been called from another thread).
void WriteLine(std::string_view line);
// A line of the tool's own for standard output beside the log (a metric
// line, with its line feed): handed to the diverter like the log's lines,
// so that no thread waits for a console nobody reads, else written at once
// by WriteStdoutNow.
void WriteStdoutLine(std::string_view line);
// Writes `line` to standard output in one piece, after what the stdio
// stream of standard output holds, so that it never interleaves with a log
// line.
void WriteStdoutNow(std::string_view line);
// The line (with its line feed) that an event of `level` with `message` and
// no field would write now; empty when the level is below the threshold.
std::string FormatLine(Level level, std::string_view message);

// True when a console writer on `out` would colour: a terminal and NO_COLOR
// unset.
bool ColourWanted(std::FILE* out);

// `text` with control characters and invalid UTF-8 escaped as in a console
// message, for outside texts written to the console without the logger.
std::string ConsoleSafe(std::string_view text);

// The longest piece of an outside text (an address, a bad token, a path from
// an archive) that an error text repeats.
inline constexpr std::size_t kMaxTokenInError = 200;
// `text` when it is short enough, else its first kMaxTokenInError bytes (cut
// at a character boundary) followed by "...".
std::string ClipToken(std::string_view text);

// Layout helpers, exposed for tests. FormatRFC3339Nano gives local time with
// up to nine fractional digits (trailing zeros dropped) and a zone offset or Z.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
std::string FormatConsole(Level level, std::string_view time_text, std::string_view message,
                          const std::vector<Field>& fields, bool colour);
std::string FormatJSON(Level level, std::string_view time_text, std::string_view message,
                       const std::vector<Field>& fields);

}  // namespace platform::log
