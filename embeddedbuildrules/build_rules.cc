/*
 * Checks a content spec's required resources and turns matching requests into required
 * capabilities on the build result. validateRequiredResources warns on each unknown service key
 * and on each known one with an empty list; ValidateAndApplyRules then runs, in enabledRules
 * order, the rule found in allEmbeddedBuildRules for each enabled capability name. Each rule looks
 * only at its own service's requests and reports through warnings; the two rules here return no
 * error on any path.
 */
#include "embeddedbuildrules/build_rules.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace embeddedbuildrules {

namespace {

constexpr std::string_view kCognivar = "cognivar";
constexpr std::string_view kWardnix = "wardnix";

void warn(buildcommon::BuildResult& result, std::string_view message) {
  result.LogWarn(kRequiredResourcesValidationWarning,
                 contentspec::ConstructFindingMessage(contentspec::kContentSpecLogLevelWarning,
                                                      "requiredResources", message));
}

const std::vector<contentspec::RequiredResourceConfiguration>* requests(
    const contentspec::ContentSpecV2& spec, std::string_view key) {
  const auto& m = spec.Infrastructure.RequiredResources;
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

platform::Error applyCognivarRaisedLimitsFleetRule(buildcommon::BuildResult& result,
                                                   const contentspec::ContentSpecV2& spec,
                                                   const re2::RE2* regex) {
  const auto* list = requests(spec, kCognivar);
  if (list == nullptr) return {};
  bool matched = false;
  for (const auto& r : *list) {
    // A non-positive quantity warns but the type is still checked, and such a request never sets
    // matched: quantity 0 with a supported type gives one warning and no capability.
    if (r.Quantity <= 0) {
      warn(result, fmt::format("Invalid quantity for instance type submitted: {}", r.Type));
    }
    // The rule table gives cognivar a null pattern, so only membership in the instance-type set
    // decides.
    bool supported = (regex == nullptr || RE2::PartialMatch(r.Type, *regex)) &&
                     supportedCognivarInstanceTypes().contains(r.Type);
    if (!supported) {
      warn(result,
           fmt::format("Unsupported instance type submitted for {} service: {}", kCognivar, r.Type));
    } else if (r.Quantity > 0) {
      matched = true;
    }
  }
  if (matched) result.AddRequiredCapability(kCognivarIncreasedLimits);
  return {};
}

platform::Error applyWardnixFleetRule(buildcommon::BuildResult& result,
                                      const contentspec::ContentSpecV2& spec,
                                      const re2::RE2* regex) {
  const auto* list = requests(spec, kWardnix);
  if (list == nullptr) return {};
  bool matched = false;
  for (const auto& r : *list) {
    // Wardnix requests are judged by the pattern alone; with ^detector$, "detector" matches and
    // "Detector" warns.
    if (regex != nullptr && RE2::PartialMatch(r.Type, *regex)) {
      matched = true;
    } else {
      warn(result,
           fmt::format("Unsupported wardnix type submitted for {} service: {}", kWardnix, r.Type));
    }
  }
  // The capability is added once however many requests matched.
  if (matched) result.AddRequiredCapability(kWardnixEnabled);
  return {};
}

void validateRequiredResources(buildcommon::BuildResult& result,
                               const contentspec::ContentSpecV2& spec) {
  for (const auto& [key, list] : spec.Infrastructure.RequiredResources) {
    if (!allSupportedRequiredResources().contains(key)) {
      warn(result, fmt::format("Unsupported service detected: {}", key));
    } else if (list.empty()) {
      warn(result, fmt::format("No configuration submitted for supported service: {}", key));
    }
  }
}

}  // namespace

const std::set<std::string>& allSupportedRequiredResources() {
  static const std::set<std::string> kSet{std::string(kCognivar), std::string(kWardnix)};
  return kSet;
}

// The platform's machine-learning instance types that the raised-limits
// fleet serves.
const std::set<std::string>& supportedCognivarInstanceTypes() {
  static const std::set<std::string> kSet{
      "endpoint/ml.k5.xlarge",         "endpoint/ml.k5.2xlarge",
      "training-job/ml.t4.xlarge",     "training-job/ml.t4.4xlarge",
      "training-job/ml.t4.8xlarge",    "cluster/ml.r3.2xlarge",
      "cluster/ml.r3.4xlarge",         "cluster/ml.r3.12xlarge",
      "studio/JupyterLab-ml.k5.large",
  };
  return kSet;
}

const std::map<RequiredCapability, buildRuleConfig>& allEmbeddedBuildRules() {
  // Static because the rule table keeps a pointer to it.
  static const re2::RE2 kWardnixPattern("^detector$");
  static const std::map<RequiredCapability, buildRuleConfig> kRules{
      {std::string(kCognivarIncreasedLimits), {nullptr, applyCognivarRaisedLimitsFleetRule}},
      {std::string(kWardnixEnabled), {&kWardnixPattern, applyWardnixFleetRule}},
  };
  return kRules;
}

// Builds the three tables now instead of on first use.
void InitTables() {
  allSupportedRequiredResources();
  supportedCognivarInstanceTypes();
  allEmbeddedBuildRules();
}

platform::Error EmbeddedBuildRules::ValidateAndApplyRules(
    buildcommon::BuildResult& result, const contentspec::ContentSpecV2& spec) const {
  validateRequiredResources(result, spec);
  const auto& rules = allEmbeddedBuildRules();
  for (const auto& name : enabledRules) {
    auto it = rules.find(name);
    // Enabled names with no rule are skipped silently.
    if (it == rules.end()) continue;
    // The first error ends the loop; warnings already logged stay in result.
    if (auto err = it->second.Execute(result, spec)) return err;
  }
  return {};
}

}  // namespace embeddedbuildrules
