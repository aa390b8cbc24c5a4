/*
 * Formats values and runs parsed templates. Sprintf scans % directives into a Spec and hands each
 * argument to FormatWith, which picks an integer, float, text or container printer by the value's
 * kind. A verb that does not fit the kind is written as %!verb(type=value) text instead of
 * failing. The builtin functions print, printf, html, js and urlquery sit on these printers and
 * the escapers. Template::Parse merges the builtins with caller functions and builds the node
 * tree. Execute walks that tree with an Executor that appends to one buffer and stops at the first
 * error.
 */
#include "platform/template.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <set>

#include "platform/gofmt.h"

namespace platform::tmpl {
namespace {

// ---- value printing ----


// printf's parsed directive.
struct Spec {
  // Set by '-', '+', ' ', '0' and '#' in any order before the width; repeats are harmless.
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  // Unset when not written; a '.' with no digits sets precision to 0.
  std::optional<int> width, precision;
  // Defaults to 'v', so a default Spec prints a value's plain form.
  char verb = 'v';
};

// Width counts runes, not bytes: "é" counts as one. With width 4, "ab" becomes "  ab", or "ab  "
// under '-'. Zero fill applies only when '-' is absent.
std::string Pad(std::string s, const Spec& spec) {
  if (!spec.width) return s;
  std::size_t n = gofmt::RuneCount(s);
  if (n >= static_cast<std::size_t>(*spec.width)) return s;
  std::size_t fill = *spec.width - n;
  if (spec.minus) return s + std::string(fill, ' ');
  return std::string(fill, spec.zero ? '0' : ' ') + s;
}

// A verb that does not fit the value: %d of string "x" gives "%!d(string=x)", and a nil value
// gives "%!d(<nil>)".
std::string Bad(const Spec& spec, const Value& v) {
  if (v.is_nil()) return fmt::format("%!{}(<nil>)", spec.verb);
  return fmt::format("%!{}({}={})", spec.verb, v.TypeName(), FormatValue(v));
}

std::string FormatInteger(std::int64_t v, const Spec& spec) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (spec.verb) {
    case 'b': base = 2; if (spec.sharp) prefix = "0b"; break;
    case 'o': base = 8; if (spec.sharp) prefix = "0"; break;
    case 'x': base = 16; if (spec.sharp) prefix = "0x"; break;
    case 'X': base = 16; upper = true; if (spec.sharp) prefix = "0X"; break;
    default: break;
  }
  // Negating in unsigned arithmetic gives the magnitude even for the most negative int64, whose
  // positive form does not fit int64.
  std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string digits;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The do-while writes at least one digit, so 0 prints "0".
  do {
    digits.insert(digits.begin(), set[mag % base]);
    mag /= base;
  } while (mag != 0);
  if (spec.precision) {
    // A precision of 0 on the value 0 prints no digits; otherwise precision zero-pads the digits,
    // so %.3d of 7 gives "007".
    if (*spec.precision == 0 && v == 0) digits.clear();
    if (digits.size() < static_cast<std::size_t>(*spec.precision)) {
      digits.insert(0, *spec.precision - digits.size(), '0');
    }
  }
  // Sign precedence: a real minus, then '+', then ' '.
  std::string sign = v < 0 ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  std::string head = sign + prefix;
  // Zero fill goes between the sign or prefix and the digits: %06d of -42 gives "-00042". It is
  // skipped when a precision or '-' is given.
  if (spec.width && spec.zero && !spec.minus && !spec.precision) {
    std::size_t len = head.size() + digits.size();
    if (len < static_cast<std::size_t>(*spec.width)) digits.insert(0, *spec.width - len, '0');
    return head + digits;
  }
  // Every other case pads the whole sign, prefix and digits with spaces.
  Spec plain = spec;
  plain.zero = false;
  return Pad(head + digits, plain);
}

// The shortest %g form, as %v prints doubles.
std::string FormatFloatG(double d) { return gofmt::FormatFloat(d); }

std::string FormatFloating(double d, const Spec& spec) {
  std::string body;
  // The sign is taken from signbit and the body printed from the magnitude, so -0.0 keeps its
  // minus.
  bool negative = std::signbit(d);
  double mag = std::fabs(d);
  if (std::isnan(d)) {
    body = "NaN";
    // NaN never carries a sign.
    negative = false;
  } else if (std::isinf(d)) {
    body = "Inf";
  } else {
    switch (spec.verb) {
      // %e, %E and %f default to six decimals when no precision is given.
      case 'e': body = fmt::format("{:.{}e}", mag, spec.precision.value_or(6)); break;
      case 'E': body = fmt::format("{:.{}E}", mag, spec.precision.value_or(6)); break;
      case 'f':
      case 'F': body = fmt::format("{:.{}f}", mag, spec.precision.value_or(6)); break;
      case 'g':
      case 'G':
        // %g without a precision uses the shortest form that %v also prints.
        body = spec.precision ? fmt::format("{:.{}g}", mag, *spec.precision) : FormatFloatG(mag);
        if (spec.verb == 'G') {
          // Only the exponent letter is uppercased for %G.
          for (char& c : body) c = c == 'e' ? 'E' : c;
        }
        break;
      default: body = FormatFloatG(mag); break;
    }
  }
  // Infinity always gets a sign, so it prints "+Inf" or "-Inf".
  std::string sign = negative ? "-" : (spec.plus || std::isinf(d)) ? "+" : spec.space ? " " : "";
  // Zero fill applies to finite values only: %08.2f of -1.5 gives "-0001.50", while infinities are
  // space-padded.
  if (spec.width && spec.zero && !spec.minus && std::isfinite(d)) {
    std::size_t len = sign.size() + body.size();
    if (len < static_cast<std::size_t>(*spec.width)) body.insert(0, *spec.width - len, '0');
    return sign + body;
  }
  Spec plain = spec;
  plain.zero = false;
  return Pad(sign + body, plain);
}

std::string FormatText(const std::string& s, const Spec& spec) {
  std::string body;
  switch (spec.verb) {
    case 'q': body = gofmt::Quote(s); break;
    case 'x':
    case 'X':
      // Each byte becomes two hex digits: "hi" gives "6869".
      for (unsigned char c : s) {
        body += spec.verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
      }
      break;
    default: {
      body = s;
      // Precision counts runes: %.2s of "héllo" keeps "hé", which is three bytes. A decode size of
      // 0 still advances one byte, so the loop always ends.
      if (spec.precision) {
        std::size_t i = 0;
        for (int n = 0; n < *spec.precision && i < body.size(); ++n) {
          std::size_t size = gofmt::DecodeRune(std::string_view(body).substr(i)).size;
          i += size == 0 ? 1 : size;
        }
        body.resize(i);
      }
    }
  }
  return Pad(std::move(body), spec);
}

// Declared ahead because containers format their elements through it.
std::string FormatWith(const Value& v, const Spec& spec);

// Lists print as "[a b]", maps as "map[k:v]" and records as "{a b}". The caller's Spec is applied
// to every element and every map key.
std::string FormatContainer(const Value& v, const Spec& spec) {
  std::string out;
  switch (v.kind()) {
    case Value::Kind::kList: {
      out = "[";
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out += ' ';
        first = false;
        out += FormatWith(e, spec);
      }
      return out + "]";
    }
    case Value::Kind::kMap: {
      out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ' ';
        first = false;
        out += FormatWith(Value(k), spec) + ":" + FormatWith(e, spec);
      }
      return out + "]";
    }
    default: {
      out = "{";
      bool first = true;
      for (const auto& [k, e] : v.as_record().fields) {
        if (!first) out += ' ';
        first = false;
        // Only %+v names record fields, as in "{Name:x}".
        if (spec.plus && (spec.verb == 'v')) out += k + ":";
        out += FormatWith(e, spec);
      }
      return out + "}";
    }
  }
}

// Dispatches on the value's kind; any verb not listed for that kind goes to Bad.
std::string FormatWith(const Value& v, const Spec& spec) {
  char verb = spec.verb;
  switch (v.kind()) {
    case Value::Kind::kNil:
      return verb == 'v' || verb == 's' ? Pad("<nil>", spec) : Bad(spec, v);
    case Value::Kind::kBool:
      if (verb == 'v' || verb == 't') return Pad(v.as_bool() ? "true" : "false", spec);
      return Bad(spec, v);
    case Value::Kind::kInt: {
      std::int64_t i = v.as_int();
      switch (verb) {
        case 'v':
        case 'd': {
          // %v on an integer is printed as %d, so flags meant for other bases are ignored.
          Spec d = spec;
          d.verb = 'd';
          return FormatInteger(i, d);
        }
        case 'b':
        case 'o':
        case 'x':
        case 'X':
          return FormatInteger(i, spec);
        case 'c': {
          std::string s;
          // A negative number or one above U+10FFFF prints as U+FFFD.
          AppendRune(s, static_cast<char32_t>(i < 0 || i > 0x10FFFF ? 0xFFFD : i));
          return Pad(s, spec);
        }
        case 'q': {
          std::string s;
          AppendRune(s, static_cast<char32_t>(i < 0 || i > 0x10FFFF ? 0xFFFD : i));
          // A single quote must be escaped inside single quotes. Other characters reuse Quote's
          // escaping with its double quotes stripped, and an escaped double quote is unescaped
          // since it needs none here.
          if (s == "'") return Pad("'\\''", spec);
          std::string quoted = gofmt::Quote(s);
          std::string inner = quoted.substr(1, quoted.size() - 2);
          if (inner == "\\\"") inner = "\"";
          return Pad("'" + inner + "'", spec);
        }
        default:
          return Bad(spec, v);
      }
    }
    case Value::Kind::kFloat:
      switch (verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          return FormatFloating(v.as_float(), spec);
        default:
          return Bad(spec, v);
      }
    case Value::Kind::kString:
      switch (verb) {
        case 'v':
        case 's':
        case 'q':
        case 'x':
        case 'X':
          return FormatText(v.as_string(), spec);
        default:
          return Bad(spec, v);
      }
    default:
      // Lists, maps and records.
      return FormatContainer(v, spec);
  }
}

// ---- escapers ----

std::string EvalArgs(std::span<const Value> args) {
  // A lone string argument passes through unchanged; anything else is joined by Sprint first.
  if (args.size() == 1 && args[0].kind() == Value::Kind::kString) return args[0].as_string();
  return Sprint(args);
}

FuncMap Builtins() {
  FuncMap m;
  m["print"] = [](std::span<const Value> args) -> Result<Value> { return Value(Sprint(args)); };
  m["printf"] = [](std::span<const Value> args) -> Result<Value> {
    // printf needs a string format as its first argument; the rest are the values for it.
    if (args.empty()) return Fail(Error::New("wrong number of args for printf: want at least 1 got 0"));
    if (args[0].kind() != Value::Kind::kString) {
      return Fail(Error::New(fmt::format(
          "wrong type for value; expected string; got {}", args[0].TypeName())));
    }
    return Value(Sprintf(args[0].as_string(), args.subspan(1)));
  };
  m["html"] = [](std::span<const Value> args) -> Result<Value> {
    return Value(HTMLEscape(EvalArgs(args)));
  };
  m["js"] = [](std::span<const Value> args) -> Result<Value> {
    return Value(JSEscape(EvalArgs(args)));
  };
  m["urlquery"] = [](std::span<const Value> args) -> Result<Value> {
    return Value(QueryEscape(EvalArgs(args)));
  };
  return m;
}

const FuncMap& BuiltinFuncs() {
  // Built once and never freed, so the returned reference stays valid even during static
  // destruction. Function-local static initialisation runs once even with concurrent callers.
  static const FuncMap* const kBuiltins = new FuncMap(Builtins());
  return *kBuiltins;
}

// ---- execution ----

bool Truth(const Value& v) {
  // Nil, false, zero, and empty strings, lists and maps are false; a record is always true.
  switch (v.kind()) {
    case Value::Kind::kNil: return false;
    case Value::Kind::kBool: return v.as_bool();
    case Value::Kind::kInt: return v.as_int() != 0;
    case Value::Kind::kFloat: return v.as_float() != 0;
    case Value::Kind::kString: return !v.as_string().empty();
    case Value::Kind::kList: return !v.as_list().empty();
    case Value::Kind::kMap: return !v.as_map().empty();
    case Value::Kind::kRecord: return true;
  }
  return false;
}

// Holds references to the template's name, text and functions, so it must not outlive the
// Template. It is single-use because out_ accumulates and Run moves it out.
class Executor {
 public:
  Executor(const std::string& name, const std::string& text, const FuncMap& funcs)
      : name_(name), text_(text), funcs_(funcs) {}

  Result<std::string> Run(const ListNode& root, const Value& data) {
    // On error the partial output is discarded and only the error is returned.
    if (Error err = Walk(root, data); !err.empty()) return Fail(err);
    return std::move(out_);
  }

 private:
  // Messages read "template: NAME:POS: executing "NAME" at <node>: message". Node text over 40
  // bytes is cut to 40 with "..." appended.
  Error Failure(const Node& at, std::string_view message) const {
    std::string where = NodeString(at);
    if (where.size() > 40) where = where.substr(0, 40) + "...";
    return Error::New(fmt::format("template: {}:{}: executing \"{}\" at <{}>: {}", name_,
                                  Position(text_, at.pos), name_, where, message));
  }

  Error Walk(const Node& node, const Value& dot) {
    switch (node.type) {
      case NodeType::kText:
        out_ += static_cast<const TextNode&>(node).text;
        return Error();
      case NodeType::kComment:
        return Error();
      case NodeType::kList:
        for (const auto& n : static_cast<const ListNode&>(node).nodes) {
          if (Error err = Walk(*n, dot); !err.empty()) return err;
        }
        return Error();
      case NodeType::kAction: {
        auto v = EvalPipeline(*static_cast<const ActionNode&>(node).pipe, dot);
        if (!v) return v.error();
        // An action that yields nil prints "<no value>" rather than "<nil>".
        out_ += v->is_nil() ? "<no value>" : FormatValue(*v);
        return Error();
      }
      case NodeType::kIf:
      case NodeType::kWith:
        return WalkIfOrWith(static_cast<const BranchNode&>(node), dot);
      case NodeType::kRange:
        return WalkRange(static_cast<const BranchNode&>(node), dot);
      default:
        return Failure(node, "unknown node");
    }
  }

  Error WalkIfOrWith(const BranchNode& b, const Value& dot) {
    auto v = EvalPipeline(*b.pipe, dot);
    if (!v) return v.error();
    // with rebinds dot to the tested value for its body; if keeps the outer dot. Either else
    // branch runs with the outer dot.
    if (Truth(*v)) return Walk(*b.list, b.type == NodeType::kWith ? *v : dot);
    if (b.else_list) return Walk(*b.else_list, dot);
    return Error();
  }

  // Lists and maps run the body once per element, with the element as dot; map keys are not bound.
  // Nil counts as empty, and any other kind fails, as in "range can't iterate over 3".
  Error WalkRange(const BranchNode& b, const Value& dot) {
    auto v = EvalPipeline(*b.pipe, dot);
    if (!v) return v.error();
    bool any = false;
    switch (v->kind()) {
      case Value::Kind::kList:
        for (const Value& e : v->as_list()) {
          any = true;
          if (Error err = Walk(*b.list, e); !err.empty()) return err;
        }
        break;
      case Value::Kind::kMap:
        for (const auto& [k, e] : v->as_map()) {
          any = true;
          if (Error err = Walk(*b.list, e); !err.empty()) return err;
        }
        break;
      case Value::Kind::kNil:
        break;
      default:
        return Failure(b, fmt::format("range can't iterate over {}", FormatValue(*v)));
    }
    // The else list runs only when the body ran zero times.
    if (!any && b.else_list) return Walk(*b.else_list, dot);
    return Error();
  }

  // Each command receives the previous command's result, which a function call appends as its last
  // argument. An empty pipeline yields nil.
  Result<Value> EvalPipeline(const PipeNode& pipe, const Value& dot) {
    std::optional<Value> final;
    for (const auto& cmd : pipe.cmds) {
      auto v = EvalCommand(*cmd, dot, final);
      if (!v) return v;
      final = std::move(*v);
    }
    return final.value_or(Value());
  }

  Result<Value> EvalCommand(const CommandNode& cmd, const Value& dot,
                            const std::optional<Value>& final) {
    // Relies on every command having at least one argument.
    const Node& head = *cmd.args[0];
    if (head.type == NodeType::kIdentifier) {
      return Call(static_cast<const IdentifierNode&>(head), cmd, dot, final);
    }
    // A non-function head cannot take arguments or a piped value, so "{{ "a" | .X }}" fails here.
    if (cmd.args.size() > 1 || final) {
      return Fail(Failure(head, fmt::format("can't give argument to non-function {}", NodeString(head))));
    }
    return EvalArg(head, dot);
  }

  Result<Value> Call(const IdentifierNode& fn, const CommandNode& cmd, const Value& dot,
                     const std::optional<Value>& final) {
    auto it = funcs_.find(fn.name);
    if (it == funcs_.end()) {
      return Fail(Failure(fn, fmt::format("function \"{}\" not defined", fn.name)));
    }
    std::vector<Value> args;
    for (std::size_t i = 1; i < cmd.args.size(); ++i) {
      auto v = EvalArg(*cmd.args[i], dot);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    // A piped value comes last: {{ .X | printf "%d" }} calls printf with "%d" and then X.
    if (final) args.push_back(*final);
    auto v = it->second(args);
    if (!v) {
      // Keeps the function's own error as the cause while the message gains the template position.
      return Fail(Error::Wrapped(
          Failure(fn, fmt::format("error calling {}: {}", fn.name, v.error().message())).message(),
          v.error()));
    }
    return v;
  }

  Result<Value> EvalArg(const Node& n, const Value& dot) {
    switch (n.type) {
      case NodeType::kDot:
        return dot;
      case NodeType::kField:
        return EvalField(static_cast<const FieldNode&>(n), dot);
      case NodeType::kString:
        return Value(static_cast<const StringNode&>(n).text);
      case NodeType::kNumber: {
        const auto& num = static_cast<const NumberNode&>(n);
        return num.is_float ? Value(num.float_value) : Value(num.int_value);
      }
      case NodeType::kBool:
        return Value(static_cast<const BoolNode&>(n).value);
      case NodeType::kNil:
        return Value();
      case NodeType::kIdentifier: {
        // A bare identifier used as an argument is called with no arguments, through an empty
        // command at the same position.
        CommandNode none(n.pos);
        return Call(static_cast<const IdentifierNode&>(n), none, dot, std::nullopt);
      }
      case NodeType::kPipe:
        return EvalPipeline(static_cast<const PipeNode&>(n), dot);
      default:
        return Fail(Failure(n, "can't handle node as an argument"));
    }
  }

  // Walks the chain one name at a time. A record needs the field to exist; a map yields nil for a
  // missing key and continues. A nil receiver fails with "nil data; no entry for key", so .A.B on
  // a map lacking A fails at B.
  Result<Value> EvalField(const FieldNode& f, const Value& dot) {
    Value receiver = dot;
    for (const std::string& name : f.idents) {
      switch (receiver.kind()) {
        case Value::Kind::kRecord: {
          const Value* field = receiver.FindField(name);
          if (field == nullptr) {
            return Fail(Failure(f, fmt::format("can't evaluate field {} in type {}", name,
                                               receiver.TypeName())));
          }
          receiver = *field;
          break;
        }
        case Value::Kind::kMap: {
          const auto& m = receiver.as_map();
          auto it = m.find(name);
          receiver = it == m.end() ? Value() : it->second;
          break;
        }
        case Value::Kind::kNil:
          return Fail(Failure(f, fmt::format("nil data; no entry for key \"{}\"", name)));
        default:
          return Fail(Failure(f, fmt::format("can't evaluate field {} in type {}", name,
                                             receiver.TypeName())));
      }
    }
    return receiver;
  }

  const std::string& name_;
  const std::string& text_;
  const FuncMap& funcs_;
  std::string out_;
};

}  // namespace

Value Value::Record(std::string type_name, std::vector<std::pair<std::string, Value>> fields) {
  Value v;
  // Record contents are shared and immutable, so copying such a Value shares the field list.
  v.v_ = std::make_shared<const RecordData>(RecordData{std::move(type_name), std::move(fields)});
  return v;
}

// Linear scan that returns the first field of that name; a non-record gives nullptr.
const Value* Value::FindField(std::string_view name) const {
  if (kind() != Kind::kRecord) return nullptr;
  for (const auto& [k, v] : as_record().fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNil: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kList: return "[]interface {}";
    case Kind::kMap: return "map[string]interface {}";
    // A record reports the type name it was built with.
    case Kind::kRecord: return as_record().type_name;
  }
  return "?";
}

// FormatValue is %v with no flags, width or precision.
std::string FormatValue(const Value& v) { return FormatWith(v, Spec{}); }

// A space goes only between two adjacent non-string values: 1, 2, "a", 3 prints "1 2a3".
std::string Sprint(std::span<const Value> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].kind() == Value::Kind::kString;
    if (i > 0 && !is_string && args[i - 1].kind() != Value::Kind::kString) out += ' ';
    out += FormatValue(args[i]);
  }
  return out;
}

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  std::string out;
  std::size_t arg = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i++];
    if (c != '%') {
      out += c;
      continue;
    }
    Spec spec;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') spec.minus = true;
      else if (f == '+') spec.plus = true;
      else if (f == ' ') spec.space = true;
      else if (f == '0') spec.zero = true;
      else if (f == '#') spec.sharp = true;
      else break;
    }
    auto number = [&]() -> std::optional<int> {
      if (i >= format.size() || format[i] < '0' || format[i] > '9') return std::nullopt;
      int n = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // Width and precision are clamped at 1 << 20, so a long digit run cannot overflow int.
        n = std::min(n * 10 + (format[i++] - '0'), 1 << 20);
      }
      return n;
    };
    spec.width = number();
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.precision = number().value_or(0);
    }
    // A format that ends after % and its flags gets "%!(NOVERB)", and scanning stops.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is decoded as a rune, so a multibyte verb is consumed whole.
    auto [rune, size] = gofmt::DecodeRune(format.substr(i));
    i += size;
    // %% prints '%' and consumes no argument.
    if (rune == '%') {
      out += '%';
      continue;
    }
    // A non-ASCII verb is reported as bad and still uses up an argument when one is left.
    if (rune >= 0x80) {
      std::string verb;
      AppendRune(verb, rune);
      out += "%!" + verb + (arg < args.size() ? "(" + args[arg].TypeName() + "=" + FormatValue(args[arg]) + ")" : "(MISSING)");
      if (arg < args.size()) ++arg;
      continue;
    }
    spec.verb = static_cast<char>(rune);
    // A verb with no argument left prints "%!d(MISSING)" and scanning goes on.
    if (arg >= args.size()) {
      out += fmt::format("%!{}(MISSING)", spec.verb);
      continue;
    }
    const Value& v = args[arg++];
    static const std::set<char> kVerbs = {'v', 's', 'd', 'q', 't', 'x', 'X', 'o', 'b',
                                          'c', 'e', 'E', 'f', 'F', 'g', 'G'};
    // An unknown ASCII verb consumes its argument and is reported through Bad.
    out += kVerbs.contains(spec.verb) ? FormatWith(v, spec) : Bad(spec, v);
  }
  // Unused arguments are listed at the end: Sprintf("%d", 1, "a") gives "1%!(EXTRA string=a)".
  if (arg < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = arg; k < args.size(); ++k) {
      if (k > arg) out += ", ";
      out += args[k].TypeName() + "=" + FormatValue(args[k]);
    }
    out += ")";
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // A NUL byte becomes the UTF-8 encoding of U+FFFD.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JSEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u00{:02X}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [rune, size] = gofmt::DecodeRune(s.substr(i));
    if (size == 1 && rune == 0xFFFD) {
      out += s[i];  // a stray byte passes through as it came
    } else if (gofmt::IsPrint(rune)) {
      out += s.substr(i, size);
    } else {
      out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(rune));
    }
    i += size;
  }
  return out;
}

// Letters, digits and "-_.~" pass through, a space becomes '+', and every other byte becomes %XX
// in upper case: "a b&" gives "a+b%26".
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<Template> Template::Parse(std::string name, std::string_view text, FuncMap funcs) {
  Template t;
  t.name_ = std::move(name);
  // The text is copied into the Template, so nodes and error positions never refer to the caller's
  // buffer.
  t.text_ = std::string(text);
  t.funcs_ = BuiltinFuncs();
  // A caller function with a builtin's name replaces the builtin.
  for (auto& [k, f] : funcs) t.funcs_[k] = std::move(f);
  std::set<std::string, std::less<>> names;
  for (const auto& [k, f] : t.funcs_) names.insert(k);
  // The parser is given the names of every available function.
  auto root = ParseTree(t.name_, t.text_, names);
  if (!root) return Fail(root.error());
  t.root_ = std::move(*root);
  return t;
}

Result<std::string> Template::Execute(const Value& data) const {
  // A fresh Executor per call leaves the Template unchanged, so Execute can run many times.
  return Executor(name_, text_, funcs_).Run(*root_, data);
}

}  // namespace platform::tmpl
