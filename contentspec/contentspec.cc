/*
 * Turns version 1.0 content specs into 2.0, answers which validators a 2.0 spec needs, builds the
 * build driver's summary, and writes the 2.0 record and the summary as ordered JSON. The Written
 * helpers count a YAML list as present when the file wrote its key (even as "[]") or it holds
 * items. The validation questions and the JSON writers both rest on that difference between
 * written and missing. ListJson and MapJson give null for a container that is empty and not
 * written, and an array or object otherwise. JSON key order follows the order of each initializer
 * list.
 */
#include "contentspec/contentspec.h"

#include <fmt/format.h>

namespace contentspec {

// Builds a new vector on each call.
std::vector<ContentSpecVersion> GetSupportedContentSpecVersions() {
  return {ContentSpecVersion(kContentSpecVersion1), ContentSpecVersion(kContentSpecVersion2)};
}

// LocaleCodes come out in the sorted key order of the std::map, so languages "fr" and "en" give
// ["en", "fr"]. LanguageCode and each language's name, title and weight are dropped.
ContentSpecV2 ConvertContentSpecV1ToV2(const ContentSpecV1& v1) {
  ContentSpecV2 v2;
  v2.Version = ContentSpecVersion(kContentSpecVersion2);
  v2.DefaultLocaleCode = v1.DefaultContentLanguage;
  v2.LocaleCodes.reserve(v1.Languages.size());
  for (const auto& [code, language] : v1.Languages) v2.LocaleCodes.push_back(code);
  v2.Params = v1.Params;
  return v2;
}

namespace {

// Present when the key was written, even as an empty list, or when the list has items; an empty
// list that was never written counts as absent.
template <class T>
bool Written(const platform::YamlList<T>& list) {
  return list.written || !list.empty();
}

// A regions record is present as soon as any one of its three lists is.
bool Written(const ContentSpecV2Regions& r) {
  return Written(r.Required) || Written(r.Recommended) || Written(r.Optional);
}

}  // namespace

// Looks only at ZvsAccountConfig. Any non-zero count, negative ones included, any written list and
// a true key-pair flag each make it true; for example, "accountSources: []" alone gives true.
bool AccountsConfigAndInfrastructureValidationRequired(const ContentSpecV2& spec) {
  const ContentSpecV2ZvsAccountConfig& c = spec.ZvsAccountConfig;
  const ContentSpecV2RegionConfiguration& rc = c.RegionConfiguration;
  const ContentSpecV2ParticipantRole& pr = c.ParticipantRole;
  return Written(c.AccountSources) || rc.MinAccessibleRegions != 0 ||
         rc.MaxAccessibleRegions != 0 || Written(rc.AccessibleRegions) ||
         Written(rc.DeployableRegions) || Written(pr.TrustedPrincipals.Service) ||
         Written(pr.ManagedPolicies) || Written(pr.IamPolicies) ||
         Written(c.ServiceLinkedRoles) || c.QubexKeyPair;
}

// True even for an empty mapping, because presence is the only test.
bool CentralAccountValidationRequired(const ContentSpecV2& spec) {
  return spec.CentralAccountInfrastructure.has_value();
}

bool EventParametersValidationRequired(const ContentSpecV2& spec) {
  return !spec.EventParameters.empty();
}

// ("Error", "version", "missing") gives "[Contentspec Error - version] missing".
std::string ConstructFindingMessage(std::string_view level, std::string_view property,
                                    std::string_view message) {
  return fmt::format("[Contentspec {} - {}] {}", level, property, message);
}

// Copies the values as they are when called. CentralAccountRequired is answered by the same
// question that decides central-account validation, so the two cannot disagree.
ContentSpecV2Summary NewContentSpecV2Summary(const ContentSpecV2& spec) {
  const ContentSpecV2ZvsAccountConfig& c = spec.ZvsAccountConfig;
  ContentSpecV2Summary s;
  s.MinAccessibleRegions = c.RegionConfiguration.MinAccessibleRegions;
  s.MaxAccessibleRegions = c.RegionConfiguration.MaxAccessibleRegions;
  s.AccessibleRegions = c.RegionConfiguration.AccessibleRegions;
  s.LocaleCodes = spec.LocaleCodes;
  s.DeployableRegions = c.RegionConfiguration.DeployableRegions;
  s.AccountSources = c.AccountSources;
  s.GpuQubexRequirements = spec.Infrastructure.RequiredCapabilities.Gpu.QubexRequirements;
  s.GpuCognivarRequirements = spec.Infrastructure.RequiredCapabilities.Gpu.CognivarRequirements;
  s.QubexKeyPair = c.QubexKeyPair;
  s.CentralAccountRequired = CentralAccountValidationRequired(spec);
  return s;
}

// ---- JSON forms -----------------------------------------------------------

namespace {

using Json = nlohmann::ordered_json;

// Scalar keys become their text: true gives "true", 3 gives "3", and floats use fmt's default
// form. Null, sequence and mapping keys all become "". Keys that end up with the same text collide
// in the JSON object, and the one written later overwrites the earlier one.
std::string KeyText(const platform::YamlValue& key) {
  switch (key.kind()) {
    case platform::YamlValue::Kind::kString:
      return key.as_string();
    case platform::YamlValue::Kind::kBool:
      return key.as_bool() ? "true" : "false";
    case platform::YamlValue::Kind::kInt:
      return std::to_string(key.as_int());
    case platform::YamlValue::Kind::kFloat:
      return fmt::format("{}", key.as_float());
    default:
      return "";
  }
}

// Recursive over sequences and mappings. The final return covers any kind the switch does not
// handle.
Json ValueJson(const platform::YamlValue& v) {
  switch (v.kind()) {
    case platform::YamlValue::Kind::kNull:
      return nullptr;
    case platform::YamlValue::Kind::kBool:
      return v.as_bool();
    case platform::YamlValue::Kind::kInt:
      return v.as_int();
    case platform::YamlValue::Kind::kFloat:
      return v.as_float();
    case platform::YamlValue::Kind::kString:
      return v.as_string();
    case platform::YamlValue::Kind::kSequence: {
      Json a = Json::array();
      for (const auto& item : v.as_sequence()) a.push_back(ValueJson(item));
      return a;
    }
    case platform::YamlValue::Kind::kMapping: {
      Json o = Json::object();
      for (const auto& [k, item] : v.as_mapping()) o[KeyText(k)] = ValueJson(item);
      return o;
    }
  }
  return nullptr;
}

// An empty list gives null unless it was written, in which case it gives []. Items are converted
// in list order by `each`.
template <class T, class F>
Json ListJson(const std::vector<T>& list, bool written, F each) {
  if (list.empty() && !written) return nullptr;
  Json a = Json::array();
  for (const T& item : list) a.push_back(each(item));
  return a;
}

// A plain vector has no written flag, so an empty one always gives null. The YamlList overload
// passes the list's own flag instead.
Json Texts(const std::vector<std::string>& list, bool written = false) {
  return ListJson(list, written, [](const std::string& s) { return Json(s); });
}
Json Texts(const platform::YamlList<std::string>& list) { return Texts(list, list.written); }

// Same rule as ListJson. Keys follow std::map order, which is sorted.
template <class T, class F>
Json MapJson(const std::map<std::string, T>& map, bool written, F each) {
  if (map.empty() && !written) return nullptr;
  Json o = Json::object();
  for (const auto& [k, v] : map) o[k] = each(v);
  return o;
}

// Always an object with all three keys. Each value is null or an array, depending on that list
// alone.
Json RegionsJson(const ContentSpecV2Regions& r) {
  return Json{{"Required", Texts(r.Required)},
              {"Recommended", Texts(r.Recommended)},
              {"Optional", Texts(r.Optional)}};
}

Json RequirementJson(const ContentSpecV2CapabilityRequirement& c) {
  return Json{{"Type", c.Type}, {"Quantity", c.Quantity}};
}

// Requirement lists carry no written flag, so an empty one is null.
Json Requirements(const std::vector<ContentSpecV2CapabilityRequirement>& list) {
  return ListJson(list, false, RequirementJson);
}

Json TemplateJson(const ContentSpecV2TrelliqTemplate& t) {
  return Json{
      {"TemplateLocation", t.TemplateLocation},
      {"Label", t.Label},
      {"Parameters", ListJson(t.Parameters, false,
                              [](const ContentSpecV2TqxParameter& p) {
                                return Json{{"TemplateParameter", p.TemplateParameter},
                                            {"DefaultValue", p.DefaultValue},
                                            {"UserOverridable", p.UserOverridable}};
                              })},
      {"Tags", ListJson(t.Tags, false,
                        [](const ContentSpecV2TqxTag& tag) {
                          return Json{{"Key", tag.Key}, {"Value", tag.Value}};
                        })},
      {"ParticipantVisibleStackOutputs", Texts(t.ParticipantVisibleStackOutputs)},
      {"ParticipantAllStackOutputsVisible", t.ParticipantAllStackOutputsVisible},
  };
}

Json Templates(const std::vector<ContentSpecV2TrelliqTemplate>& list) {
  return ListJson(list, false, TemplateJson);
}

Json AccountConfigJson(const ContentSpecV2ZvsAccountConfig& c) {
  const ContentSpecV2RegionConfiguration& rc = c.RegionConfiguration;
  // Service is added only when it has items, so TrustedPrincipals is {} rather than null when
  // Service is empty, even if it was written. Because the list is never empty here, its written
  // flag does not affect the output.
  Json principals = Json::object();
  if (!c.ParticipantRole.TrustedPrincipals.Service.empty()) {
    principals["Service"] = Texts(c.ParticipantRole.TrustedPrincipals.Service);
  }
  return Json{
      {"AccountSources", Texts(c.AccountSources)},
      {"RegionConfiguration", Json{{"MinAccessibleRegions", rc.MinAccessibleRegions},
                                   {"MaxAccessibleRegions", rc.MaxAccessibleRegions},
                                   {"AccessibleRegions", RegionsJson(rc.AccessibleRegions)},
                                   {"DeployableRegions", RegionsJson(rc.DeployableRegions)}}},
      {"ParticipantRole", Json{{"TrustedPrincipals", principals},
                               {"ManagedPolicies", Texts(c.ParticipantRole.ManagedPolicies)},
                               {"IamPolicies", Texts(c.ParticipantRole.IamPolicies)}}},
      {"ServiceLinkedRoles", Texts(c.ServiceLinkedRoles)},
      {"QubexKeyPair", c.QubexKeyPair},
  };
}

// Works for any std::optional: its value converted to JSON, or null when it is empty.
Json OptionalJson(const auto& v) { return v ? Json(*v) : Json(nullptr); }

// Options and each option's Metadata keep their own written flags, so "options: []" gives [] but a
// missing key gives null.
Json EventParameterJson(const EventParameter& p) {
  return Json{
      {"Label", p.Label},
      {"Description", p.Description},
      {"Type", p.Type},
      {"Constraints", Json{{"Pattern", OptionalJson(p.Constraints.Pattern)},
                           {"Min", OptionalJson(p.Constraints.Min)},
                           {"Max", OptionalJson(p.Constraints.Max)}}},
      {"DefaultValue", ValueJson(p.DefaultValue)},
      {"Columns", Texts(p.Columns)},
      {"Options", ListJson(p.Options, p.Options.written,
                           [](const EventParameterOptions& o) {
                             return Json{{"Value", o.Value},
                                         {"Label", o.Label},
                                         {"Description", o.Description},
                                         {"ResourceType", o.ResourceType},
                                         {"Metadata", MapJson(o.Metadata, o.Metadata.written,
                                                              [](const std::string& s) {
                                                                return Json(s);
                                                              })}};
                           })},
      {"MutableBefore", p.MutableBefore},
  };
}

}  // namespace

// Keys are camelCase here, unlike the field-name keys that the record's own ToJson uses.
nlohmann::ordered_json ToJson(const ContentSpecV2Summary& s) {
  return Json{
      {"minAccessibleRegions", s.MinAccessibleRegions},
      {"maxAccessibleRegions", s.MaxAccessibleRegions},
      {"accessibleRegions", RegionsJson(s.AccessibleRegions)},
      {"localeCodes", Texts(s.LocaleCodes)},
      {"deployableRegions", RegionsJson(s.DeployableRegions)},
      {"accountSources", Texts(s.AccountSources)},
      {"gpuQubexRequirements", Requirements(s.GpuQubexRequirements)},
      {"gpuCognivarRequirements", Requirements(s.GpuCognivarRequirements)},
      {"qubexKeyPair", s.QubexKeyPair},
      {"centralAccountRequired", s.CentralAccountRequired},
  };
}

// Central infrastructure is null when absent. When present, even as an empty mapping, it is an
// object whose TrelliqTemplates value is null if that list is empty.
nlohmann::ordered_json ToJson(const ContentSpecV2& spec) {
  const ContentSpecV2Infrastructure& inf = spec.Infrastructure;
  Json central = nullptr;
  if (spec.CentralAccountInfrastructure) {
    central = Json{{"TrelliqTemplates", Templates(spec.CentralAccountInfrastructure->TrelliqTemplates)}};
  }
  return Json{
      {"Version", spec.Version},
      {"DefaultLocaleCode", spec.DefaultLocaleCode},
      {"LocaleCodes", Texts(spec.LocaleCodes)},
      {"Params", MapJson(spec.Params, spec.Params.written, ValueJson)},
      {"AdditionalLinks", ListJson(spec.AdditionalLinks, false,
                                   [](const ContentSpecV2AdditionalLink& l) {
                                     return Json{{"Title", l.Title}, {"Link", l.Link}};
                                   })},
      {"ZvsAccountConfig", AccountConfigJson(spec.ZvsAccountConfig)},
      {"Infrastructure",
       Json{{"TrelliqTemplates", Templates(inf.TrelliqTemplates)},
            {"ExternalLifecycleNotificationBusQrn", inf.ExternalLifecycleNotificationBusQrn},
            {"RequiredCapabilities",
             Json{{"Gpu", Json{{"QubexRequirements",
                                Requirements(inf.RequiredCapabilities.Gpu.QubexRequirements)},
                               {"CognivarRequirements",
                                Requirements(inf.RequiredCapabilities.Gpu.CognivarRequirements)}}}}},
            {"RequiredResources",
             MapJson(inf.RequiredResources, false,
                     [](const std::vector<RequiredResourceConfiguration>& list) {
                       return ListJson(list, false, [](const RequiredResourceConfiguration& c) {
                         return Json{{"Type", c.Type}, {"Quantity", c.Quantity}};
                       });
                     })}}},
      {"CentralAccountInfrastructure", central},
      {"EventParameters", MapJson(spec.EventParameters, false, EventParameterJson)},
  };
}

}  // namespace contentspec
