// The infrastructure validator.
//
// It checks the Trelliq templates of the team accounts and of the central
// account (labels, file locations, a remote validation of each uploaded
// template, visible outputs and parameters) and the GPU capability
// quantities. Every problem becomes a finding text at level "Error"; nothing
// here returns an error. With SkipZVSChecks set, or without both clients, no
// template is looked at and only the offline checks run. Runs on the build's
// thread; cloud calls are made one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "contentspec/contentspec.h"
#include "ifaces/ifaces.h"
#include "platform/error.h"

namespace infrastructureconfig {

using tqxType = std::string;
inline constexpr std::string_view kTqxTypeTeam = "team";
inline constexpr std::string_view kTqxTypeCentralAccount = "central_account";
inline constexpr std::string_view USER_SUPPLIED = "USER_SUPPLIED";
inline constexpr int kMaxTrelliqTemplates = 5;

// The object store's host in template addresses.
inline constexpr std::string_view kBlobvaneHost = "blobvane.zvscloud.example";

struct ValidateContentspecInfrastructureInput {
  std::string SourcePath;
  std::string BuildBucketName;
  contentspec::ContentSpecV2 ContentSpec;
  std::shared_ptr<ifaces::TrelliqClient> TrelliqClient;
  std::shared_ptr<ifaces::BlobvaneClient> BlobvaneClient;
  bool SkipZVSChecks = false;
};

struct validateTrelliqTemplatesInput {
  std::string SourcePath;
  std::string BuildBucketName;
  std::shared_ptr<ifaces::BlobvaneClient> BlobvaneClient;
  std::shared_ptr<ifaces::TrelliqClient> TrelliqClient;
  int maxTrelliqTemplates = kMaxTrelliqTemplates;
  std::vector<contentspec::ContentSpecV2TrelliqTemplate> trelliqTemplates;
  tqxType tqxType_;
};

std::vector<std::string> ValidateContentspecInfrastructure(
    const ValidateContentspecInfrastructureInput& input);
std::vector<std::string> ValidateContentspecCentralAccountInfrastructure(
    const ValidateContentspecInfrastructureInput& input);

std::vector<std::string> validateTrelliqTemplates(const validateTrelliqTemplatesInput& input);
std::vector<std::string> validateRequiredCapabilities(
    const std::vector<contentspec::ContentSpecV2CapabilityRequirement>& qubex,
    const std::vector<contentspec::ContentSpecV2CapabilityRequirement>& cognivar);

platform::Result<std::string> interpolateTeamTQXParameterWithMockData(std::string_view text);
platform::Result<std::string> interpolateCentralAccountTQXParameterWithMockData(
    std::string_view text);

}  // namespace infrastructureconfig
