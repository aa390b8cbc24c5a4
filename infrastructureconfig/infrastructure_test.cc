/*
 * Exercises the infrastructure validator inside a temporary repository folder that holds two small
 * templates. A strict Trelliq mock fails on any ValidateTemplate call that is not expected, and a
 * permissive Blobvane mock lets uploads and deletions succeed by default. Most tests call
 * validateTrelliqTemplates directly and compare the exact finding texts. The last ones go through
 * the two entry points to check which sources, templates and capability quantities each one reads.
 */
#include "infrastructureconfig/infrastructure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <fstream>

#include "ifaces/mock_clients.h"
#include "platform/testing/temp_dir.h"

namespace infrastructureconfig {
namespace {

using ::testing::_;
using ::testing::Return;
namespace fs = std::filesystem;

// Builds the expected Error-level finding text. Tests compare complete finding lists against it,
// so its format must match what the validator emits.
std::string E(std::string_view property, std::string_view msg) {
  return "[Contentspec Error - " + std::string(property) + "] " + std::string(msg);
}

class InfrastructureTest : public ::testing::Test {
 protected:
  // Both files exist before each test; a test that rewrites one changes only its own temporary
  // copy.
  void SetUp() override {
    fs::create_directories(root_ / "static/stacks");
    write("static/t.yaml", "Resources: {}\n");
    write("static/stacks/main.template.yaml", "Resources: {}\n");
    // StrictMock turns any unexpected remote validation into a test failure, which is how tests
    // show that a step was skipped. NiceMock allows uploads and deletions without expectations.
    trelliq_ = std::make_shared<::testing::StrictMock<ifaces::MockTrelliqClient>>();
    blobvane_ = std::make_shared<::testing::NiceMock<ifaces::MockBlobvaneClient>>();
    ON_CALL(*blobvane_, PutObject).WillByDefault(Return(ifaces::PutObjectOutput{}));
    ON_CALL(*blobvane_, DeleteObject).WillByDefault(Return(ifaces::DeleteObjectOutput{}));
  }
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel) << text;
  }

  validateTrelliqTemplatesInput input(std::vector<contentspec::ContentSpecV2TrelliqTemplate> t,
                                      std::string kind = "team") {
    // A cap of five, matching kMaxTrelliqTemplates, with the fixture's folder as the source path.
    return {root_.string(), "build-bucket", blobvane_, trelliq_, 5, std::move(t), kind};
  }

  static contentspec::ContentSpecV2TrelliqTemplate tqx(std::string loc, std::string label = "Main") {
    contentspec::ContentSpecV2TrelliqTemplate t;
    t.TemplateLocation = std::move(loc);
    t.Label = std::move(label);
    return t;
  }

  // Builds a Trelliq response that lists the given keys, each with an optional template default.
  static ifaces::ValidateTemplateOutput params(
      std::vector<std::pair<std::string, std::optional<std::string>>> p) {
    ifaces::ValidateTemplateOutput out;
    for (auto& [k, v] : p) {
      ifaces::TemplateParameter tp;
      tp.ParameterKey = k;
      tp.DefaultValue = v;
      out.Parameters.push_back(tp);
    }
    return out;
  }

  // Declared before root_, so member order makes dir_ exist when root_ reads its path.
  platform::testing::TempDir dir_{"infra_test"};
  fs::path root_ = dir_.path();
  std::shared_ptr<::testing::StrictMock<ifaces::MockTrelliqClient>> trelliq_;
  std::shared_ptr<::testing::NiceMock<ifaces::MockBlobvaneClient>> blobvane_;
};

TEST_F(InfrastructureTest, LabelsAndLocations) {
  struct Case {
    std::string label;
    bool ok;
  };
  // A bad label still leads to upload and remote validation, so each case expects exactly one
  // call.
  for (const Case& c : {Case{"Main stack_1", true}, Case{"A", true}, Case{"1st", false},
                        Case{"", false}, Case{"stack.main", false}}) {
    SCOPED_TRACE(c.label);
    EXPECT_CALL(*trelliq_, ValidateTemplate).WillOnce(Return(ifaces::ValidateTemplateOutput{}));
    auto f = validateTrelliqTemplates(input({tqx("static/t.yaml", c.label)}));
    EXPECT_EQ(f.empty(), c.ok) << ::testing::PrintToString(f);
  }
  // None of these files exists, so each check stops at the read failure with no remote call; the
  // pattern finding comes first.
  for (std::string loc : {"static/a", "static/a..b", "static/dir/", "templates/main.yaml"}) {
    SCOPED_TRACE(loc);
    auto f = validateTrelliqTemplates(input({tqx(loc)}));
    ASSERT_GE(f.size(), 1u);
    EXPECT_THAT(f[0], ::testing::HasSubstr("trelliq template file path failed regex validation"));
  }
  // Two characters after static/ meet the pattern's minimum, and the file now exists, so no
  // finding remains.
  write("static/ab", "x");
  EXPECT_CALL(*trelliq_, ValidateTemplate).WillOnce(Return(ifaces::ValidateTemplateOutput{}));
  EXPECT_TRUE(validateTrelliqTemplates(input({tqx("static/ab")})).empty());
}

TEST_F(InfrastructureTest, TooManyTemplates) {
  // Six copies exceed the cap. No expectation is set yet, so any remote call here would fail the
  // strict mock.
  std::vector<contentspec::ContentSpecV2TrelliqTemplate> six(6, tqx("static/t.yaml"));
  EXPECT_EQ(validateTrelliqTemplates(input(six)),
            std::vector<std::string>{E("trelliqTemplates",
                                       "total number of trelliq templates referenced as a part of "
                                       "this infrastructure configuration exceeded 5")});
  std::vector<contentspec::ContentSpecV2TrelliqTemplate> five(5, tqx("static/t.yaml"));
  // Exactly at the cap, every template is validated.
  EXPECT_CALL(*trelliq_, ValidateTemplate).Times(5).WillRepeatedly(Return(ifaces::ValidateTemplateOutput{}));
  EXPECT_TRUE(validateTrelliqTemplates(input(five)).empty());
}

TEST_F(InfrastructureTest, UploadKeyAddressAndDeletion) {
  std::string key;
  // The key is captured here so that the address and the deletion can be checked against it.
  EXPECT_CALL(*blobvane_, PutObject).WillOnce([&](auto&, const ifaces::PutObjectInput& in, auto&) {
    key = in.Key;
    EXPECT_EQ(in.Bucket, "build-bucket");
    EXPECT_TRUE(in.Expires.has_value());
    return platform::Result<ifaces::PutObjectOutput>(ifaces::PutObjectOutput{});
  });
  EXPECT_CALL(*trelliq_, ValidateTemplate).WillOnce([&](auto&, const ifaces::ValidateTemplateInput& in, auto&) {
    EXPECT_EQ(in.TemplateURL, "https://build-bucket.blobvane.zvscloud.example/" + key);
    return platform::Result<ifaces::ValidateTemplateOutput>(ifaces::ValidateTemplateOutput{});
  });
  EXPECT_CALL(*blobvane_, DeleteObject).WillOnce([&](auto&, const ifaces::DeleteObjectInput& in, auto&) {
    EXPECT_EQ(in.Key, key);
    return platform::Result<ifaces::DeleteObjectOutput>(ifaces::DeleteObjectOutput{});
  });
  EXPECT_TRUE(validateTrelliqTemplates(input({tqx("static/t.yaml")})).empty());
  EXPECT_TRUE(key.starts_with("templateValidation/")) << key;
  // The prefix plus the 36-character UUID text.
  EXPECT_EQ(key.size(), std::string("templateValidation/").size() + 36);
}

TEST_F(InfrastructureTest, UploadCarriesTheFileAndExpiresInOneHour) {
  write("static/t.yaml", "Resources: {Bucket: x}\n");
  std::string body;
  std::chrono::system_clock::time_point expires;
  const auto before = std::chrono::system_clock::now();
  EXPECT_CALL(*blobvane_, PutObject).WillOnce([&](auto&, const ifaces::PutObjectInput& in, auto&) {
    // Reads the whole uploaded stream to compare it with the file written above.
    body.assign(std::istreambuf_iterator<char>(*in.Body), {});
    expires = in.Expires.value_or(std::chrono::system_clock::time_point{});
    return platform::Result<ifaces::PutObjectOutput>(ifaces::PutObjectOutput{});
  });
  EXPECT_CALL(*trelliq_, ValidateTemplate).WillOnce(Return(ifaces::ValidateTemplateOutput{}));
  EXPECT_TRUE(validateTrelliqTemplates(input({tqx("static/t.yaml")})).empty());
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(body, "Resources: {Bucket: x}\n");
  // The expiry must fall within one hour of the time bounds taken around the call.
  EXPECT_GE(expires, before + std::chrono::hours(1));
  EXPECT_LE(expires, after + std::chrono::hours(1));
}

TEST_F(InfrastructureTest, UnreadableFileAndFailedUpload) {
  // A missing file gives one finding and no upload or remote call.
  auto f = validateTrelliqTemplates(input({tqx("static/missing.yaml")}));
  EXPECT_EQ(f, std::vector<std::string>{E("templateLocation",
                                          "failed to read trelliq template file: static/missing.yaml")});
  // A failed upload ends the template with the generic message. ValidateTemplate has no
  // expectation, so reaching it would fail the test.
  EXPECT_CALL(*blobvane_, PutObject).WillOnce(Return(platform::Fail(platform::Error::New("boom"))));
  f = validateTrelliqTemplates(input({tqx("static/t.yaml")}));
  EXPECT_EQ(f, std::vector<std::string>{E(
                   "trelliqTemplates",
                   "static/t.yaml: unexpected error encountered while attempting to validate template")});
}

TEST_F(InfrastructureTest, PathCannotLeaveRepository) {
  fs::path outside = root_.parent_path() / "outside_secret.yaml";
  std::ofstream(outside) << "x";
  // The ".." also breaks the location pattern, so the read failure is checked on the last finding,
  // not the first.
  auto f = validateTrelliqTemplates(input({tqx("static/../../" + outside.filename().string())}));
  ASSERT_FALSE(f.empty());
  EXPECT_THAT(f.back(), ::testing::HasSubstr("failed to read trelliq template file"));
  fs::remove(outside);
}

// With no repository folder given, a location still names a file below the
// working folder, never an absolute path.
TEST_F(InfrastructureTest, EmptySourcePathStaysInWorkingFolder) {
  fs::create_directories(root_ / "etc");
  write("etc/hostname", "inside\n");
  const fs::path old_cwd = fs::current_path();
  // The working folder is changed for the read and restored before the check, so later tests run
  // in the original folder.
  fs::current_path(root_);
  std::string body;
  EXPECT_CALL(*blobvane_, PutObject).WillOnce([&](auto&, const ifaces::PutObjectInput& in, auto&) {
    body.assign(std::istreambuf_iterator<char>(*in.Body), {});
    return platform::Result<ifaces::PutObjectOutput>(ifaces::PutObjectOutput{});
  });
  EXPECT_CALL(*trelliq_, ValidateTemplate).WillOnce(Return(ifaces::ValidateTemplateOutput{}));
  // Resolved from the working folder, this location reaches root_/etc/hostname, whose text the
  // upload must carry.
  auto in = input({tqx("static/../etc/hostname")});
  in.SourcePath = "";
  validateTrelliqTemplates(in);
  fs::current_path(old_cwd);
  EXPECT_EQ(body, "inside\n");
}

TEST_F(InfrastructureTest, RetryClasses) {
  const std::string unexpected =
      "static/t.yaml: unexpected error encountered while attempting to validate template";
  struct Case {
    std::string name;
    platform::Error err;
    int calls;
    std::string finding;
  };
  // Throttling and timeouts use all three attempts, and every other class stops after one. The
  // double-marker case keeps only the text between the first two markers, and the case without a
  // marker keeps the whole message.
  const std::vector<Case> cases = {
      {"throttled thrice", ifaces::NewAPIError("ThrottlingException", "slow down"), 3, unexpected},
      {"timeout", ifaces::NewAPIError("HttpTimeoutException", "late"), 3, unexpected},
      {"validation error",
       ifaces::NewAPIError("ValidationError", "Template format error: bad"), 1,
       unexpected + ": Template format error: bad"},
      {"validation error twice marked",
       ifaces::NewAPIError("ValidationError", "first ValidationError: second"), 1,
       unexpected + ": first "},
      {"validation error without marker",
       platform::Error::New("plain").WithDetail(ifaces::APIError{"ValidationError", "plain"}), 1,
       unexpected + ": plain"},
      {"other api error", ifaces::NewAPIError("AccessDenied", "no"), 1, unexpected},
      {"not an api error", platform::Error::New("network down"), 1, unexpected},
  };
  // Expectations are verified and cleared at the end of each pass, so they do not pile up across
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_CALL(*trelliq_, ValidateTemplate).Times(c.calls).WillRepeatedly(Return(platform::Fail(c.err)));
    // A failed validation returns before deletion.
    EXPECT_CALL(*blobvane_, DeleteObject).Times(0);
    auto f = validateTrelliqTemplates(input({tqx("static/t.yaml")}));
    EXPECT_EQ(f, std::vector<std::string>{E("trelliqTemplates", c.finding)});
    ::testing::Mock::VerifyAndClearExpectations(trelliq_.get());
    ::testing::Mock::VerifyAndClearExpectations(blobvane_.get());
  }
  // Throttled once, then fine: two calls and no finding.
  EXPECT_CALL(*trelliq_, ValidateTemplate)
      .WillOnce(Return(platform::Fail(ifaces::NewAPIError("ThrottlingException", "x"))))
      .WillOnce(Return(ifaces::ValidateTemplateOutput{}));
  EXPECT_TRUE(validateTrelliqTemplates(input({tqx("static/t.yaml")})).empty());
}

TEST_F(InfrastructureTest, VisibleOutputs) {
  // Findings name the stack "main.template", the file name cut at its last dot.
  auto t = tqx("static/stacks/main.template.yaml");
  struct Case {
    std::vector<std::string> outputs;
    std::string named;  // the joined names in the finding; none when empty
    bool finding;
  };
  // Rejected names keep input order and are joined with commas. The empty name fails the
  // alphanumeric pattern and still adds its comma.
  for (const Case& c : {Case{{"Bucket-Name", "ok1", "a_b"}, "Bucket-Name,a_b", true},
                        Case{{"ok1"}, "", false},
                        Case{{""}, "", true},
                        Case{{"", "x-y"}, ",x-y", true}}) {
    SCOPED_TRACE(::testing::PrintToString(c.outputs));
    t.ParticipantVisibleStackOutputs = c.outputs;
    EXPECT_CALL(*trelliq_, ValidateTemplate).WillOnce(Return(ifaces::ValidateTemplateOutput{}));
    std::vector<std::string> expected;
    if (c.finding) {
      expected.push_back(E("trelliqTemplates",
                           "the following outputs in ParticipantVisibleStackOutputs for stack "
                           "main.template have erroneous names: [" +
                               c.named + "]. Output names must be alphanumeric."));
    }
    EXPECT_EQ(validateTrelliqTemplates(input({t})), expected);
  }
}

TEST_F(InfrastructureTest, Parameters) {
  auto t = tqx("static/t.yaml");
  // Given, BadVar and BadHTML carry spec defaults. Overridable has none but may be user supplied.
  // Unknown is not a template parameter at all.
  t.Parameters = {{"Given", "x-{{.TeamIndex}}", false},
                  {"Overridable", "", true},
                  {"Unknown", "v", false},
                  {"BadVar", "{{.NoSuchField}}", false},
                  {"BadHTML", "<a href=\"{{.TeamID}}", false}};
  // HasDefault has a template default and needs nothing more. Missing has no default and no spec
  // entry.
  EXPECT_CALL(*trelliq_, ValidateTemplate)
      .WillOnce(Return(params({{"Given", std::nullopt},
                               {"Overridable", std::nullopt},
                               {"Missing", std::nullopt},
                               {"HasDefault", "d"},
                               {"BadVar", std::nullopt},
                               {"BadHTML", std::nullopt}})));
  // Per-parameter findings come first, in spec order, and then missing defaults. Given and
  // Overridable produce none, and the failed interpolations still count as defaults.
  EXPECT_EQ(
      validateTrelliqTemplates(input({t})),
      (std::vector<std::string>{
          E("TemplateParameter",
            "parameter from contentspec not present in Parameters for trelliq template "
            "[param=Unknown, template=static/t.yaml]"),
          E("TemplateParameter",
            "failed to interpolate magic variables in TQX parameter value: BadVar (value = "
            "{{.NoSuchField}})"),
          E("TemplateParameter",
            "failed to interpolate magic variables in TQX parameter value: BadHTML (value = <a "
            "href=\"{{.TeamID}})"),
          E("TemplateParameter",
            "parameter does not have default value in TLQ or ContentSpec and is not user "
            "overridable: Missing"),
      }));
}

// The template kind picks the mock record that parameter defaults see.
TEST_F(InfrastructureTest, ParameterDefaultsSeeTheRecordOfTheirKind) {
  struct Case {
    std::string kind;
    std::string value;
    bool ok;
  };
  // The team record has TeamIndex but no TeamSize, and the central record is the reverse, so each
  // variable works only for its own kind.
  for (const Case& c : {Case{"team", "{{.TeamIndex}}", true}, Case{"team", "{{.TeamSize}}", false},
                        Case{"central_account", "{{.TeamSize}}", true},
                        Case{"central_account", "{{.TeamIndex}}", false}}) {
    SCOPED_TRACE(c.kind + " " + c.value);
    auto t = tqx("static/t.yaml");
    t.Parameters = {{"P", c.value, false}};
    EXPECT_CALL(*trelliq_, ValidateTemplate).WillOnce(Return(params({{"P", std::nullopt}})));
    EXPECT_EQ(validateTrelliqTemplates(input({t}, c.kind)).empty(), c.ok);
  }
}

TEST_F(InfrastructureTest, CentralAccountVariables) {
  EXPECT_TRUE(interpolateCentralAccountTQXParameterWithMockData("{{.TeamSize}}-{{.NotificationBusQrn}}"));
  EXPECT_FALSE(interpolateCentralAccountTQXParameterWithMockData("{{.TeamIndex}}"));
  EXPECT_TRUE(interpolateTeamTQXParameterWithMockData("{{.TeamIndex}}"));
  // The team record's mock TeamIndex is 2.
  EXPECT_EQ(*interpolateTeamTQXParameterWithMockData("{{.TeamIndex}}"), "2");
}

TEST_F(InfrastructureTest, EntryPoints) {
  ValidateContentspecInfrastructureInput in;
  in.SourcePath = root_.string();
  // With ZVS checks skipped no clients are needed, and the badly labelled, badly placed template
  // is never looked at.
  in.SkipZVSChecks = true;
  in.ContentSpec.Infrastructure.RequiredCapabilities.Gpu.QubexRequirements = {{"gpu-small", 0}};
  in.ContentSpec.Infrastructure.RequiredCapabilities.Gpu.CognivarRequirements = {{"ml-big", -1}};
  in.ContentSpec.Infrastructure.TrelliqTemplates = {tqx("bad location", "1bad")};
  // No harborlight source: nothing at all.
  in.ContentSpec.ZvsAccountConfig.AccountSources = {"customer_provided"};
  // Without a harborlight source, even the invalid quantities give no finding.
  EXPECT_TRUE(ValidateContentspecInfrastructure(in).empty());
  in.ContentSpec.ZvsAccountConfig.AccountSources = {"harborlight", "customer_provided"};
  // With harborlight, the two quantity findings appear with qubex first, and the template is still
  // skipped.
  EXPECT_EQ(ValidateContentspecInfrastructure(in),
            (std::vector<std::string>{
                E("qubexRequirements",
                  "quantity requirement for qubex type gpu-small cannot be less than or equal to 0"),
                E("cognivarRequirements",
                  "quantity requirement for cognivar type ml-big cannot be less than or equal to 0")}));
  // The central entry point rejects the customer_provided source once and, with checks skipped,
  // returns before any template.
  EXPECT_EQ(ValidateContentspecCentralAccountInfrastructure(in),
            std::vector<std::string>{E("centralaccounts",
                                       "account source must be harborlight if central accounts are "
                                       "required")});
  in.ContentSpec.ZvsAccountConfig.AccountSources = {};
  // With no sources there is nothing to reject.
  EXPECT_TRUE(ValidateContentspecCentralAccountInfrastructure(in).empty());
}

// Each entry point checks its own side's templates and no other.
TEST_F(InfrastructureTest, EntryPointsCheckTheirOwnTemplates) {
  write("static/team.yaml", "team");
  write("static/central.yaml", "central");
  ValidateContentspecInfrastructureInput in;
  in.SourcePath = root_.string();
  in.BuildBucketName = "build-bucket";
  in.TrelliqClient = trelliq_;
  in.BlobvaneClient = blobvane_;
  in.ContentSpec.ZvsAccountConfig.AccountSources = {"harborlight"};
  in.ContentSpec.Infrastructure.TrelliqTemplates = {tqx("static/team.yaml")};
  in.ContentSpec.CentralAccountInfrastructure.emplace().TrelliqTemplates = {
      tqx("static/central.yaml")};
  std::vector<std::string> uploaded;
  // Records every uploaded body so the test can tell which side's template each entry point sent.
  ON_CALL(*blobvane_, PutObject).WillByDefault([&](auto&, const ifaces::PutObjectInput& in, auto&) {
    uploaded.emplace_back(std::istreambuf_iterator<char>(*in.Body), std::istreambuf_iterator<char>());
    return platform::Result<ifaces::PutObjectOutput>(ifaces::PutObjectOutput{});
  });
  // One remote validation for each entry point.
  EXPECT_CALL(*trelliq_, ValidateTemplate).Times(2).WillRepeatedly(Return(ifaces::ValidateTemplateOutput{}));
  EXPECT_TRUE(ValidateContentspecInfrastructure(in).empty());
  EXPECT_EQ(uploaded, std::vector<std::string>{"team"});
  uploaded.clear();
  EXPECT_TRUE(ValidateContentspecCentralAccountInfrastructure(in).empty());
  EXPECT_EQ(uploaded, std::vector<std::string>{"central"});
}

}  // namespace
}  // namespace infrastructureconfig
