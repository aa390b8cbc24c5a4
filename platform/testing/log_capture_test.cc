/*
 * Tests LogCapture against the real logger. Console lines are kept with the time cut off, and JSON
 * lines are kept whole and handed to the callback. The level is raised to trace and given back, or
 * left alone when asked, and lines from concurrent threads all survive.
 */
#include "platform/testing/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace platform::testing {
namespace {

using ::testing::ElementsAre;

TEST(LogCaptureTest, KeepsEachConsoleLineWithoutItsTime) {
  LogCapture log;
  log::Trace().Msg("first");
  log::Info().Str("k", "v").Msg("second");
  log::Warn().Msg("third");
  // The Trace line shows up because a default capture sets the level to kTrace.
  EXPECT_THAT(log.Lines(), ElementsAre("TRC first", "INF second k=v", "WRN third"));
  EXPECT_TRUE(log.Has("WRN third"));
  // Has compares whole lines, so a prefix alone does not match.
  EXPECT_FALSE(log.Has("WRN thir"));
  EXPECT_EQ(log.Count("INF "), 1);
  EXPECT_TRUE(log.WaitFor("TRC first"));
  // No line starts with "ERR", so WaitFor returns false once its 20 ms limit passes.
  EXPECT_FALSE(log.WaitFor("ERR", 1, std::chrono::milliseconds(20)));
}

TEST(LogCaptureTest, KeepsJSONLinesWholeAndCallsBackForEach) {
  std::vector<std::string> seen;
  LogCapture log({.json = true, .each_line = [&](const std::string& l) { seen.push_back(l); }});
  log::Debug().Msg("one");
  ASSERT_EQ(log.Lines().size(), 1u);
  const std::string line = log.Lines()[0];
  EXPECT_TRUE(line.starts_with("{")) << line;
  EXPECT_TRUE(line.ends_with("}")) << line;
  EXPECT_NE(line.find("\"message\":\"one\""), std::string::npos) << line;
  EXPECT_THAT(seen, ElementsAre(line));
}

TEST(LogCaptureTest, GivesTheLevelBackAndKeepsItWhenAsked) {
  log::SetLevel(log::Level::kWarn);
  {
    LogCapture log;
    EXPECT_EQ(log::GetLevel(), log::Level::kTrace);
  }
  EXPECT_EQ(log::GetLevel(), log::Level::kWarn);
  {
    // With nullopt the kWarn set above stays in force, so the Info line never reaches the capture.
    LogCapture log({.level = std::nullopt});
    log::Info().Msg("dropped");
    log::Warn().Msg("kept");
    EXPECT_THAT(log.Lines(), ElementsAre("WRN kept"));
  }
  log::SetLevel(log::Level::kInfo);
}

TEST(LogCaptureTest, LinesFromManyThreadsAreAllKept) {
  LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) log::Info().Msg("line");
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 200 lines gives 1600.
  EXPECT_EQ(log.Count("INF line"), 1600);
}

}  // namespace
}  // namespace platform::testing
