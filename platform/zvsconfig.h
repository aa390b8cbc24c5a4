// The ZVS cloud client configuration: region, profile and credentials.
//
// LoadDefaultConfig reads, in order of precedence:
//   1. environment variables: ZVS_REGION (or ZVS_DEFAULT_REGION), ZVS_PROFILE,
//      ZVS_ACCESS_KEY_ID with ZVS_SECRET_ACCESS_KEY and ZVS_SESSION_TOKEN;
//   2. the shared credentials file, ZVS_SHARED_CREDENTIALS_FILE or
//      ~/.zvs/credentials, sections "[<profile>]";
//   3. the shared configuration file, ZVS_CONFIG_FILE or ~/.zvs/config,
//      sections "[default]" and "[profile <name>]".
// The files are INI text: "[section]" headers, "key = value" lines, and
// comment lines starting with "#" or ";". A missing file counts as empty; an
// unreadable or malformed file, or a ZVS_PROFILE that no file names, is an
// error. Keys read: region, zvs_access_key_id, zvs_secret_access_key,
// zvs_session_token.
//
// Loading has no side effects and is safe on any thread; the environment is
// read through an Environment so that tests can supply their own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::zvsconfig {

inline constexpr std::string_view kDefaultProfile = "default";

struct Environment {
  std::function<std::optional<std::string>(std::string_view name)> get;
  // The process environment.
  static Environment Process();
};

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  // Where they came from: "environment", a file path, or "" when none.
  std::string Source;
};

struct Config {
  std::string Region;
  std::string Profile;
  zvsconfig::Credentials Credentials;
};

// One parsed INI file: section name to its keys (the last value wins).
using IniSections = std::map<std::string, std::map<std::string, std::string>, std::less<>>;
// Parses INI text; `path` only names the file in errors.
Result<IniSections> ParseIni(std::string_view text, std::string_view path);

Result<Config> LoadDefaultConfig(const Environment& env = Environment::Process());

}  // namespace platform::zvsconfig
