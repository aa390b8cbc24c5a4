// What the preview server tells the author and writes for the web
// application: the outcome of each build, settings.json, metadata.json and
// the hints for known file-watcher failures. All output goes through the
// process-wide logger; every function here may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace buildcommon {
class BuildResult;
}

namespace previews {

// settings.json, written once per run into the site folder.
inline constexpr std::string_view kSettingsJSON =
    R"({"baseUrl":"","endpoints":{"static":"/builds","reload":"/file-change-stream"}})";
// metadata.json, written into the build folder after every build.
inline constexpr std::string_view kMetadataJSON =
    R"({"description":"content from local preview","title":"content from local preview"})";

// The authoring documentation's page on local development, named by the
// file-watcher hints.
extern const char* const kLocalDevelopmentDocsURL;

// Logs the outcome of one build: the error alone when there is one, else
// every build-log entry at its severity, else "Build succeeded.", as one
// summary of the logger. `buildResult` may be null.
void printBuildResults(const platform::Error& buildError,
                       const std::shared_ptr<buildcommon::BuildResult>& buildResult);

// Writes metadata.json into the build folder; a failure is only logged.
void createPlaceholderMetadataFile(const std::string& buildDir);
// The two halves of it, for a rebuild that writes the file before it may
// print: the write, and the line for its failure (none for an empty error).
platform::Error writePlaceholderMetadataFile(const std::string& buildDir);
void logPlaceholderMetadataFileError(const platform::Error& err);

// Logs the troubleshooting hints when the watcher's error text is exactly one
// of the known ones.
void checkAndLogFileWatcherErr(const platform::Error& err, const std::string& path);

}  // namespace previews
