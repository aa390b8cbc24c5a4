// Decoding YAML documents onto records.
//
// yaml-cpp parses; this layer maps its nodes onto C++ values. A record takes
// part by providing, in its own namespace, one function that declares each of
// its keys once:
//
//   void YamlDecodeFields(platform::YamlRecord& r, Page& p) {
//     r.Name("pages.Page");
//     r.Field("title", p.Title);
//     r.Field("weight", p.Weight);
//   }
//
// and is then read with platform::yaml_decode(text, page, strict). Because
// the record says which keys it has, strict mode needs nothing more to reject
// every undeclared key, at any depth (the keys of std::map and YamlMap fields
// stay free). Untyped scalars are typed by the YAML 1.2 core schema: only
// true/false (any capitalisation the schema allows) are flags; ~, null and
// the empty value are null; .nan and .inf are floating-point numbers. A text
// field accepts any scalar as written; an integer field accepts integers
// only; null leaves any field as it was.
//
// Problems are collected rather than stopping at the first, and come back as
// one error whose text starts "yaml: unmarshal errors:" and has one line per
// problem ("  line N: ..."), in document order. A problem that concerns a
// record names the record's type after the words "in type ", at the end of
// its line, so that callers that must not show type names can cut them off.
// Syntax errors come back as "yaml: line N: ...".
//
// Decoding is confined to the calling thread; the contexts and records here
// are not shared.
#pragma once

#include <yaml-cpp/yaml.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/yaml/value.h"

namespace platform {

// State of one decoding run: the strict flag, the problems found so far and
// the guards against hostile documents (deep nesting, alias expansion).
class YamlContext {
 public:
  explicit YamlContext(bool strict) : strict_(strict) {}
  YamlContext(const YamlContext&) = delete;
  YamlContext& operator=(const YamlContext&) = delete;

  bool strict() const { return strict_; }

  // Records a problem at the node's position.
  void AddError(const YAML::Node& at, std::string message);
  void AddErrorAt(const YAML::Mark& mark, std::string message);

  // Counts one node and one level of nesting; false (with the problem
  // recorded) once the document nests too deep or expands too far, after
  // which nothing more is decoded. Each successful Enter needs one Leave.
  bool Enter(const YAML::Node& node);
  void Leave() { --depth_; }
  bool stopped() const { return stopped_; }

  // The collected problems as one error, or the empty error.
  Error TakeError() const;

 private:
  struct Problem {
    int line;
    int column;
    std::string message;
  };
  bool strict_;
  bool stopped_ = false;
  int depth_ = 0;
  std::size_t nodes_ = 0;
  std::vector<Problem> problems_;
};

// One mapping node being read as a record. Field looks up a key and decodes
// its value; Finish reports what the record did not declare.
class YamlRecord {
 public:
  YamlRecord(YamlContext& ctx, const YAML::Node& node);
  YamlRecord(const YamlRecord&) = delete;
  YamlRecord& operator=(const YamlRecord&) = delete;

  // The record's type name as problems show it.
  void Name(std::string_view type_name) { type_name_ = type_name; }

  template <class T>
  void Field(std::string_view key, T& out);

  // True when the node held the key (with any value, null included).
  bool Has(std::string_view key) const;

  // Reports a node that is not a mapping and, when strict, every key that
  // no Field call declared.
  void Finish();

  YamlContext& context() { return ctx_; }

 private:
  struct Entry {
    std::string key;
    YAML::Node key_node;
    YAML::Node value;
    bool declared = false;
  };
  const YAML::Node* Take(std::string_view key);

  YamlContext& ctx_;
  YAML::Node node_;
  std::string type_name_ = "record";
  std::vector<Entry> entries_;
  // Scalar key text to its entry.
  std::unordered_map<std::string, std::size_t> index_;
};

// A type that provides YamlDecodeFields, found in its own namespace.
template <class T>
concept YamlRecordType = requires(YamlRecord& r, T& v) { YamlDecodeFields(r, v); };

// The decoders for every supported target. Null leaves the target alone.
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, std::string& out);
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, bool& out);
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, double& out);
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, YamlValue& out);
// Reads an integer scalar into [min, max]; `target` names the type in problems.
void yaml_decode_integer(YamlContext& ctx, const YAML::Node& node, std::int64_t min,
                         std::int64_t max, const char* target, std::int64_t& out);

template <std::integral T>
  requires(!std::same_as<T, bool>)
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, T& out);
template <class T>
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, std::optional<T>& out);
template <class T>
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, std::vector<T>& out);
template <class T>
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, YamlList<T>& out);
template <class V>
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, std::map<std::string, V>& out);
template <class V>
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node,
                       YamlMap<std::string, V>& out);
template <YamlRecordType T>
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, T& out);

// Parses the first YAML document of `text` (an empty text is a null node).
// Input that is not valid UTF-8 is refused before parsing.
Result<YAML::Node> yaml_parse(std::string_view text);

// Parses `text` and decodes it onto `out`, rejecting undeclared keys when
// `strict`. `out` may be partly filled when an error is returned.
template <class T>
Error yaml_decode(std::string_view text, T& out, bool strict);

// Decodes an already parsed node.
template <class T>
Error yaml_decode_node(const YAML::Node& node, T& out, bool strict);

// Reads `text` as one untyped value (tests and generic readers).
Result<YamlValue> yaml_parse_value(std::string_view text);

// ---- implementation details -------------------------------------------

namespace yaml_internal {
// Problem for a node that has the wrong shape for `target` ("a list", ...).
void TypeMismatch(YamlContext& ctx, const YAML::Node& node, std::string_view target);
// The text of a mapping key, or nullopt (with a problem) when it is no scalar.
std::optional<std::string> KeyText(YamlContext& ctx, const YAML::Node& key);
// Problem for a key that appears twice in one mapping.
void DuplicateKey(YamlContext& ctx, const YAML::Node& key, std::string_view text,
                  const YAML::Node& first);

// Balances YamlContext::Enter with Leave.
class Level {
 public:
  Level(YamlContext& ctx, const YAML::Node& node) : ctx_(ctx), ok_(ctx.Enter(node)) {}
  ~Level() {
    if (ok_) ctx_.Leave();
  }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  bool ok() const { return ok_; }

 private:
  YamlContext& ctx_;
  bool ok_;
};

template <class T>
void DecodeSequence(YamlContext& ctx, const YAML::Node& node, std::vector<T>& out,
                    bool* written) {
  if (node.IsNull()) return;
  if (!node.IsSequence()) {
    TypeMismatch(ctx, node, "a list");
    return;
  }
  Level level(ctx, node);
  if (!level.ok()) return;
  out.clear();
  if (written != nullptr) *written = true;
  out.reserve(node.size());
  for (const YAML::Node& item : node) {
    if (ctx.stopped()) return;
    out.emplace_back();
    yaml_decode_value(ctx, item, out.back());
  }
}

template <class V>
void DecodeMap(YamlContext& ctx, const YAML::Node& node, std::map<std::string, V>& out,
               bool* written) {
  if (node.IsNull()) return;
  if (!node.IsMap()) {
    TypeMismatch(ctx, node, "a mapping");
    return;
  }
  Level level(ctx, node);
  if (!level.ok()) return;
  out.clear();
  if (written != nullptr) *written = true;
  std::map<std::string, YAML::Node> seen;
  for (const auto& kv : node) {
    if (ctx.stopped()) return;
    std::optional<std::string> key = KeyText(ctx, kv.first);
    if (!key) continue;
    auto [it, fresh] = seen.emplace(*key, kv.first);
    if (!fresh) {
      DuplicateKey(ctx, kv.first, *key, it->second);
      continue;
    }
    yaml_decode_value(ctx, kv.second, out[*key]);
  }
}
}  // namespace yaml_internal

template <class T>
void YamlRecord::Field(std::string_view key, T& out) {
  if (const YAML::Node* value = Take(key)) yaml_decode_value(ctx_, *value, out);
}

template <std::integral T>
  requires(!std::same_as<T, bool>)
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, T& out) {
  constexpr std::int64_t kMin = std::numeric_limits<T>::min();
  constexpr std::int64_t kMax =
      std::numeric_limits<T>::max() > static_cast<std::uint64_t>(INT64_MAX)
          ? INT64_MAX
          : static_cast<std::int64_t>(std::numeric_limits<T>::max());
  const char* target = sizeof(T) == 8 ? "an integer" : "a 32-bit integer";
  if constexpr (sizeof(T) == 2) target = "a 16-bit integer";
  if constexpr (sizeof(T) == 1) target = "an 8-bit integer";
  std::int64_t v = out;
  yaml_decode_integer(ctx, node, kMin, kMax, target, v);
  out = static_cast<T>(v);
}

template <class T>
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, std::optional<T>& out) {
  if (node.IsNull()) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  yaml_decode_value(ctx, node, *out);
}

template <class T>
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, std::vector<T>& out) {
  yaml_internal::DecodeSequence(ctx, node, out, nullptr);
}

template <class T>
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, YamlList<T>& out) {
  yaml_internal::DecodeSequence(ctx, node, static_cast<std::vector<T>&>(out), &out.written);
}

template <class V>
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, std::map<std::string, V>& out) {
  yaml_internal::DecodeMap(ctx, node, out, nullptr);
}

template <class V>
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node,
                       YamlMap<std::string, V>& out) {
  yaml_internal::DecodeMap(ctx, node, static_cast<std::map<std::string, V>&>(out),
                           &out.written);
}

template <YamlRecordType T>
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, T& out) {
  yaml_internal::Level level(ctx, node);
  if (!level.ok()) return;
  YamlRecord record(ctx, node);
  YamlDecodeFields(record, out);
  record.Finish();
}

template <class T>
Error yaml_decode_node(const YAML::Node& node, T& out, bool strict) {
  YamlContext ctx(strict);
  try {
    yaml_decode_value(ctx, node, out);
  } catch (const std::exception& e) {
    // yaml-cpp reports some malformed documents only when nodes are read.
    return Error::New(std::string("yaml: ") + e.what());
  }
  return ctx.TakeError();
}

template <class T>
Error yaml_decode(std::string_view text, T& out, bool strict) {
  Result<YAML::Node> node = yaml_parse(text);
  if (!node) return node.error();
  return yaml_decode_node(*node, out, strict);
}

}  // namespace platform
