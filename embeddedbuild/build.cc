#include "embeddedbuild/build.h"

#include <fmt/format.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "accountsconfig/accounts_config.h"
#include "buildcommon/build_result.h"
#include "contentspec/contentspec.h"
#include "embeddedbuild/build_internal.h"
#include "embeddedbuild/build_record.h"
#include "embeddedbuild/classify.h"
#include "embeddedbuild/copier.h"
#include "embeddedbuild/copy.h"
#include "embeddedbuild/fs.h"
#include "embeddedbuild/locales.h"
#include "embeddedbuild/manifest.h"
#include "embeddedbuild/navigation.h"
#include "embeddedbuild/task_output.h"
#include "embeddedbuild/threads.h"
#include "embeddedbuildrules/build_rules.h"
#include "eventparametersconfig/event_parameters.h"
#include "ifaces/zvs_clients.h"
#include "infrastructureconfig/infrastructure.h"
#include "internal/slugify/slugify.h"
#include "platform/fork_join.h"
#include "platform/fsutil.h"
#include "platform/log.h"

namespace embeddedbuild {

using platform::Error;

constexpr std::int64_t kEventParametersMaxSizeBytes = 256000;
// The most of contentspec.yaml that is read: far above any size limit the
// preview passes (300 KiB), so an oversized spec is still reported and
// built, yet small enough that a huge file cannot exhaust memory (reading a
// spec costs some forty times its size).
constexpr std::size_t kContentSpecReadCapBytes = 4 << 20;

unsigned walkWorkers() { return platform::ForkJoin::CoreWorkers(); }

std::string bracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

void normaliseAccountSources(contentspec::ContentSpecV2& spec) {
  for (contentspec::AccountSourceType& source : spec.ZvsAccountConfig.AccountSources) {
    if (source == "CustomerProvided") {
      source = "customer_provided";
    } else if (source == "Harborlight") {
      source = "harborlight";
    }
  }
}

buildLocales resolveBuildLocales(const contentspec::ContentSpecV2& spec,
                                 buildcommon::BuildResult& result) {
  buildLocales out;
  std::vector<std::string> codes;
  codes.reserve(spec.LocaleCodes.size() + 1);
  codes.push_back(spec.DefaultLocaleCode);
  codes.insert(codes.end(), spec.LocaleCodes.begin(), spec.LocaleCodes.end());
  for (const std::string& code : codes) {
    std::optional<std::string_view> canonical = resolveLocaleCode(code);
    if (!canonical) {
      result.LogError("UNSUPPORTED_LOCALE_CODE",
                      Error::New(fmt::format("locale code '{}' not supported (valid: {})", code,
                                             bracketList(getSupportedLocaleCodes()))));
      continue;
    }
    std::string c(*canonical);
    if (out.info.contains(c)) continue;
    out.codes.push_back(c);
    out.info.emplace(c, *localeCodeInfo(c));
  }
  return out;
}

manifest newManifest(const BuildInput& in, const contentspec::ContentSpecV2& spec,
                     const buildLocales& locales) {
  manifest m;
  m.contentGuideId = in.ContentID;
  if (auto canonical = resolveLocaleCode(spec.DefaultLocaleCode)) m.defaultLocaleCode = *canonical;
  m.localeCodes = locales.info;
  m.params = spec.Params;
  for (const contentspec::ContentSpecV2AdditionalLink& l : spec.AdditionalLinks) {
    m.additionalLinks.push_back({l.Title, l.Link});
  }
  return m;
}

Error runBuildTasks(const BuildInput& in, const contentspec::ContentSpecV2& spec,
                    const buildLocales& locales, buildcommon::BuildResult& result,
                    std::vector<manifestNavigation>& roots, const BuildHistory* history) {
  const size_t n = locales.codes.size();
  roots.assign(n, manifestNavigation{});
  const std::string content_dir = platform::JoinPath(in.SourceRepoPath, "content");
  std::vector<taskOutput> outputs(n + 1);  // the locales', then the static copy's
  // The build folder is the caller's: it is never made again if it goes.
  FileCopier copier(kCopyWorkers, in.DestinationBuildPath, in.Stop, history);
  // Shared by the locales' walks, which fork a job per sub-folder.
  platform::ForkJoin walkers(walkWorkers(), startThread);
  auto localeTask = [&](size_t i) {
    FileCopier::Group copies;
    navigationTask task{content_dir,      in.DestinationBuildPath,
                        locales.codes[i], spec.DefaultLocaleCode,
                        &outputs[i].log,  &copier,
                        &copies,          history,
                        &walkers};
    Error err = guarded([&] { return task.run(roots[i]); });
    settle(outputs[i], std::move(err), copier.Wait(copies));
  };
  auto staticTask = [&] {
    outputs[n].error = guarded([&]() -> Error {
      const std::string static_dir = platform::JoinPath(in.SourceRepoPath, "static");
      if (!pathMayExist(static_dir) || platform::LinkLeadsOutside(static_dir)) return {};
      return copyDir(static_dir, platform::JoinPath(in.DestinationBuildPath, "static"), &copier);
    });
  };
  std::exception_ptr failure;
  {
    std::vector<std::jthread> tasks;
    for (size_t t = 0; t <= n && !failure; ++t) {
      auto fn = [&, t] { t < n ? localeTask(t) : staticTask(); };
      try {
        tasks.push_back(startThread(fn));
      } catch (const std::system_error&) {
        fn();  // no thread to be had: the task runs here
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }  // the jthreads join here
  for (const taskOutput& out : outputs) appendEntries(result, out.log);
  if (failure) std::rethrow_exception(failure);
  for (const taskOutput& out : outputs) {
    if (out.error) return out.error;
  }
  return {};
}

namespace {

// Puts a Trelliq client made for `region` into the build's copy of the input
// when the configured region differs. It runs even when no cloud check will,
// so an unloadable client configuration fails every such build alike.
Error configureTlqClientRegion(BuildInput& in, const std::string& region) {
  if (Error err = ifaces::ConfigureTrelliqClientRegion(in.TrelliqClient, region)) {
    platform::log::Err().Err(err).Msg("failed to update trelliq client configuration");
    return Error::New("failed to update trelliq client configuration");
  }
  return Error();
}

// Only "does not exist" stops the build here.
Error checkFolders(const BuildInput& in) {
  if (!pathMayExist(in.SourceRepoPath)) return Error::New("source repo path does not exist");
  if (!pathMayExist(in.DestinationBuildPath)) {
    return Error::New("destination build path does not exist");
  }
  return {};
}

// The text of contentspec.yaml, or none when it cannot be read. Its size
// limit is reported, not enforced; only the read cap is.
std::optional<std::string> readContentSpec(const BuildInput& in, buildcommon::BuildResult& result) {
  const std::size_t read_cap =
      in.ContentSpecMaxSizeBytes >= static_cast<std::int64_t>(kContentSpecReadCapBytes)
          ? static_cast<std::size_t>(in.ContentSpecMaxSizeBytes) + 1
          : kContentSpecReadCapBytes;
  auto data = readRegularFile(platform::JoinPath(in.SourceRepoPath, "contentspec.yaml"), read_cap);
  if (!data) {
    result.LogError("ERROR_READING_CONTENTSPEC",
                    Error::Wrap("error reading contentspec.yaml file", data.error()));
    return std::nullopt;
  }
  if (static_cast<std::int64_t>(data->size()) > in.ContentSpecMaxSizeBytes) {
    result.LogError(
        "ERROR_CONTENT_SPEC_EXCEEDS_MAX_BYTE_SIZE",
        Error::New(fmt::format("error contentspec file exceeds max byte size of {} bytes",
                               in.ContentSpecMaxSizeBytes)));
  }
  return std::move(*data);
}

// The version header, then the record of that version; none when either
// fails. The text goes when this returns: the record is all that is kept.
std::optional<contentspec::ContentSpecV2> parseContentSpec(std::string data,
                                                           buildcommon::BuildResult& result) {
  auto parseError = [&](const Error& err) {
    result.LogError("ERROR_PARSING_CONTENTSPEC",
                    Error::Wrap("error parsing contentspec.yaml", err));
    return std::nullopt;
  };
  contentspec::ContentSpecHeader header;
  if (Error err = contentspec::UnmarshalContentSpecHeader(data, header)) return parseError(err);
  contentspec::ContentSpecV2 spec;
  if (header.Version == contentspec::kContentSpecVersion1) {
    contentspec::ContentSpecV1 v1;
    if (Error err = contentspec::UnmarshalContentSpecV1(data, v1, true)) return parseError(err);
    spec = contentspec::ConvertContentSpecV1ToV2(v1);
  } else if (header.Version == contentspec::kContentSpecVersion2) {
    if (Error err = contentspec::UnmarshalContentSpecV2(data, spec, true)) return parseError(err);
  } else if (header.Version.empty()) {
    result.LogError("MISSING_CONTENT_SPEC_VERSION",
                    Error::New("missing `version` in contentspec.yaml"));
    return std::nullopt;
  } else {
    result.LogError("UNSUPPORTED_CONTENTSPEC_VERSION",
                    Error::New(fmt::format(
                        "unsupported contentspec.yaml version '{}' (valid: {})", header.Version,
                        bracketList(contentspec::GetSupportedContentSpecVersions()))));
    return std::nullopt;
  }
  return spec;
}

bool hasDefaultLocale(const contentspec::ContentSpecV2& spec, buildcommon::BuildResult& result) {
  if (!spec.DefaultLocaleCode.empty()) return true;
  result.LogError("MISSING_CONTENT_SPEC_DEFAULT_LOCALE_CODE",
                  Error::New("missing 'defaultLocaleCode' in contentspec.yaml"));
  return false;
}

// The summary and the result's copy both show the normalised account
// sources. From here on the content spec lives in the result, so that the
// "provision" defaults of the event parameters land in ContentSpecData.
contentspec::ContentSpecV2& keepInResult(contentspec::ContentSpecV2 spec,
                                         buildcommon::BuildResult& result) {
  normaliseAccountSources(spec);
  result.ContentSpecSummary = contentspec::NewContentSpecV2Summary(spec);
  result.ContentSpecData = std::move(spec);
  return result.ContentSpecData;
}

// The build rules for required resources; false when they fail.
bool applyBuildRules(contentspec::ContentSpecV2& spec, buildcommon::BuildResult& result) {
  embeddedbuildrules::EmbeddedBuildRules rules{embeddedbuildrules::requiredCapabilitiesEnabled};
  Error err = rules.ValidateAndApplyRules(result, spec);
  if (!err) return true;
  result.LogError("REQUIRED_RESOURCES_VALIDATION_ERROR",
                  Error::Wrap("error encountered while validating required resources", err));
  return false;
}

// A repository's own folder that is a link leading out of it is missing: a
// cloned repository must not make the build copy the author's files. False
// when the content folder is missing.
bool hasContentFolder(const BuildInput& in, buildcommon::BuildResult& result) {
  for (const char* top : {"content", "static"}) {
    if (platform::LinkLeadsOutside(platform::JoinPath(in.SourceRepoPath, top))) {
      result.LogWarn("DIRECTORY_OUTSIDE_REPOSITORY",
                     fmt::format("directory '{}' is a symbolic link leading outside the "
                                 "repository, so it is treated as missing",
                                 top));
    }
  }
  const std::string content = platform::JoinPath(in.SourceRepoPath, "content");
  if (pathMayExist(content) && !platform::LinkLeadsOutside(content)) return true;
  result.LogError("MISSING_CONTENT_DIRECTORY",
                  Error::New(fmt::format("required directory '{}' does not exist", "content")));
  return false;
}

// The accounts validator (its error only goes to the process log), the
// Trelliq client for the first required deployable region (its error ends
// the build), the infrastructure validator and, when contentspec.yaml asks
// for it, the central account's.
Error addAccountsFindings(BuildInput& in, const contentspec::ContentSpecV2& spec,
                          std::vector<std::string>& findings) {
  accountsconfig::ValidateContentSpecRequiringAccountsInput accounts{
      spec, in.SourceRepoPath, in.GrantscopeClient, in.IAMClient, in.SkipZVSChecks};
  auto checked = accountsconfig::ValidateContentspecAccountsConfig(accounts);
  findings.insert(findings.end(), checked.Findings.begin(), checked.Findings.end());
  if (checked.Error) {
    platform::log::Err()
        .Err(checked.Error)
        .Msg("critical error received from ValidateContentspecAccountsConfig");
  }
  const auto& required = spec.ZvsAccountConfig.RegionConfiguration.DeployableRegions.Required;
  if (!required.empty()) {
    if (Error err = configureTlqClientRegion(in, required.front())) return err;
  }
  infrastructureconfig::ValidateContentspecInfrastructureInput infra{
      in.SourceRepoPath, in.BuildBucketName, spec,
      in.TrelliqClient,  in.BlobvaneClient,  in.SkipZVSChecks};
  auto team = infrastructureconfig::ValidateContentspecInfrastructure(infra);
  findings.insert(findings.end(), team.begin(), team.end());
  if (contentspec::CentralAccountValidationRequired(spec)) {
    auto central = infrastructureconfig::ValidateContentspecCentralAccountInfrastructure(infra);
    findings.insert(findings.end(), central.begin(), central.end());
  }
  return {};
}

// The event-parameter validator, then "provision" for every parameter that
// names no MutableBefore.
void addEventParameterFindings(contentspec::ContentSpecV2& spec,
                               std::vector<std::string>& findings) {
  eventparametersconfig::EventParametersConfig config{kEventParametersMaxSizeBytes};
  auto params = config.ValidateEventParameters(spec.EventParameters);
  findings.insert(findings.end(), params.begin(), params.end());
  for (auto& [name, p] : spec.EventParameters) {
    if (p.MutableBefore.empty()) p.MutableBefore = "provision";
  }
}

// The validators' findings, in this order, turned into entries: true when
// one of them blocks the build.
platform::Result<bool> validatorsBlock(BuildInput& in, contentspec::ContentSpecV2& spec,
                                       buildcommon::BuildResult& result) {
  std::vector<std::string> findings;
  if (contentspec::AccountsConfigAndInfrastructureValidationRequired(spec)) {
    if (Error err = addAccountsFindings(in, spec, findings)) return platform::Fail(err);
  }
  if (contentspec::EventParametersValidationRequired(spec)) {
    addEventParameterFindings(spec, findings);
  }
  return classifyFindings(findings, result);
}

// The navigation roots join the manifest, which is written unless the build
// was stopped.
Error writeManifest(const BuildInput& in, manifest m, const buildLocales& locales,
                    std::vector<manifestNavigation> roots, const BuildHistory& history) {
  for (size_t i = 0; i < locales.codes.size(); ++i) {
    m.content.emplace(locales.codes[i], std::move(roots[i]));
  }
  auto encoded = encodeManifestPieces(m);
  if (!encoded) return encoded.error();
  if (Error err = buildStopped(in.Stop)) return err;
  const std::string path = platform::JoinPath(in.DestinationBuildPath, "manifest.json");
  if (!history.reusing()) {
    Error err = writeManifestFile(path, *encoded);
    if (!err) history.noteFile(path, "");
    return err;
  }
  // A request may be reading the manifest before.
  const std::string incoming = history.incomingName();
  Error err = mkdirAll(platform::ParentDir(incoming), 0740, in.DestinationBuildPath);
  if (!err) err = writeManifestFile(incoming, *encoded);
  if (!err) err = replaceWith(incoming, path);
  if (err) {
    (void)::unlink(incoming.c_str());
    return err;
  }
  history.noteFile(path, "");
  return {};
}

// `in` is the build's own copy of the input; the result starts empty. A step
// that stops the build has added the entry that says why, or gives the error.
BuildOutput buildSteps(BuildInput in, std::shared_ptr<buildcommon::BuildResult> result,
                       const BuildHistory& history) {
  auto done = [&](Error err = {}) { return BuildOutput{result, std::move(err)}; };
  if (Error err = checkFolders(in)) return done(err);
  std::optional<std::string> data = readContentSpec(in, *result);
  if (!data) return done();
  std::optional<contentspec::ContentSpecV2> spec = parseContentSpec(std::move(*data), *result);
  if (!spec || !hasDefaultLocale(*spec, *result)) return done();
  contentspec::ContentSpecV2& data_spec = keepInResult(std::move(*spec), *result);
  if (!applyBuildRules(data_spec, *result)) return done();
  const buildLocales locales = resolveBuildLocales(data_spec, *result);
  if (!hasContentFolder(in, *result)) return done();
  auto blocked = validatorsBlock(in, data_spec, *result);
  if (!blocked) return done(blocked.error());
  if (*blocked) return done();
  manifest m = newManifest(in, data_spec, locales);
  std::vector<manifestNavigation> roots;
  if (Error err = runBuildTasks(in, data_spec, locales, *result, roots, &history)) {
    return done(err);
  }
  return done(writeManifest(in, std::move(m), locales, std::move(roots), history));
}

// A rebuild's build folder ends holding what this build wrote or kept and
// nothing else, whenever the build ended, unless it was stopped (the folder
// then goes) or had no folder at all.
void removeLeftovers(const BuildInput& in, const BuildRecord& record, BuildOutput& out) {
  if (in.Earlier == nullptr || in.Stop.stop_requested()) return;
  if (!pathMayExist(in.DestinationBuildPath)) return;
  Error err = removeUnrecorded(platform::CleanPath(in.DestinationBuildPath), *in.Earlier, record);
  if (err && !out.error) out.error = std::move(err);
}

}  // namespace

void InitTables() {
  initLocaleTables();
  initNamePatterns();
  slugify::InitPatterns();
}

BuildOutput Build(BuildInput input) {
  auto result = std::make_shared<buildcommon::BuildResult>();
  auto record = std::make_shared<BuildRecord>();
  if (input.Earlier != nullptr) record->ReserveLike(*input.Earlier);
  const BuildHistory history(platform::CleanPath(input.DestinationBuildPath), input.Earlier.get(),
                             input.Unchanged, record.get());
  BuildOutput out;
  try {
    out = buildSteps(input, result, history);
    removeLeftovers(input, *record, out);
  } catch (const std::exception& e) {
    // Nothing in the steps throws on bad content; this is the last guard
    // against running out of memory and the like. The entries so far stay.
    out = BuildOutput{result, Error::New(fmt::format("build failed: {}", e.what()))};
  }
  out.record = std::move(record);
  return out;
}

}  // namespace embeddedbuild
