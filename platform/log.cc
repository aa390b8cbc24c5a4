#include "platform/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/utf8.h"

namespace platform::log {
namespace {

// Where formatted lines go. Guarded by mu; the level is atomic so that a
// disabled event costs one load.
struct Output {
  std::mutex mu;
  std::FILE* file = stdout;
  std::function<void(std::string_view)> sink;
  // Atomic too, so that formatting never waits for a line being written.
  std::atomic<bool> json{false};
  std::atomic<bool> colour{false};
  // The one thread still heard; no thread's id when all are.
  std::atomic<std::thread::id> only{};
};

Output& output() {
  static Output* o = [] {
    auto* out = new Output;
    out->colour = ::isatty(::fileno(stdout)) == 1 && std::getenv("NO_COLOR") == nullptr;
    return out;
  }();
  return *o;
}

// The diverter, if any. Calls are made under mu, so that once DivertLines
// has replaced it no call is still running; a diverter never waits, so
// neither does a thread that logs. The pointer is atomic too, so that a
// process with none takes no lock.
struct Diverter {
  std::mutex mu;
  std::atomic<LineDiverter*> d{nullptr};
};

Diverter& diverter() {
  static Diverter* d = new Diverter;  // outlives every thread that logs
  return *d;
}

// Hands the line or lines to the diverter; false when there is none.
template <typename F>
bool divert(F&& f) {
  Diverter& div = diverter();
  if (div.d.load() == nullptr) return false;
  std::lock_guard lock(div.mu);
  LineDiverter* d = div.d.load();
  if (d == nullptr) return false;
  f(*d);
  return true;
}

std::atomic<int>& threshold() {
  static std::atomic<int> t{static_cast<int>(Level::kInfo)};
  return t;
}

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kDarkGray = "\x1b[90m";
constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kRed = "\x1b[31m";

const char* levelTag(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRC";
    case Level::kDebug:
      return "DBG";
    case Level::kInfo:
      return "INF";
    case Level::kWarn:
      return "WRN";
    case Level::kError:
      return "ERR";
    case Level::kDisabled:
      break;
  }
  return "???";
}

const char* levelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kDisabled:
      break;
  }
  return "disabled";
}

const char* levelColour(Level level) {
  switch (level) {
    case Level::kTrace:
      return "\x1b[35m";
    case Level::kDebug:
      return "\x1b[33m";
    case Level::kInfo:
      return "\x1b[32m";
    case Level::kWarn:
      return "\x1b[31m";
    case Level::kError:
      return "\x1b[1m\x1b[31m";
    case Level::kDisabled:
      break;
  }
  return "";
}

// One step through a text: the code point at its start and the bytes it
// takes, or an invalid byte (a stray continuation, an overlong form, a
// surrogate, a truncated sequence) taking one byte.
struct Rune {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// An invalid byte keeps its value, for its \xNN escape.
Rune nextRune(std::string_view s) {
  const utf8::Decoded d = utf8::Decode(s);
  if (!utf8::IsValid(d)) return {static_cast<unsigned char>(s[0]), 1, false};
  return {d.rune, d.size, true};
}

// C0, DEL and C1: the code points that a terminal may act on.
bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// Calls f(rune, bytes) for each step through `s`.
template <typename F>
void forEachRune(std::string_view s, F&& f) {
  while (!s.empty()) {
    const Rune r = nextRune(s);
    f(r, s.substr(0, r.len));
    s.remove_prefix(r.len);
  }
}

// The backslash escapes that Go and JSON share.
const char* shortEscape(char32_t cp) {
  switch (cp) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// Go-style escapes of a control character, a quote, a backslash or an invalid
// byte.
void escapeRune(std::string& out, const Rune& r) {
  if (!r.valid) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.cp));
  } else if (const char* e = shortEscape(r.cp)) {
    out += e;
  } else {
    out += r.cp < 0x80 ? fmt::format("\\x{:02x}", static_cast<unsigned>(r.cp))
                       : fmt::format("\\u{:04x}", static_cast<unsigned>(r.cp));
  }
}

bool unsafe(const Rune& r) { return !r.valid || isControl(r.cp); }
bool unsafeInQuotes(const Rune& r) { return unsafe(r) || r.cp == '"' || r.cp == '\\'; }

// Appends `s`, escaping each rune for which `escape` holds.
void appendEscaped(std::string& out, std::string_view s, bool (*escape)(const Rune&)) {
  forEachRune(s, [&out, escape](const Rune& r, std::string_view bytes) {
    if (escape(r)) {
      escapeRune(out, r);
    } else {
      out += bytes;
    }
  });
}

// A console message or key keeps its text, with control characters and
// invalid bytes escaped so that no outside text can move the cursor, retitle
// the terminal or start a line of its own. Line feeds that end the line stay
// (`lineEnd`): some messages end with one.
std::string consoleText(std::string_view s, bool lineEnd = false) {
  std::size_t keep = s.size();
  while (lineEnd && keep > 0 && s[keep - 1] == '\n') --keep;
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s.substr(0, keep), unsafe);
  out += s.substr(keep);
  return out;
}

// A console value is quoted (Go-style) only when it would otherwise be
// ambiguous or unsafe: blanks, quotes, backslashes, control characters or
// invalid UTF-8.
bool needsQuote(std::string_view s) {
  bool quote = false;
  forEachRune(s, [&quote](const Rune& r, std::string_view) {
    if (unsafeInQuotes(r) || r.cp == ' ') quote = true;
  });
  return quote;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, unsafeInQuotes);
  out += '"';
  return out;
}

// A JSON string; invalid bytes become U+FFFD so that every line stays valid
// JSON, and every control character is escaped.
void jsonString(std::string& out, std::string_view s) {
  out += '"';
  forEachRune(s, [&out](const Rune& r, std::string_view bytes) {
    if (!r.valid) {
      out += "\xef\xbf\xbd";
      return;
    }
    if (const char* e = shortEscape(r.cp)) {
      out += e;
    } else if (r.cp == '\b') {
      out += "\\b";
    } else if (r.cp == '\f') {
      out += "\\f";
    } else if (isControl(r.cp)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.cp));
    } else {
      out += bytes;
    }
  });
  out += '"';
}

std::string floatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", d);
}

std::string consoleValue(const FieldValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return needsQuote(s) ? quote(s) : s; }
    std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("{}", u); }
    std::string operator()(double d) const { return floatText(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, v);
}

void jsonValue(std::string& out, const FieldValue& v) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { jsonString(out, s); }
    void operator()(std::int64_t i) const { out += fmt::format("{}", i); }
    void operator()(std::uint64_t u) const { out += fmt::format("{}", u); }
    void operator()(double d) const {
      // JSON has no NaN or infinities; write them as strings.
      if (std::isnan(d) || std::isinf(d)) {
        jsonString(out, floatText(d));
      } else {
        out += floatText(d);
      }
    }
    void operator()(bool b) const { out += b ? "true" : "false"; }
  };
  std::visit(Visitor{out}, v);
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// "3:04PM" in local time.
std::string consoleTime(std::chrono::system_clock::time_point now) {
  std::tm tm = localTime(std::chrono::system_clock::to_time_t(now));
  int hour = tm.tm_hour % 12;
  if (hour == 0) hour = 12;
  return fmt::format("{}:{:02d}{}", hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

std::string formatNow(Level level, std::string_view message, const std::vector<Field>& fields) {
  Output& o = output();
  auto now = std::chrono::system_clock::now();
  std::string line = o.json.load()
                         ? FormatJSON(level, FormatRFC3339Nano(now), message, fields)
                         : FormatConsole(level, consoleTime(now), message, fields, o.colour.load());
  line += '\n';
  return line;
}

// `into`: the lines of a summary, which keeps the line instead.
void emit(Level level, std::string_view message, const std::vector<Field>& fields,
          std::vector<std::string>* into) {
  Output& o = output();
  const std::thread::id only = o.only.load();
  if (only != std::thread::id() && only != std::this_thread::get_id()) return;
  std::string line = formatNow(level, message, fields);
  if (into != nullptr) {
    into->push_back(std::move(line));
    return;
  }
  if (only == std::thread::id() &&
      divert([&line](LineDiverter& d) { d.TakeLine(std::move(line)); })) {
    return;
  }
  WriteLine(line);
}

}  // namespace

std::string ConsoleSafe(std::string_view text) { return consoleText(text); }

std::string ClipToken(std::string_view text) {
  if (text.size() <= kMaxTokenInError) return std::string(text);
  std::size_t cut = kMaxTokenInError;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm = localTime(tt);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    out += fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, (offset % 3600) / 60);
  }
  return out;
}

Event::Event(Level level)
    : level_(level),
      enabled_(level != Level::kDisabled &&
               static_cast<int>(level) >= threshold().load(std::memory_order_relaxed)) {}

Event::Event(Level level, std::vector<std::string>* into) : Event(level) { into_ = into; }

Event& Event::Str(std::string_view key, std::string_view value) {
  if (enabled_) fields_.push_back({std::string(key), std::string(value)});
  return *this;
}

Event& Event::Int(std::string_view key, std::int64_t value) {
  if (enabled_) fields_.push_back({std::string(key), value});
  return *this;
}

Event& Event::Uint(std::string_view key, std::uint64_t value) {
  if (enabled_) fields_.push_back({std::string(key), value});
  return *this;
}

Event& Event::Float(std::string_view key, double value) {
  if (enabled_) fields_.push_back({std::string(key), value});
  return *this;
}

Event& Event::Bool(std::string_view key, bool value) {
  if (enabled_) fields_.push_back({std::string(key), value});
  return *this;
}

Event& Event::Err(const platform::Error& err) {
  if (enabled_ && !err.empty()) fields_.push_back({"error", err.message()});
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!enabled_) return;
  enabled_ = false;  // an event is written once
  emit(level_, message, fields_, into_);
}

Event Trace() { return Event(Level::kTrace); }
Event Debug() { return Event(Level::kDebug); }
Event Info() { return Event(Level::kInfo); }
Event Warn() { return Event(Level::kWarn); }
Event Err() { return Event(Level::kError); }

void SetLevel(Level level) { threshold().store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(threshold().load()); }

bool ColourWanted(std::FILE* out) {
  return out != nullptr && ::isatty(::fileno(out)) == 1 && std::getenv("NO_COLOR") == nullptr;
}

void UseConsoleWriter(std::FILE* out) {
  Output& o = output();
  bool colour = ColourWanted(out);
  std::lock_guard lock(o.mu);
  o.file = out;
  o.sink = nullptr;
  o.json = false;
  o.colour = colour;
  o.only = std::thread::id();
}

void UseJSONWriter(std::FILE* out) {
  Output& o = output();
  std::lock_guard lock(o.mu);
  o.file = out;
  o.sink = nullptr;
  o.json = true;
  o.colour = false;
  o.only = std::thread::id();
}

void Silence() {
  Output& o = output();
  std::lock_guard lock(o.mu);
  o.file = nullptr;
  o.sink = nullptr;
}

void Summary::Write() {
  if (lines_.empty()) return;
  std::vector<std::string> lines = std::move(lines_);
  lines_.clear();
  const std::thread::id only = output().only.load();
  if (only != std::thread::id() && only != std::this_thread::get_id()) return;
  if (only == std::thread::id() &&
      divert([&lines](LineDiverter& d) { d.TakeSummary(std::move(lines)); })) {
    return;
  }
  for (const std::string& line : lines) WriteLine(line);
}

void DivertLines(LineDiverter* d) {
  Diverter& div = diverter();
  std::lock_guard lock(div.mu);
  div.d.store(d);
}

void WriteStdoutLine(std::string_view line) {
  if (divert([line](LineDiverter& d) { d.TakeStdoutLine(std::string(line)); })) return;
  WriteStdoutNow(line);
}

void WriteStdoutNow(std::string_view line) {
  std::fflush(stdout);
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string FormatLine(Level level, std::string_view message) {
  if (!Event(level).enabled()) return std::string();
  return formatNow(level, message, {});
}

void WriteLine(std::string_view line) {
  Output& o = output();
  std::lock_guard lock(o.mu);
  // A backlog's lines, too, are old news once the process is ending.
  if (const std::thread::id only = o.only.load();
      only != std::thread::id() && only != std::this_thread::get_id()) {
    return;
  }
  if (o.sink) {
    o.sink(line);
    return;
  }
  if (o.file != nullptr) {
    std::fwrite(line.data(), 1, line.size(), o.file);
    std::fflush(o.file);
  }
}

void OnlyFromThisThread() {
  Output& o = output();
  std::lock_guard lock(o.mu);
  o.only = std::this_thread::get_id();
}

SinkForTest::SinkForTest(std::function<void(std::string_view line)> sink, bool json) {
  Output& o = output();
  std::lock_guard lock(o.mu);
  o.sink = std::move(sink);
  o.json = json;
  o.colour = false;
  o.only = std::thread::id();
}

SinkForTest::~SinkForTest() { UseConsoleWriter(stdout); }

std::string FormatConsole(Level level, std::string_view time_text, std::string_view message,
                          const std::vector<Field>& fields, bool colour) {
  std::string out;
  if (colour) {
    out += fmt::format("{}{}{} {}{}{}", kDarkGray, time_text, kReset, levelColour(level),
                       levelTag(level), kReset);
  } else {
    out += fmt::format("{} {}", time_text, levelTag(level));
  }
  if (!message.empty()) {
    out += ' ';
    out += consoleText(message, fields.empty());
  }
  for (const Field& f : fields) {
    out += ' ';
    const std::string key = consoleText(f.key);
    const std::string value = consoleValue(f.value);
    if (!colour) {
      out += fmt::format("{}={}", key, value);
    } else if (f.key == "error") {
      out += fmt::format("{}{}={}{}{}{}", kCyan, key, kReset, kRed, value, kReset);
    } else {
      out += fmt::format("{}{}={}{}", kCyan, key, kReset, value);
    }
  }
  return out;
}

std::string FormatJSON(Level level, std::string_view time_text, std::string_view message,
                       const std::vector<Field>& fields) {
  std::string out = "{\"level\":";
  jsonString(out, levelName(level));
  out += ",\"time\":";
  jsonString(out, time_text);
  out += ",\"message\":";
  jsonString(out, message);
  for (const Field& f : fields) {
    out += ',';
    jsonString(out, f.key);
    out += ':';
    jsonValue(out, f.value);
  }
  out += '}';
  return out;
}

}  // namespace platform::log
