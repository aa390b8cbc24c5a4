/*
 * Sorts validator finding texts into build-log entries by scanning each one against an ordered
 * table of marker words. The first matching row fixes the entry's severity, code and whether it
 * blocks the build, and a finding that matches no row adds nothing.
 */
#include "embeddedbuild/classify.h"

#include <string_view>

#include "buildcommon/build_result.h"

namespace embeddedbuild {

namespace {

enum class Severity { kError, kWarn, kInfo };

struct Row {
  std::string_view word;
  std::string_view without;  // the row applies only when this is absent
  std::string_view also;     // the row applies only when this is present
  Severity severity;
  std::string_view code;
  bool blocking;
};

// Order matters because matching is case-sensitive substring search. "SECURITY_WARNING" contains
// "WARNING" and "EVENT_PARAMETER_ERROR" contains "ERROR", so the more specific rows come first.
// The two "ERROR" rows split on INVALID_SERVICE_IN_ACTION: when it is present the finding is a
// non-blocking warning, and when it is absent it is a blocking error.
constexpr Row kRows[] = {
    {"EVENT_PARAMETER_ERROR", "", "", Severity::kError, "EVENT_PARAMETERS_VALIDATION_ERROR", true},
    {"EVENT_PARAMETER_WARN", "", "", Severity::kWarn, "EVENT_PARAMETERS_VALIDATION_WARNING", false},
    {"EVENT_PARAMETER_INFO", "", "", Severity::kInfo, "EVENT_PARAMETERS_VALIDATION_INFO", false},
    {"ERROR", "", "INVALID_SERVICE_IN_ACTION", Severity::kWarn, "GRANTSCOPE_FINDING_ERROR", false},
    {"ERROR", "INVALID_SERVICE_IN_ACTION", "", Severity::kError, "GRANTSCOPE_FINDING_ERROR", true},
    {"SECURITY_WARNING", "", "", Severity::kWarn, "GRANTSCOPE_FINDING_SECURITYWARNING", false},
    {"WARNING", "", "", Severity::kWarn, "GRANTSCOPE_FINDING_WARNING", false},
    {"SUGGESTION", "", "", Severity::kWarn, "GRANTSCOPE_FINDING_SUGGESTION", false},
    {"MANAGED_POLICY", "", "", Severity::kError, "MANAGED_POLICY_NOT_FOUND", true},
    {"DUPLICATE_PRINCIPAL", "", "", Severity::kError, "DUPLICATE_TRUSTED_PRINCIPAL", false},
    {"Error", "", "", Severity::kError, "INFRASTRUCTURE_VALIDATION_ERROR", true},
    {"Warning", "", "", Severity::kWarn, "INFRASTRUCTURE_VALIDATION_WARNING", false},
    {"Info", "", "", Severity::kInfo, "INFRASTRUCTURE_VALIDATION_INFO", false},
};

// An empty without or also field places no condition on the text.
bool matches(const Row& row, std::string_view text) {
  auto has = [&](std::string_view w) { return text.find(w) != std::string_view::npos; };
  if (!has(row.word)) return false;
  if (!row.without.empty() && has(row.without)) return false;
  if (!row.also.empty() && !has(row.also)) return false;
  return true;
}

}  // namespace

bool classifyFindings(const std::vector<std::string>& findings, buildcommon::BuildResult& result) {
  bool blocked = false;
  for (const std::string& f : findings) {
    for (const Row& row : kRows) {
      if (!matches(row, f)) continue;
      switch (row.severity) {
        case Severity::kError:
          // Only error entries carry an Error, which is built from the finding text.
          result.LogError(row.code, platform::Error::New(f));
          break;
        case Severity::kWarn:
          result.LogWarn(row.code, f);
          break;
        case Severity::kInfo:
          result.LogInfo(row.code, f);
          break;
      }
      // Blocking accumulates across findings instead of returning early, so every finding after a
      // blocking one is still logged. The following break stops at the first matching row, giving
      // at most one entry per finding.
      blocked = blocked || row.blocking;
      break;
    }
  }
  return blocked;
}

}  // namespace embeddedbuild
