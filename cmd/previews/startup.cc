#include "cmd/previews/startup.h"

#include "embeddedbuild/build.h"
#include "embeddedbuildrules/build_rules.h"
#include "eventparametersconfig/event_parameters.h"
#include "pelvarmodel/registry.h"
#include "vellora/registration.h"

namespace cmd_previews {

StartupSteps DefaultStartupSteps() {
  return {
      .InitFramework = pelvarmodel::InitRegistries,
      .RegisterCatalog = vellora::RegisterCatalog,
      .InitBuilderTables =
          [] {
            embeddedbuild::InitTables();
            embeddedbuildrules::InitTables();
            eventparametersconfig::InitTables();
          },
  };
}

void RunStartup(const StartupSteps& steps) {
  // The framework's registries exist before any model files itself in them.
  steps.InitFramework();
  steps.RegisterCatalog();
  // The builder's fixed tables, read-only from here on.
  steps.InitBuilderTables();
}

}  // namespace cmd_previews
