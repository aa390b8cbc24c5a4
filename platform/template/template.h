// A double-brace text template engine (plain text, no escaping).
//
//   auto t = tmpl::Template::Parse("iamPolicy", text);
//   if (!t) return t.error();
//   auto out = t->Execute(tmpl::Value::Record("pkg.Vars", {{"AccountId", "123"}}));
//
// The language is the standard double-brace one: pipelines, variables,
// if/with/range with else branches, break and continue, define, template and
// block, and the built-in functions and, or, not, len, index, slice, print,
// printf, println, html, js, urlquery, call, eq, ne, lt, le, gt and ge.
// Templates are executed over a Value: nil, a flag, a 64-bit signed or
// unsigned integer, a double, a text, a list, a map (iterated in key order),
// a record of named fields or a function. Unsigned integers are "uint64",
// but for a text's byte, which index gives as a "uint8". A field that a
// record lacks is an execution error; a key that a map lacks prints
// "<no value>", and so do its fields, where a field of a nil value is an
// error. nil may be an operand of any function but printf's format. A parse
// error reads
// "template: <name>:<line>: ..." and an execution error
// "template: <name>:<line>:<column>: executing "<name>" at <...>: ...", the
// node shown whole. Parsing nests at most 200 deep and execution is bounded:
// templates call each other at most kMaxTemplateDepth deep, no value or
// output grows past kMaxOutputBytes (the bound is checked before a value is
// built) and a run takes at most kMaxSteps steps, so no input can exhaust the
// stack or the memory or run for ever.
//
// A parsed Template is immutable during Execute, so one may be executed from
// several threads at once; Values share their contents and are immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/template/syntax/parse.h"

namespace platform::tmpl {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  struct RecordData;

  using Func = std::function<Result<Value>(std::span<const Value> args)>;

  // In the order of the alternatives of v_.
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kList, kMap, kRecord, kFunc };

  Value() = default;
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  Value(Func f) : v_(std::make_shared<const Func>(std::move(f))) {}
  static Value Uint(std::uint64_t u) {
    Value v;
    v.v_ = u;
    return v;
  }
  static Value Byte(std::uint8_t b) {
    Value v = Uint(b);
    v.byte_ = true;
    return v;
  }

  // A record named type_name (as "component.Type", for messages) with fields
  // in the given order.
  static Value Record(std::string type_name, std::vector<std::pair<std::string, Value>> fields);

  // A nil that stands for no value at all (a key a map lacks, absent data,
  // a pipeline's nil result) rather than for a nil value: a field of it is
  // nil again, where a field of a nil value is an error.
  static Value Missing() {
    Value v;
    v.missing_ = true;
    return v;
  }

  // The same value as read out of a list's or a map's element, whose
  // declared type is "interface {}": a failed field lookup in it names that
  // type, and slice takes no index read out of one. What a command gives is
  // never an element.
  Value AsElement(bool element = true) const {
    Value v = *this;
    v.element_ = element;
    return v;
  }
  bool is_element() const { return element_; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_nil() const { return kind() == Kind::kNil; }
  bool is_missing() const { return is_nil() && missing_; }
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return *std::get<std::shared_ptr<const std::string>>(v_); }
  const List& as_list() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& as_map() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  const RecordData& as_record() const { return *std::get<std::shared_ptr<const RecordData>>(v_); }
  const Func& as_func() const { return *std::get<std::shared_ptr<const Func>>(v_); }

  // The field of a record, or nullptr.
  const Value* FindField(std::string_view name) const;
  // The value's type for messages: "string", "int", "uint64", "uint8",
  // "float64", "bool", "[]interface {}", "map[string]interface {}", a
  // record's type name, "func(...interface {}) (interface {}, error)" or
  // "<nil>".
  std::string TypeName() const;

 private:
  // Texts are shared like the containers: a big text passed to many
  // operands is one text.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
               std::shared_ptr<const std::string>,
               std::shared_ptr<const List>, std::shared_ptr<const Map>,
               std::shared_ptr<const RecordData>, std::shared_ptr<const Func>>
      v_;
  bool missing_ = false;
  bool byte_ = false;
  bool element_ = false;
};

struct Value::RecordData {
  std::string type_name;
  std::vector<std::pair<std::string, Value>> fields;
};

// A function that actions may call. It gets the evaluated arguments (in a
// pipeline, the previous command's result comes last) and gives a value or
// an error, which ends the execution.
using Func = Value::Func;
using FuncMap = std::map<std::string, Func, std::less<>>;

// The default form of a value, as "{{.}}" prints it: texts as they are,
// numbers in their shortest form, lists "[a b]", maps "map[k:v]", records
// "{a b}", nil "<nil>".
std::string FormatValue(const Value& v);
// print's rule: operands joined, with a blank between two that are both not texts.
std::string Sprint(std::span<const Value> args);
// println's rule: operands joined by blanks, then a newline.
std::string Sprintln(std::span<const Value> args);
// printf: the verbs %v %s %d %q %t %x %X %o %O %b %c %U %e %E %f %F %g %G
// %T and %p with the flags "+-# 0", width and precision, both possibly "*"
// (taken from an integer operand), and operand indexes ("%[2]d"). "%+v"
// names record fields, "%#v" writes values as literals. Wrong or missing
// operands print as "%!d(string=x)" and "%!d(MISSING)", with the
// directive's width applied inside.
std::string Sprintf(std::string_view format, std::span<const Value> args);
// The same three, giving nullopt as soon as the text would pass `limit`
// bytes: no more than that is ever built.
std::optional<std::string> SprintBounded(std::span<const Value> args, std::size_t limit);
std::optional<std::string> SprintlnBounded(std::span<const Value> args, std::size_t limit);
std::optional<std::string> SprintfBounded(std::string_view format, std::span<const Value> args,
                                          std::size_t limit);
// The escapers behind html, js and urlquery. They stop soon after the
// result passes `limit` bytes, so a result longer than `limit` is cut.
std::string HTMLEscape(std::string_view s, std::size_t limit = static_cast<std::size_t>(-1));
std::string JSEscape(std::string_view s, std::size_t limit = static_cast<std::size_t>(-1));
std::string QueryEscape(std::string_view s, std::size_t limit = static_cast<std::size_t>(-1));

inline constexpr int kMaxTemplateDepth = 200;
inline constexpr std::size_t kMaxOutputBytes = 16 << 20;
inline constexpr std::uint64_t kMaxSteps = 10'000'000;

class Template {
 public:
  // Parses text. `funcs` are callable beside the built-in functions and
  // override a built-in of the same name.
  static Result<Template> Parse(std::string name, std::string_view text, FuncMap funcs = {});

  Result<std::string> Execute(const Value& data) const;

  const std::string& name() const { return name_; }
  const std::string& text() const { return text_; }
  // The trees, for variants that rewrite pipelines after parsing. Functions
  // that such a rewrite calls must be added with AddFunc first.
  ListNode& root() { return *trees_.at(name_); }
  const ListNode& root() const { return *trees_.at(name_); }
  TreeSet& trees() { return trees_; }
  const TreeSet& trees() const { return trees_; }
  void AddFunc(std::string name, Func f) { funcs_[std::move(name)] = std::move(f); }

 private:
  Template() = default;
  std::string name_;
  std::string text_;
  FuncMap funcs_;
  TreeSet trees_;
};

}  // namespace platform::tmpl
