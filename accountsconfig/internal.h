// The steps of the accounts validator, exposed for their tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "contentspec/contentspec.h"
#include "ifaces/grantscope.h"
#include "ifaces/iam.h"
#include "platform/error.h"
#include "platform/template/template.h"

namespace accountsconfig {

// Finding texts at the two levels this validator reports.
inline std::string ErrorFinding(std::string_view property, std::string_view message) {
  // Both helpers differ only in the level constant passed on. The test logs show the property
  // named in brackets, as in "[Contentspec Error - accountSources]".
  return contentspec::ConstructFindingMessage(contentspec::kContentSpecLogLevelError, property,
                                              message);
}
inline std::string WarningFinding(std::string_view property, std::string_view message) {
  return contentspec::ConstructFindingMessage(contentspec::kContentSpecLogLevelWarning, property,
                                              message);
}

// "customer_provided" and "harborlight".
const std::vector<std::string>& getValidAccountSources();
bool hrblIsNotAccountSource(const std::vector<std::string>& sources);

// The mock values an IAM policy file may use as template variables.
struct IAMPolicyMagicVariables {
  // Default values that IAM policy templates are filled with when they are checked. They are plain
  // strings and can be overridden per instance.
  std::string ParticipantRoleQrn = "qrn:zvs:iam::123456789012:role/HrblParticipantRole";
  std::string ParticipantRoleName = "HrblParticipantRole";
  std::string ParticipantAssumedRoleSessionName = "Participant";
  std::string ParticipantAssumedRoleQrn =
      "qrn:zvs:sts::210987654321:assumed-role/HrblParticipantRole/Participant";
  std::string AccountId = "123456789012";

  platform::tmpl::Value ToValue() const;
};

inline constexpr int kMaxParticipantRolePolicies = 8;
inline constexpr std::size_t kMaxPolicySizeBytes = 6144;
// Paths must start with "static/" and end in ".json", and each separator '/' or '.' must sit
// between word characters or hyphens. Because of that, "static/iam/missing.json" matches, but
// "static/../x.json" and "static/a//b.json" cannot.
inline constexpr std::string_view kIamPolicyPathPattern = R"(^static\/([\w\-][/.]?)+[\w\-]\.json$)";

std::vector<std::string> validateAccountSources(const std::vector<std::string>& sources);

// Both text helpers return a Result, so a template or JSON error reaches the caller as an error
// rather than as a finding.
platform::Result<std::string> interpolateIAMPolicyTemplateWithMockData(std::string_view text);

// The JSON text without insignificant white space.
platform::Result<std::string> compactJSON(std::string_view text);

// Policy analysis of one document, every page; then the wildcard-service
// check. Findings are formatted texts.
platform::Result<std::vector<std::string>> validateIamPolicy(std::string_view policy,
                                                              std::string_view label,
                                                              std::string_view policy_type,
                                                              ifaces::GrantscopeClient& client);

// The clients are taken by reference, so the caller keeps them alive for the whole call. A failed
// call comes back as an error Result, separate from the findings.
platform::Result<std::vector<std::string>> validateManagedPolicies(
    const std::vector<std::string>& managed_policies, ifaces::IAMClient& client);

platform::Result<std::vector<std::string>> validateTrustedPrincipals(
    const std::vector<std::string>& service_principals, ifaces::GrantscopeClient& client);

// findings is taken by value and a new vector is returned, so callers pass the list gathered so
// far and keep the result.
std::vector<std::string> checkForDuplicatePrincipals(const std::vector<std::string>& principals,
                                                     std::string_view type,
                                                     std::vector<std::string> findings);

bool validateServiceLinkedRoleName(std::string_view name);

// Returns findings only, so this check cannot fail with an error of its own.
std::vector<std::string> validateRegionConfiguration(
    bool has_trelliq_templates, bool hrbl_is_account_source,
    const contentspec::ContentSpecV2RegionConfiguration& config);

}  // namespace accountsconfig
