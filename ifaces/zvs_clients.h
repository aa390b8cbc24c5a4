// Clients built from the ZVS client configuration.
//
// This tool talks to no cloud service: a Trelliq client built here answers
// every call with an unexpected error that names its region. It exists so
// that the build can keep a client per region, as a full deployment does.
#pragma once

#include <memory>
#include <string_view>

#include "ifaces/trelliq.h"
#include "platform/error.h"
#include "platform/zvsconfig.h"

namespace ifaces {

std::shared_ptr<TrelliqClient> NewTrelliqClient(const platform::zvsconfig::Config& config);

// Loads the default configuration; when its region differs from `region`,
// sets `region` in it and puts a new Trelliq client into `slot` (also when
// `slot` was empty). Equal regions leave `slot` alone. A load failure is
// returned unchanged and `slot` is untouched.
platform::Error ConfigureTrelliqClientRegion(
    std::shared_ptr<TrelliqClient>& slot, std::string_view region,
    const platform::zvsconfig::Environment& env = platform::zvsconfig::Environment::Process());

}  // namespace ifaces
