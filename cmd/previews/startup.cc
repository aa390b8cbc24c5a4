#include "cmd/previews/startup.h"

#include <sys/resource.h>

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
  embeddedbuildrules::InitTables();
  eventparametersconfig::InitTables();
}

void RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  // A hard limit above what the kernel allows is refused; the soft limit
  // then stays as it was.
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace cmd_previews
