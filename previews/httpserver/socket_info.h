// What the kernel knows of a connection's socket that the server needs.
#pragma once

#include <cstdint>
#include <optional>

namespace previews {

// How many bytes of what was sent on the TCP socket `sock` the client has
// acknowledged so far; nullopt when the kernel does not say.
std::optional<std::uint64_t> bytesAcked(int sock);

}  // namespace previews
