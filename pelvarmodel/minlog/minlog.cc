#include "pelvarmodel/minlog/minlog.h"

#include <utility>

namespace pelvarmodel::minlog {

namespace {
// Empty unless the embedding program installs a logger before registration.
// A null shared_ptr is constant-initialised, so the slot exists before any
// other file's start-up code could reach it.
std::shared_ptr<Logger> globalLogger;
}  // namespace

void SetLogger(std::shared_ptr<Logger> logger) { globalLogger = std::move(logger); }

void Error(const std::vector<std::string>& values) {
  if (globalLogger) globalLogger->Error(values);
}

}  // namespace pelvarmodel::minlog
