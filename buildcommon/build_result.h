// The result of one content build: its status, its build log and what the
// build learnt about the content spec.
//
// Entries are added only through LogError, LogWarn and LogInfo, and
// capabilities through AddRequiredCapability; each addition (with the status
// change an error entry makes) happens under the result's own lock, so the
// per-locale tasks of a build may add to one result at the same time. The
// public fields themselves are not guarded: read them, or set the other
// fields, only while no task of the build is running (before the tasks start
// or after they are joined). Status never returns from "error" to "success".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "contentspec/contentspec.h"
#include "platform/error.h"

namespace buildcommon {

// "success" or "error".
using BuildResultStatus = std::string;
inline constexpr std::string_view kBuildResultStatusSuccess = "success";
inline constexpr std::string_view kBuildResultStatusError = "error";

// "error", "warn" or "info".
using BuildResultLogSeverity = std::string;
inline constexpr std::string_view kBuildResultLogSeverityError = "error";
inline constexpr std::string_view kBuildResultLogSeverityWarn = "warn";
inline constexpr std::string_view kBuildResultLogSeverityInfo = "info";

// A capability name added by the build rules.
using RequiredCapability = std::string;

// One build-log entry. Error is set on error entries only, and its text
// equals Message.
struct BuildResultLog {
  BuildResultLogSeverity Severity;
  std::string Code;
  std::string Message;
  platform::Error Error;

  friend bool operator==(const BuildResultLog& a, const BuildResultLog& b) {
    return a.Severity == b.Severity && a.Code == b.Code && a.Message == b.Message &&
           a.Error.message() == b.Error.message();
  }
};

class BuildResult {
 public:
  BuildResult() = default;
  // Copies take the other result's lock while they read it.
  BuildResult(const BuildResult& other);
  BuildResult& operator=(const BuildResult& other);

  // Appends an "error" entry with the error's text as message and sets
  // Status to "error".
  void LogError(std::string_view code, const platform::Error& err);
  // Appends a "warn" entry; Status is unchanged.
  void LogWarn(std::string_view code, std::string_view message);
  // Appends an "info" entry; Status is unchanged.
  void LogInfo(std::string_view code, std::string_view message);
  // Appends a capability name (callers decide whether it is already there).
  void AddRequiredCapability(std::string_view capability);

  BuildResultStatus Status{kBuildResultStatusSuccess};
  bool SkippedScan = false;
  std::vector<BuildResultLog> Logs;
  std::int64_t AssetsNumberOfFiles = 0;
  std::int64_t AssetsTotalFileSizeBytes = 0;
  contentspec::ContentSpecV2Summary ContentSpecSummary;
  contentspec::ContentSpecV2 ContentSpecData;
  std::vector<RequiredCapability> RequiredCapabilities;

 private:
  void Append(BuildResultLog entry);

  // Serialises the additions above (Logs, Status, RequiredCapabilities).
  mutable std::mutex mu_;
};

}  // namespace buildcommon
