/*
 * Validates the account settings of a content spec and turns every problem it finds into a finding
 * text. ValidateContentspecAccountsConfig checks the account sources first and stops there unless
 * "harborlight" is among them. It then counts the participant role's policies and runs three steps
 * in order: each IAM policy file (path, read, template fill, JSON syntax, policy form, compacted
 * size, then the grantscope analysis), the managed policies via the IAM client, and a generated
 * trust policy for the service principals. All steps append to one shared findings vector. A
 * failed cloud call ends the run with that error and the findings gathered so far; the offline
 * warnings and region checks run last.
 */
#include "accountsconfig/accounts_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "accountsconfig/internal.h"
#include "accountsconfig/json_syntax.h"
#include "accountsconfig/zvs_tables.h"
#include "iamhelper/policy_document.h"
#include "ifaces/errors.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace accountsconfig {
namespace {

using platform::Error;
namespace log = platform::log;

// The property that policy and trust findings are filed under; ErrorFinding puts it in the
// bracketed prefix, as in "[Contentspec Error - ParticipantRole] ...".
constexpr std::string_view kPropertyParticipantRole = "ParticipantRole";
// Syntax findings quote at most kSyntaxContextLength bytes, starting kSyntaxContextBefore bytes
// ahead of the error offset; see SyntaxErrorContext.
constexpr std::size_t kSyntaxContextBefore = 20;
constexpr std::size_t kSyntaxContextLength = 40;

// The input as JSON text, for log events. Built only when the event is
// written, since a content spec can be large.
std::string InputText(const ValidateContentSpecRequiringAccountsInput& input) {
  // ordered_json keeps the keys in insertion order, so the logged text always lists ContentSpec,
  // SourcePath, SkipZVSChecks.
  nlohmann::ordered_json j;
  j["ContentSpec"] = contentspec::ToJson(input.ContentSpec);
  j["SourcePath"] = input.SourcePath;
  j["SkipZVSChecks"] = input.SkipZVSChecks;
  // One line with no indentation; the replace handler substitutes invalid UTF-8 instead of
  // throwing, so a spec holding stray bytes can still be logged.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void LogWithInput(log::Event event, const ValidateContentSpecRequiringAccountsInput& input,
                  std::string_view message) {
  if (!event.enabled()) return;
  event.Str("input", InputText(input)).Msg(message);
}

// Reads through a descriptor closed on scope exit; open and read failures become errors carrying
// the strerror text, which ReadPolicy turns into one finding.
platform::Result<std::string> ReadWholeFile(const std::string& path) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return platform::Fail(Error::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  }
  struct stat st {};
  // A directory can be opened read-only, so it is rejected here with its own message; this is why
  // the entry "static/iam" yields a read finding.
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return platform::Fail(Error::New(fmt::format("read {}: is a directory", path)));
  }
  std::string data;
  char buf[65536];
  // Reads in 64 KiB chunks and appends each one, so the file size needs no advance knowledge.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return platform::Fail(Error::New(fmt::format("read {}: {}", path, std::strerror(errno))));
    }
    // Zero bytes means end of file; an empty file therefore yields an empty string, not an error.
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Worked example: offset 40 in a 40-byte text gives start 20 and end min(60, 40) = 40, quoting the
// last 20 bytes; offset 10 gives start 0 and the first 40 bytes. Clamping start to the size makes
// an offset past the end yield an empty string instead of a throw from substr.
std::string SyntaxErrorContext(std::string_view text, std::size_t offset) {
  std::size_t start = offset > kSyntaxContextBefore ? offset - kSyntaxContextBefore : 0;
  start = std::min(start, text.size());
  std::size_t end = std::min(start + kSyntaxContextLength, text.size());
  return std::string(text.substr(start, end - start));
}

// Adds a ParticipantRole finding and logs it with its cause.
void AddPolicyFinding(std::vector<std::string>& findings, const std::string& message,
                      const Error& cause = Error()) {
  // Every finding is logged with its cause, even when the cause is the empty default.
  log::Err().Err(cause).Msg(message);
  findings.push_back(ErrorFinding(kPropertyParticipantRole, message));
}

void CheckPolicyPath(const std::string& entry, std::vector<std::string>& findings) {
  // Compiled once on the first call and kept for all later calls; local static initialisation is
  // done once even with several threads.
  static const RE2* const kPathPattern = new RE2(std::string(kIamPolicyPathPattern));
  // FullMatch requires the whole entry to match; a mismatch is only a finding, and
  // CheckIamPolicyFile still reads the file.
  if (RE2::FullMatch(entry, *kPathPattern)) return;
  AddPolicyFinding(findings,
                   fmt::format("IAM policy file path failed regex validation. Files are expected "
                               "to be present under `static/` directory. Received path: {}. "
                               "Pattern: {}",
                               entry, kIamPolicyPathPattern));
}

// The policy file's text with the magic variables filled in by mock data, or
// none when it cannot be read or filled in.
std::optional<std::string> ReadPolicy(const std::string& full_path,
                                      std::vector<std::string>& findings) {
  // Each failure below adds exactly one finding and returns nullopt, which CheckIamPolicyFile
  // treats as the end of this file's checks, not as an error.
  auto text = ReadWholeFile(full_path);
  if (!text) {
    AddPolicyFinding(
        findings,
        fmt::format("error reading ParticipantRole's IAM policies file in the provided path: {}",
                    full_path),
        text.error());
    return std::nullopt;
  }
  // Templates are filled before any JSON check, so template actions never reach the JSON parser; a
  // reference to an unknown field fails here.
  auto interpolated = interpolateIAMPolicyTemplateWithMockData(*text);
  if (!interpolated) {
    AddPolicyFinding(
        findings,
        fmt::format("failed to interpolate magic variables in provided IAM policy document: {}",
                    full_path),
        interpolated.error());
    return std::nullopt;
  }
  return std::move(*interpolated);
}

// The JSON syntax first, then the policy's own form; false when either fails.
bool CheckPolicyText(const std::string& text, const std::string& full_path,
                     std::vector<std::string>& findings) {
  // Both syntax sources share one message format: the error text, the full path and the bytes
  // around the offset.
  auto syntax_finding = [&](std::string_view message, std::size_t offset, const Error& cause) {
    AddPolicyFinding(findings,
                     fmt::format("syntax error '{}' in file {} at near '{}'", message, full_path,
                                 SyntaxErrorContext(text, offset)),
                     cause);
  };
  // CheckJSONSyntax yields a value only when the text is malformed; its offset feeds
  // SyntaxErrorContext.
  if (auto syntax = CheckJSONSyntax(text)) {
    syntax_finding(syntax->message, syntax->offset, Error::New(syntax->message));
    return false;
  }
  contentspec::IamPolicy policy;
  // Well-formed JSON can still fail to be a policy; a syntax error found in the error chain gets
  // the same context message, anything else a generic one.
  if (Error err = contentspec::UnmarshalIamPolicy(text, policy)) {
    if (const auto* syntax = err.Find<contentspec::IamPolicySyntaxError>()) {
      syntax_finding(syntax->message, syntax->offset, err);
    } else {
      AddPolicyFinding(findings, fmt::format("error parsing IAM policy in file {}", full_path),
                       err);
    }
    return false;
  }
  return true;
}

// The size of the compacted policy against the quota; false when it cannot
// be compacted.
bool CheckPolicySize(const std::string& text, const std::string& full_path,
                     std::vector<std::string>& findings) {
  // Compacting first means white space outside strings does not count toward the quota.
  auto compacted = compactJSON(text);
  if (!compacted) {
    AddPolicyFinding(
        findings, fmt::format("error parsing IAM policy file into compacted json: {}", full_path),
        compacted.error());
    return false;
  }
  // The check is >=, so with a quota of 6144 a compacted policy of 6143 bytes passes and one of
  // 6144 is reported.
  if (compacted->size() >= kMaxPolicySizeBytes) {
    findings.push_back(ErrorFinding(
        kPropertyParticipantRole,
        fmt::format("IAM policy exceeds quota for PolicySize of {} characters: {}",
                    kMaxPolicySizeBytes, full_path)));
  }
  // Over quota still returns true, so the cloud analysis runs on an oversized policy; only a
  // failed compaction stops the file.
  return true;
}

// The cloud's analysis of the policy, when a client is given; only a failed
// call is an error.
Error AnalysePolicy(const ValidateContentSpecRequiringAccountsInput& input, const std::string& text,
                    const std::string& full_path, std::vector<std::string>& findings) {
  // Skipped silently, with no finding, when the switch is set or no client was given.
  if (input.SkipZVSChecks || !input.GrantscopeClient) {
    log::Trace().Msg("No grantscope client, not validating policy");
    return Error();
  }
  // The full path is the label, so each analysis finding names the file it came from.
  auto analysis = validateIamPolicy(text, full_path, "IDENTITY_POLICY", *input.GrantscopeClient);
  if (!analysis) {
    const std::string message =
        "internal error encountered while attempting to validate policy using grantscope. Please "
        "try again later.";
    log::Err().Err(analysis.error()).Msg(message);
    // The user gets a generic finding while the real cause is returned; validateIamPolicy has
    // already discarded any partial findings.
    findings.push_back(ErrorFinding(kPropertyParticipantRole, message));
    return analysis.error();
  }
  findings.insert(findings.end(), analysis->begin(), analysis->end());
  return Error();
}

// Reads one participant-role policy file and checks it offline; then, when a
// client is given, analyses it. Findings go to `findings`; only a failed
// cloud call is returned as an error.
Error CheckIamPolicyFile(const ValidateContentSpecRequiringAccountsInput& input,
                         const std::string& entry, std::vector<std::string>& findings) {
  CheckPolicyPath(entry, findings);
  // Resolved below SourcePath, so ".." segments in the entry cannot reach files outside the
  // repository.
  const std::string full_path = RepositoryFilePath(input.SourcePath, entry);
  const std::optional<std::string> text = ReadPolicy(full_path, findings);
  // Short-circuits in order read, syntax and form, then size; the first failure stops this file
  // but returns no error, so the next file is still checked.
  if (!text || !CheckPolicyText(*text, full_path, findings) ||
      !CheckPolicySize(*text, full_path, findings)) {
    return Error();
  }
  return AnalysePolicy(input, *text, full_path, findings);
}

}  // namespace

const std::vector<std::string>& getValidAccountSources() {
  // Allocated once and never destroyed, so the returned reference stays valid even during static
  // destruction.
  static const std::vector<std::string>* const kSources =
      new std::vector<std::string>{"customer_provided", "harborlight"};
  return *kSources;
}

bool hrblIsNotAccountSource(const std::vector<std::string>& sources) {
  // True also for an empty list, which is why a spec with no sources stops after the source check.
  return std::find(sources.begin(), sources.end(), "harborlight") == sources.end();
}

platform::tmpl::Value IAMPolicyMagicVariables::ToValue() const {
  // The field names must match the template references such as {{.AccountId}}; the values come
  // from a default-constructed IAMPolicyMagicVariables.
  return platform::tmpl::Value::Record(
      "accountsconfig.IAMPolicyMagicVariables",
      {{"ParticipantRoleQrn", ParticipantRoleQrn},
       {"ParticipantRoleName", ParticipantRoleName},
       {"ParticipantAssumedRoleSessionName", ParticipantAssumedRoleSessionName},
       {"ParticipantAssumedRoleQrn", ParticipantAssumedRoleQrn},
       {"AccountId", AccountId}});
}

// Each unknown entry gets its own finding, duplicates included; an empty list gives none.
std::vector<std::string> validateAccountSources(const std::vector<std::string>& sources) {
  const auto& valid = getValidAccountSources();
  std::vector<std::string> findings;
  for (const std::string& source : sources) {
    if (std::find(valid.begin(), valid.end(), source) == valid.end()) {
      findings.push_back(
          ErrorFinding("accountSources", fmt::format(" {} is not a valid account source", source)));
    }
  }
  return findings;
}

platform::Result<std::string> interpolateIAMPolicyTemplateWithMockData(std::string_view text) {
  // Parse errors such as an unclosed "{{" fail here; execution fails on a field the record lacks.
  auto t = platform::tmpl::Template::Parse("iamPolicy", text);
  if (!t) return platform::Fail(t.error());
  // A fresh record on every call: nothing is shared between validations.
  return t->Execute(IAMPolicyMagicVariables{}.ToValue());
}

// Example: "/repo" with "static/../../p.json" cleans the rooted entry to "/p.json" and yields
// "/repo/p.json"; "/etc/passwd" becomes "/repo/etc/passwd".
std::string RepositoryFilePath(std::string_view source_path, std::string_view entry) {
  std::string rooted = platform::CleanPath("/" + std::string(entry));
  // An empty source path becomes "." so the joined path stays relative; "../x.json" gives
  // "./x.json", cleaned to "x.json".
  std::string base = source_path.empty() ? "." : std::string(source_path);
  return platform::CleanPath(base + rooted);
}

// Drops white space outside strings and copies everything else byte for byte; it does not check
// the structure, which CheckPolicyText has already done for policy files. Example: ` { "a b" : [ 1
// ] }` becomes `{"a b":[1]}`.
platform::Result<std::string> compactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      // A backslash copies the next byte too, so an escaped quote does not end the string.
      if (c == '\\') {
        // A backslash as the last byte leaves in_string set, which turns into the error below.
        if (i + 1 >= text.size()) break;
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // Only the four JSON white-space bytes are dropped, and only outside strings.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  // An unterminated string is the only failure this function can report.
  if (in_string) return platform::Fail(Error::New("unexpected end of JSON input"));
  return out;
}

platform::Result<std::vector<std::string>> validateIamPolicy(std::string_view policy,
                                                              std::string_view label,
                                                              std::string_view policy_type,
                                                              ifaces::GrantscopeClient& client) {
  std::vector<ifaces::ValidatePolicyFinding> found;
  ifaces::ValidatePolicyInput request;
  request.PolicyDocument = std::string(policy);
  request.PolicyType = std::string(policy_type);
  // Pages until a response has no NextToken; the same request is reused, so only the token changes
  // between calls.
  for (;;) {
    auto page = client.ValidatePolicy(ifaces::Context::Background(), request);
    // A failure on any page discards the findings of earlier pages and returns only the wrapped
    // error.
    if (!page) {
      return platform::Fail(
          Error::Wrap(fmt::format("failure validating policy {}", label), page.error()));
    }
    found.insert(found.end(), page->Findings.begin(), page->Findings.end());
    if (!page->NextToken) break;
    request.NextToken = page->NextToken;
  }

  // The service accepts a wildcard service field in a resource name, but
  // deployment rejects it, so it is reported here.
  contentspec::IamPolicy parsed;
  (void)contentspec::UnmarshalIamPolicy(policy, parsed);
  for (const auto& statement : parsed.Statement) {
    for (const std::string& resource : statement.Resource) {
      // At least five colons are needed; with four or fewer the resource is not checked.
      if (std::count(resource.begin(), resource.end(), ':') <= 4) continue;
      std::size_t first = resource.find(':');
      std::size_t second = resource.find(':', first + 1);
      std::size_t third = resource.find(':', second + 1);
      // The field between the second and third colons is the service: "qrn:zvs:*:r:a:x" has five
      // colons and "*" there, so it gets the finding.
      if (resource.substr(second + 1, third - second - 1) != "*") continue;
      found.push_back(ifaces::ValidatePolicyFinding{
          .FindingDetails =
              "Resource vendor must be fully qualified and cannot contain regexes: "
              "(qrn:zvs:[THIS FIELD CANNOT BE *]:...).",
          .FindingType = "ERROR",
          .IssueCode = "MalformedPolicyDocument",
          .LearnMoreLink = std::string(MalformedPolicyLearnMoreLink()),
      });
    }
  }

  // Absent optional parts print as empty text, e.g. "label: [SUGGESTION - ]  For more details: ".
  std::vector<std::string> findings;
  findings.reserve(found.size());
  for (const auto& f : found) {
    findings.push_back(fmt::format("{}: [{} - {}] {} For more details: {}", label, f.FindingType,
                                   f.IssueCode.value_or(""), f.FindingDetails.value_or(""),
                                   f.LearnMoreLink.value_or("")));
  }
  return findings;
}

platform::Result<std::vector<std::string>> validateManagedPolicies(
    const std::vector<std::string>& managed_policies, ifaces::IAMClient& client) {
  std::vector<std::string> findings;
  // One lookup per QRN, in list order; a successful lookup adds nothing.
  for (const std::string& qrn : managed_policies) {
    auto got = client.GetPolicy(ifaces::Context::Background(), ifaces::GetPolicyInput{qrn});
    if (got) continue;
    const Error& err = got.error();
    // Is also matches the kind inside a wrapped error, so a wrapped missing-entity error still
    // counts as not found.
    if (err.Is(ifaces::kNoSuchEntityException) || err.Is(ifaces::kInvalidInputException)) {
      findings.push_back(fmt::format("[{}] QRN not found when validated against IAM service: {}",
                                     "MANAGED_POLICY", qrn));
    } else if (ifaces::ErrorCode(err) == ifaces::kValidationError) {
      findings.push_back(fmt::format(
          "[{}] Invalid managed policy QRN. You must supply the full QRN "
          "(qrn:zvs:iam::zvs:policy/PolicyName): {}",
          "MANAGED_POLICY", qrn));
    } else {
      // Any other error aborts the loop: findings from earlier QRNs are dropped and later QRNs are
      // not looked up.
      return platform::Fail(Error::Wrap(fmt::format("policy validation failed on '{}'", qrn), err));
    }
  }
  return findings;
}

platform::Result<std::vector<std::string>> validateTrustedPrincipals(
    const std::vector<std::string>& service_principals, ifaces::GrantscopeClient& client) {
  // No principals means no call and no findings.
  if (service_principals.empty()) return std::vector<std::string>{};
  iamhelper::PolicyDocument trust;
  // One Allow statement granting sts:AssumeRole to every listed service, duplicates kept as given,
  // sent as a resource policy.
  trust.Version = "2012-10-17";
  iamhelper::PolicyStatement statement;
  statement.Effect = "Allow";
  statement.Principal = iamhelper::Principal{.Service = service_principals};
  statement.Action = {"sts:AssumeRole"};
  statement.Resource = {"*"};
  trust.Statement.push_back(std::move(statement));
  auto json = trust.ToJSON();
  if (!json) {
    log::Err().Err(json.error()).Msg("failed to marshal IAM trust policy");
    return platform::Fail(Error::Wrap("error parsing IAM trust policy", json.error()));
  }
  auto findings = validateIamPolicy(*json, "TrustedPrincipals", "RESOURCE_POLICY", client);
  if (!findings) {
    constexpr std::string_view kMessage =
        "error encountered while attempting to validate trust policies";
    log::Err().Err(findings.error()).Msg(kMessage);
    return platform::Fail(Error::Wrap(fmt::format("{}", kMessage), findings.error()));
  }
  // Duplicate findings follow the service's findings, and they are only produced when the analysis
  // succeeds.
  return checkForDuplicatePrincipals(service_principals, "Service", std::move(*findings));
}

std::vector<std::string> checkForDuplicatePrincipals(const std::vector<std::string>& principals,
                                                     std::string_view type,
                                                     std::vector<std::string> findings) {
  // The first occurrence is recorded and each later one adds a finding: three equal principals
  // give two findings.
  std::unordered_set<std::string> seen;
  for (const std::string& p : principals) {
    if (!seen.insert(p).second) {
      findings.push_back(
          fmt::format("[{}] Duplicate principal found in trust policy: [Type={}, Principal={}]",
                      "DUPLICATE_PRINCIPAL", type, p));
    }
  }
  return findings;
}

bool validateServiceLinkedRoleName(std::string_view name) {
  // Exact membership in a fixed set; the name is not normalised first.
  return ServiceLinkedRolePrincipals().contains(std::string(name));
}

namespace {

using Findings = std::vector<std::string>;

void Append(Findings& to, const Findings& more) { to.insert(to.end(), more.begin(), more.end()); }

void CheckAccountSources(const ValidateContentSpecRequiringAccountsInput& input,
                         Findings& findings) {
  const auto& sources = input.ContentSpec.ZvsAccountConfig.AccountSources;
  // An empty list gets this single finding; validateAccountSources adds nothing for it, and the
  // caller then stops because harborlight is absent.
  if (sources.empty()) {
    const std::string message =
        "invalid number of account sources received. At least one should be defined";
    LogWithInput(log::Err(), input, message);
    findings.push_back(ErrorFinding("accountSources", message));
  }
  Append(findings, validateAccountSources(sources));
}

void TraceNoValidationRequired(const std::vector<std::string>& sources) {
  if (auto event = log::Trace(); event.enabled()) {
    nlohmann::json list = sources;
    event.Str("accountSources", list.dump()).Msg("no validation required for IAM policies");
  }
}

// How many policies the participant role gets.
void CheckPolicyCount(const ValidateContentSpecRequiringAccountsInput& input, Findings& findings) {
  const auto& role = input.ContentSpec.ZvsAccountConfig.ParticipantRole;
  // IAM policy files and managed policies share one limit: 4 + 4 = 8 passes, 5 + 4 = 9 is
  // reported; zero gets its own finding.
  const std::size_t policy_count = role.IamPolicies.size() + role.ManagedPolicies.size();
  if (policy_count > static_cast<std::size_t>(kMaxParticipantRolePolicies)) {
    const std::string message = fmt::format(
        "more than {} IAM policy statements configured to be attached to accounts' "
        "ParticipantRole (found: {})",
        kMaxParticipantRolePolicies, policy_count);
    LogWithInput(log::Err(), input, message);
    findings.push_back(ErrorFinding(kPropertyParticipantRole, message));
  } else if (policy_count == 0) {
    LogWithInput(log::Err(), input, "no iam policies found");
    findings.push_back(ErrorFinding(
        kPropertyParticipantRole,
        "no IAM policy statements configured to be attached to account's ParticipantRole (need at "
        "least 1)"));
  }
}

Error CheckIamPolicyFiles(const ValidateContentSpecRequiringAccountsInput& input,
                          Findings& findings) {
  // Only a cloud failure stops the loop; files after one with offline findings are still checked.
  for (const std::string& entry : input.ContentSpec.ZvsAccountConfig.ParticipantRole.IamPolicies) {
    if (Error err = CheckIamPolicyFile(input, entry, findings)) return err;
  }
  return {};
}

Error CheckManagedPolicies(const ValidateContentSpecRequiringAccountsInput& input,
                           Findings& findings) {
  // Skipped silently when the switch is set or no IAM client was given.
  if (input.SkipZVSChecks || !input.IAMClient) {
    log::Trace().Msg("No zvs client, not validating managed policies");
    return {};
  }
  // A failure keeps none of this step's findings; only the generic one below is added.
  auto managed = validateManagedPolicies(
      input.ContentSpec.ZvsAccountConfig.ParticipantRole.ManagedPolicies, *input.IAMClient);
  if (!managed) {
    const std::string message =
        "internal error encountered while attempting to validate managed policies. Please try "
        "again later.";
    log::Err().Err(managed.error()).Msg(message);
    findings.push_back(ErrorFinding(kPropertyParticipantRole, message));
    return managed.error();
  }
  Append(findings, *managed);
  return {};
}

// The principals of the role's trust policy.
Error CheckTrustedPrincipals(const ValidateContentSpecRequiringAccountsInput& input,
                             Findings& findings) {
  // Skipping this step also skips the duplicate-principal check, which lives inside
  // validateTrustedPrincipals.
  if (input.SkipZVSChecks || !input.GrantscopeClient) {
    log::Trace().Msg("No zvs client, not validating trusted principals");
    return {};
  }
  auto trusted = validateTrustedPrincipals(
      input.ContentSpec.ZvsAccountConfig.ParticipantRole.TrustedPrincipals.Service,
      *input.GrantscopeClient);
  if (!trusted) {
    const std::string message =
        "internal error encountered while attempting to validate trusted principals.";
    log::Err().Err(trusted.error()).Msg(message);
    findings.push_back(ErrorFinding(kPropertyParticipantRole, message));
    return trusted.error();
  }
  Append(findings, *trusted);
  return {};
}

// Names that deployments are likely to reject are warned of.
void WarnOfAbnormalServicePrincipals(const std::vector<std::string>& principals,
                                     Findings& findings) {
  // Warnings only, one per principal without the suffix, so a repeated principal is warned of each
  // time.
  const std::string_view suffix = ServicePrincipalSuffix();
  for (const std::string& principal : principals) {
    if (principal.ends_with(suffix)) continue;
    findings.push_back(WarningFinding(
        "ParticipantRole.TrustedPrincipals.Service",
        fmt::format("abnormal Service Principal specified [{}]. This may cause deployment "
                    "errors. Most Servince Principals are post fixed with {}",
                    principal, suffix)));
  }
}

void WarnOfAbnormalServiceLinkedRoles(const std::vector<std::string>& names,
                                      Findings& findings) {
  for (const std::string& name : names) {
    // One warning per name outside the known set.
    if (validateServiceLinkedRoleName(name)) continue;
    findings.push_back(WarningFinding(
        "ServiceLinkedRoles",
        fmt::format("abnormal Service Linked Role requested [{}]. This may cause event "
                    "deployment errors, consult {}",
                    name, ServicesWorkingWithIAMDocLink())));
  }
}

void CheckRegions(const ValidateContentSpecRequiringAccountsInput& input, Findings& findings) {
  const auto& config = input.ContentSpec.ZvsAccountConfig;
  // Passes whether any Trelliq templates exist and whether harborlight is a source, with the
  // spec's region settings.
  Append(findings, validateRegionConfiguration(
                       !input.ContentSpec.Infrastructure.TrelliqTemplates.empty(),
                       !hrblIsNotAccountSource(config.AccountSources), config.RegionConfiguration));
}

}  // namespace

AccountsConfigValidation ValidateContentspecAccountsConfig(
    const ValidateContentSpecRequiringAccountsInput& input) {
  AccountsConfigValidation out;
  auto& findings = out.Findings;
  const auto& config = input.ContentSpec.ZvsAccountConfig;
  // The source check always runs, whatever the sources are.
  CheckAccountSources(input, findings);
  // Without Harborlight accounts nothing else applies.
  if (hrblIsNotAccountSource(config.AccountSources)) {
    TraceNoValidationRequired(config.AccountSources);
    return out;
  }
  // The policy count is reported but never stops the run; the files are still checked.
  CheckPolicyCount(input, findings);
  // A failed cloud call ends the validation with the findings so far.
  for (auto step : {CheckIamPolicyFiles, CheckManagedPolicies, CheckTrustedPrincipals}) {
    if (Error err = step(input, findings)) {
      out.Error = err;
      return out;
    }
  }
  // These offline checks run only when every cloud step succeeded or was skipped.
  WarnOfAbnormalServicePrincipals(config.ParticipantRole.TrustedPrincipals.Service, findings);
  WarnOfAbnormalServiceLinkedRoles(config.ServiceLinkedRoles, findings);
  CheckRegions(input, findings);
  LogWithInput(log::Trace(), input, "content spec validation complete");
  return out;
}

}  // namespace accountsconfig
