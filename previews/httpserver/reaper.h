// The reaper: a thread of each serving server that closes connections that
// have not sent a complete request head in time (or linger past their
// moment), resets those whose client takes nothing of what waits, and has
// parked requests past their limit answered by their workers. It holds the
// server's lock while it looks, never while it sleeps.
#pragma once

namespace previews::http {

struct ServerCore;

// Runs until the server stops (`core.cv` wakes it then).
void runReaper(ServerCore& core);

}  // namespace previews::http
