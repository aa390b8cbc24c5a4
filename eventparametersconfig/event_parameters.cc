/*
 * Validates a content spec's eventParameters map and returns findings as prefixed texts rather
 * than failing. ValidateEventParameters first marshals the whole map to compact JSON and measures
 * it against MaxSizeBytes. It then checks each parameter in name order: the type is present, the
 * pattern compiles, min is not above max, the default value fits the type (options go through
 * validateOptionsEventParam), and the mutableBefore value is supported. Count and size metric
 * lines go through writeMetric to a swappable sink guarded by one mutex, or to standard output
 * when no sink is set. The lookup sets are function-local statics that InitTables builds ahead of
 * use.
 */
#include "eventparametersconfig/event_parameters.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/json_writer.h"
#include "platform/log.h"

namespace eventparametersconfig {

namespace {

using contentspec::EventParameter;
using platform::YamlValue;

// The property name put into the prefix of every finding.
constexpr std::string_view kProperty = "eventParameters";

const std::set<std::string>& supportedMutableBeforeValues() {
  static const std::set<std::string> kSet{"provision", "termination", "always"};
  return kSet;
}
const std::set<std::string>& supportedResourceTypes() {
  static const std::set<std::string> kSet{"content"};
  return kSet;
}

// Serializes metric delivery against MetricSinkForTest swapping the sink, so a line never reaches
// a sink that is being replaced.
std::mutex sink_mu;
std::function<void(std::string_view)>& metricSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// Stamps the line with wall-clock milliseconds and the trace header from the environment. The line
// is built before the lock is taken, so only delivery is serialized. When a test sink is set it
// takes the line, and the early return keeps the line off standard output.
void writeMetric(std::string_view dimension, std::string_view metric, std::int64_t value) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string line =
      formatMetricLine(dimension, metric, value, now, std::getenv(kTraceHeaderVariable));
  std::lock_guard lock(sink_mu);
  if (metricSink()) {
    metricSink()(line);
    return;
  }
  // Through the run's console backlog, beside the log: a build never waits
  // for a console nobody reads.
  platform::log::WriteStdoutLine(line);
}

std::string constructFindingMessage(std::string_view level, std::string_view message) {
  return contentspec::ConstructFindingMessage(level, kProperty, message);
}

// A message about one parameter, completed with its name and type as written.
EventParameterErrorMessage constructEventParameterFinding(std::string_view message,
                                                          const std::string& name,
                                                          const EventParameter& p) {
  // For example, message M with name team and type options gives "M; EventParameterName: team;
  // Type: options".
  return fmt::format("{}; EventParameterName: {}; Type: {}", message, name, p.Type);
}

std::string paramFinding(std::string_view level, std::string_view message,
                         const std::string& name, const EventParameter& p) {
  return constructFindingMessage(level, constructEventParameterFinding(message, name, p));
}

// ---- compact JSON ----

void appendString(std::string& out, std::string_view s) { platform::json::AppendQuoted(out, s); }

// Writes a YAML value as compact JSON and recurses into sequences and mappings. The first error
// stops the walk and leaves out partly written; marshalEventParameters then returns the error and
// drops the text.
platform::Error appendValue(std::string& out, const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::kNull:
      out += "null";
      return {};
    case YamlValue::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return {};
    case YamlValue::Kind::kInt:
      out += std::to_string(v.as_int());
      return {};
    case YamlValue::Kind::kFloat:
      // NaN and the infinities have no JSON form. NaN is found by comparing the value with itself,
      // so the message can say which of the three it is.
      if (!std::isfinite(v.as_float())) {
        return platform::Error::New(
            fmt::format("json: unsupported value: {}", v.as_float() != v.as_float()
                                                            ? "NaN"
                                                            : (v.as_float() > 0 ? "+Inf" : "-Inf")));
      }
      out += platform::json::FormatNumber(v.as_float());
      return {};
    case YamlValue::Kind::kString:
      appendString(out, v.as_string());
      return {};
    case YamlValue::Kind::kSequence: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_sequence()) {
        if (!first) out += ',';
        first = false;
        if (auto err = appendValue(out, e)) return err;
      }
      out += ']';
      return {};
    }
    case YamlValue::Kind::kMapping: {
      // Mapping keys are re-sorted through a std::map, so the output is in byte order whatever the
      // source order; if two keys collide, the later entry's value is kept.
      std::map<std::string, const YamlValue*> sorted;
      for (const auto& [k, val] : v.as_mapping()) {
        // Only string keys can become JSON object keys; for example, a default value of {1: x}
        // fails here.
        if (!k.is_string()) {
          return platform::Error::New(fmt::format(
              "json: unsupported type: map with {} key", platform::YamlKindName(k.kind())));
        }
        sorted[k.as_string()] = &val;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, val] : sorted) {
        if (!first) out += ',';
        first = false;
        appendString(out, k);
        out += ':';
        if (auto err = appendValue(out, *val)) return err;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

// An empty list that was never written in the source becomes null, but an explicitly empty one
// becomes [], so "columns: []" and an absent columns key serialize differently.
template <class List, class F>
void appendList(std::string& out, const List& list, F each) {
  if (list.empty() && !list.written) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    each(list[i]);
  }
  out += ']';
}

// Fields are written in a fixed order. Metadata follows the same null-versus-empty rule as lists,
// and its entries appear in Metadata's iteration order.
void appendOption(std::string& out, const contentspec::EventParameterOptions& o) {
  out += "{\"Value\":";
  appendString(out, o.Value);
  out += ",\"Label\":";
  appendString(out, o.Label);
  out += ",\"Description\":";
  appendString(out, o.Description);
  out += ",\"ResourceType\":";
  appendString(out, o.ResourceType);
  out += ",\"Metadata\":";
  if (o.Metadata.empty() && !o.Metadata.written) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : o.Metadata) {
      if (!first) out += ',';
      first = false;
      appendString(out, k);
      out += ':';
      appendString(out, v);
    }
    out += '}';
  }
  out += '}';
}

// Fields are written in a fixed order, and an absent Pattern, Min or Max becomes null. Only
// DefaultValue can fail, because the other fields are strings, numbers or option lists.
platform::Error appendParameter(std::string& out, const EventParameter& p) {
  out += "{\"Label\":";
  appendString(out, p.Label);
  out += ",\"Description\":";
  appendString(out, p.Description);
  out += ",\"Type\":";
  appendString(out, p.Type);
  out += ",\"Constraints\":{\"Pattern\":";
  if (p.Constraints.Pattern) {
    appendString(out, *p.Constraints.Pattern);
  } else {
    out += "null";
  }
  out += ",\"Min\":";
  out += p.Constraints.Min ? std::to_string(*p.Constraints.Min) : "null";
  out += ",\"Max\":";
  out += p.Constraints.Max ? std::to_string(*p.Constraints.Max) : "null";
  out += "},\"DefaultValue\":";
  if (auto err = appendValue(out, p.DefaultValue)) return err;
  out += ",\"Columns\":";
  appendList(out, p.Columns, [&](const std::string& c) { appendString(out, c); });
  out += ",\"Options\":";
  appendList(out, p.Options, [&](const contentspec::EventParameterOptions& o) { appendOption(out, o); });
  out += ",\"MutableBefore\":";
  appendString(out, p.MutableBefore);
  out += '}';
  return {};
}

// Compiles with RE2 only to test the syntax. Error logging is off because the caller reports a bad
// pattern as a finding.
bool validPattern(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  return re.ok();
}

// Logs the mismatch with name and type and returns the error-level finding; outOfBounds below does
// the same with its own message.
std::optional<std::string> typeMismatch(const std::string& name, const EventParameter& p) {
  constexpr std::string_view kMsg = "event parameter default value does not match specified type";
  platform::log::Warn().Str("paramName", name).Str("paramType", p.Type).Msg(kMsg);
  return paramFinding(kEventParameterError, kMsg, name, p);
}

std::optional<std::string> outOfBounds(const std::string& name, const EventParameter& p) {
  constexpr std::string_view kMsg = "event parameter default value does not honor min/max constraints";
  platform::log::Warn().Str("paramName", name).Str("paramType", p.Type).Msg(kMsg);
  return paramFinding(kEventParameterError, kMsg, name, p);
}

// The bounds are inclusive: with Min 2 and Max 4, the values 2 through 4 pass and 5 breaks. An
// absent bound never breaks.
bool breaks(std::int64_t v, const contentspec::EventParameterConstraints& c) {
  return (c.Min && v < *c.Min) || (c.Max && v > *c.Max);
}

// Logs the problem and returns only the bare message; validateEventParamDefaultValue later adds
// the level, name and type.
std::optional<EventParameterErrorMessage> optionsProblem(const std::string& name,
                                                         EventParameterErrorMessage message) {
  platform::log::Warn().Str("paramName", name).Msg(message);
  return message;
}

}  // namespace

// The keys come in std::map order, so the same set always yields the same bytes and the same
// measured size.
platform::Result<std::string> marshalEventParameters(
    const std::map<std::string, EventParameter>& params) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, p] : params) {  // std::map: byte order
    if (!first) out += ',';
    first = false;
    appendString(out, name);
    out += ':';
    if (auto err = appendParameter(out, p)) return platform::Fail(err);
  }
  out += '}';
  return out;
}

// Builds one line: the dimension value under ContentSpec, the value under the metric's own key,
// then the _zvs block that names the metric with unit Count.
std::string formatMetricLine(std::string_view dimension, std::string_view metric,
                             std::int64_t value, std::int64_t timestampMillis,
                             const char* traceHeader) {
  std::string line = "{\"ContentSpec\":";
  appendString(line, dimension);
  line += ',';
  appendString(line, metric);
  line += ':' + std::to_string(value);
  line += ",\"_zvs\":{\"Timestamp\":" + std::to_string(timestampMillis);
  line += ",\"SkylumeMetrics\":[{\"Namespace\":\"Content/Builder\",\"Dimensions\":[[\"ContentSpec\"]],"
          "\"Metrics\":[{\"Name\":";
  appendString(line, metric);
  line += ",\"Unit\":\"Count\"}]}]}";
  // The trace header is added, as the last field, only when it contains Sampled=1; a null or
  // unsampled header leaves the line without traceId.
  if (traceHeader != nullptr && std::strstr(traceHeader, "Sampled=1") != nullptr) {
    line += ",\"traceId\":";
    appendString(line, traceHeader);
  }
  line += "}\n";
  return line;
}

// Installs the sink and keeps the previous one, so nested instances restore the sinks in reverse
// order when they end.
MetricSinkForTest::MetricSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sink_mu);
  before_ = std::exchange(metricSink(), std::move(sink));
}

MetricSinkForTest::~MetricSinkForTest() {
  std::lock_guard lock(sink_mu);
  metricSink() = std::move(before_);
}

// Builds both function-local sets now, before validators run on several threads.
void InitTables() {
  supportedMutableBeforeValues();
  supportedResourceTypes();
}

// Returns the first problem found, checking in this order: the default's shape, the option count
// against Min, the default's length against Min and Max, each option in turn, then each default
// member. The option count is compared with Min only, so Max bounds only the default list; for
// example, max 1 with three options and no default passes.
std::optional<EventParameterErrorMessage> validateOptionsEventParam(const std::string& name,
                                                                    const EventParameter& p) {
  const auto& def = p.DefaultValue;
  const auto& c = p.Constraints;
  if (!def.is_null() && !def.is_sequence()) {
    return optionsProblem(name, "event options parameter default value is an invalid type");
  }
  if (c.Min && static_cast<std::int64_t>(p.Options.size()) < *c.Min) {
    return optionsProblem(name,
                          "event options parameter number of options breaches min constraint");
  }
  if (def.is_sequence() && breaks(static_cast<std::int64_t>(def.as_sequence().size()), c)) {
    return optionsProblem(name, "event parameter default value does not honor min/max constraints");
  }
  // The options count metric is written only after the three parameter-level checks pass.
  writeMetric("EventParameterOptions", "Count", static_cast<std::int64_t>(p.Options.size()));

  // Each option's metadata keys must equal this set exactly, which is checked as equal size plus
  // every key being present.
  std::set<std::string> columns(p.Columns.begin(), p.Columns.end());
  std::set<std::string> values;
  for (const auto& o : p.Options) {
    if (o.Value.empty()) {
      return optionsProblem(
          name,
          fmt::format(
              "{} - {}", "event parameter option in options list is missing required fields",
              "Key: 'EventParameterOptions.Value' Error:Field validation for 'Value' failed on the "
              "'required' tag"));
    }
    // A failed insert means the Value repeats, so duplicates are caught in one pass; the set is
    // reused below for the default-member check.
    if (!values.insert(o.Value).second) {
      return optionsProblem(name,
                            "event options parameter cannot contain options with duplicate values");
    }
    bool keysMatch = o.Metadata.size() == columns.size();
    for (const auto& [k, v] : o.Metadata) keysMatch = keysMatch && columns.contains(k);
    if (!keysMatch) {
      return optionsProblem(
          name,
          "event options parameter with options containing metadata; metadata keys must perfectly "
          "match columns specified in options parameter");
    }
    // An empty ResourceType is allowed. Any other value must be in the supported set, compared
    // case-sensitively, so Content fails.
    if (!o.ResourceType.empty() && !supportedResourceTypes().contains(o.ResourceType)) {
      EventParameterErrorMessage msg =
          "event options parameter with options containing a resource type not supported; "
          "supported types: [content]";
      platform::log::Warn().Str("paramName", name).Str("resourceType", o.ResourceType).Msg(msg);
      return msg;
    }
  }
  // Members must be strings found among the option values; for example, a default of [x] against
  // an option a fails and names x.
  if (def.is_sequence()) {
    for (const auto& m : def.as_sequence()) {
      if (!m.is_string()) {
        return optionsProblem(
            name,
            "event options parameter default value member(s) are an invalid type; default value "
            "members must be strings");
      }
      if (!values.contains(m.as_string())) {
        EventParameterErrorMessage msg = fmt::format(
            "{} - defaultValue: {}",
            "event options parameter default value member(s) not found in options list; default "
            "value members must be present in options list",
            m.as_string());
        platform::log::Warn().Str("paramName", name).Str("defaultValue", m.as_string()).Msg(msg);
        return msg;
      }
    }
  }
  return std::nullopt;
}

// Dispatches on the exact, case-sensitive Type. A null default passes for string, integer and
// boolean, while options still runs its option checks.
std::optional<std::string> validateEventParamDefaultValue(const std::string& name,
                                                          const EventParameter& p) {
  const auto& def = p.DefaultValue;
  const auto& c = p.Constraints;
  if (p.Type == "string") {
    if (def.is_null()) return std::nullopt;
    if (!def.is_string()) return typeMismatch(name, p);
    // Length is counted in bytes, so a two-byte é meets min 2.
    if (breaks(static_cast<std::int64_t>(def.as_string().size()), c)) return outOfBounds(name, p);
    return std::nullopt;
  }
  if (p.Type == "integer") {
    if (def.is_null()) return std::nullopt;
    // Only a YAML integer qualifies; a quoted "10" or 5.0 is a type mismatch.
    if (!def.is_int()) return typeMismatch(name, p);
    if (breaks(def.as_int(), c)) return outOfBounds(name, p);
    return std::nullopt;
  }
  if (p.Type == "boolean") {
    if (def.is_null()) return std::nullopt;
    if (!def.is_bool()) return typeMismatch(name, p);
    // A boolean with any constraint gets a warn-level finding, and in the caller that still ends
    // the parameter's checks.
    if (!c.Min && !c.Max && !c.Pattern) return std::nullopt;
    constexpr std::string_view kMsg = "warning; constraints do not apply to boolean event parameter types";
    platform::log::Warn().Str("paramName", name).Str("paramType", p.Type).Msg(kMsg);
    return paramFinding(kEventParameterWarn, kMsg, name, p);
  }
  if (p.Type == "options") {
    // The bare options message is wrapped here with level, name and type, so callers always
    // receive a whole finding.
    auto msg = validateOptionsEventParam(name, p);
    if (!msg) return std::nullopt;
    platform::log::Warn()
        .Str("paramName", name)
        .Str("paramType", p.Type)
        .Str("optionsFinding", *msg)
        .Msg(*msg);
    return paramFinding(kEventParameterError, *msg, name, p);
  }
  // Any other type is an error, including one that differs only in case, such as Boolean.
  constexpr std::string_view kMsg = "event parameter type not supported";
  platform::log::Warn().Str("paramName", name).Str("paramType", p.Type).Msg(kMsg);
  return paramFinding(kEventParameterError, kMsg, name, p);
}

std::vector<std::string> EventParametersConfig::ValidateEventParameters(
    const std::map<std::string, EventParameter>& params) const {
  std::vector<std::string> findings;
  // A marshal failure (a NaN default or a non-string mapping key) gives one finding and skips
  // every other check and every metric.
  auto json = marshalEventParameters(params);
  if (!json) {
    constexpr std::string_view kMsg = "error marshaling event parameters; shape is invalid";
    platform::log::Warn().Err(json.error()).Msg(kMsg);
    findings.push_back(constructFindingMessage(kEventParameterError, kMsg));
    return findings;
  }
  writeMetric("EventParameters", "Count", static_cast<std::int64_t>(params.size()));
  const auto size = static_cast<std::int64_t>(json->size());
  // The comparison is strictly greater, so a payload exactly MaxSizeBytes long passes. An oversize
  // payload is reported, but the per-parameter checks still run.
  if (size > MaxSizeBytes) {
    constexpr std::string_view kMsg = "event parameter payload size exceeds the limit";
    platform::log::Warn().Int("maxSizeBytes", MaxSizeBytes).Int("jsonEventParamsBytes", size).Msg(kMsg);
    findings.push_back(constructFindingMessage(kEventParameterError, kMsg));
  }
  writeMetric("EventParameters", "SizeBytes", size);

  for (const auto& [name, p] : params) {
    // Without a type, nothing else about the parameter is checked, including its options.
    if (p.Type.empty()) {
      constexpr std::string_view kMsg =
          "event parameter is missing required fields: Type required for event parameters; Value "
          "required for event parameter options";
      platform::log::Warn()
          .Str("paramName", name)
          .Err(platform::Error::New(
              "Key: 'EventParameter.Type' Error:Field validation for 'Type' failed on the 'required' "
              "tag"))
          .Str("paramType", p.Type)
          .Msg(kMsg);
      findings.push_back(constructFindingMessage(kEventParameterError, kMsg));
      continue;
    }
    const auto& c = p.Constraints;
    // A bad pattern does not stop the checks, so the min/max finding can follow it.
    if (c.Pattern && !validPattern(*c.Pattern)) {
      constexpr std::string_view kMsg = "event parameter constraints regex pattern is not valid";
      platform::log::Warn().Str("paramName", name).Str("paramPattern", *c.Pattern).Msg(kMsg);
      findings.push_back(paramFinding(kEventParameterError, kMsg, name, p));
    }
    // Min above Max ends this parameter's checks, so its default value is not examined; the logged
    // constraints read, for example, {3 1}.
    if (c.Min && c.Max && *c.Max < *c.Min) {
      constexpr std::string_view kMsg =
          "event parameter min constraints cannot be greater than max constraints";
      platform::log::Warn()
          .Str("paramName", name)
          .Str("paramConstraints", fmt::format("{{{} {}}}", *c.Min, *c.Max))
          .Msg(kMsg);
      findings.push_back(paramFinding(kEventParameterError, kMsg, name, p));
      continue;
    }
    // Any default-value finding, warn level included, skips the mutableBefore check.
    if (auto f = validateEventParamDefaultValue(name, p)) {
      findings.push_back(*f);
      continue;
    }
    // An empty value is allowed; any other must match one entry of the set exactly, with case
    // counted.
    if (!p.MutableBefore.empty() && !supportedMutableBeforeValues().contains(p.MutableBefore)) {
      std::string msg = fmt::format(
          "the provided mutableBefore value {} for event parameter {} is not supported; supported "
          "options: [always, provision, termination]",
          p.MutableBefore, name);
      platform::log::Warn().Str("paramName", name).Str("paramMutableBefore", p.MutableBefore).Msg(msg);
      findings.push_back(constructFindingMessage(kEventParameterError, msg));
    }
  }
  return findings;
}

}  // namespace eventparametersconfig
