// The event-parameter validator.
//
// ValidateEventParameters checks the size of the whole parameter set, each
// parameter's required fields, constraints, default value, options and
// mutableBefore value, and returns finding texts at the levels
// "EVENT_PARAMETER_ERROR" and "EVENT_PARAMETER_WARN". On the way it writes
// metric lines (one JSON object each, in one write) to standard output. It
// never fails. The tables are built once by InitTables; after that the
// validator may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contentspec/contentspec.h"
#include "platform/error.h"

namespace eventparametersconfig {

using EventParameterLogLevel = std::string;
inline constexpr std::string_view kEventParameterError = "EVENT_PARAMETER_ERROR";
inline constexpr std::string_view kEventParameterWarn = "EVENT_PARAMETER_WARN";

// The text of a message about event parameters.
using EventParameterErrorMessage = std::string;

// The environment variable that carries the platform's trace header.
inline constexpr const char* kTraceHeaderVariable = "ZVS_TRACE_HEADER";

struct EventParametersConfig {
  std::int64_t MaxSizeBytes = 0;

  std::vector<std::string> ValidateEventParameters(
      const std::map<std::string, contentspec::EventParameter>& params) const;
};

// A parameter's default-value finding (a whole finding text), if any.
std::optional<std::string> validateEventParamDefaultValue(const std::string& name,
                                                          const contentspec::EventParameter& p);
// The options' first problem (a message), if any.
std::optional<EventParameterErrorMessage> validateOptionsEventParam(
    const std::string& name, const contentspec::EventParameter& p);

// The compact JSON of the whole set, keys in byte order; fails on a value
// that has no JSON form (a non-text mapping key, a non-finite number).
platform::Result<std::string> marshalEventParameters(
    const std::map<std::string, contentspec::EventParameter>& params);

// One metric line ("{...}\n") for a dimension value, a metric key and its
// value; traceHeader is the trace variable's value or null.
std::string formatMetricLine(std::string_view dimension, std::string_view metric,
                             std::int64_t value, std::int64_t timestampMillis,
                             const char* traceHeader);

// Metric lines go to standard output, or to `sink` while a
// MetricSinkForTest lives; then to where they went before it.
class MetricSinkForTest {
 public:
  explicit MetricSinkForTest(std::function<void(std::string_view)> sink);
  ~MetricSinkForTest();
  MetricSinkForTest(const MetricSinkForTest&) = delete;
  MetricSinkForTest& operator=(const MetricSinkForTest&) = delete;

 private:
  std::function<void(std::string_view)> before_;
};

void InitTables();

}  // namespace eventparametersconfig
