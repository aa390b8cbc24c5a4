/*
 * Tests ConfigureTrelliqClientRegion with configurations driven only by a fake environment. A
 * region change yields a new client whose calls fail and name the new region. A matching region
 * leaves the slot as it was. An unparsable config file returns its error and leaves the slot
 * untouched.
 */
#include "ifaces/zvs_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "ifaces/errors.h"
#include "ifaces/mock_clients.h"
#include "platform/testing/temp_dir.h"

namespace ifaces {
namespace {

using platform::zvsconfig::Environment;

// Captures the map by value, so the returned Environment owns its data; a name missing from the
// map reads as unset.
Environment Vars(std::map<std::string, std::string> vars) {
  return Environment{[vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }};
}

TEST(ConfigureTrelliqClientRegionTest, DifferentRegionReplacesTheClient) {
  auto given = std::make_shared<MockTrelliqClient>();
  std::shared_ptr<TrelliqClient> slot = given;
  // The configured region nr-east-1 differs from vt-west-1, so the mock must be replaced.
  ASSERT_TRUE(ConfigureTrelliqClientRegion(slot, "vt-west-1", Vars({{"ZVS_REGION", "nr-east-1"}}))
                  .empty());
  ASSERT_NE(slot, nullptr);
  EXPECT_NE(slot, given);
  auto out = slot->ValidateTemplate(Context::Background(), ValidateTemplateInput{});
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().message(), testing::HasSubstr("region vt-west-1"));
  // The offline client's error is not an API error, so ErrorCode finds no code in it.
  EXPECT_EQ(ErrorCode(out.error()), std::nullopt);
}

TEST(ConfigureTrelliqClientRegionTest, EmptySlotGetsAClient) {
  std::shared_ptr<TrelliqClient> slot;
  // With no variables set, the loaded region still differs from vt-west-1, so the empty slot is
  // filled.
  ASSERT_TRUE(ConfigureTrelliqClientRegion(slot, "vt-west-1", Vars({})).empty());
  EXPECT_NE(slot, nullptr);
}

TEST(ConfigureTrelliqClientRegionTest, SameRegionKeepsTheCallersClient) {
  std::shared_ptr<TrelliqClient> slot;
  ASSERT_TRUE(ConfigureTrelliqClientRegion(slot, "nr-east-1", Vars({{"ZVS_REGION", "nr-east-1"}}))
                  .empty());
  EXPECT_EQ(slot, nullptr);
}

TEST(ConfigureTrelliqClientRegionTest, LoadFailureLeavesTheSlot) {
  const platform::testing::TempDir dir("zvs_clients_test");
  const std::string path = dir / "config";
  // The file content is not valid INI, so loading the config through ZVS_CONFIG_FILE fails before
  // any region comparison.
  std::ofstream(path) << "not ini\n";
  std::shared_ptr<TrelliqClient> slot;
  auto err = ConfigureTrelliqClientRegion(slot, "vt-west-1",
                                          Vars({{"ZVS_CONFIG_FILE", path}}));
  EXPECT_THAT(err.message(), testing::HasSubstr("failed to parse shared config file"));
  EXPECT_EQ(slot, nullptr);
}

}  // namespace
}  // namespace ifaces
