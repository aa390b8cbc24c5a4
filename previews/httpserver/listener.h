// Listening sockets: a non-blocking TCP socket bound to one address, with
// the error a failed bind gives in the words the preview prints. Called
// from any thread; shares nothing.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace previews::http {

struct Listener {
  platform::UniqueFd sock;
  int port = 0;  // the bound port, also when 0 was asked for
};

// Binds `host`:`port` and listens. An address this machine does not have
// fails with kind kAddressUnavailable.
platform::Result<Listener> listenOn(const std::string& host, int port);

}  // namespace previews::http
