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

}  // namespace cmd_previews
