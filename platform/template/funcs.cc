/*
 * Provides the template language's built-in functions and the single name table that both the
 * parser and the executor read. Comparisons first sort each operand into a basic kind. Equal and
 * Less compare within one kind, compare signed against unsigned integers by value, and send nil,
 * records and collections to the stricter OtherEqual path; eq, ne, lt, le, gt and ge turn their
 * results into values. index and slice share IndexArg's integer and range checks. The print and
 * escaping built-ins cap their output at kMaxOutputBytes and fail with an over-limit error. The
 * table is built once on first use and never destroyed.
 */
#include "platform/template/funcs.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace platform::tmpl {
namespace {

// Wraps a message in a plain Error and returns it as a failed result.
Result<Value> Failure(std::string message) { return Fail(Error::New(std::move(message))); }

// The kinds that comparisons know.
enum class Basic { kInvalid, kBool, kInt, kUint, kFloat, kString };

// Only flags, the two integer kinds, floats and texts are basic. Nil, lists, maps, records and
// functions all map to kInvalid, which Less refuses and Equal passes to OtherEqual.
Basic BasicKind(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return Basic::kBool;
    case Value::Kind::kInt:
      return Basic::kInt;
    case Value::Kind::kUint:
      return Basic::kUint;
    case Value::Kind::kFloat:
      return Basic::kFloat;
    case Value::Kind::kString:
      return Basic::kString;
    default:
      return Basic::kInvalid;
  }
}

// Less gives the first when an operand is not basic, and also for two bools. Equal and Less give
// the second for two different kinds other than int against uint, with neither operand nil. eq
// gives the third when it has fewer than two operands.
const char kBadComparisonType[] = "invalid type for comparison";
const char kBadComparison[] = "incompatible types for comparison";
const char kNoComparison[] = "missing argument for comparison";

// a == b for two values of the same basic kind.
bool BasicEqual(Basic k, const Value& a, const Value& b) {
  // kInvalid has no scalar form and yields false; Equal routes that kind to OtherEqual before
  // reaching here.
  switch (k) {
    case Basic::kBool:
      return a.as_bool() == b.as_bool();
    case Basic::kInt:
      return a.as_int() == b.as_int();
    case Basic::kUint:
      return a.as_uint() == b.as_uint();
    case Basic::kFloat:
      return a.as_float() == b.as_float();
    case Basic::kString:
      return a.as_string() == b.as_string();
    case Basic::kInvalid:
      break;
  }
  return false;
}

// Whether values of v's type may be compared: not lists, maps or functions,
// nor records holding one, however deep.
bool Comparable(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kList:
    case Value::Kind::kMap:
    case Value::Kind::kFunc:
      return false;
    case Value::Kind::kRecord:
      // Recurses into every field, so a record nested in a record is checked all the way down; a
      // record with no fields is comparable.
      for (const auto& [name, field] : v.as_record().fields) {
        if (!Comparable(field)) return false;
      }
      return true;
    default:
      return true;
  }
}

// a == b where both are comparable: values of different kinds, records of
// different types among them, are unequal.
bool SameValue(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  // The kinds match here, so two nils are equal; other non-record kinds fall back to a scalar
  // comparison.
  if (a.kind() != Value::Kind::kRecord) return a.is_nil() || BasicEqual(BasicKind(a), a, b);
  const auto& ra = a.as_record();
  const auto& rb = b.as_record();
  // Once the type names and field counts agree, fields are paired by position, not by name, and
  // the first unequal pair decides.
  if (ra.type_name != rb.type_name || ra.fields.size() != rb.fields.size()) return false;
  for (std::size_t i = 0; i < ra.fields.size(); ++i) {
    if (!SameValue(ra.fields[i].second, rb.fields[i].second)) return false;
  }
  return true;
}

// Formats one value with "%s" through the template's Sprintf, for use in error messages.
std::string AsText(const Value& v) { return Sprintf("%s", std::span(&v, 1)); }

// Equality of values that are not flags, numbers or texts: nil equals only
// nil; values of two kinds, or a second value of a type that does not
// compare, are refused; records compare field by field.
Result<bool> OtherEqual(const Value& a, const Value& b) {
  // Nil against anything gives a result rather than an error: true only when both operands are
  // nil.
  if (a.is_nil() || b.is_nil()) return a.is_nil() && b.is_nil();
  if (a.kind() != b.kind()) {
    return Fail(Error::New(fmt::format("non-comparable types {}: {}, {}: {}", AsText(a),
                                       a.TypeName(), b.TypeName(), FormatValue(b))));
  }
  if (!Comparable(b)) {
    return Fail(Error::New(fmt::format("non-comparable type {}: {}", AsText(b), b.TypeName())));
  }
  return SameValue(a, b);
}

// Integers compare by value across signedness. Int -1 against uint 18446744073709551615 is false
// because the negative check runs before the cast, while int 7 against uint 7 is true.
Result<bool> Equal(const Value& a, const Value& b) {
  Basic k1 = BasicKind(a);
  Basic k2 = BasicKind(b);
  if (k1 != k2) {
    // Integers compare by value whatever their signedness.
    if (k1 == Basic::kInt && k2 == Basic::kUint)
      return a.as_int() >= 0 && static_cast<std::uint64_t>(a.as_int()) == b.as_uint();
    if (k1 == Basic::kUint && k2 == Basic::kInt)
      return b.as_int() >= 0 && a.as_uint() == static_cast<std::uint64_t>(b.as_int());
    // Two different kinds with neither nil are an error, e.g. int against text or int against a
    // list; a nil against a basic value is simply unequal.
    if (!a.is_nil() && !b.is_nil()) return Fail(Error::New(kBadComparison));
    return false;
  }
  if (k1 == Basic::kInvalid) return OtherEqual(a, b);
  return BasicEqual(k1, a, b);
}

// Orders two basic values. Both must be basic and of one kind, except int against uint, and bools
// are refused by the switch below. E.g. int -5 < uint 0 is true because any negative is smaller,
// and uint 3 < int -1 is false.
Result<bool> Less(const Value& a, const Value& b) {
  Basic k1 = BasicKind(a);
  if (k1 == Basic::kInvalid) return Fail(Error::New(kBadComparisonType));
  Basic k2 = BasicKind(b);
  if (k2 == Basic::kInvalid) return Fail(Error::New(kBadComparisonType));
  if (k1 != k2) {
    if (k1 == Basic::kInt && k2 == Basic::kUint)
      return a.as_int() < 0 || static_cast<std::uint64_t>(a.as_int()) < b.as_uint();
    if (k1 == Basic::kUint && k2 == Basic::kInt)
      return b.as_int() >= 0 && a.as_uint() < static_cast<std::uint64_t>(b.as_int());
    return Fail(Error::New(kBadComparison));
  }
  switch (k1) {
    case Basic::kInt:
      return a.as_int() < b.as_int();
    case Basic::kUint:
      return a.as_uint() < b.as_uint();
    case Basic::kFloat:
      return a.as_float() < b.as_float();
    case Basic::kString:
      return a.as_string() < b.as_string();
    default:
      return Fail(Error::New(kBadComparisonType));
  }
}

// Passes a comparison's error through unchanged, or wraps its flag as a value.
Result<Value> Flag(Result<bool> r) {
  if (!r) return Fail(r.error());
  return Value(*r);
}

// True when the first operand equals any later one, checked left to right. E.g. eq 2 1 2 is true
// at the second comparison, and operands after a match are never compared.
Result<Value> Eq(std::span<const Value> args) {
  if (args.size() < 2) return Failure(kNoComparison);
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto eq = Equal(args[0], args[i]);
    if (!eq) return Fail(eq.error());
    if (*eq) return Value(true);
  }
  return Value(false);
}

// Its table entry gives two fixed operands and no variadic ones, which the executor checks before
// the call, so args[1] exists.
Result<Value> Ne(std::span<const Value> args) {
  auto eq = Equal(args[0], args[1]);
  if (!eq) return Fail(eq.error());
  return Value(!*eq);
}

Result<Value> Lt(std::span<const Value> args) { return Flag(Less(args[0], args[1])); }

// Calls Less first and calls Equal only when the result is not less; an error from either is
// returned.
Result<Value> Le(std::span<const Value> args) {
  auto lt = Less(args[0], args[1]);
  if (!lt) return Fail(lt.error());
  if (*lt) return Value(true);
  return Flag(Equal(args[0], args[1]));
}

// Negates le, so every error that le gives comes back unchanged.
Result<Value> Gt(std::span<const Value> args) {
  auto le = Le(args);
  if (!le) return le;
  return Value(!le->as_bool());
}

// Negates Less alone; errors from Less pass through.
Result<Value> Ge(std::span<const Value> args) {
  auto lt = Less(args[0], args[1]);
  if (!lt) return Fail(lt.error());
  return Value(!*lt);
}

Result<Value> Not(std::span<const Value> args) { return Value(!IsTrue(args[0])); }

// Counts bytes for texts and entries for lists and maps. Nil and every other kind are errors that
// name the type.
Result<Value> Len(std::span<const Value> args) {
  const Value& v = args[0];
  switch (v.kind()) {
    case Value::Kind::kString:
      return Value(static_cast<std::int64_t>(v.as_string().size()));
    case Value::Kind::kList:
      return Value(static_cast<std::int64_t>(v.as_list().size()));
    case Value::Kind::kMap:
      return Value(static_cast<std::int64_t>(v.as_map().size()));
    case Value::Kind::kNil:
      return Failure("len of nil pointer");
    default:
      return Failure(fmt::format("len of type {}", v.TypeName()));
  }
}

// An index operand as an integer, checked against [0, limit]. slice takes
// no operand read out of an element, whose declared type interface {} is
// not an integer's, even one that holds an integer; index takes any.
enum class IndexOf { kIndex, kSlice };

// limit is inclusive so that slice may name the end: with limit 3, 3 passes and 4 fails. A uint
// above the int64 range becomes -1, so it fails the range check and the message reports -1.
Result<std::int64_t> IndexArg(const Value& index, std::size_t limit, IndexOf of) {
  if (of == IndexOf::kSlice && index.is_element()) {
    return Fail(Error::New("cannot index slice/array with type interface {}"));
  }
  std::int64_t x = 0;
  switch (index.kind()) {
    case Value::Kind::kInt:
      x = index.as_int();
      break;
    case Value::Kind::kUint:
      x = index.as_uint() > static_cast<std::uint64_t>(INT64_MAX)
              ? -1
              : static_cast<std::int64_t>(index.as_uint());
      break;
    default:
      if (index.is_nil()) return Fail(Error::New("cannot index slice/array with nil"));
      return Fail(
          Error::New(fmt::format("cannot index slice/array with type {}", index.TypeName())));
  }
  if (x < 0 || static_cast<std::uint64_t>(x) > limit) {
    return Fail(Error::New(fmt::format("index out of range: {}", x)));
  }
  return x;
}

// Applies the indexes in turn, each to the result of the last: index m "a" 1 takes m["a"] and then
// its element 1. With no indexes, the item is returned as it is.
Result<Value> Index(std::span<const Value> args) {
  Value item = args[0];
  if (item.is_nil()) return Failure("index of untyped nil");
  for (const Value& index : args.subspan(1)) {
    switch (item.kind()) {
      case Value::Kind::kList:
      case Value::Kind::kString: {
        std::size_t n =
            item.kind() == Value::Kind::kList ? item.as_list().size() : item.as_string().size();
        auto x = IndexArg(index, n, IndexOf::kIndex);
        if (!x) return Fail(x.error());
        // IndexArg accepts n as a slice end, but as an element index n is one past the last
        // element and is refused.
        if (static_cast<std::size_t>(*x) == n)
          return Failure(fmt::format("index out of range: {}", *x));
        if (item.kind() == Value::Kind::kList) {
          item = Value(item.as_list()[*x]);
        } else {
          // A text's element is a byte.
          item = Value::Byte(static_cast<std::uint8_t>(item.as_string()[*x]));
        }
        break;
      }
      case Value::Kind::kMap: {
        if (index.kind() != Value::Kind::kString) {
          if (index.is_nil()) return Failure("value is nil; should be of type string");
          return Failure(fmt::format("value has type {}; should be string", index.TypeName()));
        }
        const auto& m = item.as_map();
        auto it = m.find(index.as_string());
        // A missing key gives nil rather than an error; a further index on that nil then fails
        // with "index of nil pointer".
        item = it == m.end() ? Value() : it->second;
        break;
      }
      case Value::Kind::kNil:
        return Failure("index of nil pointer");
      default:
        return Failure(fmt::format("can't index item of type {}", item.TypeName()));
    }
  }
  return item;
}

// Omitted indexes default to 0, length, length, so slice x 1 runs from 1 to the end. Each index is
// checked against the length, and then their order is checked. The third index, allowed only for
// lists, is checked but does not change the returned elements.
Result<Value> Slice(std::span<const Value> args) {
  const Value& item = args[0];
  if (item.is_nil()) return Failure("slice of untyped nil");
  auto indexes = args.subspan(1);
  if (indexes.size() > 3) return Failure(fmt::format("too many slice indexes: {}", indexes.size()));
  std::size_t cap = 0;
  switch (item.kind()) {
    case Value::Kind::kString:
      if (indexes.size() == 3) return Failure("cannot 3-index slice a string");
      cap = item.as_string().size();
      break;
    case Value::Kind::kList:
      cap = item.as_list().size();
      break;
    default:
      return Failure(fmt::format("can't slice item of type {}", item.TypeName()));
  }
  std::int64_t idx[3] = {0, static_cast<std::int64_t>(cap), static_cast<std::int64_t>(cap)};
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    auto x = IndexArg(indexes[i], cap, IndexOf::kSlice);
    if (!x) return Fail(x.error());
    idx[i] = *x;
  }
  if (idx[0] > idx[1]) return Failure(fmt::format("invalid slice index: {} > {}", idx[0], idx[1]));
  if (indexes.size() == 3 && idx[1] > idx[2]) {
    return Failure(fmt::format("invalid slice index: {} > {}", idx[1], idx[2]));
  }
  if (item.kind() == Value::Kind::kString)
    return Value(item.as_string().substr(idx[0], idx[1] - idx[0]));
  const auto& l = item.as_list();
  return Value(Value::List(l.begin() + idx[0], l.begin() + idx[1]));
}

Result<Value> OverLimit(std::string_view name) { return Fail(OverLimitError(name)); }

// A missing text means the bounded formatter stopped at the limit. Either that or an oversize text
// becomes the over-limit error named after the built-in.
Result<Value> Bounded(std::string_view name, std::optional<std::string> text) {
  if (!text || text->size() > kMaxOutputBytes) return OverLimit(name);
  return Value(std::move(*text));
}

// html, js and urlquery print a single text as it is and anything else as
// print does, a nil operand as "<no value>".
std::optional<std::string> EvalArgs(std::span<const Value> args) {
  if (args.size() == 1 && args[0].kind() == Value::Kind::kString) return args[0].as_string();
  std::vector<Value> shown(args.begin(), args.end());
  for (Value& v : shown) {
    if (v.is_nil()) v = Value("<no value>");
  }
  return SprintBounded(shown, kMaxOutputBytes);
}

Result<Value> Print(std::span<const Value> args) {
  return Bounded("print", SprintBounded(args, kMaxOutputBytes));
}
Result<Value> Println(std::span<const Value> args) {
  return Bounded("println", SprintlnBounded(args, kMaxOutputBytes));
}
Result<Value> Printf(std::span<const Value> args) {
  // args[0] is read as a text because the table entry's one fixed operand is kString.
  return Bounded("printf", SprintfBounded(args[0].as_string(), args.subspan(1), kMaxOutputBytes));
}

// The escaper is fixed at compile time by the template argument, and its result gets the same size
// check as print's.
template <std::string (*escape)(std::string_view, std::size_t)>
Result<Value> Escaped(std::string_view name, std::span<const Value> args) {
  auto text = EvalArgs(args);
  if (!text) return OverLimit(name);
  return Bounded(name, escape(*text, kMaxOutputBytes));
}

Result<Value> Html(std::span<const Value> args) { return Escaped<HTMLEscape>("html", args); }
Result<Value> Js(std::span<const Value> args) { return Escaped<JSEscape>("js", args); }
Result<Value> Urlquery(std::span<const Value> args) {
  return Escaped<QueryEscape>("urlquery", args);
}
// Run by the executor; never called through the table.
Result<Value> Special(std::span<const Value>) { return Failure("internal error"); }

}  // namespace

// The error's kind is kOverLimit, which sets it apart from other failures; the message names the
// built-in and the limit.
Error OverLimitError(std::string_view name) {
  return Error::WithKind(
      std::string(kOverLimit),
      fmt::format("result of {} exceeds the limit of {} bytes", name, kMaxOutputBytes));
}

// Numbers are true when nonzero, texts and collections when nonempty, records always, and
// functions when the held callable is set. E.g. 0.0 and "" are false.
bool IsTrue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil:
      return false;
    case Value::Kind::kBool:
      return v.as_bool();
    case Value::Kind::kInt:
      return v.as_int() != 0;
    case Value::Kind::kUint:
      return v.as_uint() != 0;
    case Value::Kind::kFloat:
      return v.as_float() != 0;
    case Value::Kind::kString:
      return !v.as_string().empty();
    case Value::Kind::kList:
      return !v.as_list().empty();
    case Value::Kind::kMap:
      return !v.as_map().empty();
    case Value::Kind::kRecord:
      return true;
    case Value::Kind::kFunc:
      return static_cast<bool>(v.as_func());
  }
  return false;
}

// Maps a parameter kind to the type name used in messages about operands.
std::string ParamKindName(ParamKind k) {
  switch (k) {
    case ParamKind::kAny:
      return "interface {}";
    case ParamKind::kValue:
      return "reflect.Value";
    case ParamKind::kString:
      return "string";
  }
  return "?";
}

namespace {

using BuiltinTable = std::map<std::string, Builtin, std::less<>>;

// The one list of the built-ins: the parser's names and the executor's
// functions both come from it.
const BuiltinTable& Builtins() {
  using K = ParamKind;
  // Each entry is {fixed operands, variadic, fixed kind, rest kind, function}. E.g. eq has one
  // fixed operand and any number more, though Eq itself needs two; printf takes one kString and
  // then anything. std::less<> lets string_view keys look up entries without copies.
  static const auto* const kTable = new BuiltinTable{
      {"and", {1, true, K::kValue, K::kValue, Special}},
      {"or", {1, true, K::kValue, K::kValue, Special}},
      {"call", {1, true, K::kValue, K::kValue, Special}},
      {"not", {1, false, K::kValue, K::kValue, Not}},
      {"len", {1, false, K::kValue, K::kValue, Len}},
      {"index", {1, true, K::kValue, K::kValue, Index}},
      {"slice", {1, true, K::kValue, K::kValue, Slice}},
      {"print", {0, true, K::kAny, K::kAny, Print}},
      {"println", {0, true, K::kAny, K::kAny, Println}},
      {"printf", {1, true, K::kString, K::kAny, Printf}},
      {"html", {0, true, K::kAny, K::kAny, Html}},
      {"js", {0, true, K::kAny, K::kAny, Js}},
      {"urlquery", {0, true, K::kAny, K::kAny, Urlquery}},
      {"eq", {1, true, K::kValue, K::kValue, Eq}},
      {"ne", {2, false, K::kValue, K::kValue, Ne}},
      {"lt", {2, false, K::kValue, K::kValue, Lt}},
      {"le", {2, false, K::kValue, K::kValue, Le}},
      {"gt", {2, false, K::kValue, K::kValue, Gt}},
      {"ge", {2, false, K::kValue, K::kValue, Ge}},
  };
  return *kTable;
}

}  // namespace

// The pointer refers into the static table and stays valid for the life of the program.
const Builtin* FindBuiltin(std::string_view name) {
  auto it = Builtins().find(name);
  return it == Builtins().end() ? nullptr : &it->second;
}

// Builds a fresh copy of the names on each call.
std::set<std::string, std::less<>> BuiltinNames() {
  std::set<std::string, std::less<>> names;
  for (const auto& [name, builtin] : Builtins()) names.insert(name);
  return names;
}

}  // namespace platform::tmpl
