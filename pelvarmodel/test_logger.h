// A framework logger that keeps every call, for tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pelvarmodel/minlog/minlog.h"

namespace pelvarmodel {

class CapturingLogger : public minlog::Logger {
 public:
  void Error(const std::vector<std::string>& values) override { calls.push_back(values); }
  std::vector<std::vector<std::string>> calls;
};

// Installs a CapturingLogger for the life of the object.
class ScopedCapturingLogger {
 public:
  ScopedCapturingLogger() : logger_(std::make_shared<CapturingLogger>()) { minlog::SetLogger(logger_); }
  ~ScopedCapturingLogger() { minlog::SetLogger(nullptr); }
  const std::vector<std::vector<std::string>>& calls() const { return logger_->calls; }

 private:
  std::shared_ptr<CapturingLogger> logger_;
};

}  // namespace pelvarmodel
