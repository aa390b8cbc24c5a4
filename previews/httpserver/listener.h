// Listening sockets: a non-blocking TCP socket bound to one address, with
// the error a failed bind gives in the words the preview prints. Called
// from any thread; shares nothing.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace previews::http {

// The kind of a bind error for an address this machine does not have.
inline constexpr std::string_view kAddressUnavailable = "address_unavailable";

struct Listener {
  platform::UniqueFd sock;
  int port = 0;  // the bound port, also when 0 was asked for
};

// Binds `host`:`port` and listens. An address this machine does not have
// fails with kind kAddressUnavailable.
platform::Result<Listener> listenOn(const std::string& host, int port);

}  // namespace previews::http
