// The interrupt: the signals that end the tool and the task that, when one
// comes in, stops the armed server's run, removes its temporary folders and
// ends the process.
#pragma once

namespace previews {

class PreviewServer;

// Blocks the signals, holds the descriptor reserve back, makes `server` the
// one whose folders an interrupt removes, and starts the interrupt task once
// per process.
void armInterrupt(PreviewServer* server);
// Forgets `server` if it is the armed one (it is being destroyed).
void disarmInterrupt(PreviewServer* server);

// True once the interrupt task has begun to end the process.
bool interrupted();
// Never returns once the interrupt task has begun: the serve loop then
// starts, prints and removes nothing more.
void haltIfInterrupted();

}  // namespace previews
