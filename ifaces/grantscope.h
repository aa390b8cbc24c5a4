// Grantscope: the policy-analysis service.
//
// The accounts validator sends each policy document here and reads back the
// findings page by page. Implementations must be safe to call from the thread
// that runs a build; calls are made one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ifaces/call.h"
#include "platform/error.h"

namespace ifaces {

struct ValidatePolicyInput {
  std::optional<std::string> Locale;
  std::optional<std::int32_t> MaxResults;
  // Absent on the first page; afterwards the previous response's token.
  std::optional<std::string> NextToken;
  std::string PolicyDocument;
  // "IDENTITY_POLICY" or "RESOURCE_POLICY".
  std::string PolicyType;
  std::optional<std::string> ValidatePolicyResourceType;
};

struct ValidatePolicyFinding {
  std::optional<std::string> FindingDetails;
  // "ERROR", "SECURITY_WARNING", "WARNING" or "SUGGESTION".
  std::string FindingType;
  std::optional<std::string> IssueCode;
  std::optional<std::string> LearnMoreLink;
  // Where in the document the finding applies, as path texts; not read here.
  std::vector<std::string> Locations;
};

struct ValidatePolicyOutput {
  std::vector<ValidatePolicyFinding> Findings;
  // Absent on the last page.
  std::optional<std::string> NextToken;
};

class GrantscopeClient {
 public:
  virtual ~GrantscopeClient() = default;
  virtual platform::Result<ValidatePolicyOutput> ValidatePolicy(
      const Context& ctx, const ValidatePolicyInput& input,
      const CallOptionList& options = {}) = 0;
};

}  // namespace ifaces
