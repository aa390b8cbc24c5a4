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
#include "platform/template/template.h"

namespace infrastructureconfig {

// The kind of a Trelliq template: "team" or "central_account".
using tqxType = std::string;
inline const tqxType kTqxTypeTeam = "team";
inline const tqxType kTqxTypeCentralAccount = "central_account";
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
  infrastructureconfig::tqxType tqxType;
};

// The mock values that a team template's parameter default may use.
struct TeamTQXParameterMagicVariables {
  int TeamIndex = 2;
  std::string TeamID = "6f1c2a3e-8d4b-4c5a-9e7f-1a2b3c4d5e6f";
  std::string ParticipantRoleName = "HrblParticipantRole";
  std::string ParticipantRoleQrn = "qrn:zvs:iam::123456789012:role/HrblParticipantRole";
  std::string ParticipantAssumedRoleSessionName = "Participant";
  std::string ParticipantAssumedRoleQrn =
      "qrn:zvs:sts::210987654321:assumed-role/HrblParticipantRole/Participant";
  std::string QubexKeyPairName = "mock-key-pair-name";
  std::string AssetsBucketName = "mock-assets-bucket-name";
  std::string AssetsBucketPrefix = "mock-assets-bucket-prefix/";

  platform::tmpl::Value ToValue() const;
};

// The mock values that a central-account template's parameter default may use.
struct CentralAccountTQXParameterMagicVariables {
  std::string NotificationBusQrn = "mock-notification-bus-qrn";
  std::string AssetsBucketName = "mock-assets-bucket-name";
  std::string AssetsBucketPrefix = "mock-assets-bucket-prefix/";
  int TeamSize = 1;
  std::string HrblEventsAPIEndpoint = "events.hrbl.example";
  std::string HrblEventsAPIRegion = "mock-hrbl-events-api-region";

  platform::tmpl::Value ToValue() const;
};

// True when no account source is "harborlight": the team side then needs no check.
bool infrastructureValidationNotRequired(const std::vector<std::string>& account_sources);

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
