/*
 * Copies a build result and appends log entries and required capabilities to it, each step under
 * the object's mutex. A copy locks both objects together and copies every field but the mutex. An
 * error entry also marks the whole result as failed.
 */
#include "buildcommon/build_result.h"

#include <utility>

namespace buildcommon {

// Construction reuses the assignment, so the new object keeps its own mutex and takes only the
// fields.
BuildResult::BuildResult(const BuildResult& other) { *this = other; }

BuildResult& BuildResult::operator=(const BuildResult& other) {
  // Returns early on self-assignment, since locking the same mutex twice would deadlock.
  if (this == &other) return *this;
  // scoped_lock takes both mutexes with deadlock avoidance, so two opposite copies cannot block
  // each other.
  std::scoped_lock lock(mu_, other.mu_);
  Status = other.Status;
  SkippedScan = other.SkippedScan;
  Logs = other.Logs;
  AssetsNumberOfFiles = other.AssetsNumberOfFiles;
  AssetsTotalFileSizeBytes = other.AssetsTotalFileSizeBytes;
  ContentSpecSummary = other.ContentSpecSummary;
  ContentSpecData = other.ContentSpecData;
  RequiredCapabilities = other.RequiredCapabilities;
  return *this;
}

void BuildResult::Append(BuildResultLog entry) {
  std::lock_guard lock(mu_);
  // Only error entries change Status, and nothing here resets it.
  if (entry.Severity == kBuildResultLogSeverityError) Status = kBuildResultStatusError;
  Logs.push_back(std::move(entry));
}

void BuildResult::LogError(std::string_view code, const platform::Error& err) {
  // An error entry always carries an error, so that Error's text equals Message.
  platform::Error e = err.empty() ? platform::Error::New("") : err;
  Append(BuildResultLog{std::string(kBuildResultLogSeverityError), std::string(code),
                        e.message(), e});
}

void BuildResult::LogWarn(std::string_view code, std::string_view message) {
  Append(BuildResultLog{std::string(kBuildResultLogSeverityWarn), std::string(code),
                        std::string(message), platform::Error()});
}

void BuildResult::LogInfo(std::string_view code, std::string_view message) {
  Append(BuildResultLog{std::string(kBuildResultLogSeverityInfo), std::string(code),
                        std::string(message), platform::Error()});
}

void BuildResult::AddRequiredCapability(std::string_view capability) {
  std::lock_guard lock(mu_);
  RequiredCapabilities.emplace_back(capability);
}

}  // namespace buildcommon
