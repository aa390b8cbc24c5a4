// The built-in functions of the template language: the executor calls them
// and Template::Parse checks called names against them.
//
// Each built-in says how many operands it takes and of which kind, so that
// the executor can check the count and convert literals the way the
// language does before calling it. and, or and call are run by the executor
// itself (the first two stop early; call needs its operand's text for
// messages) but are listed here for their operand rules.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/template/template.h"

namespace platform::tmpl {

// What an operand may be: any value including nil (kAny), any value but a
// nil literal (kValue), or a text (kString).
enum class ParamKind { kAny, kValue, kString };

struct Builtin {
  int fixed;  // operands before the variadic ones
  bool variadic;
  ParamKind fixed_kind;
  ParamKind rest_kind;
  Result<Value> (*fn)(std::span<const Value> args);
};

// The built-in of that name, or nullptr.
const Builtin* FindBuiltin(std::string_view name);
// The names of all built-ins, for the parser's check that a called function
// exists.
std::set<std::string, std::less<>> BuiltinNames();

// The kind of the error a built-in gives when its result would pass
// kMaxOutputBytes; its message is the whole message.
inline constexpr std::string_view kOverLimit = "template.overlimit";
Error OverLimitError(std::string_view name);

// The truth of a value as if and with see it.
bool IsTrue(const Value& v);

// The name a kind has in messages ("string", "int", ...).
std::string ParamKindName(ParamKind k);

}  // namespace platform::tmpl
