// The server's time limits by default; HTTPServer::SetLimits overrides them.
#pragma once

#include <chrono>

namespace previews {

// How long a connection has to send a complete request, from its accept and
// again from the end of every answer.
inline constexpr std::chrono::seconds kRequestHeadTimeout{10};

// A client that has taken no byte of its answer for this long is gone: its
// connection is closed, so that it holds neither the answer nor its file.
inline constexpr std::chrono::seconds kStalledClient{60};

}  // namespace previews
