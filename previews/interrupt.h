// The interrupt: the signals that end the tool and the task that, when one
// comes in, stops the armed run, removes its temporary folders and ends the
// process.
//
// Threads: one interrupt task serves the whole process, taking the signals
// with sigwait; the functions below may be called from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace previews {

// What the interrupt asks of the run it ends. Both are called on the
// interrupt task, with the run armed (so not yet destroyed).
class Interruptible {
 public:
  // Ends the running build at its next file. Must not wait.
  virtual void StopBuild() = 0;
  // Keeps the run's temporary folders from changing until the process ends,
  // so that no folder is added that would then be left behind.
  virtual void FreezeTempDirs() = 0;
  // Once frozen: removes the folders without logging, and gives each that
  // stayed with its error. The process ends next, so descriptors run short
  // may be found by closing its sockets.
  virtual std::vector<std::pair<std::string, platform::Error>> RemoveFrozenTempDirs() = 0;

 protected:
  ~Interruptible() = default;
};

// Blocks the signals, holds the descriptor reserve back, makes `run` the
// one whose folders an interrupt removes, and starts the interrupt task once
// per process.
void armInterrupt(Interruptible* run);
// Forgets `run` if it is the armed one (it is being destroyed).
void disarmInterrupt(Interruptible* run);

// True once the interrupt task has begun to end the process.
bool interrupted();
// Never returns once the interrupt task has begun: the serve loop then
// starts, prints and removes nothing more.
void haltIfInterrupted();

// Blocks the signals that end the tool (the console interrupt, SIGTERM and
// SIGHUP) in the calling thread and the threads it starts later, so that
// only the interrupt task takes them. The command line
// calls this before any thread starts.
void blockInterruptSignal();

}  // namespace previews
