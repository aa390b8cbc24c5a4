/*
 * Tests pin down the content-spec YAML readers (header, V1 and V2), the V1-to-V2 conversion, the
 * questions that decide which validations must run, the summary and its JSON form, and the lenient
 * IAM policy JSON readers. Fixture files come from testdata/contentspec under the source tree, and
 * inline YAML covers the edge cases. Many error messages are compared word for word, so any change
 * in wording must be made here too. Several tests rely on a "written" flag on lists and maps,
 * which separates a key that was given, even empty, from one that was absent or null.
 */
#include "contentspec/contentspec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "platform/testing/read_file.h"

namespace contentspec {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The directory comes from the PREVIEWS_SOURCE_DIR macro. A missing file is a non-fatal failure
// that names the file, and the read is still attempted after it.
std::string Fixture(const std::string& name) {
  const std::string path = std::string(PREVIEWS_SOURCE_DIR) + "/testdata/contentspec/" + name;
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << name;
  return platform::testing::ReadFile(path);
}

// Reads strictly and records a non-fatal failure carrying the reader's message, then returns
// whatever was filled in, so the caller's checks still run on a partial spec.
ContentSpecV2 ReadV2(const std::string& text) {
  ContentSpecV2 spec;
  platform::Error err = UnmarshalContentSpecV2(text, spec, /*strict=*/true);
  EXPECT_FALSE(err) << err.message();
  return spec;
}

// The comparison is in order, so "1.0" must come before "2.0".
TEST(ContentSpecVersions, SupportedInOrder) {
  EXPECT_THAT(GetSupportedContentSpecVersions(), ElementsAre("1.0", "2.0"));
}

// Walks every record of the full fixture, so adding a field to the fixture or to the reader should
// add a check here.
TEST(ContentSpecV2Reader, ReadsEveryRecord) {
  ContentSpecV2 spec = ReadV2(Fixture("v2_full.yaml"));
  EXPECT_EQ(spec.Version, "2.0");
  EXPECT_EQ(spec.DefaultLocaleCode, "en");
  EXPECT_THAT(spec.LocaleCodes, ElementsAre("en-US", "ja"));

  // The fixture gives a params key, so the map is marked written as well as filled.
  EXPECT_TRUE(spec.Params.written);
  // Scalars keep their YAML types: 90 is held as an integer and 1.0 as a float.
  EXPECT_EQ(spec.Params.at("courseLength"), platform::YamlValue(90));
  EXPECT_EQ(spec.Params.at("ratio"), platform::YamlValue(1.0));
  // The second tag is held as the text "2", not as an integer.
  EXPECT_EQ(spec.Params.at("tags"), platform::YamlValue(platform::YamlValue::Sequence{
                                        platform::YamlValue("intro"), platform::YamlValue("2")}));
  ASSERT_EQ(spec.AdditionalLinks.size(), 1u);
  EXPECT_EQ(spec.AdditionalLinks[0].Title, "Docs");
  EXPECT_EQ(spec.AdditionalLinks[0].Link, "https://docs.example.com");

  const ContentSpecV2ZvsAccountConfig& acc = spec.ZvsAccountConfig;
  EXPECT_THAT(acc.AccountSources, ElementsAre("Harborlight", "CustomerProvided"));
  EXPECT_EQ(acc.RegionConfiguration.MinAccessibleRegions, 1);
  EXPECT_EQ(acc.RegionConfiguration.MaxAccessibleRegions, 3);
  EXPECT_THAT(acc.RegionConfiguration.AccessibleRegions.Required, ElementsAre("us-east-1"));
  // Recommended was given, and the JSON check below shows it prints as [] where unwritten lists
  // print null.
  EXPECT_TRUE(acc.RegionConfiguration.AccessibleRegions.Recommended.written);
  EXPECT_THAT(acc.RegionConfiguration.AccessibleRegions.Optional,
              ElementsAre("eu-west-1", "ap-south-1"));
  // This list was not given, so it stays unwritten and prints as null.
  EXPECT_FALSE(acc.RegionConfiguration.DeployableRegions.Optional.written);
  EXPECT_THAT(acc.ParticipantRole.TrustedPrincipals.Service, ElementsAre("svc.example"));
  EXPECT_THAT(acc.ParticipantRole.ManagedPolicies,
              ElementsAre("qrn:zvs:iam::zvs:policy/ReadOnly"));
  EXPECT_THAT(acc.ParticipantRole.IamPolicies, ElementsAre("static/iam/participant.json"));
  // An empty but written list is kept apart from an absent one, and the account-settings question
  // counts it.
  EXPECT_TRUE(acc.ServiceLinkedRoles.empty());
  EXPECT_TRUE(acc.ServiceLinkedRoles.written);
  EXPECT_TRUE(acc.QubexKeyPair);

  const ContentSpecV2Infrastructure& inf = spec.Infrastructure;
  ASSERT_EQ(inf.TrelliqTemplates.size(), 1u);
  const ContentSpecV2TrelliqTemplate& t = inf.TrelliqTemplates[0];
  EXPECT_EQ(t.TemplateLocation, "static/tqx/main.yaml");
  EXPECT_EQ(t.Label, "Main");
  ASSERT_EQ(t.Parameters.size(), 1u);
  EXPECT_EQ(t.Parameters[0].TemplateParameter, "Size");
  EXPECT_EQ(t.Parameters[0].DefaultValue, "small");
  EXPECT_TRUE(t.Parameters[0].UserOverridable);
  ASSERT_EQ(t.Tags.size(), 1u);
  EXPECT_EQ(t.Tags[0].Key, "team");
  EXPECT_EQ(t.Tags[0].Value, "blue");
  EXPECT_THAT(t.ParticipantVisibleStackOutputs, ElementsAre("Url"));
  EXPECT_EQ(inf.ExternalLifecycleNotificationBusQrn, "qrn:zvs:bus::1:default");
  // Requirements compare as {type, quantity} pairs.
  EXPECT_THAT(inf.RequiredCapabilities.Gpu.QubexRequirements,
              ElementsAre(ContentSpecV2CapabilityRequirement{"gpu-small", 2}));
  EXPECT_THAT(inf.RequiredCapabilities.Gpu.CognivarRequirements,
              ElementsAre(ContentSpecV2CapabilityRequirement{"endpoint/ml.g5.large", 1}));
  // at() throws on a missing key, so these lines also prove that both resource keys were read,
  // including the empty "wardnix" one.
  EXPECT_THAT(inf.RequiredResources.at("cognivar"),
              ElementsAre(RequiredResourceConfiguration{"endpoint/ml.g5.large", 2}));
  EXPECT_TRUE(inf.RequiredResources.at("wardnix").empty());

  // A given central-account record is present even though it holds no templates.
  ASSERT_TRUE(spec.CentralAccountInfrastructure.has_value());
  EXPECT_TRUE(spec.CentralAccountInfrastructure->TrelliqTemplates.empty());

  ASSERT_EQ(spec.EventParameters.size(), 2u);
  const EventParameter& team = spec.EventParameters.at("team");
  EXPECT_EQ(team.Label, "Team");
  EXPECT_EQ(team.Description, "Pick a team");
  EXPECT_EQ(team.Type, "options");
  // Constraints are optionals: an unset pattern is empty, and Min and Max compare against plain
  // integers.
  EXPECT_FALSE(team.Constraints.Pattern.has_value());
  EXPECT_EQ(team.Constraints.Min, 1);
  EXPECT_EQ(team.Constraints.Max, 2);
  // The default value keeps its sequence shape and is not turned into text.
  EXPECT_EQ(team.DefaultValue,
            platform::YamlValue(platform::YamlValue::Sequence{platform::YamlValue("red")}));
  EXPECT_THAT(team.Columns, ElementsAre("colour"));
  ASSERT_EQ(team.Options.size(), 1u);
  EXPECT_EQ(team.Options[0].Value, "red");
  EXPECT_EQ(team.Options[0].ResourceType, "content");
  EXPECT_EQ(team.Options[0].Metadata.at("colour"), "#f00");
  // Read as written; whether it is accepted is the validator's business.
  EXPECT_EQ(team.MutableBefore, "Provision");

  const EventParameter& seats = spec.EventParameters.at("seats");
  EXPECT_EQ(seats.Constraints.Pattern, "^[0-9]+$");
  EXPECT_FALSE(seats.Constraints.Min.has_value());
  ASSERT_TRUE(seats.DefaultValue.is_float());
  // NaN is never equal to itself, so the test checks the type and then uses isnan instead of
  // comparing values.
  EXPECT_TRUE(std::isnan(seats.DefaultValue.as_float()));
  // An absent MutableBefore reads as the empty text.
  EXPECT_EQ(seats.MutableBefore, "");
  // Options was not given, so it stays unwritten.
  EXPECT_FALSE(seats.Options.written);
}

// The strict reader names only the field and its line. The check for "contentspec." makes sure
// that no qualified record name leaks into the message.
TEST(ContentSpecV2Reader, UndeclaredKeyNamesKeyAndLineButNoType) {
  const std::string text = Fixture("v2_undeclared_nested.yaml");
  ContentSpecV2 spec;
  platform::Error err = UnmarshalContentSpecV2(text, spec, /*strict=*/true);
  EXPECT_EQ(err.message(),
            "failed unmarshaling contentspec: yaml: unmarshal errors:\n"
            "  line 7: field services not found");
  EXPECT_THAT(err.message(), Not(HasSubstr("contentspec.")));

  // The header reader only looks at the version.
  ContentSpecHeader header;
  // The header reader succeeds on the same text because it ignores every key except version.
  EXPECT_FALSE(UnmarshalContentSpecHeader(text, header));
  EXPECT_EQ(header.Version, "2.0");

  ContentSpecV2 lenient;
  // Lenient reading skips the undeclared key and reports nothing.
  EXPECT_FALSE(UnmarshalContentSpecV2(text, lenient, /*strict=*/false));
}

// Every bad value adds its own line, so reading goes on past the first error. The target is given
// in plain words (an integer, a flag, a list) in place of a type name.
TEST(ContentSpecV2Reader, TypeNamesAreCutFromEveryLine) {
  ContentSpecV2 spec;
  platform::Error err = UnmarshalContentSpecV2(Fixture("wrong_types.yaml"), spec, true);
  EXPECT_EQ(err.message(),
            "failed unmarshaling contentspec: yaml: unmarshal errors:\n"
            "  line 5: cannot unmarshal !!str `two` into an integer\n"
            "  line 6: cannot unmarshal !!str `yes` into a flag (true or false)\n"
            "  line 7: cannot unmarshal !!str `en` into a list");
}

// A record written as a scalar is described as "a mapping " with a trailing space left where the
// type name was cut. The test pins that space, and the unknown key on the next line is still
// reported after it.
TEST(ContentSpecV2Reader, RecordWrittenAsScalarLosesItsTypeName) {
  ContentSpecV2 spec;
  platform::Error err =
      UnmarshalContentSpecV2("version: '2.0'\ninfrastructure: none\nfoo: 1\n", spec, true);
  EXPECT_EQ(err.message(),
            "failed unmarshaling contentspec: yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!str `none` into a mapping \n"
            "  line 3: field foo not found");
}

// Only the prefix is pinned; the line and column text after it comes from the YAML parser.
TEST(ContentSpecV2Reader, SyntaxErrorIsReported) {
  ContentSpecV2 spec;
  platform::Error err = UnmarshalContentSpecV2("version: [2.0\n", spec, true);
  EXPECT_THAT(err.message(), ::testing::StartsWith("failed unmarshaling contentspec: yaml: line "));
}

// Bytes that are not text still give the wrapped error and do not crash; only the prefix is
// checked.
TEST(ContentSpecV2Reader, BinaryFileIsAnError) {
  ContentSpecV2 spec;
  std::string binary("\x00\x01\x02\xff\xfe", 5);
  EXPECT_THAT(UnmarshalContentSpecV2(binary, spec, true).message(),
              ::testing::StartsWith("failed unmarshaling contentspec: "));
}

// The version is always kept as written text: unquoted 2.0 gives "2.0", 2.00 keeps both zeros, and
// 2 stays "2". A null version, empty input and a missing key each give "" with no error.
TEST(ContentSpecHeaderReader, VersionsAreTexts) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"version: \"2.0\"\n", "2.0"},
      {"version: 2.0\n", "2.0"},
      {"version: 1.0\n", "1.0"},
      {"version: 2\n", "2"},
      {"version: 2.00\n", "2.00"},
      {"version: ~\n", ""},
      {"", ""},
      {"other: 1\n", ""},
  };
  for (const Case& c : cases) {
    ContentSpecHeader h;
    platform::Error err = UnmarshalContentSpecHeader(c.text, h);
    EXPECT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(h.Version, c.want) << c.text;
  }
  ContentSpecHeader h;
  // A successful read gives an error whose message is empty.
  EXPECT_EQ(UnmarshalContentSpecHeader(Fixture("version_2_no_point.yaml"), h).message(), "");
  EXPECT_EQ(h.Version, "2");
}

// A list where the version scalar should be fails with the header prefix, and the YAML parser's
// error is kept as the cause.
TEST(ContentSpecHeaderReader, FailureIsWrapped) {
  ContentSpecHeader h;
  platform::Error err = UnmarshalContentSpecHeader("version: [1]\n", h);
  EXPECT_THAT(err.message(),
              ::testing::StartsWith("failed unmarshaling contentspec header: yaml: "));
  ASSERT_NE(err.cause(), nullptr);
  // A top-level list in place of a mapping also fails with the header prefix.
  err = UnmarshalContentSpecHeader("- a list\n", h);
  EXPECT_THAT(err.message(), ::testing::StartsWith("failed unmarshaling contentspec header: "));
}

// The V1 fixture gives "en-us" as its language code, which becomes the V2 default locale "en". The
// locale list is compared in any order.
TEST(ContentSpecV1Reader, ConvertsToV2) {
  ContentSpecV1 v1;
  platform::Error err = UnmarshalContentSpecV1(Fixture("v1_languages.yaml"), v1, true);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(v1.LanguageCode, "en-us");
  EXPECT_EQ(v1.Languages.at("ja").LanguageName, "日本語");
  EXPECT_EQ(v1.Languages.at("ja").Weight, 2);

  ContentSpecV2 v2 = ConvertContentSpecV1ToV2(v1);
  EXPECT_EQ(v2.Version, "2.0");
  EXPECT_EQ(v2.DefaultLocaleCode, "en");
  EXPECT_THAT(v2.LocaleCodes, UnorderedElementsAre("en", "ja"));
  // Params are carried over unchanged, written flag included.
  EXPECT_EQ(v2.Params, v1.Params);
  EXPECT_TRUE(v2.Params.written);
  // A converted spec has no account, central-account or event-parameter settings, so none of those
  // validations is needed.
  EXPECT_FALSE(AccountsConfigAndInfrastructureValidationRequired(v2));
  EXPECT_FALSE(CentralAccountValidationRequired(v2));
  EXPECT_FALSE(EventParametersValidationRequired(v2));
}

// Strict V1 reading does not know V2-only keys such as defaultLocaleCode.
TEST(ContentSpecV1Reader, RejectsV2KeysWhenStrict) {
  ContentSpecV1 v1;
  platform::Error err =
      UnmarshalContentSpecV1("version: '1.0'\ndefaultLocaleCode: en\n", v1, true);
  EXPECT_EQ(err.message(),
            "failed unmarshaling contentspec: yaml: unmarshal errors:\n"
            "  line 2: field defaultLocaleCode not found");
}

// Taken together, the cases show the rule: a null or empty mapping does not count, an empty list
// counts only when written, qubexKeyPair counts only when true, a zero minAccessibleRegions does
// not count while a maximum of 2 does, and an empty nested mapping does not count.
TEST(ContentSpecQuestions, AccountSettingsPresence) {
  struct Case {
    const char* yaml;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"zvsAccountConfig: {}", false},
      {"zvsAccountConfig: ~", false},
      {"zvsAccountConfig:\n  serviceLinkedRoles: []", true},
      {"zvsAccountConfig:\n  serviceLinkedRoles: ~", false},
      {"zvsAccountConfig:\n  accountSources: []", true},
      {"zvsAccountConfig:\n  qubexKeyPair: false", false},
      {"zvsAccountConfig:\n  qubexKeyPair: true", true},
      {"zvsAccountConfig:\n  regionConfiguration: {minAccessibleRegions: 0}", false},
      {"zvsAccountConfig:\n  regionConfiguration: {maxAccessibleRegions: 2}", true},
      {"zvsAccountConfig:\n  regionConfiguration: {deployableRegions: {optional: []}}", true},
      {"zvsAccountConfig:\n  regionConfiguration: {accessibleRegions: {}}", false},
      {"zvsAccountConfig:\n  participantRole: {trustedPrincipals: {service: []}}", true},
      {"zvsAccountConfig:\n  participantRole: {trustedPrincipals: {}}", false},
      {"zvsAccountConfig:\n  participantRole: {managedPolicies: []}", true},
      {"zvsAccountConfig:\n  participantRole: {iamPolicies: [static/p.json]}", true},
  };
  for (const Case& c : cases) {
    ContentSpecV2 spec = ReadV2(c.yaml);
    EXPECT_EQ(AccountsConfigAndInfrastructureValidationRequired(spec), c.want) << c.yaml;
  }
  // Built by hand: a non-empty list counts without the written flag.
  ContentSpecV2 spec;
  spec.ZvsAccountConfig.AccountSources = {"harborlight"};
  EXPECT_TRUE(AccountsConfigAndInfrastructureValidationRequired(spec));
}

// An empty mapping counts as a central-account record, but null or a bare key does not. Event
// parameters count only when there is at least one entry.
TEST(ContentSpecQuestions, CentralAccountAndEventParameters) {
  EXPECT_TRUE(CentralAccountValidationRequired(ReadV2("centralAccountInfrastructure: {}")));
  EXPECT_FALSE(CentralAccountValidationRequired(ReadV2("centralAccountInfrastructure: ~")));
  EXPECT_FALSE(CentralAccountValidationRequired(ReadV2("centralAccountInfrastructure:")));
  EXPECT_FALSE(CentralAccountValidationRequired(ReadV2("version: '2.0'")));
  EXPECT_TRUE(EventParametersValidationRequired(ReadV2("eventParameters: {p: {}}")));
  EXPECT_FALSE(EventParametersValidationRequired(ReadV2("eventParameters: {}")));
  EXPECT_FALSE(EventParametersValidationRequired(ReadV2("")));
}

// The default value keeps its YAML type whatever the declared type says: "c" is declared integer
// but stays the float 5.0. Only true and false read as flags, so yes stays text, and a null
// default or a missing one both read as null.
TEST(ContentSpecEventParameters, DefaultValuesKeepTheirTypes) {
  ContentSpecV2 spec = ReadV2(
      "eventParameters:\n"
      "  a: {type: string, defaultValue: '5'}\n"
      "  b: {type: integer, defaultValue: 5}\n"
      "  c: {type: integer, defaultValue: 5.0}\n"
      "  d: {type: boolean, defaultValue: true}\n"
      "  e: {type: boolean, defaultValue: yes}\n"
      "  f: {type: string, defaultValue: ~}\n"
      "  g: {type: string}\n"
      "  h: {type: options, defaultValue: {1: x}}\n");
  const auto& p = spec.EventParameters;
  EXPECT_EQ(p.at("a").DefaultValue, platform::YamlValue("5"));
  EXPECT_EQ(p.at("b").DefaultValue, platform::YamlValue(5));
  EXPECT_EQ(p.at("c").DefaultValue, platform::YamlValue(5.0));
  EXPECT_EQ(p.at("d").DefaultValue, platform::YamlValue(true));
  EXPECT_EQ(p.at("e").DefaultValue, platform::YamlValue("yes"));
  EXPECT_TRUE(p.at("f").DefaultValue.is_null());
  EXPECT_TRUE(p.at("g").DefaultValue.is_null());
  ASSERT_TRUE(p.at("h").DefaultValue.is_mapping());
  // Mapping keys keep their types too: the key 1 is an integer, not text.
  EXPECT_TRUE(p.at("h").DefaultValue.as_mapping()[0].first.is_int());
}

// Min and Max are 32-bit: 2147483648 is one past INT32_MAX and is rejected with its line, while
// INT32_MIN is accepted.
TEST(ContentSpecEventParameters, ConstraintsAre32Bit) {
  ContentSpecV2 spec;
  platform::Error err = UnmarshalContentSpecV2(
      "eventParameters:\n  p:\n    constraints: {min: 2147483648}\n", spec, true);
  EXPECT_THAT(err.message(), HasSubstr("line 3: integer `2147483648` is out of range"));
  spec = ReadV2("eventParameters:\n  p:\n    constraints: {min: -2147483648, max: 0}\n");
  EXPECT_EQ(spec.EventParameters.at("p").Constraints.Min, INT32_MIN);
  EXPECT_EQ(spec.EventParameters.at("p").Constraints.Max, 0);
}

// Params are written only when the key holds a mapping, even an empty one; null counts as absent.
TEST(ContentSpecParams, AbsentDiffersFromEmpty) {
  EXPECT_FALSE(ReadV2("version: '2.0'").Params.written);
  EXPECT_FALSE(ReadV2("params: ~").Params.written);
  EXPECT_TRUE(ReadV2("params: {}").Params.written);
}

// The form is "[Contentspec <level> - <field>] <text>". The text is put in as it is, so a leading
// space gives two spaces after the bracket.
TEST(ConstructFindingMessage, FillsTheForm) {
  EXPECT_EQ(ConstructFindingMessage("Error", "ParticipantRole", "no policies"),
            "[Contentspec Error - ParticipantRole] no policies");
  EXPECT_EQ(ConstructFindingMessage(kContentSpecLogLevelError, "accountSources",
                                    " x is not a valid account source"),
            "[Contentspec Error - accountSources]  x is not a valid account source");
}

// The summary copies values from the full fixture. CentralAccountRequired is true because the
// fixture gives a central-account record.
TEST(ContentSpecV2Summary, TakesValuesFromTheSpec) {
  ContentSpecV2 spec = ReadV2(Fixture("v2_full.yaml"));
  ContentSpecV2Summary s = NewContentSpecV2Summary(spec);
  EXPECT_EQ(s.MinAccessibleRegions, 1);
  EXPECT_EQ(s.MaxAccessibleRegions, 3);
  EXPECT_THAT(s.AccessibleRegions.Optional, ElementsAre("eu-west-1", "ap-south-1"));
  EXPECT_THAT(s.DeployableRegions.Required, ElementsAre("us-east-1"));
  EXPECT_THAT(s.LocaleCodes, ElementsAre("en-US", "ja"));
  EXPECT_THAT(s.AccountSources, ElementsAre("Harborlight", "CustomerProvided"));
  EXPECT_THAT(s.GpuQubexRequirements, ElementsAre(ContentSpecV2CapabilityRequirement{"gpu-small", 2}));
  EXPECT_EQ(s.GpuCognivarRequirements.size(), 1u);
  EXPECT_TRUE(s.QubexKeyPair);
  EXPECT_TRUE(s.CentralAccountRequired);

  // The key order and spelling are pinned: the summary uses lower camel keys while region lists
  // use Required, Recommended and Optional. The written empty Recommended prints [], and unwritten
  // lists print null.
  EXPECT_EQ(ToJson(s).dump(),
            R"({"minAccessibleRegions":1,"maxAccessibleRegions":3,)"
            R"("accessibleRegions":{"Required":["us-east-1"],"Recommended":[],"Optional":["eu-west-1","ap-south-1"]},)"
            R"("localeCodes":["en-US","ja"],)"
            R"("deployableRegions":{"Required":["us-east-1"],"Recommended":null,"Optional":null},)"
            R"("accountSources":["Harborlight","CustomerProvided"],)"
            R"("gpuQubexRequirements":[{"Type":"gpu-small","Quantity":2}],)"
            R"("gpuCognivarRequirements":[{"Type":"endpoint/ml.g5.large","Quantity":1}],)"
            R"("qubexKeyPair":true,"centralAccountRequired":true})");
}

// TrustedPrincipals prints as {} when no principal list was given, and only the lists that were
// given appear. MutableBefore is printed as it was read.
TEST(ContentSpecV2Json, TrustedPrincipalsLeftOutWhenEmpty) {
  ContentSpecV2 spec = ReadV2("zvsAccountConfig: {participantRole: {}}");
  nlohmann::ordered_json j = ToJson(spec);
  EXPECT_EQ(j["ZvsAccountConfig"]["ParticipantRole"]["TrustedPrincipals"].dump(), "{}");
  spec = ReadV2(Fixture("v2_full.yaml"));
  j = ToJson(spec);
  EXPECT_EQ(j["ZvsAccountConfig"]["ParticipantRole"]["TrustedPrincipals"].dump(),
            R"({"Service":["svc.example"]})");
  EXPECT_EQ(j["EventParameters"]["team"]["MutableBefore"], "Provision");
  EXPECT_TRUE(j["CentralAccountInfrastructure"].is_object());
}

// ---- IAM policy files ---------------------------------------------------

TEST(IamStringOrSlice, ReadsStringOrListOfStrings) {
  // A string becomes a list of one, and an array is kept only when every item is a string.
  // Anything else, null included, fails with one fixed message.
  struct Case {
    const char* json;
    bool ok;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"("sts:AssumeRole")", true, {"sts:AssumeRole"}},
      {R"(["a", "b"])", true, {"a", "b"}},
      {R"([])", true, {}},
      {R"(5)", false, {}},
      {R"(null)", false, {}},
      {R"({"a": "b"})", false, {}},
      {R"(["a", 5])", false, {}},
      {R"(true)", false, {}},
  };
  for (const Case& c : cases) {
    IamStringOrSlice out;
    // The inputs go straight to the JSON parser, which throws on invalid JSON, so each case must
    // be valid JSON.
    platform::Error err = ReadIamStringOrSlice(nlohmann::json::parse(c.json), out);
    if (c.ok) {
      EXPECT_FALSE(err) << c.json;
      EXPECT_EQ(out, c.want) << c.json;
    } else {
      EXPECT_EQ(err.message(), "field neither slice or string") << c.json;
    }
  }
}

// A single statement object and a single Action string read the same as their one-item list forms.
TEST(IamPolicy, ActionAsTextReadsLikeAListOfOne) {
  IamPolicy one, list;
  ASSERT_FALSE(UnmarshalIamPolicy(
      R"({"Version":"2012-10-17","Statement":{"Effect":"Allow","Action":"blobvane:Get","Resource":"*"}})",
      one));
  ASSERT_FALSE(UnmarshalIamPolicy(
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["blobvane:Get"],"Resource":["*"]}]})",
      list));
  ASSERT_EQ(one.Statement.size(), 1u);
  EXPECT_EQ(one.Version, "2012-10-17");
  EXPECT_EQ(one.Statement[0].Effect, "Allow");
  EXPECT_EQ(one.Statement[0].Action, list.Statement[0].Action);
  EXPECT_EQ(one.Statement[0].Resource, IamStringOrSlice{"*"});
}

// The "Unknown" key is ignored, and Condition keeps raw JSON that can be indexed by key.
TEST(IamPolicy, ReadsEveryStatementField) {
  IamPolicy p;
  ASSERT_FALSE(UnmarshalIamPolicy(R"({"Statement":[{"Sid":"S1","Effect":"Deny",
      "NotAction":"iam:*","NotResource":["qrn:a","qrn:b"],
      "Condition":{"StringEquals":{"k":"v"}},"Unknown":1}]})",
                                  p));
  const IamPolicyStatement& s = p.Statement.at(0);
  EXPECT_EQ(s.Sid, "S1");
  EXPECT_EQ(s.NotAction, IamStringOrSlice{"iam:*"});
  EXPECT_EQ(s.NotResource, (IamStringOrSlice{"qrn:a", "qrn:b"}));
  EXPECT_EQ(s.Condition.at("StringEquals")["k"], "v");
}

// Whether the Statement value itself or a list field inside it is bad, the result is the same
// fixed message, and the inner reason is dropped. A null Action is bad too, because it is neither
// text nor a list.
TEST(IamPolicy, BadStatementsFail) {
  for (const char* text : {R"({"Statement":"x"})", R"({"Statement":5})",
                           R"({"Statement":[{"Action":5}]})", R"({"Statement":{"Action":null}})",
                           R"({"Statement":[{"Action":["a",1]}]})", R"({"Statement":[7]})"}) {
    IamPolicy p;
    EXPECT_EQ(UnmarshalIamPolicy(text, p).message(), "field neither slice or IamPolicyStatement")
        << text;
  }
  // A null Statement is not an error and leaves the list empty.
  IamPolicy p;
  EXPECT_FALSE(UnmarshalIamPolicy(R"({"Statement":null})", p));
  EXPECT_TRUE(p.Statement.empty());
}

// A wrong-typed Version is remembered while the statements are still read and kept. The error is
// not a syntax error, so it carries no offset.
TEST(IamPolicy, WrongFieldTypeFailsButKeepsWhatWasRead) {
  IamPolicy p;
  platform::Error err =
      UnmarshalIamPolicy(R"({"Version":5,"Statement":[{"Resource":"qrn:zvs:*:r:a:t"}]})", p);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Find<IamPolicySyntaxError>(), nullptr);
  ASSERT_EQ(p.Statement.size(), 1u);
  EXPECT_EQ(p.Statement[0].Resource, IamStringOrSlice{"qrn:zvs:*:r:a:t"});
  // A top-level array is not a policy object and fails.
  EXPECT_TRUE(UnmarshalIamPolicy("[1, 2]", p));
}

// The offset is the parser's byte count, capped at the text length. The copy in the detail matches
// the message, and the library's exception prefix is stripped.
TEST(IamPolicy, SyntaxErrorCarriesOffset) {
  IamPolicy p;
  const std::string text = R"({"Version": x"2012"})";
  platform::Error err = UnmarshalIamPolicy(text, p);
  const IamPolicySyntaxError* syntax = err.Find<IamPolicySyntaxError>();
  ASSERT_NE(syntax, nullptr) << err.message();
  EXPECT_EQ(syntax->offset, 13u);  // up to and including the 'x'
  EXPECT_EQ(syntax->message, err.message());
  EXPECT_THAT(err.message(), Not(HasSubstr("json.exception")));

  // The text is 18 bytes long and ends inside the object, so the offset is its full length, 18.
  err = UnmarshalIamPolicy(R"({"Version": "2012")", p);  // ends too early
  syntax = err.Find<IamPolicySyntaxError>();
  ASSERT_NE(syntax, nullptr);
  EXPECT_EQ(syntax->offset, 18u);
}

}  // namespace
}  // namespace contentspec
