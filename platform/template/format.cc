/*
 * Formats template Values as text under printf-style directives and the print and println joins,
 * and supplies Value's record helpers and the HTML, JavaScript and query escapers. Each public
 * entry writes into an Out with a byte limit, which is the largest size_t for the plain forms, and
 * hands each operand to Put. Put dispatches by value kind to the integer, float, text, function or
 * container writers, and containers call back into Put with nested set. Printf walks the format,
 * parses each directive into a Spec and takes operands in order unless "[n]" reorders them. The
 * bounded forms return nullopt once Out overflows, while the plain forms dereference the result.
 */
#include "platform/template/template.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

#include "platform/gofmt/gofmt.h"

namespace platform::tmpl {
namespace {

// printf's parsed directive. plus_v and sharp_v are "%+v" and "%#v", which
// name fields and write values as literals instead of signing numbers or
// adding prefixes.
struct Spec {
  // Parsing keeps zero and minus from both being set: '-' clears zero, a '0' after '-' is ignored,
  // and a negative '*' width sets minus and clears zero.
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  // These are set only for verb 'v', where Directive moves sharp and plus into them, so the number
  // and text writers never see sharp or plus under %v.
  bool plus_v = false, sharp_v = false;
  // An unset width means no padding, and an unset precision means each verb's default.
  std::optional<int> width, precision;
  // The default 'v' lets Spec{} print an operand as %v, which Join and the EXTRA list rely on.
  char32_t verb = 'v';
};

// Text that stops growing once it would pass its limit, so that no value
// larger than the limit is ever built.
class Out {
 public:
  explicit Out(std::size_t limit) : limit_(limit) {}
  void Add(std::string_view piece) {
    // Once over_ is set it stays set, and a piece that does not fit is dropped whole. Example:
    // with limit 5 and "abc" held, Add("xyz") needs 6 bytes, so it sets over_, keeps "abc", and
    // drops every later piece.
    if (over_ || s_.size() + piece.size() > limit_) {
      over_ = true;
      return;
    }
    s_ += piece;
  }
  void Add(char c) { Add(std::string_view(&c, 1)); }
  bool over() const { return over_; }
  // Returned by reference so that callers can move the finished text out.
  std::string& text() { return s_; }

 private:
  std::string s_;
  std::size_t limit_;
  bool over_ = false;
};

// The verb as UTF-8, for the "%!v(...)" error forms.
std::string VerbText(char32_t verb) {
  std::string s;
  AppendRune(s, verb);
  return s;
}

// Width counts runes, not bytes: "é" under width 3 gets two fill characters. The zero flag fills
// on the left with '0', and minus fills on the right with blanks.
std::string Pad(std::string s, const Spec& spec) {
  if (!spec.width) return s;
  std::size_t n = gofmt::RuneCount(s);
  if (n >= static_cast<std::size_t>(*spec.width)) return s;
  std::size_t fill = *spec.width - n;
  if (spec.minus) return s + std::string(fill, ' ');
  return std::string(fill, spec.zero ? '0' : ' ') + s;
}

// Pads with blanks whatever the zero flag says, for numbers that did their
// own zero padding.
std::string PadBlank(std::string s, Spec spec) {
  // The Spec is taken by value, so clearing zero does not change the caller's directive.
  spec.zero = false;
  return Pad(std::move(s), spec);
}

// Quotes s between q characters with backslash escapes; with ascii_only
// every character outside printable ASCII is escaped.
std::string QuoteWith(std::string_view s, char q, bool ascii_only) {
  std::string out(1, q);
  for (std::size_t i = 0; i < s.size();) {
    // A byte that is not valid UTF-8 decodes to U+FFFD with size 1 and is written as "\x" plus its
    // byte, which keeps it apart from a real U+FFFD, whose size is 3.
    auto [r, size] = gofmt::DecodeRune(s.substr(i));
    if (size == 1 && r == 0xFFFD) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += size;
    if (r == static_cast<char32_t>(q) || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (ascii_only ? (r < 0x80 && gofmt::IsPrint(r)) : gofmt::IsPrint(r)) {
      AppendRune(out, r);
    } else {
      // kShort covers the seven controls from \a (7) to \r (13). For example '\n' (10) maps to
      // kShort[3], 'n'.
      static constexpr std::string_view kShort = "abtnvfr";
      if (r >= '\a' && r <= '\r') {
        out += '\\';
        out += kShort[r - '\a'];
      } else if (r < ' ' || r == 0x7F) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
      } else if (r < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
      }
    }
  }
  return out + q;
}

// Whether s can stand between back quotes unchanged.
bool CanBackquote(std::string_view s) {
  // Invalid bytes, the back quote, the BOM, DEL and any control except tab make the text unfit for
  // back quotes.
  for (std::size_t i = 0; i < s.size();) {
    auto [r, size] = gofmt::DecodeRune(s.substr(i));
    if ((size == 1 && r == 0xFFFD) || r == '`' || r == 0xFEFF || r == 0x7F ||
        (r < ' ' && r != '\t')) {
      return false;
    }
    i += size;
  }
  return true;
}

// Declared ahead because Bad and PutContainer call back into Put.
void Put(Out& out, const Value& v, const Spec& spec, bool nested);

// "%!d(string=x)": a verb that does not suit its operand. The operand is
// printed with the directive's flags and width.
void Bad(Out& out, const Spec& spec, const Value& v) {
  // For example, %d of "x" gives "%!d(string=x)", and of nil gives "%!d(<nil>)".
  out.Add("%!" + VerbText(spec.verb) + "(");
  if (v.is_nil()) {
    out.Add("<nil>");
  } else {
    out.Add(v.TypeName() + "=");
    // Every kind accepts 'v' in Put, so reprinting the operand as %v never comes back into Bad.
    Spec as_v = spec;
    as_v.verb = 'v';
    Put(out, v, as_v, false);
  }
  out.Add(")");
}

// The do-while makes zero give "0". Example: 255 in base 16 gives "ff".
std::string Digits(std::uint64_t mag, int base, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), set[mag % base]);
    mag /= base;
  } while (mag != 0);
  return digits;
}

std::string FormatInteger(std::uint64_t mag, bool negative, const Spec& spec, char verb) {
  // The verb picks the base, and 'd' or any other verb gives base 10.
  int base = verb == 'b' ? 2 : verb == 'o' || verb == 'O' ? 8 : verb == 'x' || verb == 'X' ? 16 : 10;
  std::string digits = Digits(mag, base, verb == 'X');
  // The least number of digits: the precision, or with the zero flag the
  // width less the sign (a base prefix comes on top).
  std::size_t least = 0;
  if (spec.precision) {
    // A zero precision with a zero value prints no digits, so "%.0d" gives "" and "%3.0d" gives
    // three blanks.
    if (*spec.precision == 0 && mag == 0) return PadBlank("", spec);
    least = *spec.precision;
  } else if (spec.zero && spec.width && !spec.minus) {
    // Example: "%05d" of -42 gives least = 5 - 1 = 4, so the digits become "0042" and the result
    // "-0042". PadBlank then finds the width already met.
    least = std::max(0, *spec.width - ((negative || spec.plus || spec.space) ? 1 : 0));
  }
  if (digits.size() < least) digits.insert(0, least - digits.size(), '0');
  std::string prefix;
  // With sharp, octal gets a leading zero unless it already has one: "%#o" of 8 gives "010".
  if (spec.sharp && (verb == 'o' || verb == 'O') && digits[0] != '0') digits.insert(0, "0");
  if (verb == 'O') prefix = "0o";
  if (spec.sharp) {
    if (verb == 'b') prefix = "0b";
    if (verb == 'x') prefix = "0x";
    if (verb == 'X') prefix = "0X";
  }
  // For the sign, '-' comes first, then the '+' flag, then the space flag.
  std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  // Any zero padding is already in the digits, so only blanks may pad here.
  return PadBlank(sign + prefix + digits, spec);
}

std::string FormatUnicode(std::uint64_t u, const Spec& spec) {
  std::string digits = Digits(u, 16, true);
  // The code point gets at least four hex digits, or more when the precision is larger: 65 gives
  // "U+0041", and with sharp "U+0041 'A'".
  std::size_t least = spec.precision && *spec.precision > 4 ? *spec.precision : 4;
  if (digits.size() < least) digits.insert(0, least - digits.size(), '0');
  std::string s = "U+" + digits;
  if (spec.sharp && u <= 0x10FFFF && gofmt::IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s += "'";
  }
  return PadBlank(s, spec);
}

void PutInteger(Out& out, const Value& v, const Spec& spec) {
  bool is_uint = v.kind() == Value::Kind::kUint;
  bool negative = !is_uint && v.as_int() < 0;
  std::uint64_t bits = is_uint ? v.as_uint() : static_cast<std::uint64_t>(v.as_int());
  // 0 - bits takes the magnitude in unsigned arithmetic, so INT64_MIN, whose bits are 2^63, gives
  // 2^63 without signed overflow.
  std::uint64_t mag = negative ? 0 - bits : bits;
  // For %c and %q, a negative rune or one beyond U+10FFFF becomes U+FFFD.
  char32_t rune = negative || mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag);
  switch (spec.verb) {
    case 'v':
      // %#v of an unsigned value prints hex with 0x, so 255 gives "0xff". Signed values stay
      // decimal.
      if (spec.sharp_v && is_uint) {
        Spec hex = spec;
        hex.sharp = true;
        out.Add(FormatInteger(mag, false, hex, 'x'));
        return;
      }
      out.Add(FormatInteger(mag, negative, spec, 'd'));
      return;
    case 'd':
    case 'b':
    case 'o':
    case 'O':
    case 'x':
    case 'X':
      out.Add(FormatInteger(mag, negative, spec, static_cast<char>(spec.verb)));
      return;
    case 'c': {
      std::string s;
      AppendRune(s, rune);
      out.Add(Pad(s, spec));
      return;
    }
    case 'q': {
      std::string s;
      AppendRune(s, rune);
      out.Add(Pad(QuoteWith(s, '\'', spec.plus), spec));
      return;
    }
    case 'U':
      out.Add(FormatUnicode(bits, spec));
      return;
    default:
      Bad(out, spec, v);
  }
}

// The exponent of "%x" and "%b" forms: a sign and at least two digits for
// "%x", a sign and the digits for "%b".
std::string BinaryExponent(int e, bool two_digits) {
  // Example: e = 3 with two_digits gives "+03", and e = -1074 without it gives "-1074".
  std::string s = e < 0 ? "-" : "+";
  std::string digits = std::to_string(e < 0 ? -e : e);
  if (two_digits && digits.size() < 2) digits.insert(0, "0");
  return s + digits;
}

// "%x" of a finite magnitude: 0x1.8p+00, the fraction rounded (half to even)
// to the precision or as short as it can be.
std::string HexFloat(double mag, std::optional<int> precision, bool upper) {
  std::uint64_t m = 0;
  int e = 0;
  if (mag != 0) {
    int exp2 = 0;
    // frexp gives mag = f·2^exp2. Scaling f by 2^53 puts the leading 1 at bit 52, with 52 fraction
    // bits, which is 13 hex digits. Example: for 1.5, f = 0.75 and exp2 = 1, so m =
    // 0x18000000000000 and e = 0, which prints "0x1.8p+00".
    double f = std::frexp(mag, &exp2);  // f in [0.5, 1)
    m = static_cast<std::uint64_t>(std::ldexp(f, 53));  // 1.xxx as 53 bits
    e = exp2 - 1;
  }
  int frac_digits = 13;
  // Fewer digits drop shift low bits, rounding half to even. Example: "%.0x" of 1.5 gives shift =
  // 52 and rest = half with m = 1 odd, so m becomes 2. That carries past the leading digit, so m
  // becomes 1 and e becomes 1, giving "0x1p+01".
  if (precision && *precision < 13) {
    int shift = (13 - *precision) * 4;
    std::uint64_t half = std::uint64_t{1} << (shift - 1);
    std::uint64_t rest = m & ((std::uint64_t{1} << shift) - 1);
    m >>= shift;
    if (rest > half || (rest == half && (m & 1))) ++m;
    if (m >> (53 - shift) != 0) {
      m >>= 1;
      ++e;
    }
    frac_digits = *precision;
  }
  std::uint64_t lead = frac_digits == 0 ? m : m >> (frac_digits * 4);
  std::string frac;
  if (frac_digits > 0) {
    frac = Digits(m & ((std::uint64_t{1} << (frac_digits * 4)) - 1), 16, upper);
    // Restores the leading zeros that Digits leaves off the fraction.
    frac.insert(0, frac_digits - frac.size(), '0');
  }
  // Without a precision, trailing zeros are trimmed. A precision above 13 pads with zeros, since
  // all 52 fraction bits are already shown.
  if (!precision) {
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
  } else if (*precision > 13) {
    frac.append(*precision - 13, '0');
  }
  std::string s = std::string(upper ? "0X" : "0x") + Digits(lead, 16, upper);
  if (!frac.empty()) s += "." + frac;
  return s + (upper ? "P" : "p") + BinaryExponent(e, true);
}

// "%b" of a double: the integer mantissa and the power of two, as stored.
std::string BinaryFloat(double mag) {
  // The raw bits hold an 11-bit biased exponent and a 52-bit fraction. Subnormals have exponent
  // field 0, so they use 1 and get no implicit bit. 1075 is the bias of 1023 plus 52, so 1.0
  // prints "4503599627370496p-52".
  auto bits = std::bit_cast<std::uint64_t>(mag);
  int e = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  if (e == 0) {
    e = 1;
  } else {
    m |= std::uint64_t{1} << 52;
  }
  return std::to_string(m) + "p" + BinaryExponent(e - 1075, false);
}

// With the sharp flag, %g, %v and %x keep their trailing zeros up to the
// precision (six digits without one) and always show a point.
std::string KeepZeros(std::string body, const Spec& spec, char verb) {
  // Hex digits may contain 'e', so hex bodies split only at 'p' or 'P'.
  std::size_t tail = body.find_first_of(verb == 'x' || verb == 'X' ? "pP" : "eEpP");
  std::string exponent = tail == std::string::npos ? "" : body.substr(tail);
  std::string mantissa = body.substr(0, tail);
  // Upper-case hex keeps only the point.
  int wanted = verb == 'X' ? 0 : spec.precision.value_or(6);
  bool seen_nonzero = false;
  for (char c : mantissa) {
    if (c == '.') continue;
    seen_nonzero = seen_nonzero || c != '0';
    if (seen_nonzero) --wanted;
  }
  if (mantissa.find('.') == std::string::npos) {
    if (mantissa == "0") --wanted;
    mantissa += '.';
  }
  // Example: "%#.3g" of 2 gives body "2", which is short by two digits, so the result is "2.00".
  if (wanted > 0) mantissa.append(wanted, '0');
  return mantissa + exponent;
}

std::string FormatFloating(double d, const Spec& spec, char verb) {
  bool negative = std::signbit(d) && !std::isnan(d);
  double mag = std::fabs(d);
  if (!std::isfinite(d)) {
    std::string body = std::isnan(d) ? "NaN" : "Inf";
    // Infinity shows "+" even with no flag, and NaN never shows a sign, so "%f" of +inf gives
    // "+Inf".
    std::string sign = negative                           ? "-"
                       : spec.plus                        ? "+"
                       : spec.space                       ? " "
                       : std::isinf(d)                    ? "+"
                                                          : "";
    return PadBlank(sign + body, spec);
  }
  std::string body;
  switch (verb) {
    case 'e':
    case 'E':
      // With the sharp flag the point stays even without decimals.
      body = spec.sharp ? fmt::format("{:#.{}e}", mag, spec.precision.value_or(6))
                        : fmt::format("{:.{}e}", mag, spec.precision.value_or(6));
      break;
    case 'f':
    case 'F':
      body = spec.sharp ? fmt::format("{:#.{}f}", mag, spec.precision.value_or(6))
                        : fmt::format("{:.{}f}", mag, spec.precision.value_or(6));
      break;
    case 'x':
    case 'X':
      body = HexFloat(mag, spec.precision, verb == 'X');
      break;
    case 'b':
      body = BinaryFloat(mag);
      break;
    default:  // g, G and v
      // With a precision the libfmt 'g' form is used. Otherwise gofmt::FormatFloat chooses the
      // digits.
      body = spec.precision ? fmt::format("{:.{}g}", mag, *spec.precision) : gofmt::FormatFloat(mag);
      break;
  }
  if (verb == 'E' || verb == 'G') {
    // libfmt writes a lower-case 'e', which these verbs want upper-case. Hex verbs handle case
    // through HexFloat.
    for (char& c : body) c = c == 'e' ? 'E' : c;
  }
  // Applies only to g, G, x and X. 'v' never reaches this point, because PutFloat maps it to 'g'.
  if (spec.sharp && verb != 'b' && verb != 'e' && verb != 'E' && verb != 'f' && verb != 'F') {
    body = KeepZeros(std::move(body), spec, verb);
  }
  std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  // Zeros go between the sign and the digits. Example: "%08.2f" of -1.5 gives sign "-" and body
  // "1.50", so three zeros are added, giving "-0001.50".
  if (spec.width && spec.zero && !spec.minus) {
    std::size_t len = sign.size() + body.size();
    if (len < static_cast<std::size_t>(*spec.width)) body.insert(0, *spec.width - len, '0');
  }
  return PadBlank(sign + body, spec);
}

void PutFloat(Out& out, const Value& v, const Spec& spec) {
  switch (spec.verb) {
    case 'v':
    case 'g':
    case 'G':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'x':
    case 'X':
    case 'b':
      out.Add(FormatFloating(v.as_float(), spec, spec.verb == 'v' ? 'g' : static_cast<char>(spec.verb)));
      return;
    default:
      Bad(out, spec, v);
  }
}

// "%x" of a text: two digits a byte, "% x" with blanks between bytes, "%#x"
// with 0x before the whole or, with the blank too, before each byte.
std::string HexText(std::string_view s, const Spec& spec) {
  // Example: for "ab", "%x" gives "6162", "% x" gives "61 62", "%#x" gives "0x6162" and "%# x"
  // gives "0x61 0x62". Empty text gets no prefix.
  bool upper = spec.verb == 'X';
  const char* prefix = upper ? "0X" : "0x";
  std::string out;
  if (spec.sharp && !spec.space && !s.empty()) out += prefix;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (spec.space && i > 0) out += ' ';
    if (spec.sharp && spec.space) out += prefix;
    out += upper ? fmt::format("{:02X}", static_cast<unsigned char>(s[i]))
                 : fmt::format("{:02x}", static_cast<unsigned char>(s[i]));
  }
  return out;
}

// The first n characters of s.
std::string_view Truncate(std::string_view s, std::optional<int> n) {
  // The precision counts runes, and each invalid byte counts as one. Example: "héllo" at 2 gives
  // "hé", which is 3 bytes.
  if (!n) return s;
  std::size_t i = 0;
  for (int k = 0; k < *n && i < s.size(); ++k) {
    std::size_t size = gofmt::DecodeRune(s.substr(i)).size;
    // The size-0 guard makes sure each step moves forward.
    i += size == 0 ? 1 : size;
  }
  return s.substr(0, i);
}

void PutText(Out& out, const Value& v, const Spec& spec) {
  std::string_view s = v.as_string();
  switch (spec.verb) {
    case 'v':
      // %#v writes the text as a double-quoted literal.
      if (spec.sharp_v) {
        out.Add(Pad(QuoteWith(Truncate(s, spec.precision), '"', false), spec));
        return;
      }
      [[fallthrough]];
    case 's':
      out.Add(Pad(std::string(Truncate(s, spec.precision)), spec));
      return;
    case 'q': {
      std::string_view t = Truncate(s, spec.precision);
      // %#q uses back quotes when the text allows them, and otherwise double quotes. The '+' flag
      // makes the escapes ASCII-only.
      std::string q = spec.sharp && CanBackquote(t) ? "`" + std::string(t) + "`"
                                                    : QuoteWith(t, '"', spec.plus);
      out.Add(Pad(std::move(q), spec));
      return;
    }
    case 'x':
    case 'X': {
      // For hex, the precision counts bytes, not runes.
      if (spec.precision && static_cast<std::size_t>(*spec.precision) < s.size())
        s = s.substr(0, *spec.precision);
      out.Add(Pad(HexText(s, spec), spec));
      return;
    }
    default:
      Bad(out, spec, v);
  }
}

void PutContainer(Out& out, const Value& v, const Spec& spec) {
  // Under %#v, the form is a literal: the type name, ", " between elements, and field names.
  const bool go = spec.sharp_v;
  const char* sep = go ? ", " : " ";
  bool first = true;
  // next writes the separator before every element but the first. Once Out is over it stops the
  // loop, and the closing bracket is skipped, since Out would drop it anyway.
  auto next = [&] {
    if (!first) out.Add(sep);
    first = false;
    return !out.over();
  };
  switch (v.kind()) {
    case Value::Kind::kList:
      out.Add(go ? v.TypeName() + "{" : "[");
      for (const Value& e : v.as_list()) {
        if (!next()) return;
        Put(out, e, spec, true);
      }
      out.Add(go ? "}" : "]");
      return;
    case Value::Kind::kMap:
      out.Add(go ? v.TypeName() + "{" : "map[");
      for (const auto& [k, e] : v.as_map()) {
        if (!next()) return;
        // Keys are printed in the map's own iteration order, each as key:value.
        Put(out, Value(k), spec, true);
        out.Add(":");
        Put(out, e, spec, true);
      }
      out.Add(go ? "}" : "]");
      return;
    default:
      out.Add(go ? v.TypeName() + "{" : "{");
      for (const auto& [k, e] : v.as_record().fields) {
        if (!next()) return;
        // Field names appear under %+v or %#v, as in "{a:1 b:2}".
        if (spec.plus_v || go) out.Add(k + ":");
        Put(out, e, spec, true);
      }
      out.Add("}");
  }
}

// One operand under one directive. Inside lists, maps and records (nested)
// a nil prints as nil whatever the verb, and unpadded.
void Put(Out& out, const Value& v, const Spec& spec, bool nested) {
  // %T prints the type name, cut by the precision, except that nil's "<nil>" is kept whole.
  if (spec.verb == 'T') {
    out.Add(Pad(v.is_nil() ? v.TypeName() : std::string(Truncate(v.TypeName(), spec.precision)),
                spec));
    return;
  }
  switch (v.kind()) {
    case Value::Kind::kNil:
      if (nested) {
        // Example: "%d" of a list holding nil gives "[<nil>]".
        out.Add(spec.sharp_v ? "interface {}(nil)" : "<nil>");
      } else if (spec.verb == 'v') {
        out.Add(Pad("<nil>", spec));
      } else {
        Bad(out, spec, v);
      }
      return;
    case Value::Kind::kBool:
      if (spec.verb == 'v' || spec.verb == 't') {
        out.Add(Pad(v.as_bool() ? "true" : "false", spec));
      } else {
        Bad(out, spec, v);
      }
      return;
    case Value::Kind::kInt:
    case Value::Kind::kUint:
      PutInteger(out, v, spec);
      return;
    case Value::Kind::kFloat:
      PutFloat(out, v, spec);
      return;
    case Value::Kind::kString:
      PutText(out, v, spec);
      return;
    case Value::Kind::kFunc: {
      if (spec.verb != 'v' && spec.verb != 'p') {
        Bad(out, spec, v);
        return;
      }
      // Prints the address of the function object held by the value.
      std::string address = fmt::format("{}", static_cast<const void*>(&v.as_func()));
      if (spec.sharp_v) address = "(" + v.TypeName() + ")(" + address + ")";
      out.Add(Pad(address, spec));
      return;
    }
    default:
      PutContainer(out, v, spec);
  }
}

// printf's directive parser: flags, argument indexes "[n]", widths and
// precisions written or taken from an operand ("*").
class Printf {
 public:
  Printf(std::string_view format, std::span<const Value> args, std::size_t limit)
      : format_(format), args_(args), out_(limit) {}

  std::optional<std::string> Run() {
    // Copies the literal text up to each '%', then parses one directive, and stops on overflow or
    // on a format that ends inside a directive.
    while (i_ < format_.size() && !out_.over()) {
      std::size_t pct = format_.find('%', i_);
      out_.Add(format_.substr(i_, pct == std::string_view::npos ? pct : pct - i_));
      if (pct == std::string_view::npos) break;
      i_ = pct + 1;
      if (!Directive()) break;
    }
    // Unused operands are listed only when no "[n]" appeared. Example: Sprintf("%d", 1, "a") gives
    // "1%!(EXTRA string=a)".
    if (!reordered_ && arg_ < args_.size()) {
      out_.Add("%!(EXTRA ");
      for (std::size_t k = arg_; k < args_.size() && !out_.over(); ++k) {
        if (k > arg_) out_.Add(", ");
        if (args_[k].is_nil()) {
          out_.Add("<nil>");
          continue;
        }
        out_.Add(args_[k].TypeName() + "=");
        Put(out_, args_[k], Spec{}, false);
      }
      out_.Add(")");
    }
    if (out_.over()) return std::nullopt;
    return std::move(out_.text());
  }

 private:
  // One directive after its "%"; false when the format ends inside it.
  bool Directive() {
    // The parse order is flags, an optional "[n]", the width, then '.', an optional "[n]" and the
    // precision, then an optional "[n]" and the verb.
    Spec spec;
    Flags(spec);
    good_index_ = true;
    after_index_ = false;
    ArgIndex();
    // '*' takes the width from the next operand. A negative width left-justifies, so -5 becomes
    // width 5 with minus set.
    if (Peek('*')) {
      ++i_;
      spec.width = IntArg();
      if (!spec.width) {
        out_.Add("%!(BADWIDTH)");
      } else if (*spec.width < 0) {
        spec.minus = true;
        spec.zero = false;
        spec.width = -*spec.width;
      }
      after_index_ = false;
    } else {
      spec.width = Number();
      // A literal width right after "[n]" marks the index bad.
      if (spec.width && after_index_) good_index_ = false;  // "%[1]2d"
    }
    if (Peek('.')) {
      ++i_;
      if (after_index_) good_index_ = false;  // "%[1].2d"
      ArgIndex();
      if (Peek('*')) {
        ++i_;
        spec.precision = IntArg();
        if (!spec.precision || *spec.precision < 0) {
          out_.Add("%!(BADPREC)");
          spec.precision.reset();
        }
        after_index_ = false;
      } else {
        // A '.' with no digits means precision 0, so "%.d" equals "%.0d".
        spec.precision = Number().value_or(0);
      }
    }
    // An "[n]" may come just before the verb, unless an earlier one has not yet had its operand
    // consumed.
    if (!after_index_) ArgIndex();
    if (i_ >= format_.size()) {
      out_.Add("%!(NOVERB)");
      return false;
    }
    auto [rune, size] = gofmt::DecodeRune(format_.substr(i_));
    i_ += size;
    spec.verb = rune;
    // "%%" writes one '%' and consumes no operand.
    if (rune == '%') {
      out_.Add('%');
    } else if (!good_index_) {
      out_.Add("%!" + VerbText(rune) + "(BADINDEX)");
    } else if (arg_ >= args_.size()) {
      out_.Add("%!" + VerbText(rune) + "(MISSING)");
    } else {
      if (rune == 'v') {
        // For %v, sharp and plus become sharp_v and plus_v, so the writers do not also apply them
        // as number or quoting flags.
        spec.sharp_v = std::exchange(spec.sharp, false);
        spec.plus_v = std::exchange(spec.plus, false);
      }
      Put(out_, args_[arg_++], spec, false);
    }
    return true;
  }

  void Flags(Spec& spec) {
    for (; i_ < format_.size(); ++i_) {
      switch (format_[i_]) {
        case '#': spec.sharp = true; break;
        case '0': spec.zero = !spec.minus; break;  // zeros pad on the left only
        case '+': spec.plus = true; break;
        case '-': spec.minus = true; spec.zero = false; break;
        case ' ': spec.space = true; break;
        default: return;
      }
    }
  }

  bool Peek(char c) const { return i_ < format_.size() && format_[i_] == c; }

  std::optional<int> Number() {
    if (i_ >= format_.size() || format_[i_] < '0' || format_[i_] > '9') return std::nullopt;
    int n = 0;
    while (i_ < format_.size() && format_[i_] >= '0' && format_[i_] <= '9') {
      // Capped at 1<<20 so that a long run of digits cannot overflow int.
      n = std::min(n * 10 + (format_[i_++] - '0'), 1 << 20);
    }
    return n;
  }

  // "[n]" selects operand n (from 1) for what follows.
  void ArgIndex() {
    if (!Peek('[')) return;
    // Set even for a malformed index, which turns off the EXTRA listing.
    reordered_ = true;
    std::size_t close = format_.find(']', i_);
    // For an unclosed '[', only the '[' is skipped and the index is marked bad.
    if (close == std::string_view::npos) {
      ++i_;
      good_index_ = false;
      return;
    }
    std::string_view digits = format_.substr(i_ + 1, close - i_ - 1);
    i_ = close + 1;
    std::size_t n = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      ok = ok && c >= '0' && c <= '9';
      if (ok) n = std::min<std::size_t>(n * 10 + (c - '0'), 1 << 20);
    }
    // Operands count from 1. An empty, non-digit or out-of-range index gives BADINDEX, as "[2]"
    // does with one operand.
    if (!ok || n < 1 || n > args_.size()) {
      good_index_ = false;
      return;
    }
    // Later operands follow on from n: "%[2]d %d" reads operand 2 and then operand 3.
    arg_ = n - 1;
    after_index_ = true;
  }

  // A width or precision taken from an integer operand of at most a million.
  std::optional<int> IntArg() {
    // Consumes the operand. A missing operand, a non-integer or a value outside ±1,000,000 gives
    // nullopt, which the caller reports as BADWIDTH or BADPREC.
    if (arg_ >= args_.size()) return std::nullopt;
    const Value& v = args_[arg_++];
    std::int64_t n = 0;
    if (v.kind() == Value::Kind::kInt) {
      n = v.as_int();
    } else if (v.kind() == Value::Kind::kUint && v.as_uint() <= 1'000'000) {
      n = static_cast<std::int64_t>(v.as_uint());
    } else {
      return std::nullopt;
    }
    if (n > 1'000'000 || n < -1'000'000) return std::nullopt;
    return static_cast<int>(n);
  }

  std::string_view format_;
  std::span<const Value> args_;
  Out out_;
  // i_ is the position in the format, and arg_ is the index of the next operand.
  std::size_t i_ = 0;
  std::size_t arg_ = 0;
  // reordered_ records that some "[n]" was seen. good_index_ resets for each directive.
  // after_index_ means the last "[n]" has not yet had its operand consumed.
  bool reordered_ = false;
  bool good_index_ = true;
  bool after_index_ = false;
};

std::optional<std::string> Join(std::span<const Value> args, bool blanks, std::size_t limit) {
  Out out(limit);
  for (std::size_t i = 0; i < args.size() && !out.over(); ++i) {
    bool is_string = args[i].kind() == Value::Kind::kString;
    // Sprint puts a blank only between two operands where neither is a string, and Sprintln always
    // does. Example: Sprint(1, 2, "a", 3) gives "1 2a3".
    if (i > 0 && (blanks || (!is_string && args[i - 1].kind() != Value::Kind::kString))) {
      out.Add(' ');
    }
    Put(out, args[i], Spec{}, false);
  }
  if (blanks) out.Add('\n');
  if (out.over()) return std::nullopt;
  return std::move(out.text());
}

// The largest size_t, used as a limit that text never reaches.
constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

}  // namespace

Value Value::Record(std::string type_name, std::vector<std::pair<std::string, Value>> fields) {
  Value v;
  // The record data is shared and const, so copies of the Value share one record.
  v.v_ = std::make_shared<const RecordData>(RecordData{std::move(type_name), std::move(fields)});
  return v;
}

// Searches the fields in order, so with duplicate names the first wins. Gives nullptr for a
// non-record or an absent name.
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
    // byte_ tells uint8 apart from uint64.
    case Kind::kUint: return byte_ ? "uint8" : "uint64";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kList: return "[]interface {}";
    case Kind::kMap: return "map[string]interface {}";
    case Kind::kRecord: return as_record().type_name;
    case Kind::kFunc: return "func(...interface {}) (interface {}, error)";
  }
  return "?";
}

// Prints one value as %v with no limit.
std::string FormatValue(const Value& v) {
  Out out(kUnbounded);
  Put(out, v, Spec{}, false);
  return std::move(out.text());
}

std::string Sprint(std::span<const Value> args) { return *Join(args, false, kUnbounded); }

std::string Sprintln(std::span<const Value> args) { return *Join(args, true, kUnbounded); }

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  return *Printf(format, args, kUnbounded).Run();
}

std::optional<std::string> SprintBounded(std::span<const Value> args, std::size_t limit) {
  return Join(args, false, limit);
}

std::optional<std::string> SprintlnBounded(std::span<const Value> args, std::size_t limit) {
  return Join(args, true, limit);
}

std::optional<std::string> SprintfBounded(std::string_view format, std::span<const Value> args,
                                          std::size_t limit) {
  return Printf(format, args, limit).Run();
}

// Escapes the five HTML-special characters and turns NUL into U+FFFD. The limit is checked before
// each input byte, and the loop stops once the output has passed it.
std::string HTMLEscape(std::string_view s, std::size_t limit) {
  std::string out;
  out.reserve(std::min(s.size(), limit));
  for (char c : s) {
    if (out.size() > limit) break;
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

std::string JSEscape(std::string_view s, std::size_t limit) {
  std::string out;
  out.reserve(std::min(s.size(), limit));
  for (std::size_t i = 0; i < s.size() && out.size() <= limit;) {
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

// Letters, digits and "-_.~" are kept, a space becomes '+', and every other byte becomes %XX.
// Example: "a b/c" gives "a+b%2Fc".
std::string QueryEscape(std::string_view s, std::size_t limit) {
  std::string out;
  out.reserve(std::min(s.size(), limit));
  for (unsigned char c : s) {
    if (out.size() > limit) break;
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
