// Process start-up that must happen before any task of the tool starts: the
// fixed tables and registrations of the components. Called first thing in
// main, once.
#pragma once

namespace cmd_previews {

void RunStartup();

}  // namespace cmd_previews
