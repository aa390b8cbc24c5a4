/*
 * Turns YAML text into typed values, using the YAML core schema to tell nulls, booleans, integers,
 * floats and strings apart. yaml_parse checks UTF-8 and loads through yaml-cpp. The
 * yaml_decode_value overloads then read nodes, and ResolveScalar decides each scalar's kind from
 * its tag or text. Problems are collected on a YamlContext instead of stopping at the first one;
 * Enter also ends decoding for deep nesting or alias expansion. YamlRecord lets a struct decoder
 * take its fields by name, and Finish reports the keys left over. TakeError merges all problems
 * into one message ordered by position.
 */
#include "platform/yaml/decode.h"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "platform/utf8.h"

namespace platform {

namespace {

// Deepest nesting Enter accepts before it stops decoding.
constexpr int kMaxDepth = 1000;
// Values a document may expand to through aliases before decoding gives up.
constexpr std::size_t kMaxValues = 4'000'000;
// Problems shown in one error; the rest are counted.
constexpr std::size_t kMaxProblemsShown = 20;

// Prefix of a resolved core tag: "!!int" arrives as this prefix followed by "int".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// False on empty text, so a bare "0x" or sign is not a number.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The empty scalar counts as null as well.
bool IsCoreNull(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Only these three spellings each; "yes" or "on" stay text.
std::optional<bool> CoreBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Result of reading an integer text of the core schema.
enum class IntParse { kNotInt, kOk, kOverflow };

// Accepts octal "0o17" (15), hex "0x1F" (31), and signed decimal; a sign is only read for decimal.
// Returns kOverflow for values past the int64 range, and kNotInt otherwise, leaving out untouched.
IntParse CoreInt(std::string_view s, std::int64_t& out) {
  int base = 10;
  std::string_view digits = s;
  bool negative = false;
  // "0o" with no digits fails AllOf and falls through to the decimal branch, which rejects it.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && AllOf(s.substr(2), IsOctal)) {
    base = 8;
    digits = s.substr(2);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && AllOf(s.substr(2), IsHex)) {
    base = 16;
    digits = s.substr(2);
  } else {
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!AllOf(digits, IsDigit)) return IntParse::kNotInt;
  }
  // Parse the magnitude unsigned so that INT64_MIN is representable.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) return IntParse::kOverflow;
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return IntParse::kNotInt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // Example: "-9223372036854775808" has magnitude INT64_MAX + 1, which only fits as INT64_MIN.
    if (magnitude > kMaxPositive + 1) return IntParse::kOverflow;
    out = magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return IntParse::kOverflow;
    out = static_cast<std::int64_t>(magnitude);
  }
  return IntParse::kOk;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, .inf and .nan forms.
std::optional<double> CoreFloat(std::string_view s) {
  // The sign is removed first because from_chars does not accept a leading '+'; it is applied
  // again at the end.
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // "-.inf" gives negative infinity.
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Tested on the whole text, so a signed NaN spelling is not read as NaN here.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < rest.size() && IsDigit(rest[i])) ++i, ++int_digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && IsDigit(rest[i])) ++i, ++frac_digits;
    // "1." and ".5" pass; "." alone does not.
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  // An exponent needs at least one digit: "1e" and "1e+" are rejected.
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < rest.size() && IsDigit(rest[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // The grammar check comes before from_chars, so spellings such as "inf" or "nan", which
  // from_chars would take, are rejected.
  if (i != rest.size()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ptr != rest.data() + rest.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinite, too small is zero, as the number reads.
    v = std::abs(v) >= 1 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// A scalar typed by its tag, or by the core schema when it has none.
struct Scalar {
  // Left null when the text resolves to null, or when the scalar is invalid.
  YamlValue value;
  // When set, value holds the float reading of the text if CoreFloat accepts it; for a hex or
  // octal text it stays null.
  bool int_overflow = false;  // an integer text too large for 64 bits
  bool valid = true;          // false: a tag the text does not fit
};

// Tries null, then bool, then int, then float; a plain scalar that fits none becomes a string. An
// explicit core tag limits the tries to its own kind, so "!!int abc" is invalid and "!!float 3"
// becomes 3.0.
Scalar ResolveScalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  const std::string& tag = node.Tag();
  Scalar s;
  // The non-specific "!" tag, which yaml-cpp gives quoted scalars, keeps the text as written, so
  // "true" in quotes stays a string.
  if (tag == "!" || tag == std::string(kTagPrefix) + "str") {
    s.value = YamlValue(text);
    return s;
  }
  // "?" and an empty tag both mean untagged, resolved by content.
  bool plain = tag == "?" || tag.empty();
  std::string_view want = plain ? std::string_view() : std::string_view(tag);
  if (!plain) {
    if (want.substr(0, kTagPrefix.size()) != kTagPrefix) {
      s.valid = false;
      return s;
    }
    want.remove_prefix(kTagPrefix.size());
  }
  // An untagged "~" or "null" resolves to null.
  if ((plain || want == "null") && IsCoreNull(text)) return s;
  if (plain || want == "bool") {
    if (std::optional<bool> b = CoreBool(text)) {
      s.value = YamlValue(*b);
      return s;
    }
  }
  // The "float" tag comes in here too, so that "!!float 3" can be read by CoreInt and widened.
  if (plain || want == "int" || want == "float") {
    std::int64_t i = 0;
    switch (CoreInt(text, i)) {
      case IntParse::kOk:
        // An untagged "3" stays an integer.
        s.value = want == "float" ? YamlValue(static_cast<double>(i)) : YamlValue(i);
        return s;
      case IntParse::kOverflow:
        // Kept as a number, like other integers too large for 64 bits.
        s.int_overflow = true;
        // Example: an untagged "99999999999999999999" is marked as overflowed and also carries the
        // double 1e20.
        if (std::optional<double> f = CoreFloat(text)) s.value = YamlValue(*f);
        return s;
      case IntParse::kNotInt:
        break;
    }
  }
  if (plain || want == "float") {
    if (std::optional<double> f = CoreFloat(text)) {
      s.value = YamlValue(*f);
      return s;
    }
  }
  // Any explicit tag that no branch above accepted, such as "!!bool 1", makes the scalar invalid.
  if (plain) {
    s.value = YamlValue(text);
  } else {
    s.valid = false;
  }
  return s;
}

// The scalar's text for a message: shortened, on one line.
std::string Shown(const std::string& text) {
  // Cut at 37 bytes, backing off over UTF-8 continuation bytes (10xxxxxx) so no character is
  // split, then "..." is added: at most 40 bytes.
  constexpr std::size_t kMax = 40;
  std::string_view v = text;
  bool cut = false;
  if (v.size() > kMax) {
    std::size_t n = kMax - 3;
    while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80) --n;
    v = v.substr(0, n);
    cut = true;
  }
  std::string out;
  for (char c : v) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  if (cut) out += "...";
  return out;
}

// Describes a node for a type-mismatch message, such as "!!int `12`" for a scalar.
std::string NodeKindText(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Null:
      return "!!null";
    case YAML::NodeType::Scalar: {
      Scalar s = ResolveScalar(node);
      // A scalar with a tag it does not fit is shown with that tag as written.
      std::string kind = s.valid ? std::string("!!") + YamlKindName(s.value.kind()) : node.Tag();
      // An overflowed integer may hold a float, or nothing, but the author wrote an integer.
      if (s.int_overflow) kind = "!!int";
      return fmt::format("{} `{}`", kind, Shown(node.Scalar()));
    }
    default:
      return "value";
  }
}

// Returns the scalar, or records why it cannot be read and returns nullopt.
std::optional<Scalar> ReadScalar(YamlContext& ctx, const YAML::Node& node) {
  // An invalid tag is reported here, so callers return without adding a second message.
  Scalar s = ResolveScalar(node);
  if (!s.valid) {
    ctx.AddError(node, fmt::format("cannot decode `{}` with tag {}", Shown(node.Scalar()),
                                   node.Tag()));
    return std::nullopt;
  }
  return s;
}

// Scalar keys that denote the same value get the same identity; keys that
// are collections get none (they are not checked for repeats).
std::optional<std::string> KeyIdentity(const YamlValue& key) {
  // The kind letter keeps the text "1" (s1) apart from the integer 1 (i1), while plain 1 and 0x1
  // both give i1 and so count as repeats.
  switch (key.kind()) {
    case YamlValue::Kind::kNull:
      return "n";
    case YamlValue::Kind::kBool:
      return key.as_bool() ? "bt" : "bf";
    case YamlValue::Kind::kInt:
      return "i" + std::to_string(key.as_int());
    case YamlValue::Kind::kFloat:
      // NaN equals nothing, not even itself, so NaN keys are never repeats.
      if (std::isnan(key.as_float())) return std::nullopt;
      return fmt::format("f{}", key.as_float());
    case YamlValue::Kind::kString:
      return "s" + key.as_string();
    default:
      return std::nullopt;
  }
}

}  // namespace

// ---- YamlContext ----------------------------------------------------------

void YamlContext::AddError(const YAML::Node& at, std::string message) {
  // Positions come from yaml-cpp's mark, whose line is zero-based.
  AddErrorAt(at.Mark(), std::move(message));
}

void YamlContext::AddErrorAt(const YAML::Mark& mark, std::string message) {
  problems_.push_back(Problem{mark.line, mark.column, std::move(message)});
}

// Each time a node is entered, it is counted together with its direct children. Entering the same
// node again through an alias counts it again, and that is what limits alias expansion. Once
// either limit is hit, the stop stays in force and every later Enter fails.
bool YamlContext::Enter(const YAML::Node& node) {
  if (stopped_) return false;
  // Example: a sequence of three scalars adds 4.
  nodes_ += 1 + (node.IsMap() || node.IsSequence() ? node.size() : 0);
  if (depth_ >= kMaxDepth) {
    AddError(node, fmt::format("document nests deeper than {} levels", kMaxDepth));
    stopped_ = true;
    return false;
  }
  if (nodes_ > kMaxValues) {
    AddError(node, fmt::format("document expands to more than {} values", kMaxValues));
    stopped_ = true;
    return false;
  }
  ++depth_;
  return true;
}

// Problems are sorted by line, then column; stable_sort keeps the recorded order for equal
// positions. With 25 problems, the first 20 are listed, followed by "and 5 more".
Error YamlContext::TakeError() const {
  if (problems_.empty()) return Error();
  std::vector<Problem> sorted = problems_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Problem& a, const Problem& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
  std::string msg = "yaml: unmarshal errors:";
  std::size_t shown = 0;
  for (const Problem& p : sorted) {
    if (shown == kMaxProblemsShown) break;
    msg += "\n  ";
    // A negative line prints no position.
    if (p.line >= 0) msg += fmt::format("line {}: ", p.line + 1);
    msg += p.message;
    ++shown;
  }
  if (sorted.size() > shown) msg += fmt::format("\n  and {} more", sorted.size() - shown);
  return Error::New(std::move(msg));
}

// ---- YamlRecord -----------------------------------------------------------

YamlRecord::YamlRecord(YamlContext& ctx, const YAML::Node& node) : ctx_(ctx), node_(node) {
  // For a non-mapping node, no entries are built; Finish reports the node unless it is null.
  if (!node.IsMap()) return;
  entries_.reserve(node.size());
  for (const auto& kv : node) {
    Entry e;
    e.key_node = kv.first;
    e.value = kv.second;
    if (kv.first.IsScalar()) {
      e.key = kv.first.Scalar();
      // Keys are compared by raw text here, so "1" and "0x1" count as two fields. A repeated key
      // is reported, and its later entry is dropped, so the first one wins.
      auto [first, fresh] = index_.emplace(e.key, entries_.size());
      if (!fresh) {
        yaml_internal::DuplicateKey(ctx_, kv.first, e.key, entries_[first->second].key_node);
        continue;
      }
    } else if (!kv.first.IsNull()) {
      // A collection as a key names no field; strict mode reports it.
      e.key = "\x01";
    }
    entries_.push_back(std::move(e));
  }
}

// Returns nullptr for an absent key. The pointer is into entries_, which grows only in the
// constructor.
const YAML::Node* YamlRecord::Take(std::string_view key) {
  auto it = index_.find(std::string(key));
  if (it == index_.end()) return nullptr;
  Entry& e = entries_[it->second];
  // Marks the entry as used, so Finish does not report it.
  e.declared = true;
  return &e.value;
}

// Only checks the index; unlike Take, it leaves the entry unmarked.
bool YamlRecord::Has(std::string_view key) const { return index_.count(std::string(key)) > 0; }

// A null node is accepted as an empty record.
void YamlRecord::Finish() {
  if (!node_.IsMap()) {
    if (!node_.IsNull()) {
      yaml_internal::TypeMismatch(ctx_, node_, fmt::format("a mapping in type {}", type_name_));
    }
    return;
  }
  // Outside strict mode, unknown keys are ignored.
  if (!ctx_.strict()) return;
  for (const Entry& e : entries_) {
    if (e.declared) continue;
    // Scalar and null keys are named in the message; collection keys are described by their kind.
    if (e.key_node.IsScalar() || e.key_node.IsNull()) {
      ctx_.AddError(e.key_node, fmt::format("field {} not found in type {}", e.key, type_name_));
    } else {
      ctx_.AddError(e.key_node, fmt::format("cannot unmarshal {} into a field name in type {}",
                                            NodeKindText(e.key_node), type_name_));
    }
  }
}

// ---- helpers --------------------------------------------------------------

namespace yaml_internal {

// Message form: "cannot unmarshal !!int `3` into a text".
void TypeMismatch(YamlContext& ctx, const YAML::Node& node, std::string_view target) {
  ctx.AddError(node, fmt::format("cannot unmarshal {} into {}", NodeKindText(node), target));
}

// A null key reads as the empty text; a collection key is reported and gives nullopt.
std::optional<std::string> KeyText(YamlContext& ctx, const YAML::Node& key) {
  if (key.IsScalar()) return key.Scalar();
  if (key.IsNull()) return std::string();
  TypeMismatch(ctx, key, "a text (mapping key)");
  return std::nullopt;
}

void DuplicateKey(YamlContext& ctx, const YAML::Node& key, std::string_view text,
                  const YAML::Node& first) {
  ctx.AddError(key, fmt::format("mapping key \"{}\" already defined at line {}", Shown(std::string(text)),
                                first.Mark().line + 1));
}

}  // namespace yaml_internal

// ---- scalar decoders ------------------------------------------------------

void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, std::string& out) {
  // Null leaves out unchanged, and so does every error below.
  if (node.IsNull()) return;
  if (!node.IsScalar()) {
    yaml_internal::TypeMismatch(ctx, node, "a text");
    return;
  }
  // Any scalar reads as written: a version 2 is the text "2".
  out = node.Scalar();
}

// Takes only a resolved bool: a quoted "true" is a string and is reported as a mismatch.
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, bool& out) {
  if (node.IsNull()) return;
  if (node.IsScalar()) {
    std::optional<Scalar> s = ReadScalar(ctx, node);
    if (!s) return;
    if (s->value.is_bool()) {
      out = s->value.as_bool();
      return;
    }
    // A null scalar such as "~" leaves out unchanged.
    if (s->value.is_null()) return;
  }
  yaml_internal::TypeMismatch(ctx, node, "a flag (true or false)");
}

// Integers are widened to double; strings and collections are mismatches.
void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, double& out) {
  if (node.IsNull()) return;
  if (node.IsScalar()) {
    std::optional<Scalar> s = ReadScalar(ctx, node);
    if (!s) return;
    if (s->value.is_float()) {
      out = s->value.as_float();
      return;
    }
    if (s->value.is_int()) {
      out = static_cast<double>(s->value.as_int());
      return;
    }
    if (s->value.is_null()) return;
  }
  yaml_internal::TypeMismatch(ctx, node, "a number");
}

void yaml_decode_integer(YamlContext& ctx, const YAML::Node& node, std::int64_t min,
                         std::int64_t max, const char* target, std::int64_t& out) {
  // Values outside [min, max], or past 64 bits, are reported as out of range rather than as
  // mismatches. For example, with min 0 and max 255, "300" is out of range; "1.5" is a mismatch.
  if (node.IsNull()) return;
  if (node.IsScalar()) {
    std::optional<Scalar> s = ReadScalar(ctx, node);
    if (!s) return;
    if (s->value.is_null()) return;
    bool in_range = s->value.is_int() && s->value.as_int() >= min && s->value.as_int() <= max;
    if (s->int_overflow || (s->value.is_int() && !in_range)) {
      ctx.AddError(node, fmt::format("integer `{}` is out of range for {}", Shown(node.Scalar()),
                                     target));
      return;
    }
    if (in_range) {
      out = s->value.as_int();
      return;
    }
  }
  yaml_internal::TypeMismatch(ctx, node, target);
}

void yaml_decode_value(YamlContext& ctx, const YAML::Node& node, YamlValue& out) {
  // Builds a generic tree. A limit hit partway through leaves out unchanged.
  switch (node.Type()) {
    case YAML::NodeType::Scalar: {
      std::optional<Scalar> s = ReadScalar(ctx, node);
      if (s) out = std::move(s->value);
      return;
    }
    case YAML::NodeType::Sequence: {
      // Level presumably pairs with Enter; if ok() fails, the limit problem is already recorded.
      yaml_internal::Level level(ctx, node);
      if (!level.ok()) return;
      YamlValue::Sequence seq;
      seq.reserve(node.size());
      for (const YAML::Node& item : node) {
        // Checked on each item, so decoding ends soon after a limit is hit anywhere below.
        if (ctx.stopped()) return;
        seq.emplace_back();
        yaml_decode_value(ctx, item, seq.back());
      }
      out = YamlValue(std::move(seq));
      return;
    }
    case YAML::NodeType::Map: {
      yaml_internal::Level level(ctx, node);
      if (!level.ok()) return;
      YamlValue::Mapping map;
      map.reserve(node.size());
      // Maps each key identity to its first key node, for the line in the repeat message.
      std::unordered_map<std::string, YAML::Node> seen;
      for (const auto& kv : node) {
        if (ctx.stopped()) return;
        YamlValue key;
        yaml_decode_value(ctx, kv.first, key);
        // The key is decoded first, so repeats are judged by resolved value: plain 1 and 0x1
        // clash.
        if (std::optional<std::string> id = KeyIdentity(key)) {
          auto [first, fresh] = seen.emplace(std::move(*id), kv.first);
          if (!fresh) {
            // The later repeat is dropped, so the first value is kept.
            yaml_internal::DuplicateKey(ctx, kv.first, kv.first.Scalar(), first->second);
            continue;
          }
        }
        YamlValue value;
        yaml_decode_value(ctx, kv.second, value);
        map.emplace_back(std::move(key), std::move(value));
      }
      out = YamlValue(std::move(map));
      return;
    }
    // Null and undefined nodes become an empty YamlValue.
    default:
      out = YamlValue();
      return;
  }
}

// ---- entry points ---------------------------------------------------------

Result<YAML::Node> yaml_parse(std::string_view text) {
  // UTF-8 is checked before yaml-cpp sees the text, so a bad byte is reported with its line and
  // value.
  if (std::optional<std::size_t> bad = utf8::FirstInvalid(text)) {
    std::size_t line = 1 + std::count(text.begin(), text.begin() + *bad, '\n');
    return Fail(Error::New(fmt::format("yaml: line {}: invalid UTF-8 byte 0x{:02x}", line,
                                       static_cast<unsigned char>(text[*bad]))));
  }
  // yaml-cpp reports failures as exceptions; each one is turned into a "yaml:" Error.
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp gives up on deep nesting with its message for an unreadable
    // file, which would send an author looking for a broken disk.
    return Fail(Error::New(fmt::format("yaml: line {}: document nests deeper than {} levels",
                                       e.mark.line + 1, e.depth() - 1)));
  } catch (const YAML::Exception& e) {
    // Errors without a position are reported without a line.
    if (e.mark.is_null()) return Fail(Error::New("yaml: " + e.msg));
    return Fail(Error::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg)));
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("yaml: ") + e.what()));
  }
}

// Decodes the whole text into a generic value. An error from yaml_decode is returned in place of
// the value.
Result<YamlValue> yaml_parse_value(std::string_view text) {
  YamlValue v;
  if (Error err = yaml_decode(text, v, false)) return Fail(err);
  return v;
}

}  // namespace platform
