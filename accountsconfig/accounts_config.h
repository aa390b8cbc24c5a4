// The accounts validator: checks the account settings of a content spec.
//
// ValidateContentspecAccountsConfig checks the account sources, the
// participant role's policies (their number, the IAM policy files under
// static/, the managed policies), the trusted principals of the role's trust
// policy, the requested service-linked roles and the region configuration.
// Problems are finding texts, which the build driver classifies by the marker
// words inside them; the returned error is set only when a cloud call failed,
// and then the findings gathered so far come with it. With SkipZVSChecks set,
// or without the client a step needs, the cloud steps are skipped.
//
// The validator runs on the caller's thread, makes its cloud calls one at a
// time and shares nothing between calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "contentspec/contentspec.h"
#include "ifaces/grantscope.h"
#include "ifaces/iam.h"
#include "platform/error.h"

namespace accountsconfig {

struct ValidateContentSpecRequiringAccountsInput {
  // Account sources already in their lower-case form.
  contentspec::ContentSpecV2 ContentSpec;
  // The repository folder; policy files are read below it.
  std::string SourcePath;
  std::shared_ptr<ifaces::GrantscopeClient> GrantscopeClient;
  std::shared_ptr<ifaces::IAMClient> IAMClient;
  bool SkipZVSChecks = false;
};

struct AccountsConfigValidation {
  std::vector<std::string> Findings;
  // Set only when a cloud call failed.
  platform::Error Error;
};

AccountsConfigValidation ValidateContentspecAccountsConfig(
    const ValidateContentSpecRequiringAccountsInput& input);

// Where a file that the content spec names is read from: the entry cleaned as
// a rooted slash path, so that ".." cannot climb out, then joined below
// source_path (the working folder when that is empty). Template locations
// are read the same way.
std::string RepositoryFilePath(std::string_view source_path, std::string_view entry);

}  // namespace accountsconfig
