#include <string>
#include <vector>

#include "cmd/previews/cli.h"
#include "cmd/previews/startup.h"
#include "previews/preview_server.h"

int main(int argc, char** argv) {
  cmd_previews::OpenMissingStandardDescriptors();
  cmd_previews::IgnoreClosedConsole();
  cmd_previews::RunStartup();
  cmd_previews::RaiseOpenFileLimit();
  // Before any thread starts, so that only the interrupt task takes SIGINT.
  previews::blockInterruptSignal();
  return cmd_previews::RunCommandLine(std::vector<std::string>(argv, argv + argc));
}
