// The descriptor reserve for the removal of the temporary folders, and the
// sockets of a process that is ending.
#pragma once

#include <string>

#include "platform/error.h"

namespace previews {

// Holds back a few descriptors for the removal of the temporary folders,
// which needs one even when the run has used up all the others.
void takeReserve();
// Gives the held-back descriptors up, just before the folders are removed.
void releaseReserve();

// Removes a folder; when descriptors run short (the HTTP server may take the
// ones just freed), tries again a few times before giving up.
platform::Error removeDir(const std::string& dir);

// Shuts every socket of the process down (standard input, output and error
// left alone), so that nothing more is answered or sent.
void shutDownSockets();

// For a process about to end: closes its sockets, which the end of the
// process would close anyway.
void closeSockets();

}  // namespace previews
