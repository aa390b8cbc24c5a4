// A whole build of a repository that every validator has something to say
// about: which entries come out, in which order, and what the result keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "buildcommon/build_result.h"
#include "embeddedbuild/build.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"

namespace embeddedbuild {
namespace {

namespace fs = std::filesystem;

// The input the preview tool gives a build, offline.
BuildInput PreviewInput(const std::string& repo, const fs::path& build) {
  BuildInput in;
  in.SourceRepoPath = repo;
  in.DestinationBuildPath = build.string();
  in.ContentID = "content-id";
  in.SkipZVSChecks = true;
  // The spec size limit is 307200 bytes, that is 300 KiB, and SkipZVSChecks keeps the build
  // offline.
  in.ContentSpecMaxSizeBytes = 307200;
  return in;
}

TEST(ValidatorsBuildTest, EveryValidatorReportsThroughTheBuildLog) {
  const std::string repo = std::string(PREVIEWS_SOURCE_DIR) + "/testdata/embeddedbuild/all_validators/repo";
  const platform::testing::TempDir dir("all_validators");
  const fs::path build = dir.path();
  BuildOutput out = Build(PreviewInput(repo, build));
  // out.error is a failure of the build itself; findings go into the result, which the test then
  // reads.
  ASSERT_FALSE(out.error) << out.error.message();
  const auto& r = *out.result;

  std::vector<std::string> got;
  // Each entry flattens to severity, code and message, so comparing the vectors checks their order
  // as well.
  for (const auto& l : r.Logs) got.push_back(l.Severity + " " + l.Code + " " + l.Message);
  // The required-resource warnings come first: the unknown service, then the wardnix request,
  // since "Detector" fails the case-sensitive pattern ^detector$; the event-parameter warning
  // follows.
  const std::vector<std::string> want = {
      "warn REQUIRED_RESOURCES_VALIDATION_WARNING [Contentspec Warning - requiredResources] "
      "Unsupported service detected: unknownsvc",
      "warn REQUIRED_RESOURCES_VALIDATION_WARNING [Contentspec Warning - requiredResources] "
      "Unsupported wardnix type submitted for wardnix service: Detector",
      "warn EVENT_PARAMETERS_VALIDATION_WARNING [Contentspec EVENT_PARAMETER_WARN - eventParameters] "
      "warning; constraints do not apply to boolean event parameter types; EventParameterName: "
      "flag; Type: boolean",
  };
  EXPECT_EQ(got, want);
  // Without cloud checks the repeated principal goes unreported, and
  // warnings leave the status alone.
  EXPECT_EQ(r.Status, "success");
  EXPECT_TRUE(fs::exists(build / "manifest.json"));
  EXPECT_TRUE(fs::exists(build / "static/iam/participant.json"));

  // Only the cognivar rule matched a request, so its capability is the only one recorded.
  EXPECT_EQ(r.RequiredCapabilities, std::vector<std::string>{"cognivar-increased-limits"});
  // The account sources appear both in the spec data and in its summary.
  EXPECT_EQ(r.ContentSpecData.ZvsAccountConfig.AccountSources,
            (std::vector<std::string>{"harborlight", "customer_provided"}));
  EXPECT_EQ(r.ContentSpecSummary.AccountSources,
            (std::vector<std::string>{"harborlight", "customer_provided"}));
  EXPECT_EQ(r.ContentSpecData.EventParameters.at("flag").MutableBefore, "provision");
  EXPECT_EQ(r.ContentSpecData.EventParameters.at("seats").MutableBefore, "termination");
}

// Builds a repository of testdata/embeddedbuild/template_policies, keeping
// the log lines it writes.
struct PolicyBuild {
  explicit PolicyBuild(const std::string& name) : dir("template_policies_" + name) {
    repo = std::string(PREVIEWS_SOURCE_DIR) + "/testdata/embeddedbuild/template_policies/" + name;
    build = dir.path();
    // The capture lives only through the constructor, so log holds the lines written during this
    // build, as JSON.
    platform::testing::LogCapture capture({.json = true, .level = std::nullopt});
    out = Build(PreviewInput(repo, build));
    log = capture.Lines();
  }
  // Flattens the result's entries as the first test does, for matching and for failure messages.
  std::vector<std::string> Entries() const {
    std::vector<std::string> got;
    for (const auto& l : out.result->Logs) got.push_back(l.Severity + " " + l.Code + " " + l.Message);
    return got;
  }
  platform::testing::TempDir dir;
  std::string repo;
  fs::path build;
  std::vector<std::string> log;
  BuildOutput out;
};

TEST(ValidatorsBuildTest, PolicyFilesMayUseTheWholeTemplateLanguage) {
  PolicyBuild b("language");
  ASSERT_FALSE(b.out.error) << b.out.error.message();
  // No entry may mention interpolation, whatever template features the policy uses.
  for (const auto& e : b.Entries()) EXPECT_THAT(e, testing::Not(testing::HasSubstr("interpolate"))) << e;
  EXPECT_EQ(b.out.result->Status, "success") << testing::PrintToString(b.Entries());
  EXPECT_TRUE(fs::exists(b.build / "manifest.json"));
}

TEST(ValidatorsBuildTest, AnUnknownFunctionInAPolicyFileIsAnInterpolationFinding) {
  PolicyBuild b("unknown_function");
  ASSERT_FALSE(b.out.error) << b.out.error.message();
  const std::string file = b.repo + "/static/iam/participant.json";
  // The finding names the policy file by its full path under the repository.
  EXPECT_THAT(b.Entries(), testing::Contains(testing::HasSubstr(
                               "[Contentspec Error - ParticipantRole] failed to interpolate magic variables in "
                               "provided IAM policy document: " + file)));
  // An error finding sets the status to error, unlike the warnings of the first test.
  EXPECT_EQ(b.out.result->Status, "error");
  // The engine's own words reach the log beside the finding.
  EXPECT_THAT(b.log, testing::Contains(testing::AllOf(
                         testing::HasSubstr("failed to interpolate magic variables"),
                         testing::HasSubstr("template: iamPolicy:7: function \\\"upper\\\" not defined"))));
}

}  // namespace
}  // namespace embeddedbuild
