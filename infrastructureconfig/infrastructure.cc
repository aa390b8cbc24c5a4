/*
 * Validates the infrastructure section of a content spec and returns each problem as an
 * Error-level finding text. The two public entry points pick the team or the central-account
 * templates and pass them to validateTrelliqTemplates. That function rejects the whole list when
 * it is too long and otherwise runs checkTemplate on each template in order. checkTemplate checks
 * the label and location patterns, reads the file, uploads it under a random key, has Trelliq
 * validate it by address, deletes the upload, checks output names and finally compares parameters.
 * All checks append to one findings vector passed by reference, so findings follow template order
 * and then step order.
 */
#include "infrastructureconfig/infrastructure.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>

#include "accountsconfig/accounts_config.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/template/html/template_html.h"

namespace infrastructureconfig {

namespace {

using contentspec::ConstructFindingMessage;
using contentspec::ContentSpecV2TrelliqTemplate;

// A letter first, then letters, digits, underscores, hyphens or whitespace: "Main stack_1" and "A"
// pass, while "1st", "stack.main" and the empty label fail.
constexpr std::string_view kLabelPattern = R"(^[A-Za-z]{1}[A-Za-z0-9_\-\s]*$)";
// After "static/" come segments of word characters or hyphens joined by single slashes or dots,
// with at least two characters in all. "static/ab" passes, while "static/a", "static/a..b" and
// "static/dir/" fail.
constexpr std::string_view kLocationPattern = R"(^static\/([\w\-][/.]?)+[\w\-]$)";
// Only one or more ASCII letters or digits, so "Bucket-Name", "a_b" and the empty name fail.
constexpr std::string_view kOutputPattern = R"(^[a-zA-Z0-9]+$)";
constexpr std::string_view kSkipping = "skipping ZVS checks, no Blobvane or Trelliq client";

const RE2& labelRegex() {
  static const RE2 re(kLabelPattern);
  return re;
}
const RE2& locationRegex() {
  static const RE2 re(kLocationPattern);
  return re;
}
const RE2& outputRegex() {
  static const RE2 re(kOutputPattern);
  return re;
}

std::string errorFinding(std::string_view property, std::string_view message) {
  return ConstructFindingMessage(contentspec::kContentSpecLogLevelError, property, message);
}

std::string describe(const ContentSpecV2TrelliqTemplate& t) {
  return fmt::format("{{TemplateLocation:{} Label:{}}}", t.TemplateLocation, t.Label);
}

// uuid_unparse_lower writes 36 characters plus the terminating NUL, hence the 37-byte buffer and a
// key suffix that is always 36 characters long.
std::string newUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// The stack name: the file name without its extension.
std::string stackName(std::string_view location) {
  // Cuts at the last slash and then at the last dot: "static/stacks/main.template.yaml" gives
  // "main.template", and a name without a dot is kept whole.
  auto slash = location.rfind('/');
  std::string_view file = slash == std::string_view::npos ? location : location.substr(slash + 1);
  auto dot = file.rfind('.');
  return std::string(dot == std::string_view::npos ? file : file.substr(0, dot));
}

// The text is parsed as an HTML template and then executed against the record. A parse failure or
// an execution failure, such as a field the record lacks, comes back as the error.
platform::Result<std::string> interpolate(std::string_view text, const platform::tmpl::Value& data) {
  auto t = platform::tmpl::ParseHTML("tqxParameter", text);
  if (!t) return platform::Fail(t.error());
  return t->Execute(data);
}

// Remote validation with up to three attempts; gives the output or the
// outcome message and the last error.
struct ValidationOutcome {
  // Set only when a call succeeds; message is filled on every failure path, and error holds the
  // most recent failure.
  std::optional<ifaces::ValidateTemplateOutput> output;
  std::string message;
  platform::Error error;
};

// Each attempt sends only the upload address. Throttling and HTTP timeouts are retried for up to
// three attempts in total. A success, a ValidationError, any other API error, or an error with no
// API code ends the loop at once.
ValidationOutcome validateRemotely(ifaces::TrelliqClient& client, const std::string& url,
                                   const ContentSpecV2TrelliqTemplate& tqx) {
  const std::string& loc = tqx.TemplateLocation;
  const std::string unexpected =
      fmt::format("{}: unexpected error encountered while attempting to validate template", loc);
  ValidationOutcome outcome;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ifaces::ValidateTemplateInput in;
    in.TemplateURL = url;
    auto out = client.ValidateTemplate(ifaces::Context::Background(), in);
    if (out) {
      outcome.output = std::move(*out);
      return outcome;
    }
    const platform::Error& err = out.error();
    outcome.error = err;
    auto code = ifaces::ErrorCode(err);
    auto log = [&](platform::log::Event ev, std::string msg) {
      std::move(ev).Int("retry", attempt).Str("trelliqTemplate", describe(tqx)).Err(err).Msg(msg);
    };
    // An error without an API code, such as the offline client's, is never retried.
    if (!code) {
      log(platform::log::Err(),
          fmt::format("{}: unexpected error encountered while attempting to validate template: {}",
                      loc, err.message()));
      outcome.message = unexpected;
      return outcome;
    }
    if (*code == ifaces::kValidationError) {
      log(platform::log::Warn(),
          fmt::format("{}: encountered ValidationError while attempting to validate template: {}",
                      loc, err.message()));
      // Keeps the text after the first marker and, if a second marker follows, only what lies
      // between the two. A message such as "…ValidationError: first ValidationError: second"
      // yields "first ", and a message without the marker is used whole.
      constexpr std::string_view kMarker = "ValidationError: ";
      std::string_view text = err.message();
      std::string_view detail = text;
      if (auto first = text.find(kMarker); first != std::string_view::npos) {
        detail = text.substr(first + kMarker.size());
        if (auto second = detail.find(kMarker); second != std::string_view::npos) {
          detail = detail.substr(0, second);
        }
      }
      outcome.message = fmt::format("{}: {}", unexpected, detail);
      return outcome;
    }
    // The generic message is set now, so it stands if all three attempts fail.
    if (*code == ifaces::kThrottlingException || *code == ifaces::kHttpTimeoutException) {
      log(platform::log::Err(),
          fmt::format("{}: throttlingException or HttpTimeoutException error encountered while "
                      "attempting to validate template: {}",
                      loc, err.message()));
      outcome.message = unexpected;
      continue;
    }
    // Any other API code, such as AccessDenied, ends validation with the generic message.
    log(platform::log::Err(),
        fmt::format("{}: unexpected APIError encountered while attempting to validate template: {}",
                    loc, err.message()));
    outcome.message = unexpected;
    return outcome;
  }
  return outcome;
}

// Maps each template parameter key to its template default, then walks the spec's parameters. A
// name unknown to the template becomes a finding. A non-empty spec default fills the map entry and
// is test-interpolated with mock data. An overridable parameter with an empty default is marked
// USER_SUPPLIED. Any key still empty afterwards has no default anywhere and becomes a finding.
void checkParameters(const ContentSpecV2TrelliqTemplate& tqx,
                     const ifaces::ValidateTemplateOutput& output, std::string_view kind,
                     std::vector<std::string>& findings) {
  std::map<std::string, std::optional<std::string>> defaults;
  for (const auto& p : output.Parameters) {
    // Keyless parameters are dropped; a repeated key keeps the last default seen.
    if (p.ParameterKey) defaults[*p.ParameterKey] = p.DefaultValue;
  }
  for (const auto& p : tqx.Parameters) {
    auto it = defaults.find(p.TemplateParameter);
    if (it == defaults.end()) {
      findings.push_back(errorFinding(
          "TemplateParameter",
          fmt::format("parameter from contentspec not present in Parameters for trelliq template "
                      "[param={}, template={}]",
                      p.TemplateParameter, tqx.TemplateLocation)));
      continue;
    }
    // The interpolated text is discarded, and only a failure matters. The entry is filled before
    // interpolating, so a bad default yields an interpolation finding but no missing-default
    // finding.
    if (!p.DefaultValue.empty()) {
      it->second = p.DefaultValue;
      // Any kind other than central_account, including an unknown one, uses the team record.
      auto out = kind == kTqxTypeCentralAccount
                     ? interpolateCentralAccountTQXParameterWithMockData(p.DefaultValue)
                     : interpolateTeamTQXParameterWithMockData(p.DefaultValue);
      if (!out) {
        findings.push_back(errorFinding(
            "TemplateParameter",
            fmt::format("failed to interpolate magic variables in TQX parameter value: {} (value = {})",
                        p.TemplateParameter, p.DefaultValue)));
      }
    } else if (p.UserOverridable) {
      it->second = std::string(USER_SUPPLIED);
    }
  }
  // std::map iterates in key order, so these findings follow the per-parameter ones, sorted by
  // key.
  for (const auto& [key, value] : defaults) {
    if (!value) {
      findings.push_back(errorFinding(
          "TemplateParameter",
          fmt::format("parameter does not have default value in TLQ or ContentSpec and is not user "
                      "overridable: {}",
                      key)));
    }
  }
}

// Label and location findings do not stop the check. A read, upload or validation failure ends
// this template after one finding, so its outputs and parameters are then not checked.
void checkTemplate(const validateTrelliqTemplatesInput& in, const ContentSpecV2TrelliqTemplate& tqx,
                   std::vector<std::string>& findings) {
  const std::string& loc = tqx.TemplateLocation;
  if (!RE2::PartialMatch(tqx.Label, labelRegex())) {
    findings.push_back(errorFinding(
        "label", fmt::format("trelliq template's label does not match expected pattern /{}/: {}",
                             kLabelPattern, tqx.Label)));
  }
  if (!RE2::PartialMatch(loc, locationRegex())) {
    std::string msg = fmt::format(
        "trelliq template file path failed regex validation. Files are expected to be present "
        "under `static/` directory. Received path: {}. Pattern: {}",
        loc, kLocationPattern);
    platform::log::Err().Msg(msg);
    findings.push_back(errorFinding("templateLocation", msg));
  }
  const std::string fullPath = accountsconfig::RepositoryFilePath(in.SourcePath, loc);
  auto body = platform::ReadFile(fullPath);
  if (!body) {
    std::string msg = fmt::format("failed to read trelliq template file: {}", loc);
    platform::log::Info().Err(body.error()).Str("fullPath", fullPath).Msg(msg);
    findings.push_back(errorFinding("templateLocation", msg));
    return;
  }
  const std::string unexpected =
      fmt::format("{}: unexpected error encountered while attempting to validate template", loc);
  // A fresh random key for each template, so each upload gets its own object below
  // templateValidation/.
  std::string key = "templateValidation/" + newUUID();
  ifaces::PutObjectInput put;
  put.Bucket = in.BuildBucketName;
  put.Key = key;
  put.Body = std::make_shared<std::istringstream>(std::move(*body));
  // When remote validation fails, the function returns before DeleteObject, which leaves the
  // object to this one-hour expiry.
  put.Expires = std::chrono::system_clock::now() + std::chrono::hours(1);
  if (auto up = in.BlobvaneClient->PutObject(ifaces::Context::Background(), put); !up) {
    platform::log::Err().Str("trelliqTemplate", loc).Err(up.error()).Msg(unexpected);
    findings.push_back(errorFinding("trelliqTemplates", unexpected));
    return;
  }
  std::string url = fmt::format("https://{}.{}/{}", in.BuildBucketName, kBlobvaneHost, key);
  auto outcome = validateRemotely(*in.TrelliqClient, url, tqx);
  if (!outcome.output) {
    findings.push_back(errorFinding("trelliqTemplates", outcome.message));
    platform::log::Err().Err(outcome.error).Msg(
        "skipping parameter validation due to TLQ ValidateTemplate error");
    return;
  }
  // Reached only after a successful validation; a failed deletion is logged and adds no finding.
  ifaces::DeleteObjectInput del{in.BuildBucketName, key};
  if (auto d = in.BlobvaneClient->DeleteObject(ifaces::Context::Background(), del); !d) {
    platform::log::Err().Err(d.error()).Msg("error deleting uploaded template object");
  }
  std::vector<std::string> bad;
  for (const auto& name : tqx.ParticipantVisibleStackOutputs) {
    if (!RE2::PartialMatch(name, outputRegex())) bad.push_back(name);
  }
  // Rejected names are joined with commas in input order, and an empty name still adds its comma,
  // so {"", "x-y"} reads "[,x-y]".
  if (!bad.empty()) {
    findings.push_back(errorFinding(
        "trelliqTemplates",
        fmt::format("the following outputs in ParticipantVisibleStackOutputs for stack {} have "
                    "erroneous names: [{}]. Output names must be alphanumeric.",
                    stackName(loc), fmt::join(bad, ","))));
  }
  checkParameters(tqx, *outcome.output, in.tqxType, findings);
}

// All three must hold; otherwise both entry points skip every template check.
bool clientsUsable(const ValidateContentspecInfrastructureInput& in) {
  return !in.SkipZVSChecks && in.TrelliqClient && in.BlobvaneClient;
}

}  // namespace

// The record's field names are what a parameter default may reference; for example, {{.TeamIndex}}
// renders the mock value 2.
platform::tmpl::Value TeamTQXParameterMagicVariables::ToValue() const {
  return platform::tmpl::Value::Record(
      "infrastructureconfig.TeamTQXParameterMagicVariables",
      {{"TeamIndex", TeamIndex},
       {"TeamID", TeamID},
       {"ParticipantRoleName", ParticipantRoleName},
       {"ParticipantRoleQrn", ParticipantRoleQrn},
       {"ParticipantAssumedRoleSessionName", ParticipantAssumedRoleSessionName},
       {"ParticipantAssumedRoleQrn", ParticipantAssumedRoleQrn},
       {"QubexKeyPairName", QubexKeyPairName},
       {"AssetsBucketName", AssetsBucketName},
       {"AssetsBucketPrefix", AssetsBucketPrefix}});
}

// This record has TeamSize but no TeamIndex, so a central-account default that names TeamIndex
// fails to interpolate.
platform::tmpl::Value CentralAccountTQXParameterMagicVariables::ToValue() const {
  return platform::tmpl::Value::Record(
      "infrastructureconfig.CentralAccountTQXParameterMagicVariables",
      {{"NotificationBusQrn", NotificationBusQrn},
       {"AssetsBucketName", AssetsBucketName},
       {"AssetsBucketPrefix", AssetsBucketPrefix},
       {"TeamSize", TeamSize},
       {"HrblEventsAPIEndpoint", HrblEventsAPIEndpoint},
       {"HrblEventsAPIRegion", HrblEventsAPIRegion}});
}

// A fresh mock record on every call: nothing is shared between validations.
platform::Result<std::string> interpolateTeamTQXParameterWithMockData(std::string_view text) {
  return interpolate(text, TeamTQXParameterMagicVariables{}.ToValue());
}

platform::Result<std::string> interpolateCentralAccountTQXParameterWithMockData(
    std::string_view text) {
  return interpolate(text, CentralAccountTQXParameterMagicVariables{}.ToValue());
}

// An exact, case-sensitive match; an empty source list also counts as not required.
bool infrastructureValidationNotRequired(const std::vector<std::string>& account_sources) {
  return std::find(account_sources.begin(), account_sources.end(), "harborlight") ==
         account_sources.end();
}

// The count is compared before any template is touched. Six templates against a cap of five give a
// single finding and no read, upload or remote call, while exactly five are all checked.
std::vector<std::string> validateTrelliqTemplates(const validateTrelliqTemplatesInput& input) {
  std::vector<std::string> findings;
  if (static_cast<int>(input.trelliqTemplates.size()) > input.maxTrelliqTemplates) {
    findings.push_back(errorFinding(
        "trelliqTemplates",
        fmt::format("total number of trelliq templates referenced as a part of this infrastructure "
                    "configuration exceeded {}",
                    input.maxTrelliqTemplates)));
    return findings;
  }
  for (const auto& tqx : input.trelliqTemplates) checkTemplate(input, tqx, findings);
  return findings;
}

// Any quantity of zero or below is a finding; all qubex findings come before the cognivar ones.
std::vector<std::string> validateRequiredCapabilities(
    const std::vector<contentspec::ContentSpecV2CapabilityRequirement>& qubex,
    const std::vector<contentspec::ContentSpecV2CapabilityRequirement>& cognivar) {
  std::vector<std::string> findings;
  for (const auto& r : qubex) {
    if (r.Quantity <= 0) {
      findings.push_back(errorFinding(
          "qubexRequirements",
          fmt::format("quantity requirement for qubex type {} cannot be less than or equal to 0",
                      r.Type)));
    }
  }
  for (const auto& r : cognivar) {
    if (r.Quantity <= 0) {
      findings.push_back(errorFinding(
          "cognivarRequirements",
          fmt::format("quantity requirement for cognivar type {} cannot be less than or equal to 0",
                      r.Type)));
    }
  }
  return findings;
}

std::vector<std::string> ValidateContentspecInfrastructure(
    const ValidateContentspecInfrastructureInput& input) {
  const auto& spec = input.ContentSpec;
  // Without a harborlight source nothing is checked, including the capability quantities.
  if (infrastructureValidationNotRequired(spec.ZvsAccountConfig.AccountSources)) {
    platform::log::Info()
        .Str("contentspec", contentspec::ToJson(spec).dump())
        .Msg("infrastructure validation not required");
    return {};
  }
  std::vector<std::string> findings;
  // The capability checks below still run when templates are skipped.
  if (!clientsUsable(input)) {
    platform::log::Trace().Msg(kSkipping);
  } else {
    validateTrelliqTemplatesInput in{input.SourcePath,    input.BuildBucketName,
                                     input.BlobvaneClient, input.TrelliqClient,
                                     kMaxTrelliqTemplates, spec.Infrastructure.TrelliqTemplates,
                                     kTqxTypeTeam};
    findings = validateTrelliqTemplates(in);
  }
  const auto& gpu = spec.Infrastructure.RequiredCapabilities.Gpu;
  auto caps = validateRequiredCapabilities(gpu.QubexRequirements, gpu.CognivarRequirements);
  findings.insert(findings.end(), caps.begin(), caps.end());
  return findings;
}

// Unlike the team entry point, this one runs whatever the sources are, and it never checks
// capability quantities.
std::vector<std::string> ValidateContentspecCentralAccountInfrastructure(
    const ValidateContentspecInfrastructureInput& input) {
  const auto& spec = input.ContentSpec;
  std::vector<std::string> findings;
  for (const auto& s : spec.ZvsAccountConfig.AccountSources) {
    // The break yields at most one finding however many sources differ; an empty source list
    // yields none.
    if (s != "harborlight") {
      findings.push_back(errorFinding(
          "centralaccounts", "account source must be harborlight if central accounts are required"));
      break;
    }
  }
  if (!clientsUsable(input)) {
    platform::log::Trace().Msg(kSkipping);
    return findings;
  }
  std::vector<ContentSpecV2TrelliqTemplate> templates;
  // An absent central section gives an empty list, so nothing is uploaded and no finding is added.
  if (spec.CentralAccountInfrastructure) templates = spec.CentralAccountInfrastructure->TrelliqTemplates;
  validateTrelliqTemplatesInput in{input.SourcePath,    input.BuildBucketName,
                                   input.BlobvaneClient, input.TrelliqClient,
                                   kMaxTrelliqTemplates, std::move(templates),
                                   kTqxTypeCentralAccount};
  auto more = validateTrelliqTemplates(in);
  findings.insert(findings.end(), more.begin(), more.end());
  return findings;
}

}  // namespace infrastructureconfig
