/*
 * Tests the accounts validator end to end against fixture policy files in a test-data repository
 * and against files written per test into a temporary repository, and unit-tests the helpers it
 * exposes. ValidInput builds a spec that yields no findings with cloud checks off; each test
 * changes one part of it and checks the exact finding texts and their order. Cloud behaviour is
 * driven by strict mocks of the grantscope and IAM clients, so any call a test does not expect
 * fails it, and InSequence pins the order of calls where it matters.
 */
#include "accountsconfig/accounts_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "accountsconfig/internal.h"
#include "ifaces/mock_clients.h"
#include "platform/testing/read_file.h"
#include "platform/testing/temp_dir.h"

namespace accountsconfig {
namespace {

namespace fs = std::filesystem;
using ifaces::MockGrantscopeClient;
using ifaces::MockIAMClient;
using ifaces::ValidatePolicyFinding;
using ifaces::ValidatePolicyInput;
using ifaces::ValidatePolicyOutput;
using platform::Error;
using testing::_;
using testing::ElementsAre;
using testing::Field;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Return;
using testing::StrictMock;

// String-literal concatenation, so PREVIEWS_SOURCE_DIR must expand to a string literal; the folder
// holds the fixture policy files under static/.
const std::string kRepo = PREVIEWS_SOURCE_DIR "/testdata/accountsconfig/policies";

std::string ParticipantRoleError(std::string_view message) {
  // Matches the text ErrorFinding produces for the ParticipantRole property.
  return "[Contentspec Error - ParticipantRole] " + std::string(message);
}

// Harborlight accounts, one valid policy file, one valid trusted principal
// and a valid region configuration: no findings at all.
ValidateContentSpecRequiringAccountsInput ValidInput(std::string repo = kRepo) {
  ValidateContentSpecRequiringAccountsInput in;
  auto& config = in.ContentSpec.ZvsAccountConfig;
  config.AccountSources = {"harborlight"};
  config.ParticipantRole.IamPolicies = {"static/iam/participant.json"};
  config.ParticipantRole.TrustedPrincipals.Service = {"qubex.zvscloud.example"};
  config.RegionConfiguration.MinAccessibleRegions = 1;
  config.RegionConfiguration.MaxAccessibleRegions = 3;
  config.RegionConfiguration.DeployableRegions.Recommended = {"nr-east-1", "vt-west-1"};
  in.SourcePath = std::move(repo);
  // Cloud checks are off by default, so tests without mocks make no calls; cloud tests turn the
  // switch back off.
  in.SkipZVSChecks = true;
  return in;
}

ValidatePolicyOutput Page(std::vector<ValidatePolicyFinding> findings,
                          std::optional<std::string> next = std::nullopt) {
  // A page with no token is the last one, which ends validateIamPolicy's loop.
  return ValidatePolicyOutput{std::move(findings), std::move(next)};
}

ValidatePolicyFinding Finding(std::string type, std::string code, std::string details) {
  return ValidatePolicyFinding{.FindingDetails = std::move(details),
                               .FindingType = std::move(type),
                               .IssueCode = std::move(code),
                               .LearnMoreLink = "https://docs.zvscloud.example/f"};
}

// A scoped repository folder for files that are generated per test.
class TempRepo {
 public:
  // Every repository gets a static/ folder up front.
  TempRepo() { fs::create_directories(path_ / "static"); }
  std::string Write(const std::string& rel, std::string_view data) {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the validator reads it; binary mode keeps bytes such as \xff unchanged.
    std::ofstream(p, std::ios::binary) << data;
    // Returns the relative path so it can be used directly as a policy entry.
    return rel;
  }
  std::string path() const { return path_.string(); }
  std::string Full(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  // Declared before path_ so that it is constructed first; path_ is initialised from it.
  platform::testing::TempDir dir_{"accountsconfig_test"};
  fs::path path_ = dir_.path();
};

// ---- account sources and policy counts ----

TEST(AccountsConfigTest, ValidInputHasNoFindings) {
  auto out = ValidateContentspecAccountsConfig(ValidInput());
  EXPECT_THAT(out.Findings, IsEmpty());
  EXPECT_TRUE(out.Error.empty());
}

TEST(AccountsConfigTest, NoAccountSource) {
  auto in = ValidInput();
  in.ContentSpec.ZvsAccountConfig.AccountSources = {};
  auto out = ValidateContentspecAccountsConfig(in);
  // Only the source finding appears: with no harborlight source the run stops before the policy
  // and region checks.
  EXPECT_THAT(out.Findings, ElementsAre("[Contentspec Error - accountSources] invalid number of "
                                        "account sources received. At least one should be defined"));
  EXPECT_TRUE(out.Error.empty());
}

TEST(AccountsConfigTest, CustomerProvidedOnlyChecksNothingElse) {
  auto in = ValidInput();
  in.ContentSpec.ZvsAccountConfig.AccountSources = {"customer_provided"};
  // Both an unreadable policy entry and an empty region configuration would give findings if the
  // run went past the source check.
  in.ContentSpec.ZvsAccountConfig.ParticipantRole.IamPolicies = {"nowhere.json"};
  in.ContentSpec.ZvsAccountConfig.RegionConfiguration = {};
  EXPECT_THAT(ValidateContentspecAccountsConfig(in).Findings, IsEmpty());
}

TEST(AccountsConfigTest, InvalidSourceBesideHarborlight) {
  auto in = ValidInput();
  in.ContentSpec.ZvsAccountConfig.AccountSources = {"harborlight", "other"};
  in.ContentSpec.ZvsAccountConfig.RegionConfiguration.MinAccessibleRegions = 0;
  EXPECT_THAT(ValidateContentspecAccountsConfig(in).Findings,
              ElementsAre("[Contentspec Error - accountSources]  other is not a valid account source",
                          "[Contentspec Error - minAccessibleRegions] minAccessibleRegions must be "
                          "at least 1"));
}

TEST(AccountsConfigTest, PolicyCountLimits) {
  const std::string kTooMany = ParticipantRoleError(
      "more than 8 IAM policy statements configured to be attached to accounts' ParticipantRole "
      "(found: 9)");
  const std::string kNone = ParticipantRoleError(
      "no IAM policy statements configured to be attached to account's ParticipantRole (need at "
      "least 1)");
  auto in = ValidInput();
  auto& role = in.ContentSpec.ZvsAccountConfig.ParticipantRole;
  // The same file may be listed several times; each copy is read and checked and gives no finding.
  role.IamPolicies.assign(4, "static/iam/participant.json");
  role.ManagedPolicies.assign(4, "qrn:zvs:iam::zvs:policy/Lab");
  // 4 + 4 = 8 is exactly at the limit; the managed policies are not looked up because cloud checks
  // are off.
  EXPECT_THAT(ValidateContentspecAccountsConfig(in).Findings, IsEmpty());

  role.IamPolicies.assign(5, "static/iam/participant.json");
  // 5 + 4 = 9 gives only the count finding, since the five files are still valid.
  EXPECT_THAT(ValidateContentspecAccountsConfig(in).Findings, ElementsAre(kTooMany));

  role.IamPolicies.clear();
  role.ManagedPolicies.clear();
  // With nothing listed, only the zero-count finding remains and no file is read.
  EXPECT_THAT(ValidateContentspecAccountsConfig(in).Findings, ElementsAre(kNone));
}

// ---- policy files, offline ----

std::vector<std::string> FileFindings(const std::string& entry, const std::string& repo = kRepo) {
  auto in = ValidInput(repo);
  in.ContentSpec.ZvsAccountConfig.ParticipantRole.IamPolicies = {entry};
  auto out = ValidateContentspecAccountsConfig(in);
  // Offline checks never set the error; only cloud failures do.
  EXPECT_TRUE(out.Error.empty());
  return out.Findings;
}

std::string PathFinding(const std::string& entry) {
  return ParticipantRoleError(
      "IAM policy file path failed regex validation. Files are expected to be present under "
      "`static/` directory. Received path: " +
      entry + ". Pattern: ^static\\/([\\w\\-][/.]?)+[\\w\\-]\\.json$");
}

TEST(PolicyFileTest, PathPattern) {
  EXPECT_THAT(FileFindings("static/iam/participant.json"), IsEmpty());
  // Outside static/, or a one-letter name: the finding, and the file is still read.
  EXPECT_THAT(FileFindings("policies/participant.json"),
              ElementsAre(PathFinding("policies/participant.json")));
  // The pattern needs at least two name bytes before ".json", so a one-letter name fails; the
  // fixture file there is valid, so the path finding is the only one.
  EXPECT_THAT(FileFindings("static/p.json"), ElementsAre(PathFinding("static/p.json")));
}

TEST(PolicyFileTest, DotDotNeverLeavesTheRepository) {
  // The rooted entry cleans to "/p.json", which is joined below the source path.
  EXPECT_EQ(RepositoryFilePath("/repo", "static/../../p.json"), "/repo/p.json");
  EXPECT_EQ(RepositoryFilePath("/repo", "/etc/passwd"), "/repo/etc/passwd");
  EXPECT_EQ(RepositoryFilePath("/repo/", "./static//a/./b.json"), "/repo/static/a/b.json");
  // An empty source path yields a relative path.
  EXPECT_EQ(RepositoryFilePath("", "../x.json"), "x.json");
  // p.json at the repository root is found and valid: only the path finding.
  EXPECT_THAT(FileFindings("static/../../p.json"), ElementsAre(PathFinding("static/../../p.json")));
}

TEST(PolicyFileTest, UnreadableFile) {
  // The path matches the pattern, so the read error is the only finding.
  EXPECT_THAT(FileFindings("static/iam/absent.json"),
              ElementsAre(ParticipantRoleError(
                  "error reading ParticipantRole's IAM policies file in the provided path: " +
                  kRepo + "/static/iam/absent.json")));
  // A directory fails the pattern (no ".json") and is rejected by the directory check when read:
  // two findings.
  EXPECT_THAT(FileFindings("static/iam"),
              ElementsAre(PathFinding("static/iam"),
                          ParticipantRoleError("error reading ParticipantRole's IAM policies file "
                                               "in the provided path: " +
                                               kRepo + "/static/iam")));
}

// The fixture references a field the magic-variable record lacks.
TEST(PolicyFileTest, MissingTemplateVariable) {
  EXPECT_THAT(FileFindings("static/iam/missing_var.json"),
              ElementsAre(ParticipantRoleError(
                  "failed to interpolate magic variables in provided IAM policy document: " +
                  kRepo + "/static/iam/missing_var.json")));
}

// The fixture is well-formed JSON that does not unmarshal as a policy, so it gets the generic
// parse message without context.
TEST(PolicyFileTest, NotAPolicy) {
  EXPECT_THAT(FileFindings("static/iam/not_policy.json"),
              ElementsAre(ParticipantRoleError("error parsing IAM policy in file " + kRepo +
                                               "/static/iam/not_policy.json")));
}

TEST(PolicyFileTest, SyntaxErrorNearTheStartShowsTheFirstFortyBytes) {
  auto findings = FileFindings("static/iam/syntax.json");
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_THAT(findings[0], HasSubstr("syntax error '"));
  // The offset is within 20 bytes of the start, so the context is the first 40 bytes.
  EXPECT_THAT(findings[0], HasSubstr("' in file " + kRepo + "/static/iam/syntax.json at near '" +
                                     std::string(R"({"Version" "2012-10-17", "Statement": [{)") +
                                     "'"));
}

TEST(PolicyFileTest, SyntaxErrorContextStartsTwentyBytesBeforeTheOffset) {
  TempRepo repo;
  // The bad byte is the 71st: 70 bytes before it, then "x".
  std::string text = R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": )";
  // The bad byte "x" is at index 70; the context beginning at 51 means the reported offset is 71.
  ASSERT_EQ(text.size(), 70u);
  text += "x, \"Resource\": \"*\"}]}";
  repo.Write("static/iam/late.json", text);
  auto findings = FileFindings("static/iam/late.json", repo.path());
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_THAT(findings[0], HasSubstr("at near '" + text.substr(51, 40) + "'"));

  // Text that ends too early: the offset is the text's length.
  repo.Write("static/iam/short.json", R"({"Version": "2012-10-17", "Statement": [)");
  findings = FileFindings("static/iam/short.json", repo.path());
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_THAT(findings[0], HasSubstr("at near '-17\", \"Statement\": ['"));

  // A byte that is not UTF-8 inside a string is the error's byte, as any
  // other bad byte is.
  text = R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": ")";
  // The opening quote is the 71st byte, so 0xff sits at index 71 inside a string; context from 52
  // means offset 72.
  ASSERT_EQ(text.size(), 71u);
  text += "\xff\", \"Resource\": \"*\"}]}";
  repo.Write("static/iam/latin1.json", text);
  findings = FileFindings("static/iam/latin1.json", repo.path());
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_THAT(findings[0], HasSubstr("at near '" + text.substr(52, 40) + "'"));
  EXPECT_THAT(findings[0], HasSubstr("syntax error 'invalid UTF-8 byte 0xff in string literal'"));
}

std::string PolicyOfCompactedSize(std::size_t n) {
  // Head and tail hold no white space, so the compacted size equals n; n must be at least their
  // combined length.
  std::string head = R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"x:y","Resource":")";
  std::string tail = R"("}]})";
  // Filler bytes go inside the Resource string, so the text remains a valid policy of exactly n
  // bytes.
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

TEST(PolicyFileTest, SizeQuotaIsSixThousandOneHundredFortyFourBytes) {
  TempRepo repo;
  repo.Write("static/iam/small.json", PolicyOfCompactedSize(6143));
  // 6143 is one below the quota, so no finding.
  EXPECT_THAT(FileFindings("static/iam/small.json", repo.path()), IsEmpty());
  // White space does not count.
  repo.Write("static/iam/spaced.json", "  \n" + PolicyOfCompactedSize(6143) + "\n\n");
  // Leading and trailing white space is removed by compaction, so the same policy still passes.
  EXPECT_THAT(FileFindings("static/iam/spaced.json", repo.path()), IsEmpty());
  repo.Write("static/iam/large.json", PolicyOfCompactedSize(6144));
  // At exactly 6144 bytes the >= check reports it.
  EXPECT_THAT(FileFindings("static/iam/large.json", repo.path()),
              ElementsAre(ParticipantRoleError(
                  "IAM policy exceeds quota for PolicySize of 6144 characters: " +
                  repo.Full("static/iam/large.json"))));
}

TEST(PolicyFileTest, HostileFilesGiveFindingsNotCrashes) {
  TempRepo repo;
  // 20 << 20 filler bytes inside a single string.
  repo.Write("static/iam/huge.json", PolicyOfCompactedSize(20 << 20));
  repo.Write("static/iam/deep.json",
             R"({"Statement":{"Effect":"Allow","Condition":{"a":)" + std::string(200000, '[') +
                 std::string(200000, ']') + "}}}");
  // Deep brace nesting ahead of a template action the template parser must handle.
  repo.Write("static/iam/deep_template.json", std::string(100000, '{') + "{{if 1}}" );
  repo.Write("static/iam/latin1.json", "{\"Version\": \"caf\xe9\"}");
  repo.Write("static/iam/binary.json", std::string("\x00\x01\xff\xfe{{", 6));
  repo.Write("static/iam/empty.json", "");
  // Every entry matches the path pattern, so each file must end in exactly one ParticipantRole
  // error finding and no crash.
  for (const char* name : {"huge", "deep", "deep_template", "latin1", "binary", "empty"}) {
    auto findings = FileFindings(std::string("static/iam/") + name + ".json", repo.path());
    EXPECT_EQ(findings.size(), 1u) << name;
    for (const auto& f : findings) EXPECT_THAT(f, HasSubstr("[Contentspec Error - ParticipantRole]"));
  }
}

TEST(PolicyFileTest, LaterFilesAreCheckedAfterAFailingOne) {
  auto in = ValidInput();
  // The first file gives a read finding and the second a parse finding; an offline failure does
  // not stop the loop.
  in.ContentSpec.ZvsAccountConfig.ParticipantRole.IamPolicies = {"static/iam/absent.json",
                                                                 "static/iam/not_policy.json"};
  auto out = ValidateContentspecAccountsConfig(in);
  ASSERT_EQ(out.Findings.size(), 2u);
  EXPECT_THAT(out.Findings[1], HasSubstr("error parsing IAM policy in file"));
}

TEST(InterpolationTest, MagicVariables) {
  auto out = interpolateIAMPolicyTemplateWithMockData(
      "{{.ParticipantRoleQrn}} {{.ParticipantRoleName}} {{.ParticipantAssumedRoleSessionName}} "
      "{{.ParticipantAssumedRoleQrn}} {{.AccountId}}");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out,
            "qrn:zvs:iam::123456789012:role/HrblParticipantRole HrblParticipantRole Participant "
            "qrn:zvs:sts::210987654321:assumed-role/HrblParticipantRole/Participant 123456789012");
  // Braces inside JSON strings are not template delimiters, so the text passes through unchanged.
  EXPECT_EQ(interpolateIAMPolicyTemplateWithMockData("{\"a\": \"} {\"}"), "{\"a\": \"} {\"}");
  // An unknown field fails at execution and an unclosed action fails at parse; both give no value.
  EXPECT_FALSE(interpolateIAMPolicyTemplateWithMockData("{{.Nope}}").has_value());
  EXPECT_FALSE(interpolateIAMPolicyTemplateWithMockData("{{.AccountId").has_value());
}

TEST(CompactTest, RemovesOnlyInsignificantWhiteSpace) {
  // Spaces inside the string and the escaped quote survive; all spaces outside strings go.
  EXPECT_EQ(compactJSON(" { \"a b\" : [ 1 , \"\\\" x\" ] }\n"), R"({"a b":[1,"\" x"]})");
}

// ---- cloud steps, with fakes ----

TEST(ValidateIamPolicyTest, PagesThroughEveryResponse) {
  StrictMock<MockGrantscopeClient> client;
  // Calls must come in the order they are expected: no token first, then each token the previous
  // page returned.
  testing::InSequence seq;
  EXPECT_CALL(client, ValidatePolicy(_,
                                     testing::AllOf(Field(&ValidatePolicyInput::NextToken, std::nullopt),
                                                    Field(&ValidatePolicyInput::PolicyDocument, "{}"),
                                                    Field(&ValidatePolicyInput::PolicyType, "T")),
                                     IsEmpty()))
      .WillOnce(Return(Page({Finding("ERROR", "E1", "first")}, "t1")));
  EXPECT_CALL(client, ValidatePolicy(_, Field(&ValidatePolicyInput::NextToken, "t1"), _))
      .WillOnce(Return(Page({}, "t2")));
  EXPECT_CALL(client, ValidatePolicy(_, Field(&ValidatePolicyInput::NextToken, "t2"), _))
      .WillOnce(Return(Page({Finding("WARNING", "W1", "second"),
                             ValidatePolicyFinding{.FindingType = "SUGGESTION"}})));
  auto out = validateIamPolicy("{}", "label", "T", client);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(*out, ElementsAre("label: [ERROR - E1] first For more details: https://docs.zvscloud.example/f",
                                "label: [WARNING - W1] second For more details: https://docs.zvscloud.example/f",
                                "label: [SUGGESTION - ]  For more details: "));
}

// The first page's finding is lost because a later page failed.
TEST(ValidateIamPolicyTest, ErrorOnALaterPageDropsEveryFinding) {
  StrictMock<MockGrantscopeClient> client;
  EXPECT_CALL(client, ValidatePolicy(_, _, _))
      .WillOnce(Return(Page({Finding("ERROR", "E1", "first")}, "t1")))
      .WillOnce(Return(platform::Fail(Error::New("connection reset"))));
  auto out = validateIamPolicy("{}", "static/x.json", "T", client);
  ASSERT_FALSE(out.has_value());
  // The label appears in the wrapped message.
  EXPECT_EQ(out.error().message(), "failure validating policy static/x.json: connection reset");
}

TEST(ValidateIamPolicyTest, WildcardServiceField) {
  StrictMock<MockGrantscopeClient> client;
  // The service reports one warning; the local wildcard check adds its error afterwards.
  EXPECT_CALL(client, ValidatePolicy(_, _, _)).WillOnce(Return(Page({Finding("WARNING", "W", "svc")})));
  // The fixture contains a resource whose service field is "*".
  const std::string policy = platform::testing::ReadFile(kRepo + "/static/iam/wildcard.json");
  auto out = validateIamPolicy(policy, "p", "IDENTITY_POLICY", client);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(*out, ElementsAre(HasSubstr("[WARNING - W] svc"),
                                "p: [ERROR - MalformedPolicyDocument] Resource vendor must be fully "
                                "qualified and cannot contain regexes: (qrn:zvs:[THIS FIELD CANNOT "
                                "BE *]:...). For more details: "
                                "https://support.zvscloud.example/knowledge-center/"
                                "iam-malformed-policy-document"));
}

TEST(ValidateManagedPoliciesTest, ErrorClasses) {
  StrictMock<MockIAMClient> client;
  auto qrn = [](const char* q) { return Field(&ifaces::GetPolicyInput::PolicyQrn, q); };
  EXPECT_CALL(client, GetPolicy(_, qrn("ok"), _)).WillOnce(Return(ifaces::GetPolicyOutput{}));
  EXPECT_CALL(client, GetPolicy(_, qrn("gone"), _))
      .WillOnce(Return(platform::Fail(
          Error::Wrap("get", ifaces::NewKindError(ifaces::kNoSuchEntityException, "no policy")))));
  EXPECT_CALL(client, GetPolicy(_, qrn("bad-input"), _))
      .WillOnce(Return(platform::Fail(ifaces::NewKindError(ifaces::kInvalidInputException, "x"))));
  EXPECT_CALL(client, GetPolicy(_, qrn("malformed"), _))
      .WillOnce(Return(platform::Fail(ifaces::NewAPIError(ifaces::kValidationError, "bad qrn"))));
  auto out = validateManagedPolicies({"ok", "gone", "bad-input", "malformed"}, client);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(*out,
              ElementsAre("[MANAGED_POLICY] QRN not found when validated against IAM service: gone",
                          "[MANAGED_POLICY] QRN not found when validated against IAM service: bad-input",
                          "[MANAGED_POLICY] Invalid managed policy QRN. You must supply the full QRN "
                          "(qrn:zvs:iam::zvs:policy/PolicyName): malformed"));
}

TEST(ValidateManagedPoliciesTest, UnexpectedErrorStops) {
  StrictMock<MockIAMClient> client;
  EXPECT_CALL(client, GetPolicy(_, _, _))
      .WillOnce(Return(platform::Fail(ifaces::NewAPIError(ifaces::kThrottlingException, "slow"))));
  // Strict mock: the first failure must stop the loop, or the lookup of "never-asked" would fail
  // the test.
  auto out = validateManagedPolicies({"first", "never-asked"}, client);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "policy validation failed on 'first': api error ThrottlingException: slow");
  // The wrap keeps the API code readable from the outer error.
  EXPECT_EQ(ifaces::ErrorCode(out.error()), "ThrottlingException");
}

TEST(ValidateTrustedPrincipalsTest, EmptyListMakesNoCall) {
  // No expectations on a strict mock, so any call fails the test.
  StrictMock<MockGrantscopeClient> client;
  auto out = validateTrustedPrincipals({}, client);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(*out, IsEmpty());
}

TEST(ValidateTrustedPrincipalsTest, DuplicatesComeAfterTheAnalysisFindings) {
  StrictMock<MockGrantscopeClient> client;
  EXPECT_CALL(
      client,
      ValidatePolicy(
          _,
          testing::AllOf(
              Field(&ValidatePolicyInput::PolicyType, "RESOURCE_POLICY"),
              Field(&ValidatePolicyInput::PolicyDocument,
                    R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":)"
                    R"({"Service":["svc.example","svc.example","svc.example"]},)"
                    R"("Action":["sts:AssumeRole"],"Resource":["*"]}]})")),
          _))
      .WillOnce(Return(Page({Finding("SECURITY_WARNING", "S", "trust")})));
  // Three equal principals yield two duplicate findings, placed after the service's finding.
  auto out = validateTrustedPrincipals({"svc.example", "svc.example", "svc.example"}, client);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(*out,
              ElementsAre(HasSubstr("TrustedPrincipals: [SECURITY_WARNING - S] trust"),
                          "[DUPLICATE_PRINCIPAL] Duplicate principal found in trust policy: "
                          "[Type=Service, Principal=svc.example]",
                          "[DUPLICATE_PRINCIPAL] Duplicate principal found in trust policy: "
                          "[Type=Service, Principal=svc.example]"));
}

TEST(AccountsConfigCloudTest, SkipSwitchMakesNoCall) {
  // Clients are given but the switch stays on; strict mocks with no expectations prove nothing is
  // called.
  auto grantscope = std::make_shared<StrictMock<MockGrantscopeClient>>();
  auto iam = std::make_shared<StrictMock<MockIAMClient>>();
  auto in = ValidInput();
  in.GrantscopeClient = grantscope;
  in.IAMClient = iam;
  in.ContentSpec.ZvsAccountConfig.ParticipantRole.ManagedPolicies = {"qrn:zvs:iam::zvs:policy/X"};
  in.ContentSpec.ZvsAccountConfig.ParticipantRole.TrustedPrincipals.Service = {"svc.example",
                                                                               "svc.example"};
  in.ContentSpec.ZvsAccountConfig.ServiceLinkedRoles = {"nope.example"};
  auto out = ValidateContentspecAccountsConfig(in);
  EXPECT_TRUE(out.Error.empty());
  // No duplicate finding without the analysis; the offline warnings stay.
  EXPECT_THAT(out.Findings,
              ElementsAre("[Contentspec Warning - ParticipantRole.TrustedPrincipals.Service] "
                          "abnormal Service Principal specified [svc.example]. This may cause "
                          "deployment errors. Most Servince Principals are post fixed with "
                          ".zvscloud.example",
                          HasSubstr("[svc.example]"),
                          "[Contentspec Warning - ServiceLinkedRoles] abnormal Service Linked Role "
                          "requested [nope.example]. This may cause event deployment errors, "
                          "consult https://docs.zvscloud.example/iam/reference/"
                          "services-that-work-with-iam.html"));
}

TEST(AccountsConfigCloudTest, FullRunSendsTheInterpolatedPolicy) {
  auto grantscope = std::make_shared<StrictMock<MockGrantscopeClient>>();
  auto iam = std::make_shared<StrictMock<MockIAMClient>>();
  auto in = ValidInput();
  in.SkipZVSChecks = false;
  in.GrantscopeClient = grantscope;
  in.IAMClient = iam;
  in.ContentSpec.ZvsAccountConfig.ParticipantRole.ManagedPolicies = {"qrn:zvs:iam::zvs:policy/X"};
  // The file's text with the mock values in place, white space and all.
  std::string interpolated = platform::testing::ReadFile(kRepo + "/static/iam/participant.json");
  const std::string marker = "{{.AccountId}}";
  ASSERT_NE(interpolated.find(marker), std::string::npos);
  interpolated.replace(interpolated.find(marker), marker.size(), "123456789012");
  // The indented text shows the policy is sent as written, not compacted.
  ASSERT_NE(interpolated.find("\n  "), std::string::npos);
  // Calls follow the step order: identity policy, managed policy lookup, trust policy.
  testing::InSequence seq;
  EXPECT_CALL(*grantscope,
              ValidatePolicy(_,
                             testing::AllOf(Field(&ValidatePolicyInput::PolicyType, "IDENTITY_POLICY"),
                                            Field(&ValidatePolicyInput::PolicyDocument, interpolated)),
                             _))
      .WillOnce(Return(Page({Finding("ERROR", "INVALID_SERVICE_IN_ACTION", "svc")})));
  EXPECT_CALL(*iam, GetPolicy(_, _, _)).WillOnce(Return(ifaces::GetPolicyOutput{}));
  EXPECT_CALL(*grantscope, ValidatePolicy(_, Field(&ValidatePolicyInput::PolicyType, "RESOURCE_POLICY"), _))
      .WillOnce(Return(Page({})));
  auto out = ValidateContentspecAccountsConfig(in);
  EXPECT_TRUE(out.Error.empty());
  // The valid trusted principal adds no warning; the finding's label is the file's full path.
  EXPECT_THAT(out.Findings, ElementsAre(kRepo + "/static/iam/participant.json: [ERROR - "
                                                "INVALID_SERVICE_IN_ACTION] svc For more details: "
                                                "https://docs.zvscloud.example/f"));
}

// Without a grantscope client the file analysis and trust steps are skipped while the IAM step
// runs.
TEST(AccountsConfigCloudTest, AbsentClientSkipsOnlyItsSteps) {
  auto iam = std::make_shared<StrictMock<MockIAMClient>>();
  auto in = ValidInput();
  in.SkipZVSChecks = false;
  in.IAMClient = iam;
  in.ContentSpec.ZvsAccountConfig.ParticipantRole.ManagedPolicies = {"gone"};
  in.ContentSpec.ZvsAccountConfig.ParticipantRole.TrustedPrincipals.Service = {
      "qubex.zvscloud.example", "qubex.zvscloud.example"};
  EXPECT_CALL(*iam, GetPolicy(_, _, _))
      .WillOnce(Return(platform::Fail(ifaces::NewKindError(ifaces::kNoSuchEntityException, "x"))));
  auto out = ValidateContentspecAccountsConfig(in);
  EXPECT_TRUE(out.Error.empty());
  // The duplicated principal gives no finding because the trust step was skipped.
  EXPECT_THAT(out.Findings,
              ElementsAre("[MANAGED_POLICY] QRN not found when validated against IAM service: gone"));
}

TEST(AccountsConfigCloudTest, FailedPolicyAnalysisEndsTheValidation) {
  auto grantscope = std::make_shared<StrictMock<MockGrantscopeClient>>();
  auto in = ValidInput();
  in.SkipZVSChecks = false;
  in.GrantscopeClient = grantscope;
  in.ContentSpec.ZvsAccountConfig.ParticipantRole.IamPolicies = {
      "policies/participant.json", "static/iam/participant.json", "static/iam/absent.json"};
  // An empty region configuration would add findings if the run got that far.
  in.ContentSpec.ZvsAccountConfig.RegionConfiguration = {};
  EXPECT_CALL(*grantscope, ValidatePolicy(_, _, _))
      .WillOnce(Return(platform::Fail(Error::New("dial tcp: timeout"))));
  auto out = ValidateContentspecAccountsConfig(in);
  EXPECT_EQ(out.Error.message(),
            "failure validating policy " + kRepo + "/policies/participant.json: dial tcp: timeout");
  EXPECT_THAT(out.Findings,
              ElementsAre(PathFinding("policies/participant.json"),
                          ParticipantRoleError("internal error encountered while attempting to "
                                               "validate policy using grantscope. Please try again "
                                               "later.")));
}

TEST(AccountsConfigCloudTest, FailedManagedPolicyLookupEndsTheValidation) {
  auto iam = std::make_shared<StrictMock<MockIAMClient>>();
  auto grantscope = std::make_shared<StrictMock<MockGrantscopeClient>>();
  auto in = ValidInput();
  in.SkipZVSChecks = false;
  in.IAMClient = iam;
  in.GrantscopeClient = grantscope;
  in.ContentSpec.ZvsAccountConfig.ParticipantRole.IamPolicies = {"static/p.json"};
  // "gone" alone would give a not-found finding, but the failure on "boom" discards it.
  in.ContentSpec.ZvsAccountConfig.ParticipantRole.ManagedPolicies = {"gone", "boom"};
  in.ContentSpec.ZvsAccountConfig.RegionConfiguration = {};
  // The service-linked role warning and region findings would appear if the run continued.
  in.ContentSpec.ZvsAccountConfig.ServiceLinkedRoles = {"nope"};
  // One analysis call only: the trust step never runs after the managed-policy failure.
  EXPECT_CALL(*grantscope, ValidatePolicy(_, _, _)).WillOnce(Return(Page({})));
  EXPECT_CALL(*iam, GetPolicy(_, Field(&ifaces::GetPolicyInput::PolicyQrn, "gone"), _))
      .WillOnce(Return(platform::Fail(ifaces::NewKindError(ifaces::kNoSuchEntityException, "x"))));
  EXPECT_CALL(*iam, GetPolicy(_, Field(&ifaces::GetPolicyInput::PolicyQrn, "boom"), _))
      .WillOnce(Return(platform::Fail(Error::New("socket closed"))));
  auto out = ValidateContentspecAccountsConfig(in);
  EXPECT_EQ(out.Error.message(), "policy validation failed on 'boom': socket closed");
  // The step's own findings are dropped; nothing after it runs.
  EXPECT_THAT(out.Findings,
              ElementsAre(PathFinding("static/p.json"),
                          ParticipantRoleError("internal error encountered while attempting to "
                                               "validate managed policies. Please try again later.")));
}

TEST(AccountsConfigCloudTest, FailedTrustPolicyAnalysisEndsTheValidation) {
  auto grantscope = std::make_shared<StrictMock<MockGrantscopeClient>>();
  auto in = ValidInput();
  in.SkipZVSChecks = false;
  in.GrantscopeClient = grantscope;
  in.ContentSpec.ZvsAccountConfig.RegionConfiguration = {};
  // The identity policy's finding is kept because it was added before the trust step failed.
  EXPECT_CALL(*grantscope, ValidatePolicy(_, Field(&ValidatePolicyInput::PolicyType, "IDENTITY_POLICY"), _))
      .WillOnce(Return(Page({Finding("SUGGESTION", "S", "s")})));
  EXPECT_CALL(*grantscope, ValidatePolicy(_, Field(&ValidatePolicyInput::PolicyType, "RESOURCE_POLICY"), _))
      .WillOnce(Return(platform::Fail(ifaces::NewAPIError("InternalFailure", "oops"))));
  auto out = ValidateContentspecAccountsConfig(in);
  EXPECT_EQ(out.Error.message(),
            "error encountered while attempting to validate trust policies: failure validating "
            "policy TrustedPrincipals: api error InternalFailure: oops");
  EXPECT_THAT(out.Findings,
              ElementsAre(HasSubstr("[SUGGESTION - S] s"),
                          ParticipantRoleError("internal error encountered while attempting to "
                                               "validate trusted principals.")));
}

}  // namespace
}  // namespace accountsconfig
