#include "cmd/previews/startup.h"

#include "embeddedbuild/build.h"
#include "embeddedbuildrules/build_rules.h"
#include "eventparametersconfig/event_parameters.h"
#include "pelvarmodel/registry.h"
#include "vellora/registration.h"

namespace cmd_previews {

void RunStartup() {
  // The framework's registries exist before any model files itself in them.
  pelvarmodel::InitRegistries();
  vellora::RegisterCatalog();
  // The builder's fixed tables, read-only from here on.
  embeddedbuild::InitTables();
  embeddedbuildrules::InitTables();
  eventparametersconfig::InitTables();
}

}  // namespace cmd_previews
