/*
 * Percent-encodes and decodes strings byte by byte. Both escape flavours share Escape with a
 * keep-list predicate, and both unescape flavours share Unescape; each pair differs only in how
 * '+' and blanks are treated.
 */
#include "pelvarmodel/operation/url_escape.h"

namespace pelvarmodel::operation {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Keep>
std::string Escape(std::string_view s, bool blank_as_plus, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else if (blank_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high nibble comes first, then the low, in upper case, so a blank in a path becomes
      // %20.
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_as_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two characters must follow the '%': for "a%2", i is 1 and 1+2 is not below 3, so decoding
      // fails.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      // Any bad escape fails the whole string, not just that escape.
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (plus_as_blank && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) {
  // '&', '+' and '=' stay as they are in a path, unlike in QueryEscape.
  return Escape(s, false, [](unsigned char c) {
    return IsAlnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) !=
                             std::string_view::npos;
  });
}

std::string QueryEscape(std::string_view s) {
  return Escape(s, true, [](unsigned char c) {
    return IsAlnum(c) || std::string_view("-_.~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

}  // namespace pelvarmodel::operation
