#include "platform/log_backlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/log.h"
#include "platform/testing/log_capture.h"

namespace platform::log {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using platform::testing::LogCapture;

constexpr const char* kDropped = " console lines were dropped while the console was not being read.";

// A console that takes nothing until it is opened: its first write waits.
// What it took is kept, a count line without its time ("WRN 2 console
// lines..."), a line for standard output after "out:".
class PausedConsole {
 public:
  ConsoleBacklog::Writer Writer(std::string prefix = "") {
    return [this, prefix](std::string_view line) {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return open_; });
      std::string text = prefix + std::string(line);
      if (text.find(kDropped) != std::string::npos) text = text.substr(text.find("WRN"));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      took_.push_back(text);
      changed_.notify_all();
    };
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (at most 10 s) until it has taken `n` lines; gives what it took.
  std::vector<std::string> Took(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return took_.size() >= n; });
    return took_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> took_;
};

std::string count(int n) { return "WRN " + std::to_string(n) + kDropped; }

// A line for standard output beside the log.
struct Out {
  std::string line;
};
using Step = std::variant<std::string, std::vector<std::string>, Out>;  // a line, a summary

// Every step is given while the console takes nothing, and none waits for
// it; once the console is open it gets the lines held, the count of those
// dropped and the newest summary, without a later line to carry the count.
TEST(ConsoleBacklogTest, WhatAPausedConsoleGetsOnceOpen) {
  LogCapture capture({.level = Level::kInfo});
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::size_t bound;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"lines past the bound are dropped and counted", 10,
       {"first", "12345", "later", "more"},
       {"first", "12345", count(2)}},
      {"the newest summary is kept whole; an older one kept aside counts as dropped", 10,
       {"first", "abcde", Lines{"s1", "s2"}, "x", Lines{"n1", "n2", "n3"}},
       {"first", "abcde", count(3), "n1", "n2", "n3"}},
      {"summaries that fit stay in their place", 100,
       {"a", Lines{"s1", "s2"}, "b", Lines{"t1"}},
       {"a", "s1", "s2", "b", "t1"}},
      {"a summary dropped by nothing after it needs no count", 10,
       {"first", "abcde", Lines{"s1"}},
       {"first", "abcde", "s1"}},
      {"a line longer than the bound still goes into an empty backlog", 4,
       {"too long", "x"},
       {"too long", count(1)}},
      {"so does a summary", 4,
       {Lines{"aaaaaa", "bbbbbb"}, "x", Lines{"c"}},
       {"aaaaaa", "bbbbbb", count(1), "c"}},
      {"lines for standard output keep their place and are dropped like the others", 10,
       {"first", Out{"m1"}, "x", Out{"m2345"}, "y", "z1"},
       {"first", "out:m1", "x", count(1), "y", count(1)}},
  };
  for (const Case& c : cases) {
    PausedConsole console;
    ConsoleBacklog backlog(c.bound, console.Writer(), console.Writer("out:"));
    for (const Step& step : c.steps) {
      if (const auto* line = std::get_if<std::string>(&step)) {
        backlog.TakeLine(*line);
      } else if (const auto* out = std::get_if<Out>(&step)) {
        backlog.TakeStdoutLine(out->line);
      } else {
        backlog.TakeSummary(std::get<Lines>(step));
      }
    }
    console.Open();
    EXPECT_THAT(console.Took(c.want.size()), ElementsAreArray(c.want)) << c.name;
  }
}

// Once the console takes lines again, a line that fits goes in behind the
// count of those dropped before it.
TEST(ConsoleBacklogTest, TheCountGoesBeforeTheNextLine) {
  LogCapture capture({.level = Level::kInfo});
  PausedConsole console;
  ConsoleBacklog backlog(10, console.Writer());
  for (const char* line : {"first", "12345", "gone"}) backlog.TakeLine(line);
  console.Open();
  ASSERT_EQ(console.Took(3).size(), 3u);
  backlog.TakeLine("next");
  EXPECT_THAT(console.Took(4), ElementsAre("first", "12345", count(1), "next"));
}

// With the count below the threshold, the lines are still dropped but the
// count is not written.
TEST(ConsoleBacklogTest, CountBelowTheThresholdIsNotWritten) {
  LogCapture capture({.level = Level::kError});
  PausedConsole console;
  {
    ConsoleBacklog backlog(10, console.Writer());
    for (const char* line : {"first", "12345", "gone", "after"}) backlog.TakeLine(line);
    console.Open();
  }
  EXPECT_THAT(console.Took(2), ElementsAre("first", "12345"));
}

// The logger hands its lines and summaries to the diverter while a Diversion
// lives, and writes them itself otherwise.
TEST(ConsoleBacklogTest, TheLoggerDivertsIntoIt) {
  LogCapture capture({.level = Level::kInfo});
  PausedConsole console;
  {
    ConsoleBacklog backlog(kConsoleBacklogBytes, console.Writer(), console.Writer("out:"));
    Diversion through(backlog);
    Info().Msg("a line");
    Summary outcome;
    outcome.Info().Msg("Build complete with 1 errors/warnings/tip(s) below:");
    outcome.Warn().Msg("a warning");
    outcome.Write();
    WriteStdoutLine("{\"metric\":1}\n");
    console.Open();
    EXPECT_EQ(console.Took(4).size(), 4u);
  }
  Info().Msg("after");
  const std::vector<std::string> took = console.Took(4);
  ASSERT_EQ(took.size(), 4u);
  EXPECT_THAT(took[0], ::testing::EndsWith("INF a line"));
  EXPECT_THAT(took[1], ::testing::HasSubstr("INF Build complete with 1"));
  EXPECT_THAT(took[2], ::testing::EndsWith("WRN a warning"));
  EXPECT_EQ(took[3], "out:{\"metric\":1}");
  EXPECT_THAT(capture.Lines(), ElementsAre("INF after"));
}

// A summary of the logger reaches the backlog as one: with the backlog
// full, it is kept aside whole while the lines around it are dropped.
TEST(ConsoleBacklogTest, TheLoggersSummaryIsKeptWhole) {
  LogCapture capture({.level = Level::kInfo});
  PausedConsole console;
  ConsoleBacklog backlog(1, console.Writer());
  Diversion through(backlog);
  Info().Msg("first");
  Summary outcome;
  outcome.Info().Msg("Build complete with 1 errors/warnings/tip(s) below:");
  outcome.Err().Msg("an error");
  outcome.Write();
  Info().Msg("dropped");
  console.Open();
  const std::vector<std::string> took = console.Took(4);
  ASSERT_EQ(took.size(), 4u);
  EXPECT_THAT(took[0], ::testing::EndsWith("INF first"));
  EXPECT_EQ(took[1], count(1));
  EXPECT_THAT(took[2], ::testing::EndsWith("INF Build complete with 1 errors/warnings/tip(s) below:"));
  EXPECT_THAT(took[3], ::testing::EndsWith("ERR an error"));
}

// The lines of a process that is ending go out at once, past a backlog
// that the console does not empty.
TEST(ConsoleBacklogTest, AnEndingThreadIsNotHeldUp) {
  LogCapture capture({.level = Level::kInfo});
  PausedConsole console;
  ConsoleBacklog backlog(kConsoleBacklogBytes, console.Writer());
  Diversion through(backlog);
  Info().Msg("held");
  std::thread ending([] {
    OnlyFromThisThread();
    Err().Msg("last words");
    Summary outcome;
    outcome.Err().Msg("Build failed to complete.");
    outcome.Write();
  });
  ending.join();
  EXPECT_THAT(capture.Lines(), ElementsAre("ERR last words", "ERR Build failed to complete."));
  console.Open();
}

// Once the process is ending, what the backlog still holds is not written:
// the ending thread's lines are the last.
TEST(ConsoleBacklogTest, WhatIsHeldIsNotWrittenOnceTheProcessEnds) {
  LogCapture capture({.level = Level::kInfo});
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  {
    ConsoleBacklog backlog(kConsoleBacklogBytes, [&](std::string_view line) {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return open; });
      WriteLine(line);
    });
    Diversion through(backlog);
    Info().Msg("being written");
    Info().Msg("held");
    std::thread ending([&] {
      OnlyFromThisThread();
      Err().Msg("last words");
      std::lock_guard lock(mu);
      open = true;
      changed.notify_all();
    });
    ending.join();
  }
  EXPECT_THAT(capture.Lines(), ElementsAre("ERR last words"));
}

}  // namespace
}  // namespace platform::log
