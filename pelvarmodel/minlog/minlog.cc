#include "pelvarmodel/minlog/minlog.h"

#include <utility>

namespace pelvarmodel::minlog {

namespace {
// Empty unless the embedding program installs a logger before registration.
std::shared_ptr<Logger>& GlobalLogger() {
  static std::shared_ptr<Logger> logger;
  return logger;
}
}  // namespace

void SetLogger(std::shared_ptr<Logger> logger) { GlobalLogger() = std::move(logger); }

void Error(const std::vector<std::string>& values) {
  if (const auto& logger = GlobalLogger()) logger->Error(values);
}

}  // namespace pelvarmodel::minlog
