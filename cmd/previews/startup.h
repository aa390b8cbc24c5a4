// Process start-up that must happen before any task of the tool starts: the
// fixed tables and registrations of the components. Called first thing in
// main, once.
#pragma once

#include <functional>

namespace cmd_previews {

// The start-up steps, in the order in which RunStartup runs them: the
// framework's registries exist before the catalog files itself in them, and
// the catalog is registered before the builder's fixed tables are filled.
struct StartupSteps {
  std::function<void()> InitFramework;
  std::function<void()> RegisterCatalog;
  std::function<void()> InitBuilderTables;
};

// The components' own steps.
StartupSteps DefaultStartupSteps();

void RunStartup(const StartupSteps& steps = DefaultStartupSteps());

// Gives each standard descriptor (0, 1, 2) that is not open /dev/null, so
// that no descriptor opened later (the watcher's, a socket, a file being
// written) takes its number and gets console lines written into it. First
// thing in main, before anything opens a descriptor.
void OpenMissingStandardDescriptors();

// A console that closes (`previews | head -3`) ends nothing: a write to it
// fails instead of raising SIGPIPE, and the run goes on.
void IgnoreClosedConsole();

// Raises the soft limit of open descriptors to the hard limit, so that many
// browser connections and a build fit at once. The HTTP server caps its
// connections well below whatever limit results.
void RaiseOpenFileLimit();

}  // namespace cmd_previews
