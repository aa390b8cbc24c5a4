#include "cmd/previews/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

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

void OpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Takes the lowest free number: this one, as those below it are open.
    if (::open("/dev/null", O_RDWR) < 0) return;
  }
}

void IgnoreClosedConsole() { ::signal(SIGPIPE, SIG_IGN); }

void RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  // A hard limit above what the kernel allows is refused; the soft limit
  // then stays as it was.
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace cmd_previews
