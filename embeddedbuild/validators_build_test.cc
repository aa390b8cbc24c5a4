// A whole build of a repository that every validator has something to say
// about: which entries come out, in which order, and what the result keeps.
#include <gtest/gtest.h>

#include <filesystem>

#include "buildcommon/build_result.h"
#include "embeddedbuild/build.h"

namespace embeddedbuild {
namespace {

namespace fs = std::filesystem;

TEST(ValidatorsBuildTest, EveryValidatorReportsThroughTheBuildLog) {
  const std::string repo = std::string(PREVIEWS_SOURCE_DIR) + "/testdata/embeddedbuild/all_validators/repo";
  fs::path build = fs::temp_directory_path() / ("all_validators_" + std::to_string(::getpid()));
  fs::create_directories(build);
  BuildInput in;
  in.SourceRepoPath = repo;
  in.DestinationBuildPath = build.string();
  in.ContentID = "content-id";
  in.SkipZVSChecks = true;
  in.ContentSpecMaxSizeBytes = 307200;
  BuildOutput out = Build(in);
  ASSERT_FALSE(out.error) << out.error.message();
  const auto& r = *out.result;

  std::vector<std::string> got;
  for (const auto& l : r.Logs) got.push_back(l.Severity + " " + l.Code + " " + l.Message);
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

  EXPECT_EQ(r.RequiredCapabilities, std::vector<std::string>{"cognivar-increased-limits"});
  EXPECT_EQ(r.ContentSpecData.ZvsAccountConfig.AccountSources,
            (std::vector<std::string>{"harborlight", "customer_provided"}));
  EXPECT_EQ(r.ContentSpecSummary.AccountSources,
            (std::vector<std::string>{"harborlight", "customer_provided"}));
  EXPECT_EQ(r.ContentSpecData.EventParameters.at("flag").MutableBefore, "provision");
  EXPECT_EQ(r.ContentSpecData.EventParameters.at("seats").MutableBefore, "termination");
  fs::remove_all(build);
}

}  // namespace
}  // namespace embeddedbuild
