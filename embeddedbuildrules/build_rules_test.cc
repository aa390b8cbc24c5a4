/*
 * Table-driven tests for the required-resources rules. Each case fills a spec's requiredResources
 * map, runs the enabled rules in driver order, and compares the warning texts, the capabilities
 * added to the result and the result status. A second test gives an enabled list that names an
 * unknown rule. The last test checks the shape of the supported instance-type table without
 * listing its entries.
 */
#include "embeddedbuildrules/build_rules.h"

#include <gtest/gtest.h>

namespace embeddedbuildrules {
namespace {

using Requests = std::vector<contentspec::RequiredResourceConfiguration>;

// One table row: the service-to-requests map put into the spec, the warning texts expected in the
// order they are written, and the capability names expected on the result, also in order.
struct Case {
  std::string name;
  std::map<std::string, Requests> resources;
  std::vector<std::string> warnings;  // messages, in order
  std::vector<std::string> capabilities;
};

// Adds the prefix the rules put on each warning, so a case can state only the bare message.
std::string W(std::string_view msg) {
  return "[Contentspec Warning - requiredResources] " + std::string(msg);
}

TEST(BuildRulesTest, Table) {
  const std::string ok = "endpoint/ml.k5.xlarge";
  // The cases cover service keys matched case-sensitively, empty request lists, zero quantities (a
  // warning for cognivar but accepted for wardnix), and several matching requests that still add
  // each capability only once.
  const std::vector<Case> cases = {
      {"no resources", {}, {}, {}},
      {"cognivar empty list",
       {{"cognivar", {}}},
       {W("No configuration submitted for supported service: cognivar")},
       {}},
      {"key with other case",
       {{"Cognivar", {{ok, 1}}}},
       {W("Unsupported service detected: Cognivar")},
       {}},
      {"supported type", {{"cognivar", {{ok, 2}}}}, {}, {"cognivar-increased-limits"}},
      {"quantity zero",
       {{"cognivar", {{ok, 0}}}},
       {W("Invalid quantity for instance type submitted: " + ok)},
       {}},
      {"unsupported type and quantity zero",
       {{"cognivar", {{"ml.x", 0}}}},
       {W("Invalid quantity for instance type submitted: ml.x"),
        W("Unsupported instance type submitted for cognivar service: ml.x")},
       {}},
      {"zero then valid",
       {{"cognivar", {{ok, 0}, {ok, 3}}}},
       {W("Invalid quantity for instance type submitted: " + ok)},
       {"cognivar-increased-limits"}},
      {"several matching add once",
       {{"cognivar", {{ok, 1}, {"cluster/ml.r3.2xlarge", 4}}}, {"wardnix", {{"detector", 1}, {"detector", 2}}}},
       {},
       {"cognivar-increased-limits", "wardnix-enabled"}},
      {"wardnix detector quantity zero", {{"wardnix", {{"detector", 0}}}}, {}, {"wardnix-enabled"}},
      {"wardnix wrong case",
       {{"wardnix", {{"Detector", 1}}}},
       {W("Unsupported wardnix type submitted for wardnix service: Detector")},
       {}},
      {"wardnix type containing the pattern",
       {{"wardnix", {{"x-detector", 1}}}},
       {W("Unsupported wardnix type submitted for wardnix service: x-detector")},
       {}},
      {"wardnix empty list",
       {{"wardnix", {}}},
       {W("No configuration submitted for supported service: wardnix")},
       {}},
  };
  // The rules read the tables, so they must be built first; InitTables is idempotent, so calling
  // it in more than one test does no harm.
  InitTables();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    contentspec::ContentSpecV2 spec;
    for (const auto& [k, v] : c.resources) spec.Infrastructure.RequiredResources[k] = v;
    buildcommon::BuildResult result;
    EmbeddedBuildRules rules{requiredCapabilitiesEnabled};
    // The rules never block a build, so the returned error is empty in every case, including the
    // ones that warn.
    EXPECT_FALSE(rules.ValidateAndApplyRules(result, spec));
    std::vector<std::string> got;
    for (const auto& l : result.Logs) {
      EXPECT_EQ(l.Severity, "warn");
      EXPECT_EQ(l.Code, "REQUIRED_RESOURCES_VALIDATION_WARNING");
      got.push_back(l.Message);
    }
    EXPECT_EQ(got, c.warnings);
    EXPECT_EQ(result.RequiredCapabilities, c.capabilities);
    EXPECT_EQ(result.Status, "success");
  }
}

// An enabled name with no entry in the rule table is passed over without an error, and the rules
// after it still run.
TEST(BuildRulesTest, UnknownEnabledRuleIsSkipped) {
  contentspec::ContentSpecV2 spec;
  spec.Infrastructure.RequiredResources["wardnix"] = {{"detector", 1}};
  buildcommon::BuildResult result;
  EmbeddedBuildRules rules{{"no-such-rule", "wardnix-enabled"}};
  EXPECT_FALSE(rules.ValidateAndApplyRules(result, spec));
  EXPECT_EQ(result.RequiredCapabilities, std::vector<std::string>{"wardnix-enabled"});
}

// Each entry is a kind, a slash and an ml. instance name with exactly two dots; studio entries
// have a JupyterLab- prefix, whose 11 characters are removed before the check.
TEST(BuildRulesTest, InstanceTableHasTheConfiguredShape) {
  const auto& types = supportedCognivarInstanceTypes();
  ASSERT_EQ(types.size(), 9u);
  std::map<std::string, int> kinds;
  for (const auto& t : types) {
    auto slash = t.find('/');
    ASSERT_NE(slash, std::string::npos) << t;
    kinds[t.substr(0, slash)]++;
    std::string inst = t.substr(slash + 1);
    if (t.starts_with("studio/")) {
      ASSERT_TRUE(inst.starts_with("JupyterLab-")) << t;
      inst = inst.substr(11);
    }
    EXPECT_TRUE(inst.starts_with("ml.")) << t;
    EXPECT_EQ(std::count(inst.begin(), inst.end(), '.'), 2) << t;
  }
  // The nine entries split across the four kinds as 3 cluster, 2 endpoint, 1 studio and 3
  // training-job.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"cluster", 3}, {"endpoint", 2}, {"studio", 1}, {"training-job", 3}}));
}

}  // namespace
}  // namespace embeddedbuildrules
