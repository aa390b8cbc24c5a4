// Closing a connection gracefully: its sending side first, then what the
// client still sends is dropped for a moment, so that no answer is cut by a
// reset. Used by the worker serving the connection.
#pragma once

#include <chrono>

namespace previews::http {

struct OpenConnection;

// How long a closing connection's client has to take the end of its answer
// and close its side; the reaper closes it then.
constexpr std::chrono::seconds kLinger{2};

// Shuts the sending side down and marks the connection lingering; false
// when the client has closed already (the connection is to be closed).
bool linger(OpenConnection& c);

// Reads and drops what the client has sent; false when it has closed its
// side or the socket failed.
bool drainReceived(int sock);

}  // namespace previews::http
