// Process start-up that must happen before any task of the tool starts: the
// fixed tables and registrations of the components. Called first thing in
// main, once.
#pragma once

namespace cmd_previews {

void RunStartup();

// Raises the soft limit of open descriptors to the hard limit, so that many
// browser connections and a build fit at once. The HTTP server caps its
// connections well below whatever limit results.
void RaiseOpenFileLimit();

}  // namespace cmd_previews
