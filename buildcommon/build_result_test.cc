/*
 * Exercises BuildResult only through its public fields and its adding methods. A fresh result is a
 * success with every count and list empty. Warn and info entries leave the status alone, while an
 * error entry turns it to "error" for good. Error entries keep the wrapped error, so kind checks
 * still find its cause. Threads adding at once lose no entry, and a copy carries both the logged
 * fields and the fields set directly.
 */
#include "buildcommon/build_result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace buildcommon {
namespace {

TEST(BuildResult, StartsAsSuccess) {
  BuildResult r;
  EXPECT_EQ(r.Status, "success");
  EXPECT_FALSE(r.SkippedScan);
  EXPECT_TRUE(r.Logs.empty());
  EXPECT_EQ(r.AssetsNumberOfFiles, 0);
  EXPECT_EQ(r.AssetsTotalFileSizeBytes, 0);
  EXPECT_TRUE(r.RequiredCapabilities.empty());
}

TEST(BuildResult, OnlyErrorEntriesChangeTheStatus) {
  BuildResult r;
  r.LogWarn("SOME_WARNING", "careful");
  r.LogInfo("SOME_INFO", "note");
  EXPECT_EQ(r.Status, "success");
  r.LogError("SOME_ERROR", platform::Error::New("broken"));
  EXPECT_EQ(r.Status, "error");
  r.LogInfo("LATER_INFO", "still error");
  EXPECT_EQ(r.Status, "error");

  ASSERT_EQ(r.Logs.size(), 4u);
  EXPECT_EQ(r.Logs[0], (BuildResultLog{"warn", "SOME_WARNING", "careful", {}}));
  // Warn entries carry no error. The equality above compares only the error's message, so this
  // needs a check of its own.
  EXPECT_TRUE(r.Logs[0].Error.empty());
  EXPECT_EQ(r.Logs[1].Severity, "info");
  EXPECT_EQ(r.Logs[2].Severity, "error");
  EXPECT_EQ(r.Logs[2].Code, "SOME_ERROR");
  EXPECT_EQ(r.Logs[2].Message, "broken");
  EXPECT_EQ(r.Logs[2].Error.message(), "broken");
}

TEST(BuildResult, ErrorEntryKeepsTheErrorChain) {
  BuildResult r;
  platform::Error cause = platform::Error::WithKind("io", "disk full");
  r.LogError("COPY_FAILED", platform::Error::Wrap("copying page", cause));
  EXPECT_EQ(r.Logs[0].Message, "copying page: disk full");
  EXPECT_TRUE(r.Logs[0].Error.Is("io"));
}

// 8 threads × 500 additions = 4000 entries. The odd threads (1, 3, 5, 7) log errors, so the status
// must end as "error". Each thread adds "cap" once on its first pass, which gives 8 capabilities,
// since duplicates are not merged.
TEST(BuildResult, ConcurrentAdditionsAreAllKept) {
  BuildResult r;
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&r, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t % 2 == 0) {
          r.LogWarn("W", "w");
        } else {
          r.LogError("E", platform::Error::New("e"));
        }
        if (i == 0) r.AddRequiredCapability("cap");
      }
    });
  }
  // Fields are read only after every thread is joined, as the header requires.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(r.Logs.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(r.RequiredCapabilities.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(r.Status, "error");
}

TEST(BuildResult, CopiesCarryEveryField) {
  BuildResult r;
  r.LogWarn("W", "w");
  r.AddRequiredCapability("wardnix-enabled");
  r.ContentSpecData.DefaultLocaleCode = "en";
  r.ContentSpecSummary.QubexKeyPair = true;
  BuildResult copy = r;
  EXPECT_EQ(copy.Logs, r.Logs);
  EXPECT_EQ(copy.RequiredCapabilities, r.RequiredCapabilities);
  EXPECT_EQ(copy.ContentSpecData.DefaultLocaleCode, "en");
  EXPECT_TRUE(copy.ContentSpecSummary.QubexKeyPair);
}

}  // namespace
}  // namespace buildcommon
