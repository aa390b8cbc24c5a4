// A double-brace text template engine (plain text, no escaping).
//
//   auto t = tmpl::Template::Parse("iamPolicy", text);
//   if (!t) return t.error();
//   auto out = t->Execute(tmpl::Value::Record("pkg.Vars", {{"AccountId", "123"}}));
//
// Templates are executed over a Value: nil, a flag, a 64-bit integer, a
// double, a text, a list, a map (iterated in key order) or a record of named
// fields. A field that a record lacks is an execution error; a key that a map
// lacks prints "<no value>". Actions may call print, printf, html, js and
// urlquery, and any function passed to Parse. A parse error and an execution
// error both read "template: <name>:..." and say what went wrong.
//
// A parsed Template is immutable during Execute, so one may be executed from
// several threads at once; Values share their contents and are immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/template_parse.h"

namespace platform::tmpl {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  struct RecordData;

  enum class Kind { kNil, kBool, kInt, kFloat, kString, kList, kMap, kRecord };

  Value() = default;
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}

  // A record named type_name (as "component.Type", for messages) with fields
  // in the given order.
  static Value Record(std::string type_name, std::vector<std::pair<std::string, Value>> fields);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_nil() const { return kind() == Kind::kNil; }
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const List& as_list() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& as_map() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  const RecordData& as_record() const { return *std::get<std::shared_ptr<const RecordData>>(v_); }

  // The field of a record, or nullptr.
  const Value* FindField(std::string_view name) const;
  // The value's type for messages: "string", "int", "float64", "bool",
  // "[]interface {}", "map[string]interface {}", a record's type name, or
  // "<nil>".
  std::string TypeName() const;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, std::shared_ptr<const RecordData>>
      v_;
};

struct Value::RecordData {
  std::string type_name;
  std::vector<std::pair<std::string, Value>> fields;
};

// A function that actions may call. It gets the evaluated arguments (in a
// pipeline, the previous command's result comes last) and gives a value or
// an error, which ends the execution.
using Func = std::function<Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// The default form of a value, as "{{.}}" prints it: texts as they are,
// numbers in their shortest form, lists "[a b]", maps "map[k:v]", records
// "{a b}", nil "<nil>".
std::string FormatValue(const Value& v);
// print's rule: operands joined, with a blank between two that are both not texts.
std::string Sprint(std::span<const Value> args);
// printf: the verbs %v %s %d %q %t %x %X %o %b %c %e %E %f %F %g %G with
// flags, width and precision; wrong or missing operands print as
// "%!d(string=x)" and "%!d(MISSING)".
std::string Sprintf(std::string_view format, std::span<const Value> args);
// The escapers behind html, js and urlquery.
std::string HTMLEscape(std::string_view s);
std::string JSEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

class Template {
 public:
  // Parses text. `funcs` are callable beside the built-in functions and
  // override a built-in of the same name.
  static Result<Template> Parse(std::string name, std::string_view text, FuncMap funcs = {});

  Result<std::string> Execute(const Value& data) const;

  const std::string& name() const { return name_; }
  const std::string& text() const { return text_; }
  // The tree, for variants that rewrite pipelines after parsing. Functions
  // that such a rewrite calls must be added with AddFunc first.
  ListNode& root() { return *root_; }
  const ListNode& root() const { return *root_; }
  void AddFunc(std::string name, Func f) { funcs_[std::move(name)] = std::move(f); }

 private:
  Template() = default;
  std::string name_;
  std::string text_;
  FuncMap funcs_;
  std::unique_ptr<ListNode> root_;
};

}  // namespace platform::tmpl
