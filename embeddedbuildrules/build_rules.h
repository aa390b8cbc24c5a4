// Build rules for the resources a content spec requests.
//
// The rules check `infrastructure.requiredResources` and turn supported
// requests into required capabilities on the build result. Unlike the other
// validators they write their warnings straight into the result (code
// REQUIRED_RESOURCES_VALIDATION_WARNING) and never block a build. The rule
// tables are built by InitTables (called once at start-up) and are read-only
// afterwards, so rules may run on any thread.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "buildcommon/build_result.h"
#include "contentspec/contentspec.h"
#include "platform/error.h"

namespace re2 {
class RE2;
}

namespace embeddedbuildrules {

using RequiredResource = contentspec::RequiredResource;
using RequiredCapability = buildcommon::RequiredCapability;

inline constexpr std::string_view kCognivarIncreasedLimits = "cognivar-increased-limits";
inline constexpr std::string_view kWardnixEnabled = "wardnix-enabled";
inline constexpr std::string_view kRequiredResourcesValidationWarning =
    "REQUIRED_RESOURCES_VALIDATION_WARNING";

// A rule: adds warnings and capabilities to the result; may fail.
using buildRule = std::function<platform::Error(
    buildcommon::BuildResult& result, const contentspec::ContentSpecV2& spec, const re2::RE2* regex)>;

struct buildRuleConfig {
  const re2::RE2* Regex = nullptr;  // none when null
  buildRule RuleFunc;

  platform::Error Execute(buildcommon::BuildResult& result,
                          const contentspec::ContentSpecV2& spec) const {
    return RuleFunc(result, spec, Regex);
  }
};

// The rules that a build runs: the capability names, in order.
struct EmbeddedBuildRules {
  std::vector<RequiredCapability> enabledRules;

  platform::Error ValidateAndApplyRules(buildcommon::BuildResult& result,
                                        const contentspec::ContentSpecV2& spec) const;
};

// The enabled list that the build driver uses, in this order.
inline const std::vector<RequiredCapability> requiredCapabilitiesEnabled = {
    std::string(kCognivarIncreasedLimits), std::string(kWardnixEnabled)};

// Builds the tables; idempotent. Call before any task starts.
void InitTables();

// Tables, exposed for tests.
const std::set<std::string>& allSupportedRequiredResources();
const std::set<std::string>& supportedCognivarInstanceTypes();
const std::map<RequiredCapability, buildRuleConfig>& allEmbeddedBuildRules();

}  // namespace embeddedbuildrules
