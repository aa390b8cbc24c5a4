// The platform's configuration values that the accounts validator checks
// against: region codes, service-linked-role principals, the service
// principal suffix and documentation addresses. They live in zvs_tables.cc
// and nowhere else.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace accountsconfig {

// The service domain that service principals end with.
inline constexpr std::string_view kServiceDomain = "zvscloud.example";
// "." + kServiceDomain.
std::string_view ServicePrincipalSuffix();

// The knowledge-base article on malformed-policy errors.
std::string_view MalformedPolicyLearnMoreLink();
// The documentation page listing the services that work with IAM.
std::string_view ServicesWorkingWithIAMDocLink();

// The region codes open to every account without opting in.
const std::unordered_set<std::string>& getNonOptInZvsRegions();

// The service principals for which the platform offers service-linked roles.
const std::unordered_set<std::string>& ServiceLinkedRolePrincipals();

}  // namespace accountsconfig
