// The accounts validator and the region set-up as Build runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

#include "buildcommon/build_result.h"
#include "embeddedbuild/build.h"
#include "ifaces/mock_clients.h"
#include "platform/testing/temp_dir.h"

namespace accountsconfig {
namespace {

namespace fs = std::filesystem;
using buildcommon::BuildResultLog;
using ifaces::MockGrantscopeClient;
using ifaces::ValidatePolicyFinding;
using ifaces::ValidatePolicyInput;
using ifaces::ValidatePolicyOutput;
using testing::_;
using testing::ElementsAre;
using testing::Field;
using testing::HasSubstr;
using testing::Return;

// PREVIEWS_SOURCE_DIR must expand to a string literal, since it is joined with the suffix by
// adjacent-literal concatenation. Each test names a fixture directory under this root.
const std::string kFixtures = PREVIEWS_SOURCE_DIR "/testdata/accountsconfig";

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is read before setenv overwrites it, so the destructor can put it back.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // If the variable did not exist before, it is removed rather than left as an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name passed in must outlive this object; every caller here
  // passes a string literal.
  const char* name_;
  std::optional<std::string> old_;
};

class BuildAccountsTest : public testing::Test {
 protected:
  // The config and credentials variables point at files that are never created in the scratch
  // directory. This keeps Build from reading the settings of the machine running the tests.
  void SetUp() override {
    fs::create_directories(scratch_ / "out");
    // No configuration from the machine running the tests.
    config_env_.emplace("ZVS_CONFIG_FILE", (scratch_ / "no-config").string());
    creds_env_.emplace("ZVS_SHARED_CREDENTIALS_FILE", (scratch_ / "no-credentials").string());
  }
  // Restores both variables when each test ends. A ScopedEnv declared inside a test body is
  // destroyed first and puts back these "no-config" values, and then these resets restore the
  // original ones.
  void TearDown() override {
    config_env_.reset();
    creds_env_.reset();
  }

  // SkipZVSChecks is true by default, so no policy analysis runs. Tests that want analysis set it
  // to false and supply a mock GrantscopeClient.
  embeddedbuild::BuildInput Input(const std::string& fixture) {
    embeddedbuild::BuildInput in;
    in.SourceRepoPath = kFixtures + "/" + fixture;
    in.DestinationBuildPath = (scratch_ / "out").string();
    in.ContentID = "content-id";
    in.SkipZVSChecks = true;
    in.ContentSpecMaxSizeBytes = 307200;
    return in;
  }
  // Tests use the manifest as the sign that Build went on past validation rather than stopping on
  // blocking findings.
  bool ManifestWritten() const { return fs::exists(scratch_ / "out" / "manifest.json"); }

  // dir_ must stay declared before scratch_: members are initialized in declaration order, and
  // scratch_ reads dir_.path().
  platform::testing::TempDir dir_{"build_accounts_test"};
  fs::path scratch_ = dir_.path();
  std::optional<ScopedEnv> config_env_, creds_env_;
};

// message is a deduced parameter, so it can be an exact string or a matcher such as HasSubstr.
auto Entry(const char* severity, const char* code, auto message) {
  return testing::AllOf(Field(&BuildResultLog::Severity, severity),
                        Field(&BuildResultLog::Code, code), Field(&BuildResultLog::Message, message));
}

TEST_F(BuildAccountsTest, BlockingAccountFindingsStopBeforeThePages) {
  auto out = embeddedbuild::Build(Input("build_blocking"));
  ASSERT_TRUE(out.error.empty()) << out.error.message();
  EXPECT_EQ(out.result->Status, "error");
  // ElementsAre fixes both the count and the order, so findings must come out in exactly this
  // sequence.
  EXPECT_THAT(
      out.result->Logs,
      ElementsAre(
          Entry("error", "INFRASTRUCTURE_VALIDATION_ERROR",
                "[Contentspec Error - accountSources]  Sandbox is not a valid account source"),
          Entry("error", "INFRASTRUCTURE_VALIDATION_ERROR",
                "[Contentspec Error - ParticipantRole] error reading ParticipantRole's IAM "
                "policies file in the provided path: " +
                    kFixtures + "/build_blocking/static/iam/missing.json"),
          Entry("warn", "INFRASTRUCTURE_VALIDATION_WARNING",
                HasSubstr("abnormal Service Linked Role requested [unknown.example]")),
          Entry("error", "INFRASTRUCTURE_VALIDATION_ERROR",
                HasSubstr("[Contentspec Error - qubexRequirements]")),
          Entry("error", "INFRASTRUCTURE_VALIDATION_ERROR",
                HasSubstr("[Contentspec Error - centralaccounts]"))));
  // The entry's Error carries the same text as its Message.
  EXPECT_EQ(out.result->Logs[0].Error.message(), out.result->Logs[0].Message);
  EXPECT_FALSE(ManifestWritten());
}

ValidatePolicyOutput Findings(std::vector<ValidatePolicyFinding> f) {
  return ValidatePolicyOutput{std::move(f), std::nullopt};
}

TEST_F(BuildAccountsTest, DuplicatePrincipalAndAnalysisWarningsStillBuild) {
  auto grantscope = std::make_shared<MockGrantscopeClient>();
  // Each policy type is expected exactly once. Identity-policy findings are logged as warnings
  // even when their type is "ERROR", and the code joins the type without its underscore, as in
  // GRANTSCOPE_FINDING_SECURITYWARNING.
  EXPECT_CALL(*grantscope, ValidatePolicy(_, Field(&ValidatePolicyInput::PolicyType, "IDENTITY_POLICY"), _))
      .WillOnce(Return(Findings({{.FindingDetails = "unknown service",
                                  .FindingType = "ERROR",
                                  .IssueCode = "INVALID_SERVICE_IN_ACTION"},
                                 {.FindingType = "SECURITY_WARNING", .IssueCode = "PASS_ROLE"}})));
  EXPECT_CALL(*grantscope, ValidatePolicy(_, Field(&ValidatePolicyInput::PolicyType, "RESOURCE_POLICY"), _))
      .WillOnce(Return(Findings({})));
  auto in = Input("build_duplicate");
  in.SkipZVSChecks = false;
  in.GrantscopeClient = grantscope;
  auto out = embeddedbuild::Build(in);
  ASSERT_TRUE(out.error.empty()) << out.error.message();
  EXPECT_THAT(out.result->Logs,
              ElementsAre(Entry("warn", "GRANTSCOPE_FINDING_ERROR", HasSubstr("unknown service")),
                          Entry("warn", "GRANTSCOPE_FINDING_SECURITYWARNING", HasSubstr("PASS_ROLE")),
                          Entry("error", "DUPLICATE_TRUSTED_PRINCIPAL",
                                "[DUPLICATE_PRINCIPAL] Duplicate principal found in trust policy: "
                                "[Type=Service, Principal=qubex.zvscloud.example]")));
  EXPECT_EQ(out.result->Status, "error");
  // The duplicate-principal error makes the status "error" but does not stop the manifest from
  // being written.
  EXPECT_TRUE(ManifestWritten());
}

TEST_F(BuildAccountsTest, FailedCloudCallIsLoggedAndItsFindingBlocks) {
  auto grantscope = std::make_shared<MockGrantscopeClient>();
  // WillOnce allows only one call, so after the first failure Build must make no further analysis
  // calls. The failure appears as one log entry, not as out.error.
  EXPECT_CALL(*grantscope, ValidatePolicy(_, _, _))
      .WillOnce(Return(platform::Fail(platform::Error::New("connection refused"))));
  auto in = Input("build_duplicate");
  in.SkipZVSChecks = false;
  in.GrantscopeClient = grantscope;
  auto out = embeddedbuild::Build(in);
  EXPECT_TRUE(out.error.empty()) << out.error.message();
  EXPECT_THAT(out.result->Logs,
              ElementsAre(Entry("error", "INFRASTRUCTURE_VALIDATION_ERROR",
                                HasSubstr("internal error encountered while attempting to validate "
                                          "policy using grantscope"))));
  EXPECT_FALSE(ManifestWritten());
}

TEST_F(BuildAccountsTest, DuplicatesNeedTheAnalysis) {
  // With the default SkipZVSChecks, the same fixture produces no logs at all, so the
  // duplicate-principal finding appears only when the analysis runs.
  auto out = embeddedbuild::Build(Input("build_duplicate"));
  ASSERT_TRUE(out.error.empty()) << out.error.message();
  EXPECT_THAT(out.result->Logs, testing::IsEmpty());
  EXPECT_EQ(out.result->Status, "success");
  EXPECT_TRUE(ManifestWritten());
}

TEST_F(BuildAccountsTest, RequiredRegionWithUnloadableConfigurationFailsTheBuild) {
  // The temporary stream is flushed and closed at the end of this statement, before Build reads
  // the file.
  std::ofstream(scratch_ / "bad-config") << "[default]\nthis is not a setting\n";
  // This local ScopedEnv overrides the fixture's setting for this test body only.
  ScopedEnv env("ZVS_CONFIG_FILE", (scratch_ / "bad-config").string());
  auto out = embeddedbuild::Build(Input("build_region"));
  // Here Build returns its own error rather than a log entry, and no logs are produced.
  EXPECT_EQ(out.error.message(), "failed to update trelliq client configuration");
  EXPECT_THAT(out.result->Logs, testing::IsEmpty());
  EXPECT_FALSE(ManifestWritten());
}

TEST_F(BuildAccountsTest, RequiredRegionWithLoadableConfigurationBuilds) {
  // A file that loads leads to one warning about regions, and the build still writes its manifest.
  std::ofstream(scratch_ / "config") << "[default]\nregion = nr-east-1\n";
  ScopedEnv env("ZVS_CONFIG_FILE", (scratch_ / "config").string());
  auto out = embeddedbuild::Build(Input("build_region"));
  ASSERT_TRUE(out.error.empty()) << out.error.message();
  EXPECT_THAT(out.result->Logs,
              ElementsAre(Entry("warn", "INFRASTRUCTURE_VALIDATION_WARNING",
                                HasSubstr("providing two or more validated deployable regions"))));
  EXPECT_TRUE(ManifestWritten());
}

}  // namespace
}  // namespace accountsconfig
