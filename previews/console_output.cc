/*
 * Turns a build's outcome into console lines, writes the placeholder metadata.json into the build
 * folder, and adds troubleshooting hints for a few file-watcher failures. printBuildResults
 * gathers one build's lines into a logger Summary through summarize and printEntry, then writes
 * them once. The metadata write and the logging of its failure are separate functions, so a caller
 * can write first and log later; createPlaceholderMetadataFile does both.
 */
#include "previews/console_output.h"

#include <fmt/format.h>

#include <array>

#include "buildcommon/build_result.h"
#include "platform/fsutil.h"
#include "platform/log.h"

#ifndef PREVIEWS_LOCAL_DEV_DOCS_URL
// Defining this macro at compile time replaces the default page address.
#define PREVIEWS_LOCAL_DEV_DOCS_URL "https://docs.harborlight.example/authoring/local-development"
#endif

namespace previews {

const char* const kLocalDevelopmentDocsURL = PREVIEWS_LOCAL_DEV_DOCS_URL;

namespace {

// Each is compared with the whole error message, exactly and case-sensitively, so a message that
// only contains one of these texts gets no hint.
constexpr std::array<std::string_view, 3> kFileWatcherErrorMessages = {
    "no space left on device",
    "bad file descriptor",
    "too many open files",
};

// A known severity keeps its level and attaches the entry's error; any other severity becomes an
// error line without that error, e.g. a "fatal" entry prints "Unknown severity entry: odd entry".
void printEntry(platform::log::Summary& outcome, const buildcommon::BuildResultLog& entry) {
  if (entry.Severity == buildcommon::kBuildResultLogSeverityError) {
    outcome.Err().Err(entry.Error).Msg(entry.Message);
  } else if (entry.Severity == buildcommon::kBuildResultLogSeverityWarn) {
    outcome.Warn().Err(entry.Error).Msg(entry.Message);
  } else if (entry.Severity == buildcommon::kBuildResultLogSeverityInfo) {
    outcome.Info().Err(entry.Error).Msg(entry.Message);
  } else {
    outcome.Err().Msg(fmt::format("Unknown severity entry: {}", entry.Message));
  }
}

void summarize(platform::log::Summary& outcome, const platform::Error& buildError,
               const std::shared_ptr<buildcommon::BuildResult>& buildResult) {
  // A build error takes precedence, so the result's entries, even warnings, are then not printed
  // at all.
  if (buildError) {
    outcome.Err().Err(buildError).Msg("Build failed to complete.");
    return;
  }
  // A null result is treated like one without entries and reports success.
  if (buildResult && !buildResult->Logs.empty()) {
    // The count covers every entry whatever its severity, so three known entries plus one unknown
    // one print 4.
    outcome.Info().Msg(fmt::format("Build complete with {} errors/warnings/tip(s) below:",
                                   buildResult->Logs.size()));
    for (const auto& entry : buildResult->Logs) printEntry(outcome, entry);
    return;
  }
  outcome.Info().Msg("Build succeeded.");
}

}  // namespace

void printBuildResults(const platform::Error& buildError,
                       const std::shared_ptr<buildcommon::BuildResult>& buildResult) {
  // One piece, so that a console that could not take every line still
  // shows the newest build's outcome whole.
  platform::log::Summary outcome;
  summarize(outcome, buildError, buildResult);
  outcome.Write();
}

platform::Error writePlaceholderMetadataFile(const std::string& buildDir) {
  return platform::ReplaceFile(buildDir + "/metadata.json", kMetadataJSON, 0644);
}

void logPlaceholderMetadataFileError(const platform::Error& err) {
  // An empty error means the write succeeded and logs nothing, so the write's result can be passed
  // on unchecked.
  if (err) {
    platform::log::Err().Err(err).Msg(
        "Unable to write metadata.json file. Please retry and contact Harborlight if issue "
        "persists");
  }
}

void createPlaceholderMetadataFile(const std::string& buildDir) {
  logPlaceholderMetadataFileError(writePlaceholderMetadataFile(buildDir));
}

void checkAndLogFileWatcherErr(const platform::Error& err, const std::string& path) {
  using namespace platform::log;
  for (std::string_view known : kFileWatcherErrorMessages) {
    // The known texts differ from one another, so at most one matches and the three hint lines
    // print once or not at all.
    if (err.message() != known) continue;
    Err().Err(err).Msg(fmt::format("Error watching path [{}] with file watcher issue.", path));
    Err().Msg(fmt::format("Please view specific OS troubleshooting steps here: {}",
                          kLocalDevelopmentDocsURL));
    Err().Msg(
        "You can also rerun `quillbuild -disable-refresh` to disable the automatic reload "
        "functionality.");
    return;
  }
}

}  // namespace previews
