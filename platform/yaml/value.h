// Values read from YAML documents, independent of the YAML parser.
//
// YamlValue is "any YAML value": null, a flag, a 64-bit integer, a
// floating-point number (non-finite values included), a text, a list or a
// mapping. Untyped scalars get their type from the YAML 1.2 core schema, so
// only true and false are flags and quoted scalars are always texts. A
// mapping keeps its entries in written order, and its keys are values too: a
// key written as 1 is an integer, not a text, which matters to writers that
// accept text keys only.
//
// YamlList and YamlMap are a std::vector and a std::map that also remember
// whether the key that filled them was written in the document, so that a
// list written as "[]" can be told from a missing one. Code that builds them
// by hand may set `written` itself; an empty, unwritten container means
// "absent". Values of these types are plain data: share them between threads
// only for reading.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class YamlValue {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kSequence, kMapping };
  using Sequence = std::vector<YamlValue>;
  // Entries in written order; keys are unique.
  using Mapping = std::vector<std::pair<YamlValue, YamlValue>>;

  YamlValue() = default;  // null
  explicit YamlValue(bool b) : v_(b) {}
  explicit YamlValue(std::int64_t i) : v_(i) {}
  explicit YamlValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  explicit YamlValue(double d) : v_(d) {}
  explicit YamlValue(std::string s) : v_(std::move(s)) {}
  explicit YamlValue(const char* s) : v_(std::string(s)) {}
  explicit YamlValue(Sequence s) : v_(std::move(s)) {}
  explicit YamlValue(Mapping m) : v_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_float() const { return kind() == Kind::kFloat; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_sequence() const { return kind() == Kind::kSequence; }
  bool is_mapping() const { return kind() == Kind::kMapping; }

  // Accessors; calling one for another kind is a programming error
  // (std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Sequence& as_sequence() const { return std::get<Sequence>(v_); }
  const Mapping& as_mapping() const { return std::get<Mapping>(v_); }
  Sequence& as_sequence() { return std::get<Sequence>(v_); }
  Mapping& as_mapping() { return std::get<Mapping>(v_); }

  // The value of `key` in a mapping whose key is that text, or nullptr.
  const YamlValue* Find(std::string_view key) const;

  // Structural equality; floating-point values compare as doubles (so a NaN
  // differs from everything, itself included).
  friend bool operator==(const YamlValue& a, const YamlValue& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Sequence, Mapping> v_;
};

// The kind's name as used in messages ("null", "bool", "int", "float", "str",
// "seq", "map").
const char* YamlKindName(YamlValue::Kind kind);

template <class T>
class YamlList : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  YamlList() = default;
  YamlList(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT: implicit by design

  // True when the document held a list (even an empty one) for this key.
  bool written = false;
};

template <class K, class V>
class YamlMap : public std::map<K, V> {
 public:
  using std::map<K, V>::map;
  YamlMap() = default;
  YamlMap(std::map<K, V> m) : std::map<K, V>(std::move(m)) {}  // NOLINT: implicit by design

  // True when the document held a mapping (even an empty one) for this key.
  bool written = false;
};

}  // namespace platform
