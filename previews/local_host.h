// The preview's loopback rules: the addresses it listens on, and the Host
// names it answers, so that no other site can reach it through a browser by
// lending its own name to this machine's address. Constants and a pure
// function; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace previews {

// The addresses the preview listens on: both loopback addresses, so that
// "localhost" reaches it whichever the system resolves first.
inline const std::vector<std::string> kLoopbackHosts = {"127.0.0.1", "::1"};

// The answer (status 403) to a request whose Host is not a loopback name.
inline constexpr std::string_view kForeignHostText =
    "Forbidden: the preview answers only requests for localhost or an IP address";

// Whether a Host header value names this machine in a way no other site can
// lend its name to: "localhost", a name ending in ".localhost", or an IP
// address (with or without a port). An absent Host passes.
bool isLocalHost(std::string_view host);

}  // namespace previews
