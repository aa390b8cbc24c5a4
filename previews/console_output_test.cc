/*
 * Pins down what the console output functions log and write: the outcome lines of a build at their
 * levels and with their precedence, one logger summary per outcome, the exact bytes, permissions
 * and all-or-nothing write of metadata.json, and the watcher hints only for exact error texts.
 * Lines are captured without time stamps, so expectations compare the level tag, the message and
 * any error= suffix.
 */
#include "previews/console_output.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "buildcommon/build_result.h"
#include "platform/fsutil.h"
#include "platform/testing/file_size_limit.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"

namespace previews {
namespace {

using ::testing::ElementsAre;

// Captures console lines without their time stamp; a case of a table starts
// afresh by clearing them.
class ConsoleOutputTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines_;
  // lines_ is declared first so it exists before the capture whose callback appends to it.
  platform::testing::LogCapture log_{{.each_line = [this](const std::string& l) { lines_.push_back(l); }}};
};

// A result without entries reports success just as a null result does.
TEST_F(ConsoleOutputTest, BuildWithoutEntriesSucceeded) {
  printBuildResults(platform::Error(), std::make_shared<buildcommon::BuildResult>());
  EXPECT_THAT(lines_, ElementsAre("INF Build succeeded."));
}

TEST_F(ConsoleOutputTest, EntriesInOrderAtTheirLevels) {
  auto result = std::make_shared<buildcommon::BuildResult>();
  result->LogWarn("W_CODE", "a warning");
  result->LogError("E_CODE", platform::Error::New("an error"));
  result->LogInfo("I_CODE", "a tip");
  // A hand-made entry whose severity none of the Log helpers produce.
  result->Logs.push_back({"fatal", "X", "odd entry", {}});
  printBuildResults(platform::Error(), result);
  // Entries keep their recorded order rather than being grouped by level; the count includes the
  // unknown entry, the only one that loses its own level and its error field.
  EXPECT_THAT(lines_, ElementsAre("INF Build complete with 4 errors/warnings/tip(s) below:",
                                  "WRN a warning", "ERR an error error=\"an error\"", "INF a tip",
                                  "ERR Unknown severity entry: odd entry"));
}

// The build error wins, so the warning held in the result never reaches the console.
TEST_F(ConsoleOutputTest, BuildErrorHidesEntries) {
  auto result = std::make_shared<buildcommon::BuildResult>();
  result->LogWarn("W", "not printed");
  printBuildResults(platform::Error::New("missing content"), result);
  EXPECT_THAT(lines_, ElementsAre("ERR Build failed to complete. error=\"missing content\""));
}

TEST_F(ConsoleOutputTest, NullResultSucceeded) {
  printBuildResults(platform::Error(), nullptr);
  EXPECT_THAT(lines_, ElementsAre("INF Build succeeded."));
}

// What reaches a diverter (the run's console backlog): each call, with the
// number of lines it carried.
class RecordingDiverter : public platform::log::LineDiverter {
 public:
  void TakeLine(std::string) override { calls.push_back("line"); }
  // Records the kind of each call; a summary also records how many lines it carried.
  void TakeSummary(std::vector<std::string> lines) override {
    calls.push_back(fmt::format("summary of {}", lines.size()));
  }
  void TakeStdoutLine(std::string) override { calls.push_back("stdout line"); }
  std::vector<std::string> calls;
};

// Each build's outcome goes to the console as one summary, so that the
// newest is shown whole however many lines a paused console loses.
TEST_F(ConsoleOutputTest, EachOutcomeIsOneSummary) {
  auto result = std::make_shared<buildcommon::BuildResult>();
  result->LogWarn("W", "a warning");
  result->LogInfo("I", "a tip");
  RecordingDiverter diverter;
  {
    // While this object lives, log output is handed to the diverter.
    platform::log::Diversion through(diverter);
    printBuildResults(platform::Error(), nullptr);
    printBuildResults(platform::Error(), result);
    printBuildResults(platform::Error::New("missing content"), result);
    // Below the threshold nothing is shown, and no empty summary takes the
    // place of the last one.
    platform::log::SetLevel(platform::log::Level::kError);
    // This outcome's only line is at info level, below the error threshold, so no fourth call
    // appears.
    printBuildResults(platform::Error(), nullptr);
  }
  // One line for success, a header plus two entries for the result, and one error line give 1, 3
  // and 1.
  EXPECT_THAT(diverter.calls, ElementsAre("summary of 1", "summary of 3", "summary of 1"));
}

TEST_F(ConsoleOutputTest, MetadataFileIsExactly81Bytes) {
  const platform::testing::TempDir dir("metadata");
  ASSERT_FALSE(dir.path().empty());
  createPlaceholderMetadataFile(dir.path());
  // Writing over an existing file succeeds and logs nothing.
  createPlaceholderMetadataFile(dir.path());  // written again, identical
  auto data = platform::ReadFile(dir / "metadata.json");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->size(), 81u);
  EXPECT_EQ(*data,
            R"({"description":"content from local preview","title":"content from local preview"})");
  // Only the owner bits are compared, because the process umask can clear the group and other bits
  // of 0644.
  EXPECT_EQ(std::filesystem::status(dir / "metadata.json").permissions() &
                std::filesystem::perms::owner_all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ConsoleOutputTest, MetadataWriteFailureIsLogged) {
  // The parent folder does not exist, so the write fails; the error text differs between systems,
  // hence the prefix match.
  createPlaceholderMetadataFile("/nonexistent-folder-for-test/build");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], ::testing::StartsWith(
                             "ERR Unable to write metadata.json file. Please retry and contact "
                             "Harborlight if issue persists error="));
}

// A metadata.json that cannot be written whole (the disk full part way) is
// not there at all, rather than served short.
TEST_F(ConsoleOutputTest, MetadataFileIsWholeOrAbsent) {
  const platform::testing::TempDir dir("metadata");
  ASSERT_FALSE(dir.path().empty());
  // A 16-byte limit is below the file's 81 bytes, so the write fails part way; the lambda yields
  // an empty string only when an error came back.
  EXPECT_EQ(platform::testing::WithFileSizeLimit(16, [&]() -> std::string {
              return writePlaceholderMetadataFile(dir.path()) ? "" : "the write did not fail";
            }),
            "");
  // Nothing at all is left in the folder, neither a short metadata.json nor any other file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(ConsoleOutputTest, WatcherHintsOnlyForExactTexts) {
  struct Case {
    std::string text;
    bool hints;
  };
  // Only exact texts hint: a prefix, a change of case, or no error at all gives no lines.
  const std::vector<Case> cases = {
      {"too many open files", true},  {"no space left on device", true},
      {"bad file descriptor", true},  {"error: too many open files", false},
      {"Too many open files", false}, {"", false},
  };
  for (const Case& c : cases) {
    // Cleared per case so that each case's expectations see only its own lines.
    lines_.clear();
    platform::Error err = c.text.empty() ? platform::Error() : platform::Error::New(c.text);
    checkAndLogFileWatcherErr(err, "/repo/content");
    if (!c.hints) {
      EXPECT_TRUE(lines_.empty()) << c.text;
      continue;
    }
    EXPECT_THAT(
        lines_,
        ElementsAre(fmt::format("ERR Error watching path [/repo/content] with file "
                                "watcher issue. error=\"{}\"",
                                c.text),
                    std::string("ERR Please view specific OS troubleshooting steps here: ") +
                        kLocalDevelopmentDocsURL,
                    "ERR You can also rerun `quillbuild -disable-refresh` to disable the "
                    "automatic reload functionality."))
        << c.text;
  }
}

}  // namespace
}  // namespace previews
