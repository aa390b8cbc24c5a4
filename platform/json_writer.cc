/*
 * Writer builds its text in out_ and keeps one Level in stack_ for each open object or array,
 * marking whether that container has a member yet. Every value goes through beforeValue, which
 * writes the comma and an indented line break unless the value follows a Key or stands at top
 * level. Key writes its own separator and sets after_key_, so the next value stays on the key's
 * line. End calls break the line only for a container with members, which gives {} and [].
 */
#include "platform/json_writer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/utf8.h"

namespace platform::json {

void Writer::newline() {
  out_ += '\n';
  // Indentation counts open levels plus depth_. A writer made with depth 1 that is one object deep
  // indents by (1 + 1) * 2 = 4 spaces, the same as the writer that takes its text with Raw.
  out_.append((stack_.size() + static_cast<size_t>(depth_)) * static_cast<size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level there is nothing to separate, so a lone value gets no line break before it.
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  newline();
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true});
}

void Writer::EndObject() {
  // Must follow a matching BeginObject, since the stack must not be empty.
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += '}';
}

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false});
}

void Writer::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += ']';
}

void Writer::Key(std::string_view key) {
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  newline();
  AppendQuoted(out_, key);
  out_ += ": ";
  after_key_ = true;
}

void Writer::String(std::string_view value) {
  beforeValue();
  AppendQuoted(out_, value);
}

void Writer::Int(std::int64_t value) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::Uint(std::uint64_t value) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

Error Writer::Double(double value) {
  // This check comes before beforeValue, so a failed value leaves no comma or line break behind.
  if (!std::isfinite(value)) {
    return Error::New(fmt::format("json: unsupported value: {}", std::isnan(value) ? "NaN"
                                                                 : value > 0       ? "+Inf"
                                                                                   : "-Inf"));
  }
  beforeValue();
  out_ += FormatNumber(value);
  return {};
}

void Writer::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Raw(std::string_view value) {
  beforeValue();
  out_ += value;
}

void Writer::RawPiece(std::string value, std::vector<std::string>& pieces) {
  beforeValue();
  // beforeValue has already put the separator into out_, so it goes out with the preceding piece;
  // out_ is cleared because a moved-from string is not guaranteed to be empty.
  pieces.push_back(std::move(out_));
  pieces.push_back(std::move(value));
  out_.clear();
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

}  // namespace

// ASCII that is written as it stands.
constexpr bool plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain text, most of a manifest, go in at once.
    size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': appendEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendEscape(out, c);
          } else {
            // DEL (0x7f) reaches this branch and is written raw.
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::Decode(s.substr(i));
    if (!utf8::IsValid(d)) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      appendEscape(out, d.rune);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out += '"';
}

std::string FormatNumber(double value) {
  // This also covers negative zero, since -0.0 == 0.
  if (value == 0) return "0";
  // Shortest round-trip digits in scientific form: "-d.ddde±XX".
  char buf[64];
  // With no precision given, scientific to_chars gives the shortest digits that read back as
  // value.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // With k digits and value = 0.d1..dk * 10^n, JavaScript writes fixed
  // notation for -6 < n <= 21 and exponent notation otherwise.
  int k = static_cast<int>(digits.size());
  int n = exp10 + 1;
  // For 123.456: digits 123456, k = 6, exp10 = 2, n = 3, so the next branch writes 123.456. For
  // 1e20: k = 1 and n = 21, so this branch writes 1 followed by twenty zeros.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<size_t>(n));
    out += '.';
    out += digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // n - 1 is exp10 again and is written without padding, so 1e-7 stays "1e-7".
    out += (n - 1 >= 0) ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

}  // namespace platform::json
