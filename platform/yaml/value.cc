/*
 * Out-of-line parts of YamlValue: text-key lookup, structural equality and kind names for
 * messages.
 */
#include "platform/yaml/value.h"

namespace platform {

// Linear scan in written order; non-text keys never match, so a key written as 1 is missed by
// Find("1").
const YamlValue* YamlValue::Find(std::string_view key) const {
  if (!is_mapping()) return nullptr;
  for (const auto& [k, v] : as_mapping()) {
    if (k.is_string() && k.as_string() == key) return &v;
  }
  return nullptr;
}

// Variant equality: the same alternative, then equal values.
bool operator==(const YamlValue& a, const YamlValue& b) { return a.v_ == b.v_; }

const char* YamlKindName(YamlValue::Kind kind) {
  switch (kind) {
    case YamlValue::Kind::kNull:
      return "null";
    case YamlValue::Kind::kBool:
      return "bool";
    case YamlValue::Kind::kInt:
      return "int";
    case YamlValue::Kind::kFloat:
      return "float";
    case YamlValue::Kind::kString:
      return "str";
    case YamlValue::Kind::kSequence:
      return "seq";
    case YamlValue::Kind::kMapping:
      return "map";
  }
  return "unknown";
}

}  // namespace platform
