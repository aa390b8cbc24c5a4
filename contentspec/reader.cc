// YAML readers of the content spec. Each record declares its keys once, in
// its YamlDecodeFields function; strict reading rejects every other key.
#include <fmt/format.h>

#include <string>

#include "contentspec/contentspec.h"
#include "platform/yaml/decode.h"

namespace contentspec {

// Declared before use so that nested records are found when the decoder
// templates are instantiated.
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecHeader& v);
// There is one declaration here for each YamlDecodeFields definition below, so the order of the
// definitions does not matter to the decoder templates that look them up.
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV1Language& v);
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV1& v);
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2AdditionalLink& v);
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2Regions& v);
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2RegionConfiguration& v);
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2TrustedPrincipals& v);
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2ParticipantRole& v);
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2ZvsAccountConfig& v);
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2TqxParameter& v);
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2TqxTag& v);
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2TrelliqTemplate& v);
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2CapabilityRequirement& v);
void YamlDecodeFields(platform::YamlRecord& r, RequiredResourceConfiguration& v);
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2GpuCapabilities& v);
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2RequiredCapabilities& v);
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2Infrastructure& v);
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2CentralAccountInfrastructure& v);
void YamlDecodeFields(platform::YamlRecord& r, EventParameterConstraints& v);
void YamlDecodeFields(platform::YamlRecord& r, EventParameterOptions& v);
void YamlDecodeFields(platform::YamlRecord& r, EventParameter& v);
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2& v);

// The header reads only the version key. UnmarshalContentSpecHeader decodes it non-strictly, so
// every other key of either spec version passes here, and the version alone picks which full
// record is decoded next.
void YamlDecodeFields(platform::YamlRecord& r, ContentSpecHeader& v) {
  // The name set here is the record's type name, the kind of name that WithoutTypeNames keeps out
  // of the messages of the full-version readers.
  r.Name("contentspec.ContentSpecHeader");
  r.Field("version", v.Version);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV1Language& v) {
  r.Name("contentspec.ContentSpecV1Language");
  r.Field("languageName", v.LanguageName);
  r.Field("title", v.Title);
  r.Field("weight", v.Weight);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV1& v) {
  r.Name("contentspec.ContentSpecV1");
  // The version key is declared again in the full record, because strict reading would otherwise
  // reject the very key the header has just read.
  r.Field("version", v.Version);
  r.Field("languageCode", v.LanguageCode);
  r.Field("defaultContentLanguage", v.DefaultContentLanguage);
  r.Field("languages", v.Languages);
  r.Field("params", v.Params);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2AdditionalLink& v) {
  r.Name("contentspec.ContentSpecV2AdditionalLink");
  r.Field("title", v.Title);
  r.Field("link", v.Link);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2Regions& v) {
  r.Name("contentspec.ContentSpecV2Regions");
  r.Field("required", v.Required);
  r.Field("recommended", v.Recommended);
  r.Field("optional", v.Optional);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2RegionConfiguration& v) {
  r.Name("contentspec.ContentSpecV2RegionConfiguration");
  r.Field("minAccessibleRegions", v.MinAccessibleRegions);
  r.Field("maxAccessibleRegions", v.MaxAccessibleRegions);
  r.Field("accessibleRegions", v.AccessibleRegions);
  r.Field("deployableRegions", v.DeployableRegions);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2TrustedPrincipals& v) {
  r.Name("contentspec.ContentSpecV2TrustedPrincipals");
  r.Field("service", v.Service);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2ParticipantRole& v) {
  r.Name("contentspec.ContentSpecV2ParticipantRole");
  r.Field("trustedPrincipals", v.TrustedPrincipals);
  r.Field("managedPolicies", v.ManagedPolicies);
  r.Field("iamPolicies", v.IamPolicies);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2ZvsAccountConfig& v) {
  r.Name("contentspec.ContentSpecV2ZvsAccountConfig");
  r.Field("accountSources", v.AccountSources);
  r.Field("regionConfiguration", v.RegionConfiguration);
  r.Field("participantRole", v.ParticipantRole);
  r.Field("serviceLinkedRoles", v.ServiceLinkedRoles);
  r.Field("qubexKeyPair", v.QubexKeyPair);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2TqxParameter& v) {
  r.Name("contentspec.ContentSpecV2TqxParameter");
  r.Field("templateParameter", v.TemplateParameter);
  r.Field("defaultValue", v.DefaultValue);
  r.Field("userOverridable", v.UserOverridable);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2TqxTag& v) {
  r.Name("contentspec.ContentSpecV2TqxTag");
  r.Field("key", v.Key);
  r.Field("value", v.Value);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2TrelliqTemplate& v) {
  r.Name("contentspec.ContentSpecV2TrelliqTemplate");
  r.Field("templateLocation", v.TemplateLocation);
  r.Field("label", v.Label);
  r.Field("parameters", v.Parameters);
  r.Field("tags", v.Tags);
  r.Field("participantVisibleStackOutputs", v.ParticipantVisibleStackOutputs);
  r.Field("participantAllStackOutputsVisible", v.ParticipantAllStackOutputsVisible);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2CapabilityRequirement& v) {
  r.Name("contentspec.ContentSpecV2CapabilityRequirement");
  r.Field("type", v.Type);
  r.Field("quantity", v.Quantity);
}

// This record takes the same two keys as ContentSpecV2CapabilityRequirement, but under a record
// name of its own.
void YamlDecodeFields(platform::YamlRecord& r, RequiredResourceConfiguration& v) {
  r.Name("contentspec.RequiredResourceConfiguration");
  r.Field("type", v.Type);
  r.Field("quantity", v.Quantity);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2GpuCapabilities& v) {
  r.Name("contentspec.ContentSpecV2GpuCapabilities");
  r.Field("qubexRequirements", v.QubexRequirements);
  r.Field("cognivarRequirements", v.CognivarRequirements);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2RequiredCapabilities& v) {
  r.Name("contentspec.ContentSpecV2RequiredCapabilities");
  r.Field("gpu", v.Gpu);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2Infrastructure& v) {
  r.Name("contentspec.ContentSpecV2Infrastructure");
  r.Field("trelliqTemplates", v.TrelliqTemplates);
  r.Field("externalLifecycleNotificationBusQrn", v.ExternalLifecycleNotificationBusQrn);
  r.Field("requiredCapabilities", v.RequiredCapabilities);
  r.Field("requiredResources", v.RequiredResources);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2CentralAccountInfrastructure& v) {
  r.Name("contentspec.ContentSpecV2CentralAccountInfrastructure");
  r.Field("trelliqTemplates", v.TrelliqTemplates);
}

void YamlDecodeFields(platform::YamlRecord& r, EventParameterConstraints& v) {
  r.Name("contentspec.EventParameterConstraints");
  r.Field("pattern", v.Pattern);
  r.Field("min", v.Min);
  r.Field("max", v.Max);
}

void YamlDecodeFields(platform::YamlRecord& r, EventParameterOptions& v) {
  r.Name("contentspec.EventParameterOptions");
  r.Field("value", v.Value);
  r.Field("label", v.Label);
  r.Field("description", v.Description);
  r.Field("resourceType", v.ResourceType);
  r.Field("metadata", v.Metadata);
}

void YamlDecodeFields(platform::YamlRecord& r, EventParameter& v) {
  r.Name("contentspec.EventParameter");
  r.Field("label", v.Label);
  r.Field("description", v.Description);
  r.Field("type", v.Type);
  r.Field("constraints", v.Constraints);
  r.Field("defaultValue", v.DefaultValue);
  r.Field("columns", v.Columns);
  r.Field("options", v.Options);
  // When this key is absent, the build later sets "provision" in its place, but only when
  // event-parameter validation is required.
  r.Field("mutableBefore", v.MutableBefore);
}

void YamlDecodeFields(platform::YamlRecord& r, ContentSpecV2& v) {
  r.Name("contentspec.ContentSpecV2");
  // As in version 1, the version key must be listed for strict reading to accept the document at
  // all.
  r.Field("version", v.Version);
  r.Field("defaultLocaleCode", v.DefaultLocaleCode);
  r.Field("localeCodes", v.LocaleCodes);
  r.Field("params", v.Params);
  r.Field("additionalLinks", v.AdditionalLinks);
  // The build rewrites the account sources read here, turning "CustomerProvided" and "Harborlight"
  // into "customer_provided" and "harborlight", before it keeps the record.
  r.Field("zvsAccountConfig", v.ZvsAccountConfig);
  r.Field("infrastructure", v.Infrastructure);
  r.Field("centralAccountInfrastructure", v.CentralAccountInfrastructure);
  r.Field("eventParameters", v.EventParameters);
}

namespace {

// Cuts every "in type " with the rest of its line, so that the reader's
// record type names never reach the build log, then trims the whole text.
std::string WithoutTypeNames(std::string msg) {
  // This text marks the start of each span to remove, and each span runs to the end of its line.
  constexpr std::string_view kInType = "in type ";
  // After an erase the search restarts at the same offset, since the text that followed the cut
  // now begins there. When no further match is found, the loop ends.
  for (std::size_t at = msg.find(kInType); at != std::string::npos; at = msg.find(kInType, at)) {
    std::size_t end = msg.find('\n', at);
    // The span stops before the newline, so the next line is kept; with no newline the rest of the
    // text goes. For example, "unknown key x in type contentspec.EventParameter\nline 4" becomes
    // "unknown key x \nline 4", and only the outer ends are trimmed afterwards.
    msg.erase(at, end == std::string::npos ? std::string::npos : end - at);
  }
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::size_t first = msg.find_first_not_of(kSpace);
  // An empty or all-whitespace message gives an empty string, so the caller's text then ends right
  // after its colon.
  if (first == std::string::npos) return "";
  std::size_t last = msg.find_last_not_of(kSpace);
  // last is an index, hence the +1. For "  ab\n", first is 2 and last is 3, which gives substr(2,
  // 2), that is "ab".
  return msg.substr(first, last - first + 1);
}

// This function is shared by both full-version readers. strict is passed straight through to the
// decoder, so unknown keys fail only when the caller asks for that.
template <class T>
platform::Error UnmarshalVersion(std::string_view data, T& out, bool strict) {
  platform::Error err = platform::yaml_decode(data, out, strict);
  // A falsy Error means success and is returned as is, with out filled by the decoder.
  if (!err) return err;
  // A new error is built from the filtered text rather than wrapping err, so the type names in
  // err's message go no further than this function.
  return platform::Error::New(
      fmt::format("failed unmarshaling contentspec: {}", WithoutTypeNames(err.message())));
}

}  // namespace

platform::Error UnmarshalContentSpecHeader(std::string_view data, ContentSpecHeader& out) {
  // This read is never strict, because the header is read from a document whose other keys belong
  // to some full version record.
  platform::Error err = platform::yaml_decode(data, out, /*strict=*/false);
  if (!err) return err;
  // Unlike the version readers, this wraps err as it comes, without passing its message through
  // WithoutTypeNames.
  return platform::Error::Wrap("failed unmarshaling contentspec header", err);
}

// strict is the caller's choice; the build passes true, so any key not declared in the version 1
// records fails the parse.
platform::Error UnmarshalContentSpecV1(std::string_view data, ContentSpecV1& out, bool strict) {
  return UnmarshalVersion(data, out, strict);
}

// The record is decoded straight into out. Version 1 callers instead convert their record
// afterwards with ConvertContentSpecV1ToV2.
platform::Error UnmarshalContentSpecV2(std::string_view data, ContentSpecV2& out, bool strict) {
  return UnmarshalVersion(data, out, strict);
}

}  // namespace contentspec
