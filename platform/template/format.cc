#include "platform/template/template.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <set>

#include "platform/gofmt.h"

namespace platform::tmpl {
namespace {

// printf's parsed directive.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  std::optional<int> width, precision;
  char verb = 'v';
};

std::string Pad(std::string s, const Spec& spec) {
  if (!spec.width) return s;
  std::size_t n = gofmt::RuneCount(s);
  if (n >= static_cast<std::size_t>(*spec.width)) return s;
  std::size_t fill = *spec.width - n;
  if (spec.minus) return s + std::string(fill, ' ');
  return std::string(fill, spec.zero ? '0' : ' ') + s;
}

std::string Bad(const Spec& spec, const Value& v) {
  if (v.is_nil()) return fmt::format("%!{}(<nil>)", spec.verb);
  return fmt::format("%!{}({}={})", spec.verb, v.TypeName(), FormatValue(v));
}

std::string FormatInteger(std::uint64_t mag, bool negative, const Spec& spec) {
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
  const bool zero = mag == 0;
  std::string digits;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    digits.insert(digits.begin(), set[mag % base]);
    mag /= base;
  } while (mag != 0);
  if (spec.precision) {
    if (*spec.precision == 0 && zero) digits.clear();
    if (digits.size() < static_cast<std::size_t>(*spec.precision)) {
      digits.insert(0, *spec.precision - digits.size(), '0');
    }
  }
  std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  std::string head = sign + prefix;
  if (spec.width && spec.zero && !spec.minus && !spec.precision) {
    std::size_t len = head.size() + digits.size();
    if (len < static_cast<std::size_t>(*spec.width)) digits.insert(0, *spec.width - len, '0');
    return head + digits;
  }
  Spec plain = spec;
  plain.zero = false;
  return Pad(head + digits, plain);
}

// The shortest %g form, as %v prints doubles.
std::string FormatFloatG(double d) { return gofmt::FormatFloat(d); }

std::string FormatFloating(double d, const Spec& spec) {
  std::string body;
  bool negative = std::signbit(d);
  double mag = std::fabs(d);
  if (std::isnan(d)) {
    body = "NaN";
    negative = false;
  } else if (std::isinf(d)) {
    body = "Inf";
  } else {
    switch (spec.verb) {
      case 'e': body = fmt::format("{:.{}e}", mag, spec.precision.value_or(6)); break;
      case 'E': body = fmt::format("{:.{}E}", mag, spec.precision.value_or(6)); break;
      case 'f':
      case 'F': body = fmt::format("{:.{}f}", mag, spec.precision.value_or(6)); break;
      case 'g':
      case 'G':
        body = spec.precision ? fmt::format("{:.{}g}", mag, *spec.precision) : FormatFloatG(mag);
        if (spec.verb == 'G') {
          for (char& c : body) c = c == 'e' ? 'E' : c;
        }
        break;
      default: body = FormatFloatG(mag); break;
    }
  }
  std::string sign = negative ? "-" : (spec.plus || std::isinf(d)) ? "+" : spec.space ? " " : "";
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
      for (unsigned char c : s) {
        body += spec.verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
      }
      break;
    default: {
      body = s;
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

std::string FormatWith(const Value& v, const Spec& spec);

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
        if (spec.plus && (spec.verb == 'v')) out += k + ":";
        out += FormatWith(e, spec);
      }
      return out + "}";
    }
  }
}

std::string FormatWith(const Value& v, const Spec& spec) {
  char verb = spec.verb;
  switch (v.kind()) {
    case Value::Kind::kNil:
      return verb == 'v' || verb == 's' ? Pad("<nil>", spec) : Bad(spec, v);
    case Value::Kind::kBool:
      if (verb == 'v' || verb == 't') return Pad(v.as_bool() ? "true" : "false", spec);
      return Bad(spec, v);
    case Value::Kind::kInt:
    case Value::Kind::kUint: {
      bool negative = v.kind() == Value::Kind::kInt && v.as_int() < 0;
      std::uint64_t mag = v.kind() == Value::Kind::kUint ? v.as_uint()
                          : negative ? 0 - static_cast<std::uint64_t>(v.as_int())
                                     : static_cast<std::uint64_t>(v.as_int());
      char32_t rune = negative || mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag);
      switch (verb) {
        case 'v':
        case 'd': {
          Spec d = spec;
          d.verb = 'd';
          return FormatInteger(mag, negative, d);
        }
        case 'b':
        case 'o':
        case 'x':
        case 'X':
          return FormatInteger(mag, negative, spec);
        case 'c': {
          std::string s;
          AppendRune(s, rune);
          return Pad(s, spec);
        }
        case 'q': {
          std::string s;
          AppendRune(s, rune);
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
    case Value::Kind::kFunc:
      if (verb == 'v' || verb == 'p') {
        return Pad(fmt::format("{}", static_cast<const void*>(&v.as_func())), spec);
      }
      return Bad(spec, v);
    default:
      return FormatContainer(v, spec);
  }
}

}  // namespace

Value Value::Record(std::string type_name, std::vector<std::pair<std::string, Value>> fields) {
  Value v;
  v.v_ = std::make_shared<const RecordData>(RecordData{std::move(type_name), std::move(fields)});
  return v;
}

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
    case Kind::kUint: return "uint";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kList: return "[]interface {}";
    case Kind::kMap: return "map[string]interface {}";
    case Kind::kRecord: return as_record().type_name;
    case Kind::kFunc: return "func(...) (interface {}, error)";
  }
  return "?";
}

std::string FormatValue(const Value& v) { return FormatWith(v, Spec{}); }

std::string Sprint(std::span<const Value> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].kind() == Value::Kind::kString;
    if (i > 0 && !is_string && args[i - 1].kind() != Value::Kind::kString) out += ' ';
    out += FormatValue(args[i]);
  }
  return out;
}

std::string Sprintln(std::span<const Value> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += FormatValue(args[i]);
  }
  return out + "\n";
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
        n = std::min(n * 10 + (format[i++] - '0'), 1 << 20);
      }
      return n;
    };
    spec.width = number();
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.precision = number().value_or(0);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    auto [rune, size] = gofmt::DecodeRune(format.substr(i));
    i += size;
    if (rune == '%') {
      out += '%';
      continue;
    }
    if (rune >= 0x80) {
      std::string verb;
      AppendRune(verb, rune);
      out += "%!" + verb + (arg < args.size() ? "(" + args[arg].TypeName() + "=" + FormatValue(args[arg]) + ")" : "(MISSING)");
      if (arg < args.size()) ++arg;
      continue;
    }
    spec.verb = static_cast<char>(rune);
    if (arg >= args.size()) {
      out += fmt::format("%!{}(MISSING)", spec.verb);
      continue;
    }
    const Value& v = args[arg++];
    static const std::set<char> kVerbs = {'v', 's', 'd', 'q', 't', 'x', 'X', 'o', 'b',
                                          'c', 'e', 'E', 'f', 'F', 'g', 'G'};
    out += kVerbs.contains(spec.verb) ? FormatWith(v, spec) : Bad(spec, v);
  }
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

}  // namespace platform::tmpl
