/*
 * Tests validateRegionConfiguration one finding at a time, and checks the shape of the two
 * platform tables it and the service-linked-role check depend on. Most cases start from Base(),
 * which yields no findings, and change one field, so each expectation lists exactly the findings
 * that change causes, in the order the validator emits them. The expected strings also fix the
 * formatted form of a finding: a bracketed severity and field name, then the message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "accountsconfig/internal.h"
#include "accountsconfig/zvs_tables.h"

namespace accountsconfig {
namespace {

using contentspec::ContentSpecV2RegionConfiguration;
using testing::ElementsAre;
using testing::IsEmpty;

// Messages that more than one case expects, written out in full as the validator formats them.
constexpr char kMinMessage[] = "[Contentspec Error - minAccessibleRegions] minAccessibleRegions must be at least 1";
constexpr char kNoDeployable[] =
    "[Contentspec Error - deployableRegions] at least one deployable region is required if using "
    "Harborlight accounts or providing trelliq template";
constexpr char kResiliency[] =
    "[Contentspec Warning - deployableRegions] providing two or more validated deployable regions "
    "is recommended for content resiliency";
constexpr char kTooManyRequired[] =
    "[Contentspec Error - deployableRegions] number of deployable regions that can be referenced "
    "in the contentspec cannot be more than 1";

// A valid configuration: minimum 1, maximum 3, two valid deployable regions.
ContentSpecV2RegionConfiguration Base() {
  ContentSpecV2RegionConfiguration c;
  c.MinAccessibleRegions = 1;
  c.MaxAccessibleRegions = 3;
  // Two entries keep the resiliency warning away. Both codes must be in the region table, or the
  // valid case would see invalid-name errors.
  c.DeployableRegions.Recommended = {"nr-east-1", "vt-west-1"};
  return c;
}

// Passes hrbl_is_account_source as true, so in every case using this helper an empty deployable
// list is an error as well as a warning.
std::vector<std::string> Check(const ContentSpecV2RegionConfiguration& c) {
  return validateRegionConfiguration(false, true, c);
}

TEST(RegionConfigTest, ValidConfigurationHasNoFindings) { EXPECT_THAT(Check(Base()), IsEmpty()); }

// A default-constructed configuration fails the minimum check and, because of the flag passed by
// Check, both deployable checks. No other finding may appear.
TEST(RegionConfigTest, NoConfigurationAtAll) {
  EXPECT_THAT(Check(ContentSpecV2RegionConfiguration{}),
              ElementsAre(kMinMessage, kNoDeployable, kResiliency));
}

// The accessible region keeps the total-versus-minimum check satisfied, so only the deployable
// findings change: with neither flag only the warning remains, and with the templates flag the
// error comes back ahead of it.
TEST(RegionConfigTest, NoDeployableRegionNeedsAFlag) {
  ContentSpecV2RegionConfiguration c = Base();
  c.DeployableRegions.Recommended = {};
  c.AccessibleRegions.Required = {"nr-east-1"};
  EXPECT_THAT(validateRegionConfiguration(false, false, c), ElementsAre(kResiliency));
  EXPECT_THAT(validateRegionConfiguration(true, false, c), ElementsAre(kNoDeployable, kResiliency));
}

// A maximum of 4 trips only the upper bound. The minimum of 1 and the two distinct regions keep
// every other check quiet.
TEST(RegionConfigTest, MaximumAboveThree) {
  ContentSpecV2RegionConfiguration c = Base();
  c.MaxAccessibleRegions = 4;
  EXPECT_THAT(Check(c), ElementsAre("[Contentspec Error - maxAccessibleRegions] value cannot be "
                                    "greater than 3"));
}

// Two distinct regions meet the minimum of 2, so the inverted bounds are the only finding.
TEST(RegionConfigTest, MaximumBelowMinimum) {
  ContentSpecV2RegionConfiguration c = Base();
  c.MinAccessibleRegions = 2;
  c.MaxAccessibleRegions = 1;
  EXPECT_THAT(Check(c), ElementsAre("[Contentspec Error - maxAccessibleRegions] "
                                    "maxAccessibleRegions value cannot be less than "
                                    "minAccessibleRegions"));
}

// Accessible {nr-east-1, vt-west-1} plus deployable required {ks-east-1} make three distinct
// required codes against a maximum of 2. The test checks only with Contains because this setup
// also draws other findings, such as the warning for a recommended region next to one required
// region.
TEST(RegionConfigTest, MaximumBelowDistinctRequiredRegions) {
  const std::string kStep4 =
      "[Contentspec Error - maxAccessibleRegions] maxAccessibleRegions value cannot be less than "
      "number of required accessible regions";
  ContentSpecV2RegionConfiguration c = Base();
  c.MaxAccessibleRegions = 2;
  c.AccessibleRegions.Required = {"nr-east-1", "vt-west-1"};
  c.DeployableRegions.Recommended = {"nr-east-1"};
  c.DeployableRegions.Required = {"ks-east-1"};
  auto findings = Check(c);
  EXPECT_THAT(findings, testing::Contains(kStep4));

  // The required deployable code now repeats one already required as accessible, so the union
  // drops to 2 and meets the maximum.
  c.DeployableRegions.Required = {"vt-west-1"};
  EXPECT_THAT(Check(c), testing::Not(testing::Contains(kStep4)));
}

TEST(RegionConfigTest, TotalBelowMinimumCountsDistinctCodes) {
  ContentSpecV2RegionConfiguration c = Base();
  c.MinAccessibleRegions = 2;
  c.DeployableRegions.Recommended = {"nr-east-1", "nr-east-1"};
  c.AccessibleRegions.Optional = {"nr-east-1"};
  // Listed three times, one code: too few for the minimum, but enough entries
  // for the resiliency warning to stay away.
  EXPECT_THAT(Check(c), ElementsAre("[Contentspec Error - accessibleRegions] total number of "
                                    "possible accessible regions is less than "
                                    "minAccessibleRegions value"));
}

// xx-nowhere-9 appears in two lists but is reported once, because codes are deduplicated first.
// NR-EAST-1 fails because the lookup is exact. Unordered matching leaves the report order to the
// validator's set.
TEST(RegionConfigTest, InvalidCodeReportedOnceAndCaseSensitive) {
  ContentSpecV2RegionConfiguration c = Base();
  c.DeployableRegions.Recommended = {"xx-nowhere-9", "NR-EAST-1"};
  c.AccessibleRegions.Optional = {"xx-nowhere-9"};
  EXPECT_THAT(Check(c),
              testing::UnorderedElementsAre(
                  "[Contentspec Error - accessibleRegions] provided region name is invalid: "
                  "xx-nowhere-9",
                  "[Contentspec Error - accessibleRegions] provided region name is invalid: "
                  "NR-EAST-1"));
}

// One required region meets the limit of 1, so the recommended region draws a warning. Two
// deployable entries keep the resiliency warning away.
TEST(RegionConfigTest, OneRequiredAndOneRecommended) {
  ContentSpecV2RegionConfiguration c = Base();
  c.DeployableRegions.Required = {"nr-east-1"};
  c.DeployableRegions.Recommended = {"vt-west-1"};
  EXPECT_THAT(Check(c), ElementsAre("[Contentspec Warning - deployableRegions] required regions "
                                    "already equal to max number of deployable regions (1), should "
                                    "not have additional recommended regions"));
}

// Same as the case above, but the extra region is optional, which has its own message.
TEST(RegionConfigTest, OneRequiredAndOneOptional) {
  ContentSpecV2RegionConfiguration c = Base();
  c.DeployableRegions.Recommended = {};
  c.DeployableRegions.Required = {"nr-east-1"};
  c.DeployableRegions.Optional = {"vt-west-1"};
  EXPECT_THAT(Check(c), ElementsAre("[Contentspec Warning - deployableRegions] required regions "
                                    "already equal to max number of deployable regions (1), should "
                                    "not have additional optional regions"));
}

TEST(RegionConfigTest, TwoRequiredDeployableRegions) {
  ContentSpecV2RegionConfiguration c = Base();
  c.DeployableRegions.Recommended = {};
  // Two required regions exceed the limit and give an error. There is no resiliency warning
  // because there are two entries.
  c.DeployableRegions.Required = {"nr-east-1", "vt-west-1"};
  EXPECT_THAT(Check(c), ElementsAre(kTooManyRequired));
  // Past the maximum, a recommended region adds no warning of its own.
  c.DeployableRegions.Recommended = {"ks-east-1"};
  EXPECT_THAT(Check(c), ElementsAre(kTooManyRequired));
}

// A single required region is within the limit but is only one entry, so only the resiliency
// warning fires.
TEST(RegionConfigTest, OneRequiredDeployableRegionAlone) {
  ContentSpecV2RegionConfiguration c = Base();
  c.DeployableRegions.Recommended = {};
  c.DeployableRegions.Required = {"nr-east-1"};
  EXPECT_THAT(Check(c), ElementsAre(kResiliency));
}

// Each region code must be two characters, a dash, a direction word, a dash, then one final digit.
// Counting codes per two-character prefix must give groups of 1, 1, 4, 5 and 6, which add up to
// the 17 codes.
TEST(ZvsTablesTest, RegionTableHasTheDocumentedShape) {
  const auto& regions = getNonOptInZvsRegions();
  EXPECT_EQ(regions.size(), 17u);
  std::map<std::string, int> per_area;
  const std::set<std::string> directions = {"north", "south", "east", "west",
                                            "central", "northeast", "southeast"};
  for (const std::string& code : regions) {
    auto first = code.find('-');
    auto last = code.rfind('-');
    // ASSERT, because the substr calls below rely on these positions.
    ASSERT_EQ(first, 2u) << code;
    EXPECT_TRUE(directions.contains(code.substr(3, last - 3))) << code;
    // Exactly one character follows the last dash.
    ASSERT_EQ(last + 2, code.size()) << code;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(code.back()))) << code;
    ++per_area[code.substr(0, 2)];
  }
  std::multiset<int> sizes;
  for (const auto& [area, n] : per_area) sizes.insert(n);
  EXPECT_EQ(sizes, (std::multiset<int>{1, 1, 4, 5, 6}));
}

// Every principal must end with the service suffix. The dots left in the part before the suffix
// give its label count: 124 one-label, 42 two-label and one three-label name add up to the 167
// principals.
TEST(ZvsTablesTest, ServiceLinkedRoleTableHasTheDocumentedShape) {
  const auto& names = ServiceLinkedRolePrincipals();
  EXPECT_EQ(names.size(), 167u);
  std::map<int, int> by_labels;
  const std::string suffix(ServicePrincipalSuffix());
  for (const std::string& name : names) {
    ASSERT_TRUE(name.ends_with(suffix)) << name;
    std::string head = name.substr(0, name.size() - suffix.size());
    ++by_labels[1 + static_cast<int>(std::count(head.begin(), head.end(), '.'))];
  }
  EXPECT_EQ(by_labels, (std::map<int, int>{{1, 124}, {2, 42}, {3, 1}}));
  // A lowercase name with the suffix must pass, while its uppercase form and the bare name without
  // the suffix fail.
  EXPECT_TRUE(validateServiceLinkedRoleName("qubex.zvscloud.example"));
  EXPECT_FALSE(validateServiceLinkedRoleName("QUBEX.zvscloud.example"));
  EXPECT_FALSE(validateServiceLinkedRoleName("qubex"));
}

}  // namespace
}  // namespace accountsconfig
