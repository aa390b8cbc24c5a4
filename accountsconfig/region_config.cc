/*
 * Checks a content spec's region configuration and collects every problem as a formatted finding,
 * errors and warnings mixed, in a fixed order instead of stopping at the first. It checks the
 * bounds on the accessible-region counts first, then the distinct codes across all six lists
 * against the platform's non-opt-in region table, then the shape of the deployable lists. The two
 * flags matter only when no deployable region is listed at all.
 */
#include <fmt/format.h>

#include <set>

#include "accountsconfig/internal.h"
#include "accountsconfig/zvs_tables.h"

namespace accountsconfig {
namespace {

// Upper bound for maxAccessibleRegions; its error message quotes this number.
constexpr std::int64_t kMaxAccessibleRegions = 3;
// At most this many required deployable regions. Reaching the limit exactly turns any recommended
// or optional deployable region into a warning.
constexpr std::size_t kMaxRequiredDeployableRegions = 1;

}  // namespace

// Each finding is a string from ErrorFinding or WarningFinding. The vector is empty when nothing
// is wrong.
std::vector<std::string> validateRegionConfiguration(
    bool has_trelliq_templates, bool hrbl_is_account_source,
    const contentspec::ContentSpecV2RegionConfiguration& config) {
  std::vector<std::string> findings;
  const auto& accessible = config.AccessibleRegions;
  const auto& deployable = config.DeployableRegions;

  if (config.MinAccessibleRegions < 1) {
    findings.push_back(
        ErrorFinding("minAccessibleRegions", "minAccessibleRegions must be at least 1"));
  }
  if (config.MaxAccessibleRegions > kMaxAccessibleRegions) {
    findings.push_back(ErrorFinding(
        "maxAccessibleRegions", fmt::format("value cannot be greater than {}", kMaxAccessibleRegions)));
  }
  // This check is independent of the one above, so a maximum of 4 with a minimum of 5 reports both
  // errors.
  if (config.MaxAccessibleRegions < config.MinAccessibleRegions) {
    findings.push_back(ErrorFinding(
        "maxAccessibleRegions", "maxAccessibleRegions value cannot be less than minAccessibleRegions"));
  }

  // Required codes from both lists go into one set, so a region required in both counts once:
  // accessible {a, b} plus deployable {b} gives 2, not 3.
  std::set<std::string> required(accessible.Required.begin(), accessible.Required.end());
  required.insert(deployable.Required.begin(), deployable.Required.end());
  if (config.MaxAccessibleRegions < static_cast<std::int64_t>(required.size())) {
    findings.push_back(ErrorFinding(
        "maxAccessibleRegions",
        "maxAccessibleRegions value cannot be less than number of required accessible regions"));
  }

  // The union of all six lists. Because it is deduplicated, a code listed three times counts as
  // one possible region for the minimum check, and it is validated once.
  std::set<std::string> all;
  for (const auto* list : {&deployable.Required, &deployable.Recommended, &deployable.Optional,
                           &accessible.Required, &accessible.Recommended, &accessible.Optional}) {
    all.insert(list->begin(), list->end());
  }
  if (static_cast<std::int64_t>(all.size()) < config.MinAccessibleRegions) {
    findings.push_back(ErrorFinding(
        "accessibleRegions",
        "total number of possible accessible regions is less than minAccessibleRegions value"));
  }
  const auto& known = getNonOptInZvsRegions();
  // The set is sorted, so each unknown code is reported once and in byte order. The lookup is
  // exact, so a known code written in another case is reported as invalid.
  for (const std::string& code : all) {
    if (!known.contains(code)) {
      findings.push_back(
          ErrorFinding("accessibleRegions", fmt::format("provided region name is invalid: {}", code)));
    }
  }

  // Counts entries, not distinct codes, so a deployable region listed twice still counts twice
  // toward the resiliency warning.
  std::size_t deployable_entries =
      deployable.Required.size() + deployable.Recommended.size() + deployable.Optional.size();
  if ((has_trelliq_templates || hrbl_is_account_source) && deployable_entries == 0) {
    findings.push_back(ErrorFinding("deployableRegions",
                                    "at least one deployable region is required if using "
                                    "Harborlight accounts or providing trelliq template"));
  }
  // Fires together with the error above when there are no deployable entries at all, and on its
  // own when there is exactly one.
  if (deployable_entries < 2) {
    findings.push_back(WarningFinding(
        "deployableRegions",
        "providing two or more validated deployable regions is recommended for content resiliency"));
  }
  if (deployable.Required.size() > kMaxRequiredDeployableRegions) {
    findings.push_back(ErrorFinding(
        "deployableRegions",
        fmt::format("number of deployable regions that can be referenced in the contentspec cannot "
                    "be more than {}",
                    kMaxRequiredDeployableRegions)));
  }
  // Only the exact count triggers these warnings: past the maximum, the error above stands alone
  // and extra recommended or optional regions add nothing.
  if (deployable.Required.size() == kMaxRequiredDeployableRegions) {
    if (!deployable.Recommended.empty()) {
      findings.push_back(WarningFinding(
          "deployableRegions",
          fmt::format("required regions already equal to max number of deployable regions ({}), "
                      "should not have additional recommended regions",
                      kMaxRequiredDeployableRegions)));
    }
    if (!deployable.Optional.empty()) {
      findings.push_back(WarningFinding(
          "deployableRegions",
          fmt::format("required regions already equal to max number of deployable regions ({}), "
                      "should not have additional optional regions",
                      kMaxRequiredDeployableRegions)));
    }
  }
  return findings;
}

}  // namespace accountsconfig
