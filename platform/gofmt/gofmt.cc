/*
 * Implements the %q quoting and %v float text declared in gofmt.h. Quote walks the input one UTF-8
 * sequence at a time through DecodeRune. For each code point it keeps the raw bytes, uses a
 * backslash escape, or writes a hex escape through AppendHex, with IsPrint deciding which code
 * points stand as they are. FormatFloat and FormatFloat32 get the shortest round-trip digits from
 * std::to_chars in scientific form. LayOut then rewrites those digits as plain or exponent text.
 */
#include "platform/gofmt/gofmt.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <system_error>

namespace platform::gofmt {

namespace {

void AppendHex(std::string& out, std::string_view prefix, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  // Emits exactly digits hex digits, starting at the most significant nibble: v = 0x1F with 4
  // digits gives "001f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Lays out the shortest digits of a number the way "%v" does: plain within
// exponents -4..5, scientific outside.
std::string LayOut(const char* first, const char* last) {
  std::string_view sci(first, last - first);
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exp = 0;
  // from_chars takes a '-' but not a '+', so a '+' after 'e' is skipped; "1.5e+03" gives exp 3.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Exponents -4..5 stay plain: 123456 (e+05) prints as digits, while 1234567 (e+06) prints as
  // 1.234567e+06.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
  }
  const int n = static_cast<int>(digits.size());
  // For 1.5e-03 this writes "0.", then two zeros, then "15", giving 0.0015.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  }
  return out;
}

template <class F>
std::string FormatShortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return LayOut(buf, res.ptr);
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) { return utf8::Decode(s); }

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

bool IsPrint(char32_t r) {
  // The Latin-1 range is decided by hand: printable ASCII, plus 0xA1..0xFF except the soft hyphen
  // 0xAD. Both 0x80..0xA0 and the no-break space are escaped.
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    if (r >= 0xA1 && r <= 0xFF) return r != 0xAD;
    return false;
  }
  if (r > 0x10FFFF) return false;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const std::string_view raw = s.substr(0, d.size);
    s.remove_prefix(d.size);
    const char32_t r = d.rune;
    // A one-byte U+FFFD marks an invalid byte, since a real U+FFFD takes three bytes, so the byte
    // itself is printed as \xNN.
    if (d.size == 1 && r == 0xFFFD) {
      AppendHex(out, "\\x", static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      AppendHex(out, "\\x", r, 2);
    } else if (r < 0x10000) {
      AppendHex(out, "\\u", r, 4);
    } else {
      AppendHex(out, "\\U", r, 8);
    }
  }
  out += '"';
  return out;
}

std::string FormatFloat(double v) { return FormatShortest(v); }
std::string FormatFloat32(float v) { return FormatShortest(v); }

}  // namespace platform::gofmt
