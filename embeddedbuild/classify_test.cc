/*
 * Checks classifyFindings case by case. Each row's sample finding must give one entry with the
 * expected severity, code, message and blocking flag, and text matching no row must give nothing.
 * A blocking finding must not stop later findings from being logged.
 */
#include "embeddedbuild/classify.h"

#include <gtest/gtest.h>

#include "buildcommon/build_result.h"

namespace embeddedbuild {
namespace {

TEST(ClassifyTest, OneFindingPerRow) {
  struct Case {
    std::string finding;
    std::string severity;  // "" when dropped
    std::string code;
    bool blocking;
  };
  // Some cases probe row order and case. The EVENT_PARAMETER_WARN text also contains "Error", yet
  // it logs as a warning because its row comes first. "error in lower case" is dropped because
  // matching is case-sensitive. DUPLICATE_PRINCIPAL logs an error that does not block.
  const std::vector<Case> cases = {
      {"[Contentspec EVENT_PARAMETER_ERROR - eventParameters] x", "error",
       "EVENT_PARAMETERS_VALIDATION_ERROR", true},
      {"[Contentspec EVENT_PARAMETER_WARN - eventParameters] Error inside", "warn",
       "EVENT_PARAMETERS_VALIDATION_WARNING", false},
      {"[Contentspec EVENT_PARAMETER_INFO - eventParameters] x", "info",
       "EVENT_PARAMETERS_VALIDATION_INFO", false},
      {"p.json: [ERROR - INVALID_SERVICE_IN_ACTION] bad service", "warn",
       "GRANTSCOPE_FINDING_ERROR", false},
      {"p.json: [ERROR - MISSING_VERSION] no version", "error", "GRANTSCOPE_FINDING_ERROR", true},
      {"p.json: [SECURITY_WARNING - PASS_ROLE] x", "warn", "GRANTSCOPE_FINDING_SECURITYWARNING",
       false},
      {"p.json: [WARNING - X] x", "warn", "GRANTSCOPE_FINDING_WARNING", false},
      {"p.json: [SUGGESTION - X] x", "warn", "GRANTSCOPE_FINDING_SUGGESTION", false},
      {"MANAGED_POLICY qrn:x not found", "error", "MANAGED_POLICY_NOT_FOUND", true},
      {"DUPLICATE_PRINCIPAL svc", "error", "DUPLICATE_TRUSTED_PRINCIPAL", false},
      {"[Contentspec Error - TrustedPrincipals] x", "error", "INFRASTRUCTURE_VALIDATION_ERROR", true},
      {"[Contentspec Warning - label] x", "warn", "INFRASTRUCTURE_VALIDATION_WARNING", false},
      {"[Contentspec Info - label] x", "info", "INFRASTRUCTURE_VALIDATION_INFO", false},
      {"nothing to see here", "", "", false},
      {"error in lower case", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.finding);
    // A fresh result for each case keeps earlier cases' logs and status out of the checks.
    buildcommon::BuildResult result;
    bool blocked = classifyFindings({c.finding}, result);
    EXPECT_EQ(blocked, c.blocking);
    if (c.severity.empty()) {
      EXPECT_TRUE(result.Logs.empty());
      EXPECT_EQ(result.Status, "success");
      continue;
    }
    ASSERT_EQ(result.Logs.size(), 1u);
    const auto& log = result.Logs[0];
    EXPECT_EQ(log.Severity, c.severity);
    EXPECT_EQ(log.Code, c.code);
    EXPECT_EQ(log.Message, c.finding);
    // Status is expected to become "error" for any error entry, even a non-blocking one,
    // regardless of the returned flag.
    EXPECT_EQ(result.Status, c.severity == "error" ? "error" : "success");
    if (c.severity == "error") {
      EXPECT_EQ(log.Error.message(), c.finding);
    } else {
      EXPECT_TRUE(log.Error.empty());
    }
  }
}

TEST(ClassifyTest, AllFindingsAreClassifiedBeforeBlocking) {
  buildcommon::BuildResult result;
  // The call returns true because of the first finding, yet all three findings are logged in
  // order, with the last one as the warning.
  EXPECT_TRUE(classifyFindings({"[Contentspec Error - a] x", "DUPLICATE_PRINCIPAL y",
                                "[Contentspec Warning - b] z"},
                               result));
  ASSERT_EQ(result.Logs.size(), 3u);
  EXPECT_EQ(result.Logs[2].Code, "INFRASTRUCTURE_VALIDATION_WARNING");
}

}  // namespace
}  // namespace embeddedbuild
