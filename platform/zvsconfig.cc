/*
 * Builds a Config from the environment and two INI files. LoadDefaultConfig picks each file's path
 * from a variable or from HOME, loads it through LoadIniFile and ParseIni into IniSections, then
 * looks up the profile's section in each. Region comes from the region variables, else the config
 * section. Credentials come from the key variables, else the credentials section, else the config
 * section. Get treats an empty variable as unset throughout, so an empty ZVS_PROFILE falls back to
 * the default profile.
 */
#include "platform/zvsconfig.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace platform::zvsconfig {
namespace {

constexpr std::string_view kWhitespace = " \t\r\n";

std::string_view Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kWhitespace);
  return s.substr(b, e - b + 1);
}

// An empty value counts as unset, so ZVS_CONFIG_FILE="" falls back to the HOME path rather than
// naming no file.
std::optional<std::string> Get(const Environment& env, std::string_view name) {
  auto v = env.get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Reads a shared file; a file that does not exist gives no sections.
Result<IniSections> LoadIniFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing path, or one under a non-directory, reads as a file with no sections; any other
    // stat failure is reported with its errno text.
    if (errno == ENOENT || errno == ENOTDIR) return IniSections{};
    return Fail(Error::New(fmt::format("failed to read shared config file {}: {}", path,
                                       std::strerror(errno))));
  }
  if (S_ISDIR(st.st_mode)) {
    return Fail(Error::New(fmt::format("failed to read shared config file {}: is a directory", path)));
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  // An open or read failure leaves in failed without eof; reaching end of file alone is no error.
  if (!in && !in.eof()) {
    return Fail(Error::New(fmt::format("failed to read shared config file {}", path)));
  }
  return ParseIni(buf.str(), path);
}

std::string DefaultPath(const Environment& env, std::string_view file) {
  auto home = Get(env, "HOME");
  // With no HOME, or an empty one, the path is empty and LoadDefaultConfig skips that file.
  if (!home) return "";
  return *home + "/.zvs/" + std::string(file);
}

// Null for an absent section; Value treats null as a section with no keys, so lookups chain
// without checks.
const std::map<std::string, std::string>* Section(const IniSections& s, std::string_view name) {
  auto it = s.find(name);
  return it == s.end() ? nullptr : &it->second;
}

std::string Value(const std::map<std::string, std::string>* section, std::string_view key) {
  if (section == nullptr) return "";
  auto it = section->find(std::string(key));
  return it == section->end() ? "" : it->second;
}

}  // namespace

Environment Environment::Process() {
  return Environment{[](std::string_view name) -> std::optional<std::string> {
    // getenv runs at each call of get, so the live environment is read, not a copy taken here.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }};
}

Result<IniSections> ParseIni(std::string_view text, std::string_view path) {
  IniSections sections;
  std::string current;
  bool in_section = false;
  bool after_empty_value = false;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  auto fail = [&](std::string_view what) {
    return Fail(Error::New(
        fmt::format("failed to parse shared config file {}: line {}: {}", path, line_no, what)));
  };
  // The <= gives one more pass when text is empty or ends in '\n', reading an empty last line that
  // is then skipped; pos then exceeds text.size() and the loop stops.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    std::string_view line = Trim(raw);
    // Only a leading '#' or ';' marks a comment; "a = b # c" keeps "b # c" as the value. Blank and
    // comment lines keep after_empty_value as it was.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Checked after the comment skip, so a NUL inside a comment line is accepted.
    if (line.find('\0') != std::string_view::npos) return fail("unexpected NUL byte");
    if (line.front() == '[') {
      // The line is trimmed, so a comment after a header makes the last character something other
      // than ']' and fails here.
      if (line.back() != ']') return fail("section header without a closing ']'");
      std::string_view name = Trim(line.substr(1, line.size() - 2));
      if (name.empty()) return fail("empty section name");
      current = std::string(name);
      // Creates the section even with no keys, so an empty header still counts as present in
      // LoadDefaultConfig's profile check.
      sections[current];
      in_section = true;
      after_empty_value = false;
      continue;
    }
    std::size_t eq = line.find('=');
    // Checked before the indentation skip, so an indented line without '=' under an empty key is
    // still an error.
    if (eq == std::string_view::npos) return fail(fmt::format("expected 'key = value', got '{}'", line));
    // An indented line under a key with no value is one of that key's nested
    // settings, which nothing here reads.
    bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    // after_empty_value stays set across consecutive nested lines, since continue skips the update
    // below; the first unindented key line clears it.
    if (indented && after_empty_value) continue;
    if (!in_section) return fail("setting outside of any section");
    std::string_view key = Trim(line.substr(0, eq));
    // The split is at the first '=', so "a = b=c" gives key "a" and value "b=c".
    std::string_view value = Trim(line.substr(eq + 1));
    if (key.empty()) return fail("empty key");
    // A repeated key overwrites; a repeated header merges into the earlier section's keys.
    sections[current][std::string(key)] = std::string(value);
    after_empty_value = value.empty();
  }
  return sections;
}

Result<Config> LoadDefaultConfig(const Environment& env) {
  Config cfg;
  auto profile_env = Get(env, "ZVS_PROFILE");
  // profile_env is kept apart because only an explicitly named profile must exist.
  cfg.Profile = profile_env.value_or(std::string(kDefaultProfile));

  std::string config_path = Get(env, "ZVS_CONFIG_FILE").value_or(DefaultPath(env, "config"));
  std::string creds_path =
      Get(env, "ZVS_SHARED_CREDENTIALS_FILE").value_or(DefaultPath(env, "credentials"));
  IniSections config_file, creds_file;
  if (!config_path.empty()) {
    auto loaded = LoadIniFile(config_path);
    // An error in either file ends the whole load, even when the other file holds everything
    // needed.
    if (!loaded) return Fail(loaded.error());
    config_file = std::move(*loaded);
  }
  if (!creds_path.empty()) {
    auto loaded = LoadIniFile(creds_path);
    if (!loaded) return Fail(loaded.error());
    creds_file = std::move(*loaded);
  }

  // The config file names profiles "profile <name>"; for the default profile "[profile default]"
  // is tried first, then "[default]". Profile "lab" looks up "profile lab" only.
  const auto* config_section = Section(config_file, "profile " + cfg.Profile);
  if (config_section == nullptr && cfg.Profile == kDefaultProfile) {
    config_section = Section(config_file, kDefaultProfile);
  }
  const auto* creds_section = Section(creds_file, cfg.Profile);
  // An empty ZVS_PROFILE is unset, so this only fires for a named profile; the default needs no
  // section.
  if (profile_env && config_section == nullptr && creds_section == nullptr) {
    return Fail(Error::New(fmt::format("failed to get shared config profile, {}", cfg.Profile)));
  }

  // ZVS_REGION first, then ZVS_DEFAULT_REGION, then the config section's region, else empty.
  cfg.Region = Get(env, "ZVS_REGION")
                   .or_else([&] { return Get(env, "ZVS_DEFAULT_REGION"); })
                   .value_or(Value(config_section, "region"));

  auto key_id = Get(env, "ZVS_ACCESS_KEY_ID");
  auto secret = Get(env, "ZVS_SECRET_ACCESS_KEY");
  // One of the two variables alone is ignored and the files are tried; the session token is
  // optional.
  if (key_id && secret) {
    cfg.Credentials = {*key_id, *secret, Get(env, "ZVS_SESSION_TOKEN").value_or(""), "environment"};
  } else if (!Value(creds_section, "zvs_access_key_id").empty()) {
    cfg.Credentials = {Value(creds_section, "zvs_access_key_id"),
                       Value(creds_section, "zvs_secret_access_key"),
                       Value(creds_section, "zvs_session_token"), creds_path};
  } else if (!Value(config_section, "zvs_access_key_id").empty()) {
    cfg.Credentials = {Value(config_section, "zvs_access_key_id"),
                       Value(config_section, "zvs_secret_access_key"),
                       Value(config_section, "zvs_session_token"), config_path};
  }
  return cfg;
}

}  // namespace platform::zvsconfig
