// The model of contentspec.yaml and its readers.
//
// A content spec is read in two passes: first its version header, leniently,
// then the whole file strictly as the record of that version. Version 1.0 is
// converted into the version 2.0 record (ContentSpecV2) that the build driver
// and every validator work on. Each record field is named like its YAML key
// with the first letter in upper case; every key is optional and a missing
// key leaves its field empty. Lists and maps whose "written as empty" must be
// told from "missing" are platform::YamlList / platform::YamlMap (their
// `written` flag), records whose presence matters are std::optional.
//
// The header also holds the finding text in which validators report a
// problem, the summary that the build driver puts into its result, and the
// IAM policy record that the accounts validator reads policy files into.
//
// Records are plain values; the functions here keep no state and may be
// called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/yaml/value.h"
#include "vellora/mutable_before.h"

namespace contentspec {

// ---- text types and constants -------------------------------------------

using ContentSpecVersion = std::string;
using AccountSourceType = std::string;
using RequiredResource = std::string;
using IamPolicyEffect = std::string;
// Level of a finding: "Error", "Warning"; the build driver also knows "Info".
using ContentSpecLogLevel = std::string;

inline constexpr std::string_view kContentSpecVersion1 = "1.0";
inline constexpr std::string_view kContentSpecVersion2 = "2.0";

inline constexpr std::string_view kContentSpecLogLevelError = "Error";
inline constexpr std::string_view kContentSpecLogLevelWarning = "Warning";
inline constexpr std::string_view kContentSpecLogLevelInfo = "Info";

// "1.0" and "2.0", in that order.
std::vector<ContentSpecVersion> GetSupportedContentSpecVersions();

// Free parameters: any YAML value under a text key. Empty and not written
// means the content spec has none.
using ContentSpecParams = platform::YamlMap<std::string, platform::YamlValue>;

// ---- header and version 1.0 ---------------------------------------------

struct ContentSpecHeader {
  ContentSpecVersion Version;
};

struct ContentSpecV1Language {
  std::string LanguageName;
  std::string Title;
  std::int64_t Weight = 0;
};

struct ContentSpecV1 {
  ContentSpecVersion Version;
  std::string LanguageCode;
  std::string DefaultContentLanguage;
  std::map<std::string, ContentSpecV1Language> Languages;
  ContentSpecParams Params;
};

// ---- version 2.0 --------------------------------------------------------

struct ContentSpecV2AdditionalLink {
  std::string Title;
  std::string Link;
};

struct ContentSpecV2Regions {
  platform::YamlList<std::string> Required;
  platform::YamlList<std::string> Recommended;
  platform::YamlList<std::string> Optional;
};

struct ContentSpecV2RegionConfiguration {
  std::int64_t MinAccessibleRegions = 0;
  std::int64_t MaxAccessibleRegions = 0;
  ContentSpecV2Regions AccessibleRegions;
  ContentSpecV2Regions DeployableRegions;
};

// As JSON, Service is written under the key "Service" and left out when empty.
struct ContentSpecV2TrustedPrincipals {
  platform::YamlList<std::string> Service;
};

struct ContentSpecV2ParticipantRole {
  ContentSpecV2TrustedPrincipals TrustedPrincipals;
  platform::YamlList<std::string> ManagedPolicies;
  // Paths of policy files under static/.
  platform::YamlList<std::string> IamPolicies;
};

struct ContentSpecV2ZvsAccountConfig {
  // As written ("CustomerProvided", "Harborlight"); the build driver
  // normalises them to "customer_provided" and "harborlight".
  platform::YamlList<AccountSourceType> AccountSources;
  ContentSpecV2RegionConfiguration RegionConfiguration;
  ContentSpecV2ParticipantRole ParticipantRole;
  platform::YamlList<std::string> ServiceLinkedRoles;
  bool QubexKeyPair = false;
};

struct ContentSpecV2TqxParameter {
  std::string TemplateParameter;
  std::string DefaultValue;
  bool UserOverridable = false;
};

struct ContentSpecV2TqxTag {
  std::string Key;
  std::string Value;
};

struct ContentSpecV2TrelliqTemplate {
  // Path under static/.
  std::string TemplateLocation;
  std::string Label;
  std::vector<ContentSpecV2TqxParameter> Parameters;
  std::vector<ContentSpecV2TqxTag> Tags;
  std::vector<std::string> ParticipantVisibleStackOutputs;
  bool ParticipantAllStackOutputsVisible = false;
};

// Also the shape of RequiredResourceConfiguration.
struct ContentSpecV2CapabilityRequirement {
  std::string Type;
  std::int64_t Quantity = 0;

  friend bool operator==(const ContentSpecV2CapabilityRequirement&,
                         const ContentSpecV2CapabilityRequirement&) = default;
};

struct RequiredResourceConfiguration {
  std::string Type;
  std::int64_t Quantity = 0;

  friend bool operator==(const RequiredResourceConfiguration&,
                         const RequiredResourceConfiguration&) = default;
};

struct ContentSpecV2GpuCapabilities {
  std::vector<ContentSpecV2CapabilityRequirement> QubexRequirements;
  std::vector<ContentSpecV2CapabilityRequirement> CognivarRequirements;
};

struct ContentSpecV2RequiredCapabilities {
  ContentSpecV2GpuCapabilities Gpu;
};

struct ContentSpecV2Infrastructure {
  std::vector<ContentSpecV2TrelliqTemplate> TrelliqTemplates;
  std::string ExternalLifecycleNotificationBusQrn;
  ContentSpecV2RequiredCapabilities RequiredCapabilities;
  // Service key to resource requests; a key written with no list (or "[]")
  // maps to an empty list.
  std::map<RequiredResource, std::vector<RequiredResourceConfiguration>> RequiredResources;
};

struct ContentSpecV2CentralAccountInfrastructure {
  std::vector<ContentSpecV2TrelliqTemplate> TrelliqTemplates;
};

struct EventParameterConstraints {
  std::optional<std::string> Pattern;
  std::optional<std::int32_t> Min;
  std::optional<std::int32_t> Max;
};

struct EventParameterOptions {
  std::string Value;  // required
  std::string Label;
  std::string Description;
  std::string ResourceType;
  platform::YamlMap<std::string, std::string> Metadata;
};

// Any YAML value; null means that no default was written (YAML null and a
// missing key are the same).
using EventParameterDefaultValue = platform::YamlValue;

struct EventParameter {
  std::string Label;
  std::string Description;
  std::string Type;  // required
  EventParameterConstraints Constraints;
  EventParameterDefaultValue DefaultValue;
  platform::YamlList<std::string> Columns;
  platform::YamlList<EventParameterOptions> Options;
  // Empty when not written.
  vellora::EventParameterMutableBefore MutableBefore;
};

struct ContentSpecV2 {
  ContentSpecVersion Version;
  std::string DefaultLocaleCode;
  std::vector<std::string> LocaleCodes;
  ContentSpecParams Params;
  std::vector<ContentSpecV2AdditionalLink> AdditionalLinks;
  ContentSpecV2ZvsAccountConfig ZvsAccountConfig;
  ContentSpecV2Infrastructure Infrastructure;
  // Present when the key holds a mapping, even an empty one.
  std::optional<ContentSpecV2CentralAccountInfrastructure> CentralAccountInfrastructure;
  std::map<std::string, EventParameter> EventParameters;
};

// ---- readers ------------------------------------------------------------

// Reads only `version`, ignoring every other key. Failure:
// "failed unmarshaling contentspec header: <yaml error>".
platform::Error UnmarshalContentSpecHeader(std::string_view data, ContentSpecHeader& out);

// Read the whole file as one record; with `strict`, a key that a record does
// not declare is an error at any depth (map keys stay free). Failure:
// "failed unmarshaling contentspec: <yaml error>" without record type names.
// `out` may be partly filled on failure and should not be used then.
platform::Error UnmarshalContentSpecV1(std::string_view data, ContentSpecV1& out, bool strict);
platform::Error UnmarshalContentSpecV2(std::string_view data, ContentSpecV2& out, bool strict);

// Version "2.0", defaultLocaleCode from defaultContentLanguage, localeCodes
// from the keys of languages, params unchanged; nothing else.
ContentSpecV2 ConvertContentSpecV1ToV2(const ContentSpecV1& v1);

// ---- the three questions ------------------------------------------------

// zvsAccountConfig differs from an empty record: a number other than 0, a
// flag that is true, or a list written in the file (even empty), anywhere.
bool AccountsConfigAndInfrastructureValidationRequired(const ContentSpecV2& spec);
// centralAccountInfrastructure holds a mapping, even an empty one.
bool CentralAccountValidationRequired(const ContentSpecV2& spec);
// eventParameters has at least one entry.
bool EventParametersValidationRequired(const ContentSpecV2& spec);

// ---- finding text -------------------------------------------------------

// "[Contentspec <level> - <property>] <message>".
std::string ConstructFindingMessage(std::string_view level, std::string_view property,
                                    std::string_view message);

// ---- summary ------------------------------------------------------------

// The summary the build driver puts into its result. As JSON its members are
// written under the keys of the table below (ToJson); the regions and
// requirement records inside it under their field names.
struct ContentSpecV2Summary {
  std::int64_t MinAccessibleRegions = 0;    // "minAccessibleRegions"
  std::int64_t MaxAccessibleRegions = 0;    // "maxAccessibleRegions"
  ContentSpecV2Regions AccessibleRegions;   // "accessibleRegions"
  std::vector<std::string> LocaleCodes;     // "localeCodes"
  ContentSpecV2Regions DeployableRegions;   // "deployableRegions"
  std::vector<AccountSourceType> AccountSources;  // "accountSources"
  std::vector<ContentSpecV2CapabilityRequirement> GpuQubexRequirements;     // "gpuQubexRequirements"
  std::vector<ContentSpecV2CapabilityRequirement> GpuCognivarRequirements;  // "gpuCognivarRequirements"
  bool QubexKeyPair = false;                // "qubexKeyPair"
  bool CentralAccountRequired = false;      // "centralAccountRequired"
};

// Takes the values from the content spec as it is now: build it after the account
// sources have been normalised so that it shows the normalised values.
ContentSpecV2Summary NewContentSpecV2Summary(const ContentSpecV2& spec);

// JSON forms (field names as keys unless the record says otherwise; lists
// and maps that are empty and not written are null). A YAML mapping key that
// is not a text is written as its text.
nlohmann::ordered_json ToJson(const ContentSpecV2Summary& summary);
nlohmann::ordered_json ToJson(const ContentSpecV2& spec);

// ---- IAM policy files ---------------------------------------------------

// A list of texts that reads from one JSON string or a JSON list of strings.
using IamStringOrSlice = std::vector<std::string>;

struct IamPolicyStatement {
  std::string Sid;  // left out of JSON when empty, as are the fields below
  IamPolicyEffect Effect;
  IamStringOrSlice Action;
  IamStringOrSlice NotAction;
  IamStringOrSlice Resource;
  IamStringOrSlice NotResource;
  std::map<std::string, nlohmann::json> Condition;
};

// A list of statements that reads from one statement object or a list.
using IamPolicyStatementOrSlice = std::vector<IamPolicyStatement>;

struct IamPolicy {
  std::string Version;
  IamPolicyStatementOrSlice Statement;
};

// The detail carried by UnmarshalIamPolicy's error when the text is not
// JSON. `offset` is the number of bytes read up to and including the byte
// at which the error was found (at most the text's length).
struct IamPolicySyntaxError {
  std::string message;
  std::size_t offset = 0;
};

// Lenient JSON readers: unknown keys are ignored and JSON null leaves a field
// alone (except where noted). They fill what they can and return the first
// problem.
// A string gives a list of one; a list of strings gives those strings; else
// "field neither slice or string" (null included).
platform::Error ReadIamStringOrSlice(const nlohmann::json& j, IamStringOrSlice& out);
// A list of statements, else one statement as a list of one; else
// "field neither slice or IamPolicyStatement". Null gives an empty list.
platform::Error ReadIamPolicyStatementOrSlice(const nlohmann::json& j,
                                              IamPolicyStatementOrSlice& out);
platform::Error ReadIamPolicyStatement(const nlohmann::json& j, IamPolicyStatement& out);
platform::Error ReadIamPolicy(const nlohmann::json& j, IamPolicy& out);
// Parses `text` as JSON and reads it. A syntax error carries an
// IamPolicySyntaxError detail (Error::Find<IamPolicySyntaxError>()).
platform::Error UnmarshalIamPolicy(std::string_view text, IamPolicy& out);

}  // namespace contentspec
