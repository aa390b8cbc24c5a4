/*
 * Checks the logging package in two ways. Pure formatters (FormatConsole, FormatJSON,
 * FormatRFC3339Nano, ClipToken) are run over tables of inputs and compared with exact strings. The
 * LogTest fixture captures each emitted line through a SinkForTest, so threshold filtering,
 * one-shot events, the single-thread restriction and writer switching can be seen as captured
 * lines. Tests that change the global level, the TZ variable or NO_COLOR put them back before they
 * end, so later tests see the defaults.
 */
#include "platform/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::log {
namespace {

// A text that counts how often it is formatted.
struct CountedText {
  // The string written into the output when the value is formatted.
  std::string text;
  // Points at a counter owned by the test; the int must outlive every format call that uses this
  // value.
  int* count;
};

}  // namespace
}  // namespace platform::log

// Makes CountedText formattable by fmt. Each format call bumps the counter and then prints the
// text as a plain string, so a test can tell whether a Msgf argument was formatted at all.
template <>
struct fmt::formatter<platform::log::CountedText> : fmt::formatter<std::string_view> {
  auto format(const platform::log::CountedText& t, fmt::format_context& ctx) const {
    ++*t.count;
    return fmt::formatter<std::string_view>::format(t.text, ctx);
  }
};

namespace platform::log {
namespace {

using ::testing::ElementsAre;

// Routes every logged line into lines_ for the length of one test, and restores the threshold
// level afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved first so TearDown can undo any SetLevel the test makes.
    old_ = GetLevel();
    // The second argument false gives console-layout lines; the JSON sink test passes true and
    // then parses what it gets.
    sink_.emplace([this](std::string_view l) { lines_.emplace_back(l); }, false);
  }
  void TearDown() override {
    // The sink is destroyed before the level is restored, so nothing logged during restoration
    // lands in lines_.
    sink_.reset();
    SetLevel(old_);
  }
  std::vector<std::string> lines_;
  Level old_;
  std::optional<SinkForTest> sink_;
};

// Console layout is the time text exactly as given, a three-letter level tag, the message, then
// space-separated key=value fields. Values with a space are quoted, quotes and backslashes inside
// them are backslash-escaped, an empty value prints as a bare "p=", and an empty message leaves no
// double space.
TEST(FormatConsoleTest, Layouts) {
  struct Case {
    Level level;
    std::string message;
    std::vector<Field> fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Level::kTrace, "t", {}, "3:04PM TRC t"},
      {Level::kDebug, "d", {}, "3:04PM DBG d"},
      {Level::kInfo, "Version: 1.0", {}, "3:04PM INF Version: 1.0"},
      {Level::kWarn, "w", {{"n", std::int64_t{-3}}}, "3:04PM WRN w n=-3"},
      {Level::kError,
       "Build failed to complete.",
       {{"error", std::string("boom")}},
       "3:04PM ERR Build failed to complete. error=boom"},
      {Level::kInfo,
       "m",
       {{"a", std::string("x")},
        {"b", std::uint64_t{7}},
        {"c", 1.5},
        {"d", true},
        {"e", std::string("two words")}},
       "3:04PM INF m a=x b=7 c=1.5 d=true e=\"two words\""},
      {Level::kInfo, "m", {{"p", std::string("a\"b\\c")}}, "3:04PM INF m p=\"a\\\"b\\\\c\""},
      {Level::kInfo, "m", {{"p", std::string("")}}, "3:04PM INF m p="},
      {Level::kInfo, "", {{"p", std::string("v")}}, "3:04PM INF p=v"},
  };
  for (const Case& c : cases) {
    // The message is streamed after the assertion so a failing row can be identified.
    EXPECT_EQ(FormatConsole(c.level, "3:04PM", c.message, c.fields, false), c.want) << c.message;
  }
}

// With colour on, the time, the level tag and each "key=" are wrapped in their own escape sequence
// and reset. The message and the value stay unwrapped.
TEST(FormatConsoleTest, ColourWrapsTimeLevelAndKeys) {
  std::string s =
      FormatConsole(Level::kInfo, "3:04PM", "hi", {{"k", std::string("v")}}, /*colour=*/true);
  EXPECT_EQ(s, "\x1b[90m3:04PM\x1b[0m \x1b[32mINF\x1b[0m hi \x1b[36mk=\x1b[0mv");
}

TEST(FormatConsoleTest, OutsideTextsCannotSteerTheTerminal) {
  struct Case {
    std::string message;
    std::vector<Field> fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      // An escape sequence that would retitle the terminal, and a bell.
      {"Missing file [/b/x\x1b]0;T\x07]", {}, "3:04PM ERR Missing file [/b/x\\x1b]0;T\\x07]"},
      // A line feed inside a message cannot start a forged line.
      {"a\n3:04PM INF forged", {}, "3:04PM ERR a\\n3:04PM INF forged"},
      {"cr\rtab\tdel\x7f", {}, "3:04PM ERR cr\\rtab\\tdel\\x7f"},
      // C1 controls (a CSI here) and invalid UTF-8, in messages and values.
      {"c1 \xc2\x9b" "31m", {{"v", std::string("\xc2\x9b")}}, "3:04PM ERR c1 \\u009b31m v=\"\\u009b\""},
      {"bad \xff\xc3(", {{"v", std::string("\xed\xa0\x80")}},
       "3:04PM ERR bad \\xff\\xc3( v=\"\\xed\\xa0\\x80\""},
      // Printable UTF-8 and backslashes in messages stay as they are.
      {"caf\xc3\xa9 \xe2\x82\xac C:\\x", {{"v", std::string("caf\xc3\xa9")}},
       "3:04PM ERR caf\xc3\xa9 \xe2\x82\xac C:\\x v=caf\xc3\xa9"},
      // A line feed that ends a message stays.
      {"Received: 0\n", {}, "3:04PM ERR Received: 0\n"},
      {"Two ends\n\n", {}, "3:04PM ERR Two ends\n\n"},
      {"then fields\n", {{"k", std::string("v")}}, "3:04PM ERR then fields\\n k=v"},
      {"", {{"k\x1b", std::string("v")}}, "3:04PM ERR k\\x1b=v"},
      // The edges of the C1 controls, of each sequence length and of the
      // surrogates: escaped or kept as the code point says.
      {"\xc2\x80|\xc2\x9f|\xc2\xa0|\x7e", {}, "3:04PM ERR \\u0080|\\u009f|\xc2\xa0|~"},
      {"\xdf\xbf|\xe0\xa0\x80|\xef\xbf\xbf|\xf0\x90\x80\x80|\xf4\x8f\xbf\xbf", {},
       "3:04PM ERR \xdf\xbf|\xe0\xa0\x80|\xef\xbf\xbf|\xf0\x90\x80\x80|\xf4\x8f\xbf\xbf"},
      {"\xed\x9f\xbf|\xee\x80\x80", {{"v", std::string("\xed\xbf\xbf")}},
       "3:04PM ERR \xed\x9f\xbf|\xee\x80\x80 v=\"\\xed\\xbf\\xbf\""},
      // Overlong forms of each length, a code point past U+10FFFF, a lead
      // byte that no character starts with.
      {"\xc1\xbf|\xe0\x9f\xbf|\xf0\x8f\xbf\xbf|\xf4\x90\x80\x80|\xf5\x80", {},
       "3:04PM ERR \\xc1\\xbf|\\xe0\\x9f\\xbf|\\xf0\\x8f\\xbf\\xbf|\\xf4\\x90\\x80\\x80|\\xf5\\x80"},
  };
  // Every row is logged at error level, so each expected string carries "ERR".
  for (const Case& c : cases) {
    EXPECT_EQ(FormatConsole(Level::kError, "3:04PM", c.message, c.fields, false), c.want)
        << c.message;
  }
}

// In JSON, no raw control byte may appear and the encoded C1 pair must not appear raw. Parsing
// must still give back the original bytes. Each invalid byte becomes one U+FFFD, so the cut
// two-byte tail and the two-byte overlong form each decode to two replacement characters.
TEST(FormatJSONTest, ControlCharactersEscapedAndInvalidUTF8Replaced) {
  struct Case {
    std::string in;
    std::string want;  // the decoded message
  };
  const std::vector<Case> cases = {
      {"x\x1b]0;T\x07", "x\x1b]0;T\x07"},
      {"\xc2\x9b\x7f", "\xc2\x9b\x7f"},
      {"bad \xff end", "bad \xef\xbf\xbd end"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    // The same input goes in as the message and as a field value, so both escaping paths are
    // checked.
    const std::string line = FormatJSON(Level::kInfo, "t", c.in, {{"f", c.in}});
    for (unsigned char b : line) {
      EXPECT_FALSE(b < 0x20 || b == 0x7f) << "raw control byte in " << line;
    }
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["message"], c.want) << c.in;
    EXPECT_EQ(j["f"], c.want) << c.in;
  }
}

// At the Info threshold, a Trace event must not format its Msgf arguments. The counter proves it
// stayed 0, then went to 1 once Info logged.
TEST_F(LogTest, MsgfFormatsOnlyWhenEnabled) {
  SetLevel(Level::kInfo);
  int formatted = 0;
  const CountedText body{"body", &formatted};
  Trace().Msgf("raw [{}]", body);
  EXPECT_EQ(formatted, 0);
  Info().Msgf("raw [{}]", body);
  EXPECT_EQ(formatted, 1);
  // Each captured console line ends with its own line feed.
  EXPECT_THAT(lines_, ElementsAre(::testing::EndsWith(" INF raw [body]\n")));
}

// Keys come in a fixed order: level, time, message, then the fields in the order given. Integers,
// doubles and bools are written as JSON literals and strings are quoted. The line feed in the
// message is written as \n.
TEST(FormatJSONTest, KeyOrderAndTypes) {
  std::string s = FormatJSON(
      Level::kWarn, "2026-01-02T03:04:05.123Z", "a \"q\"\n",
      {{"n", std::int64_t{5}}, {"f", 0.25}, {"b", false}, {"error", std::string("bad")}});
  EXPECT_EQ(s,
            "{\"level\":\"warn\",\"time\":\"2026-01-02T03:04:05.123Z\",\"message\":\"a "
            "\\\"q\\\"\\n\",\"n\":5,\"f\":0.25,\"b\":false,\"error\":\"bad\"}");
  // Beyond the exact match, the line must be accepted by a real JSON parser.
  EXPECT_TRUE(nlohmann::json::accept(s));
}

TEST(FormatJSONTest, LevelNames) {
  const std::vector<std::pair<Level, std::string>> cases = {
      {Level::kTrace, "trace"}, {Level::kDebug, "debug"}, {Level::kInfo, "info"},
      {Level::kWarn, "warn"},   {Level::kError, "error"},
  };
  for (const auto& [level, name] : cases) {
    auto j = nlohmann::json::parse(FormatJSON(level, "t", "m", {}));
    EXPECT_EQ(j["level"], name);
  }
}

// Infinity has no JSON number form, so it is written as the string "+Inf". A \x01 in the message
// still decodes back to the same two bytes.
TEST(FormatJSONTest, ControlCharactersAndNonFinite) {
  std::string s = FormatJSON(Level::kInfo, "t", std::string("a\x01", 2),
                             {{"x", std::numeric_limits<double>::infinity()}});
  auto j = nlohmann::json::parse(s);
  EXPECT_EQ(j["message"], std::string("a\x01", 2));
  EXPECT_EQ(j["x"], "+Inf");
}

// Local time is formatted in the zone named by TZ, so each setenv is followed by tzset before
// formatting. Trailing zeros of the fraction are dropped: 120 ms prints ".12", and a zero fraction
// prints nothing. UTC prints "Z" and other zones print an offset as ±hh:mm.
TEST(RFC3339Test, FractionTrimmedAndZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  system_clock::time_point base{seconds{1767323045}};  // 2026-01-02T03:04:05Z
  EXPECT_EQ(FormatRFC3339Nano(base), "2026-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(base + milliseconds{120}), "2026-01-02T03:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(base + nanoseconds{123456789}), "2026-01-02T03:04:05.123456789Z");
  // POSIX TZ offsets have the opposite sign to the printed one: "EST5" yields -05:00.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(base), "2026-01-01T22:04:05-05:00");
  // Zones with minutes, on either side.
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(base), "2026-01-02T08:34:05+05:30");
  setenv("TZ", "<-0330>3:30", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(base), "2026-01-01T23:34:05-03:30");
  // Clears TZ again so later tests get the default zone.
  unsetenv("TZ");
  tzset();
}

TEST_F(LogTest, ThresholdFiltersLevels) {
  // With the threshold at Info, Trace and Debug are dropped and three lines remain.
  SetLevel(Level::kInfo);
  Trace().Msg("t");
  Debug().Msg("d");
  Info().Msg("i");
  Warn().Msg("w");
  Err().Msg("e");
  ASSERT_EQ(lines_.size(), 3u);
  // The console time has an hour without a leading zero, then minutes and AM or PM.
  EXPECT_THAT(lines_[0], ::testing::MatchesRegex("[0-9]+:[0-9][0-9](AM|PM) INF i\n"));
  EXPECT_THAT(lines_[2], ::testing::EndsWith(" ERR e\n"));
  // Cleared so the check after lowering the threshold sees only the new line.
  lines_.clear();
  SetLevel(Level::kTrace);
  Trace().Msg("t");
  EXPECT_THAT(lines_, ElementsAre(::testing::EndsWith(" TRC t\n")));
}

TEST_F(LogTest, ErrorFieldAndEmptyError) {
  SetLevel(Level::kInfo);
  // A wrapped error prints as "ctx: cause" and is quoted because it holds a space.
  Err().Err(platform::Error::Wrap("ctx", platform::Error::New("cause"))).Msg("failed");
  // An empty Error adds no error field at all.
  Err().Err(platform::Error()).Msg("no error");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_THAT(lines_[0], ::testing::EndsWith(" ERR failed error=\"ctx: cause\"\n"));
  EXPECT_THAT(lines_[1], ::testing::EndsWith(" ERR no error\n"));
}

// After OnlyFromThisThread, lines from other threads are dropped while this thread is still heard.
// Emplacing a fresh sink lifts the restriction, since another thread's line then arrives.
TEST_F(LogTest, OnlyOneThreadIsHeardOnceItAsks) {
  OnlyFromThisThread();
  std::thread([] { Err().Msg("from another thread"); }).join();
  Info().Msg("the last line");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], ::testing::HasSubstr("INF the last line"));
  sink_.emplace([this](std::string_view l) { lines_.emplace_back(l); }, false);
  std::thread([] { Info().Msg("heard again"); }).join();
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(LogTest, JSONSinkWritesOneObjectPerLine) {
  // Passing true makes the sink emit JSON lines that nlohmann can parse back.
  sink_.emplace([this](std::string_view l) { lines_.emplace_back(l); }, true);
  SetLevel(Level::kTrace);
  Trace().Str("tempDir", "/tmp/x").Msg("verbose logging enabled");
  ASSERT_EQ(lines_.size(), 1u);
  ASSERT_EQ(lines_[0].back(), '\n');
  auto j = nlohmann::json::parse(lines_[0]);
  EXPECT_EQ(j["level"], "trace");
  EXPECT_EQ(j["message"], "verbose logging enabled");
  EXPECT_EQ(j["tempDir"], "/tmp/x");
  // The time must be RFC 3339 with an optional fraction of 1 to 9 digits and either Z or a ±hh:mm
  // offset.
  EXPECT_TRUE(RE2::FullMatch(j["time"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))"));
  // Key order: level, time, message, then fields.
  EXPECT_EQ(lines_[0].find("{\"level\":"), 0u);
  EXPECT_LT(lines_[0].find("\"time\""), lines_[0].find("\"message\""));
  EXPECT_LT(lines_[0].find("\"message\""), lines_[0].find("\"tempDir\""));
}

// An Event writes at most once; a second Msg on the same event produces nothing.
TEST_F(LogTest, AnEventIsWrittenOnce) {
  SetLevel(Level::kInfo);
  Event e = Info();
  e.Msg("once");
  e.Msg("twice");
  EXPECT_THAT(lines_, ElementsAre(::testing::EndsWith(" INF once\n")));
}

// Each writer replaces the one before: its layout, its file, or nothing.
TEST_F(LogTest, WritersReplaceEachOther) {
  // Each Use…Writer call and Silence replace the current writer. The file therefore gets one JSON
  // line, then one console line, and nothing for the silenced message.
  SetLevel(Level::kInfo);
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  UseJSONWriter(f);
  Info().Msg("as json");
  UseConsoleWriter(f);
  Info().Msg("on the console");
  Silence();
  Info().Msg("silenced");
  // Points logging back at stdout before the file is read and closed, so nothing writes to a
  // closed FILE.
  UseConsoleWriter(stdout);
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  std::fclose(f);
  EXPECT_THAT(text, ::testing::MatchesRegex("\\{\"level\":\"info\".*\"message\":\"as json\"\\}\n"
                                            "[0-9]+:[0-9][0-9](AM|PM) INF on the console\n"));
  // The capturing sink was replaced by the first writer call, so it sees none of these lines.
  EXPECT_TRUE(lines_.empty());
}

// ClipToken keeps at most 200 bytes and appends "..." when it cuts. It never splits a multibyte
// character: 199 bytes plus a three-byte sign would reach 202, so the cut falls at 199.
TEST(ClipTokenTest, Table) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"short", "short"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x') + "..."},
      // Never cut inside a character: 199 bytes, then the euro sign that would
      // straddle the limit.
      {std::string(199, 'x') + euro + "tail", std::string(199, 'x') + "..."},
  };
  // The failure message reports the input length rather than the input, which may be very long.
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ClipToken(in), want) << in.size() << " bytes";
  }
}

// Colour is off when the stream is not a terminal, and off when NO_COLOR is set, even on stdout.
TEST(ColourTest, NoColorOrNonTerminalDisablesColour) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(ColourWanted(f));  // not a terminal
  std::fclose(f);
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(ColourWanted(stdout));
  // Unset again so later tests see colour chosen by the stream alone.
  unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace platform::log
