#include "cmd/previews/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelvarmodel/service.h"

namespace cmd_previews {
namespace {

TEST(StartupTest, RegistriesThenCatalogThenBuilderTables) {
  std::vector<std::string> ran;
  RunStartup({
      .InitFramework = [&] { ran.push_back("framework"); },
      .RegisterCatalog = [&] { ran.push_back("catalog"); },
      .InitBuilderTables = [&] { ran.push_back("builder tables"); },
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"framework", "catalog", "builder tables"}));
}

TEST(StartupTest, DefaultStepsRegisterTheCatalog) {
  RunStartup();
  const pelvarmodel::Service catalog = pelvarmodel::LookupService("ContentCatalog");
  EXPECT_EQ(catalog.Namespace(), "com.zorvane.vellora");
  EXPECT_EQ(catalog.Ops().size(), 39u);
  EXPECT_EQ(catalog.Assembly("com.zorvane.vellora").Shapes().size(), 153u);
}

}  // namespace
}  // namespace cmd_previews
