/*
 * Tests for the event-parameter validator that start from YAML, so parsing and validation are
 * exercised together. A table of cases compares full finding texts in order. Other tests check
 * that log lines name the parameter, the metric lines caught by a test sink, the traceId rule, the
 * inclusive size limit, and the exact compact JSON from marshalEventParameters.
 */
#include "eventparametersconfig/event_parameters.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/testing/log_capture.h"

namespace eventparametersconfig {
namespace {

// Puts the fragment under an eventParameters key in a minimal v2 document, so fragments are
// indented two spaces to nest. A parse error fails the test, but whatever was parsed is still
// returned.
std::map<std::string, contentspec::EventParameter> parse(const std::string& yaml) {
  contentspec::ContentSpecV2 spec;
  std::string doc = "version: \"2.0\"\ndefaultLocaleCode: en-US\neventParameters:\n" + yaml;
  auto err = contentspec::UnmarshalContentSpecV2(doc, spec, true);
  EXPECT_FALSE(err) << err.message() << "\n" << doc;
  return spec.EventParameters;
}

struct Run {
  std::vector<std::string> findings;
  std::vector<std::string> metrics;
};

// Metric lines are caught by a MetricSinkForTest that lives only for this call. The default limit
// of 256000 bytes is large enough for every table case.
Run validate(const std::map<std::string, contentspec::EventParameter>& params,
             std::int64_t max = 256000) {
  Run run;
  MetricSinkForTest sink([&](std::string_view line) { run.metrics.emplace_back(line); });
  run.findings = EventParametersConfig{max}.ValidateEventParameters(params);
  return run;
}

// E builds an error finding with no parameter suffix; PE adds the name and type suffix that
// per-parameter findings carry.
std::string E(std::string_view msg) {
  return "[Contentspec EVENT_PARAMETER_ERROR - eventParameters] " + std::string(msg);
}
std::string PE(std::string_view msg, std::string_view name, std::string_view type) {
  return E(std::string(msg) + "; EventParameterName: " + std::string(name) + "; Type: " +
           std::string(type));
}

struct Case {
  std::string name;
  std::string yaml;
  std::vector<std::string> findings;
};

TEST(EventParametersTest, Findings) {
  const std::string kMinMax = "event parameter default value does not honor min/max constraints";
  const std::string kType = "event parameter default value does not match specified type";
  // Each expected list is complete and ordered, and an empty list means the parameter passes.
  // Notable cases: a bad pattern followed by min above max gives two findings, a boolean warning
  // ends the checks before mutableBefore, a missing type hides faulty options, and a NaN default
  // gives only the marshal finding.
  const std::vector<Case> cases = {
      {"valid string", "  name:\n    type: string\n    defaultValue: abc\n", {}},
      {"missing type with faulty options",
       "  team:\n    options:\n      - label: x\n",
       {E("event parameter is missing required fields: Type required for event parameters; Value "
          "required for event parameter options")}},
      {"option without value",
       "  team:\n    type: options\n    options:\n      - label: x\n",
       {PE("event parameter option in options list is missing required fields - Key: "
           "'EventParameterOptions.Value' Error:Field validation for 'Value' failed on the "
           "'required' tag",
           "team", "options")}},
      {"bad pattern and min above max",
       "  p:\n    type: string\n    defaultValue: abcdefgh\n    constraints:\n      pattern: \"(\"\n      min: 3\n      max: 1\n",
       {PE("event parameter constraints regex pattern is not valid", "p", "string"),
        PE("event parameter min constraints cannot be greater than max constraints", "p", "string")}},
      {"string too long",
       "  name:\n    type: string\n    defaultValue: abcde\n    constraints: {min: 2, max: 4}\n",
       {PE(kMinMax, "name", "string")}},
      {"string in bounds counts bytes",
       "  name:\n    type: string\n    defaultValue: \"\xc3\xa9\"\n    constraints: {min: 2, max: 4}\n",
       {}},
      {"string default not text",
       "  name:\n    type: string\n    defaultValue: 5\n", {PE(kType, "name", "string")}},
      {"integer above max",
       "  n:\n    type: integer\n    defaultValue: 10\n    constraints: {max: 5}\n",
       {PE(kMinMax, "n", "integer")}},
      {"integer at max", "  n:\n    type: integer\n    defaultValue: 5\n    constraints: {max: 5}\n", {}},
      {"min equal to max",
       "  name:\n    type: string\n    defaultValue: abc\n    constraints: {min: 3, max: 3}\n",
       {}},
      {"integer quoted", "  n:\n    type: integer\n    defaultValue: \"10\"\n", {PE(kType, "n", "integer")}},
      {"integer float", "  n:\n    type: integer\n    defaultValue: 5.0\n", {PE(kType, "n", "integer")}},
      {"boolean with pattern",
       "  flag:\n    type: boolean\n    defaultValue: true\n    constraints: {pattern: x}\n",
       {"[Contentspec EVENT_PARAMETER_WARN - eventParameters] warning; constraints do not apply to "
        "boolean event parameter types; EventParameterName: flag; Type: boolean"}},
      {"boolean without default", "  flag:\n    type: boolean\n    constraints: {pattern: x}\n", {}},
      {"boolean not flag", "  flag:\n    type: boolean\n    defaultValue: \"true\"\n", {PE(kType, "flag", "boolean")}},
      {"type case", "  t:\n    type: Boolean\n", {PE("event parameter type not supported", "t", "Boolean")}},
      {"type text", "  t:\n    type: text\n", {PE("event parameter type not supported", "t", "text")}},
      {"options below min",
       "  o:\n    type: options\n    constraints: {min: 3}\n    options: [{value: a}, {value: b}]\n",
       {PE("event options parameter number of options breaches min constraint", "o", "options")}},
      {"options at min",
       "  o:\n    type: options\n    constraints: {min: 2}\n    options: [{value: a}, {value: b}]\n",
       {}},
      {"options max does not bound options",
       "  o:\n    type: options\n    constraints: {max: 1}\n    options: [{value: a}, {value: b}, {value: c}]\n",
       {}},
      {"options default above max",
       "  o:\n    type: options\n    constraints: {max: 1}\n    defaultValue: [a, b]\n    options: [{value: a}, {value: b}]\n",
       {PE(kMinMax, "o", "options")}},
      {"options default not list",
       "  o:\n    type: options\n    defaultValue: a\n    options: [{value: a}]\n",
       {PE("event options parameter default value is an invalid type", "o", "options")}},
      {"duplicate values",
       "  o:\n    type: options\n    options: [{value: a}, {value: a}]\n",
       {PE("event options parameter cannot contain options with duplicate values", "o", "options")}},
      {"metadata mismatch",
       "  o:\n    type: options\n    columns: [a, b]\n    options: [{value: v, metadata: {a: x}}]\n",
       {PE("event options parameter with options containing metadata; metadata keys must perfectly "
           "match columns specified in options parameter",
           "o", "options")}},
      {"metadata match",
       "  o:\n    type: options\n    columns: [a, b]\n    options: [{value: v, metadata: {a: x, b: y}}]\n",
       {}},
      {"resource type case",
       "  o:\n    type: options\n    options: [{value: v, resourceType: Content}]\n",
       {PE("event options parameter with options containing a resource type not supported; "
           "supported types: [content]",
           "o", "options")}},
      {"default member missing",
       "  o:\n    type: options\n    defaultValue: [x]\n    options: [{value: a}]\n",
       {PE("event options parameter default value member(s) not found in options list; default "
           "value members must be present in options list - defaultValue: x",
           "o", "options")}},
      {"default member not text",
       "  o:\n    type: options\n    defaultValue: [1]\n    options: [{value: a}]\n",
       {PE("event options parameter default value member(s) are an invalid type; default value "
           "members must be strings",
           "o", "options")}},
      {"mutableBefore case",
       "  m:\n    type: string\n    mutableBefore: Provision\n",
       {E("the provided mutableBefore value Provision for event parameter m is not supported; "
          "supported options: [always, provision, termination]")}},
      {"mutableBefore skipped after boolean warning",
       "  flag:\n    type: boolean\n    defaultValue: true\n    constraints: {min: 1}\n    mutableBefore: never\n",
       {"[Contentspec EVENT_PARAMETER_WARN - eventParameters] warning; constraints do not apply to "
        "boolean event parameter types; EventParameterName: flag; Type: boolean"}},
      {"mutableBefore accepted values",
       "  a:\n    type: string\n    mutableBefore: always\n  b:\n    type: string\n    mutableBefore: termination\n",
       {}},
      {"nan default",
       "  n:\n    type: string\n    defaultValue: .nan\n",
       {E("error marshaling event parameters; shape is invalid")}},
  };
  // The table needs the lookup sets to be built.
  InitTables();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = validate(parse(c.yaml));
    EXPECT_EQ(run.findings, c.findings);
  }
}

// Every log line written while one parameter is checked names it.
TEST(EventParametersTest, ParameterLogLinesCarryTheName) {
  // Each fragment reaches a different log call: duplicate values, an unsupported resource type, a
  // missing default member, a type mismatch and an unsupported mutableBefore value.
  const std::vector<std::string> cases = {
      "  o:\n    type: options\n    options: [{value: a}, {value: a}]\n",
      "  o:\n    type: options\n    options: [{value: v, resourceType: Content}]\n",
      "  o:\n    type: options\n    defaultValue: [x]\n    options: [{value: a}]\n",
      "  o:\n    type: integer\n    defaultValue: \"1\"\n",
      "  o:\n    type: string\n    mutableBefore: never\n",
  };
  InitTables();
  for (const std::string& yaml : cases) {
    SCOPED_TRACE(yaml);
    const auto params = parse(yaml);
    // Capture starts after parsing, so only the validator's lines are seen; JSON output lets the
    // test search for the paramName field literally.
    platform::testing::LogCapture log({.json = true, .level = std::nullopt});
    validate(params);
    const std::vector<std::string> lines = log.Lines();
    // With no lines the loop would pass without checking anything, so at least one line is
    // required.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("\"paramName\":\"o\""), std::string::npos) << line;
    }
  }
}

TEST(EventParametersTest, MetricLines) {
  // One valid parameter writes two lines, Count and then SizeBytes; the 13-digit millisecond
  // timestamp is masked before comparing.
  auto run = validate(parse("  name:\n    type: string\n"));
  ASSERT_EQ(run.metrics.size(), 2u);
  std::regex ts("\"Timestamp\":[0-9]{13},");
  std::string first = std::regex_replace(run.metrics[0], ts, "\"Timestamp\":T,");
  EXPECT_EQ(first,
            "{\"ContentSpec\":\"EventParameters\",\"Count\":1,\"_zvs\":{\"Timestamp\":T,"
            "\"SkylumeMetrics\":[{\"Namespace\":\"Content/Builder\",\"Dimensions\":[[\"ContentSpec\"]],"
            "\"Metrics\":[{\"Name\":\"Count\",\"Unit\":\"Count\"}]}]}}\n");
  EXPECT_NE(run.metrics[1].find("\"SizeBytes\":"), std::string::npos);

  // An options parameter adds a third line with its option count, after the two lines for the
  // whole set.
  auto options = validate(parse("  o:\n    type: options\n    options: [{value: a}, {value: b}]\n"));
  ASSERT_EQ(options.metrics.size(), 3u);
  EXPECT_TRUE(options.metrics[2].starts_with("{\"ContentSpec\":\"EventParameterOptions\",\"Count\":2,"));

  // A parameter with no type stops before the options check, so only the two lines for the whole
  // set appear.
  auto missing = validate(parse("  team:\n    options: [{value: a}]\n"));
  EXPECT_EQ(missing.metrics.size(), 2u) << "no options line for a parameter without type";

  // A marshal failure returns before any metric is written.
  EXPECT_TRUE(validate(parse("  n:\n    type: string\n    defaultValue: .nan\n")).metrics.empty());
}

// Only a header containing Sampled=1 adds traceId, and it goes last inside the outer object.
TEST(EventParametersTest, TraceIdOnlyWhenSampled) {
  EXPECT_EQ(formatMetricLine("EventParameters", "Count", 3, 7, "Root=1-abc;Sampled=0").find("traceId"),
            std::string::npos);
  EXPECT_EQ(formatMetricLine("EventParameters", "Count", 3, 7, nullptr).find("traceId"),
            std::string::npos);
  std::string line = formatMetricLine("EventParameters", "Count", 3, 7, "Root=1-abc;Sampled=1");
  EXPECT_TRUE(line.ends_with(",\"traceId\":\"Root=1-abc;Sampled=1\"}\n")) << line;
}

// The limit is tested against the exact marshaled size: an equal limit passes, and one byte less
// gives the single size finding.
TEST(EventParametersTest, PayloadLimitIsInclusive) {
  auto params = parse("  a:\n    type: string\n");
  auto json = marshalEventParameters(params);
  ASSERT_TRUE(json.has_value());
  const auto size = static_cast<std::int64_t>(json->size());
  EXPECT_TRUE(validate(params, size).findings.empty());
  auto over = validate(params, size - 1);
  ASSERT_EQ(over.findings.size(), 1u);
  EXPECT_EQ(over.findings[0], E("event parameter payload size exceeds the limit"));
}

// An oversize payload is reported first, and the parameter checks still follow it.
TEST(EventParametersTest, PayloadLimitStillChecksParameters) {
  auto run = validate(parse("  t:\n    type: text\n"), 10);
  ASSERT_EQ(run.findings.size(), 2u);
  EXPECT_EQ(run.findings[0], E("event parameter payload size exceeds the limit"));
  EXPECT_EQ(run.findings[1], PE("event parameter type not supported", "t", "text"));
}

TEST(EventParametersTest, CompactJsonShape) {
  auto json = marshalEventParameters(parse(
      "  b:\n    type: \"<x&y>\"\n    defaultValue: {z: 1, a: [true, 1.5]}\n    columns: []\n  a:\n    type: string\n"));
  ASSERT_TRUE(json.has_value()) << json.error().message();
  EXPECT_EQ(*json,
            "{\"a\":{\"Label\":\"\",\"Description\":\"\",\"Type\":\"string\",\"Constraints\":{"
            "\"Pattern\":null,\"Min\":null,\"Max\":null},\"DefaultValue\":null,\"Columns\":null,"
            "\"Options\":null,\"MutableBefore\":\"\"},"
            "\"b\":{\"Label\":\"\",\"Description\":\"\",\"Type\":\"\\u003cx\\u0026y\\u003e\","
            "\"Constraints\":{\"Pattern\":null,\"Min\":null,\"Max\":null},\"DefaultValue\":{\"a\":"
            "[true,1.5],\"z\":1},\"Columns\":[],\"Options\":null,\"MutableBefore\":\"\"}}");
  // A non-string mapping key in a default value makes the marshal fail.
  auto bad = marshalEventParameters(parse("  b:\n    type: string\n    defaultValue: {1: x}\n"));
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace eventparametersconfig
