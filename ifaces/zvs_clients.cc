/*
 * Builds Trelliq clients from a ZVS configuration and replaces a caller's client when another
 * region is wanted. A client built here makes no remote call: both of its operations return an
 * error that names the operation and the configured region. ConfigureTrelliqClientRegion loads the
 * default configuration and compares its region with the requested one. Only when they differ does
 * it store a new client, set to the requested region, into the caller's shared_ptr slot.
 */
#include "ifaces/zvs_clients.h"

#include <fmt/format.h>

namespace ifaces {
namespace {

class OfflineTrelliqClient : public TrelliqClient {
 public:
  explicit OfflineTrelliqClient(platform::zvsconfig::Config config) : config_(std::move(config)) {}

  platform::Result<ValidateTemplateOutput> ValidateTemplate(const Context&,
                                                            const ValidateTemplateInput&,
                                                            const CallOptionList&) override {
    // The error from Unreachable carries no API error code, so code that sorts failures by code
    // treats it as unexpected, not as transient.
    return platform::Fail(Unreachable("ValidateTemplate"));
  }
  platform::Result<EstimateTemplateCostOutput> EstimateTemplateCost(
      const Context&, const EstimateTemplateCostInput&, const CallOptionList&) override {
    return platform::Fail(Unreachable("EstimateTemplateCost"));
  }

 private:
  platform::Error Unreachable(std::string_view operation) const {
    return platform::Error::New(
        fmt::format("trelliq {} in region {}: no ZVS cloud endpoint is available to this tool",
                    operation, config_.Region));
  }

  // A copy taken at construction; only its Region is read, to label the errors.
  const platform::zvsconfig::Config config_;
};

}  // namespace

std::shared_ptr<TrelliqClient> NewTrelliqClient(const platform::zvsconfig::Config& config) {
  return std::make_shared<OfflineTrelliqClient>(config);
}

platform::Error ConfigureTrelliqClientRegion(std::shared_ptr<TrelliqClient>& slot,
                                             std::string_view region,
                                             const platform::zvsconfig::Environment& env) {
  auto config = platform::zvsconfig::LoadDefaultConfig(env);
  if (!config) return config.error();
  // Equal regions return the empty error without touching slot, so an empty slot stays empty.
  if (config->Region == region) return platform::Error();
  config->Region = std::string(region);
  // The old client, if any, loses this slot's reference; any other owners keep theirs.
  slot = NewTrelliqClient(*config);
  return platform::Error();
}

}  // namespace ifaces
