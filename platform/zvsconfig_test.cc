/*
 * Tests LoadDefaultConfig end to end against real files under a temporary HOME, with variables
 * supplied from a map through an Environment so the process environment is never read.
 */
#include "platform/zvsconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "platform/testing/temp_dir.h"

namespace platform::zvsconfig {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ZvsConfigTest : public ::testing::Test {
 protected:
  // Only .zvs is created; each test writes the files it needs, and an unwritten file is missing,
  // which reads as empty.
  void SetUp() override {
    fs::create_directories(home_ / ".zvs");
    vars_["HOME"] = home_.string();
  }

  void Write(const std::string& rel, std::string_view text) {
    std::ofstream(home_ / rel, std::ios::binary) << text;
  }
  // The lambda reads vars_ at each call, so changing vars_ between loads changes what the next
  // load sees.
  Environment Env() {
    return Environment{[this](std::string_view name) -> std::optional<std::string> {
      auto it = vars_.find(std::string(name));
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    }};
  }

  platform::testing::TempDir dir_{"zvsconfig_test"};
  // Declared after dir_, so it is initialized from a directory that already exists.
  fs::path home_ = dir_.path();
  std::map<std::string, std::string> vars_;
};

TEST_F(ZvsConfigTest, NoFilesNoVariables) {
  auto cfg = LoadDefaultConfig(Env());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Region, "");
  EXPECT_EQ(cfg->Profile, "default");
  EXPECT_EQ(cfg->Credentials.Source, "");
}

TEST_F(ZvsConfigTest, SharedFilesInTheHomeFolder) {
  // The indented max_attempts line follows "nested =" with an empty value, so the parser skips it
  // instead of storing it.
  Write(".zvs/config",
        "# comment\n[default]\nregion = nr-east-1\n\n[profile lab]\nregion=vt-west-1\n"
        "nested =\n  max_attempts = 3\n");
  Write(".zvs/credentials", "; comment\n[default]\nzvs_access_key_id = AKEXAMPLE\n"
                            "zvs_secret_access_key = secret\n");
  auto cfg = LoadDefaultConfig(Env());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Region, "nr-east-1");
  EXPECT_EQ(cfg->Credentials.AccessKeyID, "AKEXAMPLE");
  EXPECT_EQ(cfg->Credentials.SecretAccessKey, "secret");
  EXPECT_EQ(cfg->Credentials.Source, (home_ / ".zvs/credentials").string());

  // "lab" matches "[profile lab]" in config and "[lab]" in credentials; the credentials file has
  // no such section, so Source is empty, yet the config section satisfies the profile check.
  vars_["ZVS_PROFILE"] = "lab";
  cfg = LoadDefaultConfig(Env());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Region, "vt-west-1");
  EXPECT_EQ(cfg->Credentials.Source, "");
}

TEST_F(ZvsConfigTest, VariablesWin) {
  Write(".zvs/config", "[default]\nregion = nr-east-1\n");
  Write("other-config", "[default]\nregion = ks-east-1\n");
  // The variable replaces the home config file entirely, so nr-east-1 is never read.
  vars_["ZVS_CONFIG_FILE"] = (home_ / "other-config").string();
  auto cfg = LoadDefaultConfig(Env());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Region, "ks-east-1");

  vars_["ZVS_DEFAULT_REGION"] = "ml-central-1";
  EXPECT_EQ(LoadDefaultConfig(Env())->Region, "ml-central-1");
  // With both region variables set, ZVS_REGION wins over ZVS_DEFAULT_REGION.
  vars_["ZVS_REGION"] = "tq-south-1";
  EXPECT_EQ(LoadDefaultConfig(Env())->Region, "tq-south-1");

  vars_["ZVS_ACCESS_KEY_ID"] = "id";
  vars_["ZVS_SECRET_ACCESS_KEY"] = "key";
  vars_["ZVS_SESSION_TOKEN"] = "tok";
  cfg = LoadDefaultConfig(Env());
  EXPECT_EQ(cfg->Credentials.Source, "environment");
  EXPECT_EQ(cfg->Credentials.SessionToken, "tok");
}

TEST_F(ZvsConfigTest, MalformedFilesAreErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"[default\nregion = x\n", "line 1: section header without a closing ']'"},
      {"[]\n", "line 1: empty section name"},
      {"region = x\n", "line 1: setting outside of any section"},
      {"[default]\n\njust words\n", "line 3: expected 'key = value', got 'just words'"},
      {"[default]\n = x\n", "line 2: empty key"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the config file; no credentials file is written yet, so it reads as
    // empty.
    Write(".zvs/config", c.text);
    auto cfg = LoadDefaultConfig(Env());
    ASSERT_FALSE(cfg.has_value()) << c.text;
    EXPECT_THAT(cfg.error().message(), HasSubstr("failed to parse shared config file " +
                                                 (home_ / ".zvs/config").string()));
    EXPECT_THAT(cfg.error().message(), HasSubstr(c.want)) << c.text;
  }
  // An empty config parses, so this failure comes from the credentials line without '='.
  Write(".zvs/config", "");
  Write(".zvs/credentials", "oops\n");
  EXPECT_FALSE(LoadDefaultConfig(Env()).has_value());
}

TEST_F(ZvsConfigTest, UnreadableFileIsAnError) {
  // .zvs is a directory, so stat succeeds and LoadIniFile's directory check produces the error.
  vars_["ZVS_CONFIG_FILE"] = (home_ / ".zvs").string();
  auto cfg = LoadDefaultConfig(Env());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_THAT(cfg.error().message(), HasSubstr("is a directory"));
}

TEST_F(ZvsConfigTest, NamedProfileMustExist) {
  // No file exists, so the explicitly named profile fails with exactly this message.
  vars_["ZVS_PROFILE"] = "missing";
  auto cfg = LoadDefaultConfig(Env());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "failed to get shared config profile, missing");
}

}  // namespace
}  // namespace platform::zvsconfig
