/*
 * Builds the escapers and filters that the HTML-safe template engine installs on a template, each
 * turning an action's operands into text fit for one context. Most entries first join their
 * operands with Stringify and then run one routine: a per-character table applied by Replace
 * (HTML, RCDATA, unquoted attribute, JS string, JS regexp), CSS escaping, CSS value filtering, URL
 * escaping or normalising, srcset filtering, attribute-name filtering, or JSON encoding for JS
 * values. A filter that refuses a value returns kFilterFailsafe instead, with "#" in front in URL
 * positions. AddEscapers wraps each routine so that a multi-operand join over kMaxOutputBytes
 * fails before it is built.
 */
#include "platform/template/html/escapers.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>

#include "platform/gofmt/gofmt.h"
#include "platform/json_writer.h"
#include "platform/template/funcs.h"
#include "platform/template/html/context.h"

namespace platform::tmpl::html {
namespace {

// The operands as one text: a single text as it is, nil operands left out.
std::string Stringify(std::span<const Value> args) {
  // A single string operand is returned untouched, without going through Sprint.
  if (args.size() == 1 && args[0].kind() == Value::Kind::kString) return args[0].as_string();
  // Nil operands are dropped, so only non-nil ones reach Sprint.
  std::vector<Value> kept;
  for (const Value& a : args) {
    if (!a.is_nil()) kept.push_back(a);
  }
  return Sprint(kept);
}

// Replaces each character that has an entry in table(r).
template <class Table>
std::string Replace(std::string_view s, Table table) {
  std::string out;
  out.reserve(s.size());
  // Past the bound the result is refused anyway; stop building it.
  for (std::size_t i = 0; i < s.size() && out.size() <= kMaxOutputBytes;) {
    // The decoded size drives the advance; a zero size is forced to 1 so the loop always moves
    // forward.
    auto [r, size] = gofmt::DecodeRune(s.substr(i));
    if (size == 0) size = 1;
    std::string_view repl = table(r);
    // An empty entry means the character needs no escape, and its original bytes are copied.
    if (repl.empty()) {
      out += s.substr(i, size);
    } else {
      out += repl;
    }
    i += size;
  }
  return out;
}

// Used for the attribute, HTML and RCDATA escapers: NUL becomes a fixed replacement sequence, and
// quotes, "&", "+", "<" and ">" become references.
std::string_view HTMLTable(char32_t r) {
  switch (r) {
    case 0:
      return "\xEF\xBF\xBD";
    case '"':
      return "&#34;";
    case '&':
      return "&amp;";
    case '\'':
      return "&#39;";
    case '+':
      return "&#43;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return {};
  }
}

// The non-characters U+FDD0..U+FDEF and U+FFF0..U+FFFF as numeric
// references, or an empty view for any other character.
std::string_view NoncharacterReference(char32_t r) {
  // Built once, on first use: 32 entries for U+FDD0..U+FDEF, then 16 for U+FFF0..U+FFFF. Index
  // 0x21 maps to 0xFFF0 + 0x21 - 0x20, giving "&#xfff1;".
  static const auto kRefs = [] {
    std::array<std::string, 0x20 + 0x10> refs;
    for (char32_t c = 0; c < refs.size(); ++c) {
      refs[c] = fmt::format("&#x{:x};", c < 0x20 ? 0xFDD0 + c : 0xFFF0 + c - 0x20);
    }
    return refs;
  }();
  if (r >= 0xFDD0 && r <= 0xFDEF) return kRefs[r - 0xFDD0];
  // For example, r = 0xFFF3 gives index 0x20 + 3 = 0x23, which holds "&#xfff3;".
  if (r >= 0xFFF0 && r <= 0xFFFF) return kRefs[0x20 + r - 0xFFF0];
  return {};
}

// Unquoted attribute values also end at white space, "=" and "`"; the
// non-characters, which browsers read differently there, are written as
// references.
std::string_view NospaceTable(char32_t r) {
  // Non-characters are checked first. NUL here becomes "&#xfffd;" rather than HTMLTable's
  // sequence, and any character not listed falls through to HTMLTable.
  if (auto ref = NoncharacterReference(r); !ref.empty()) return ref;
  switch (r) {
    case 0:
      return "&#xfffd;";
    case '\t':
      return "&#9;";
    case '\n':
      return "&#10;";
    case '\v':
      return "&#11;";
    case '\f':
      return "&#12;";
    case '\r':
      return "&#13;";
    case ' ':
      return "&#32;";
    case '=':
      return "&#61;";
    case '`':
      return "&#96;";
    default:
      return HTMLTable(r);
  }
}

// Control characters as JS escapes.
std::string_view LowUnicode(char32_t r) {
  // 32 entries indexed directly by the code point; tab, newline, form feed and carriage return get
  // their short escapes.
  static const char* const kLow[] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\u0008", "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  if (r < 0x20) return kLow[r];
  // U+2028 and U+2029 are line terminators in JS source, so they are escaped as well.
  if (r == 0x2028) return "\\u2028";
  if (r == 0x2029) return "\\u2029";
  return {};
}

std::string_view JSStrTable(char32_t r) {
  // Control characters and the two line separators come first; quotes, back quote, "&", "+", "<",
  // ">" and "\" become escapes, and "/" becomes "\/".
  if (auto low = LowUnicode(r); !low.empty()) return low;
  switch (r) {
    case '"':
      return "\\u0022";
    case '`':
      return "\\u0060";
    case '&':
      return "\\u0026";
    case '\'':
      return "\\u0027";
    case '+':
      return "\\u002b";
    case '/':
      return "\\/";
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '\\':
      return "\\\\";
    default:
      return {};
  }
}

// Inside a regular expression its special characters are escaped as well;
// a back quote, which ends no regular expression, is not.
std::string_view JSRegexpTable(char32_t r) {
  switch (r) {
    case '`':
      return {};
    case '$':
      return "\\$";
    case '(':
      return "\\(";
    case ')':
      return "\\)";
    case '*':
      return "\\*";
    case '-':
      return "\\-";
    case '.':
      return "\\.";
    case '?':
      return "\\?";
    case '[':
      return "\\[";
    case ']':
      return "\\]";
    case '^':
      return "\\^";
    case '{':
      return "\\{";
    case '|':
      return "\\|";
    case '}':
      return "\\}";
    default:
      return JSStrTable(r);
  }
}

// Hex escapes here carry no terminator; CSSEscape adds the separating space when one is needed.
std::string_view CSSTable(char32_t r) {
  switch (r) {
    case 0:
      return "\\0";
    case '\t':
      return "\\9";
    case '\n':
      return "\\a";
    case '\f':
      return "\\c";
    case '\r':
      return "\\d";
    case '"':
      return "\\22";
    case '&':
      return "\\26";
    case '\'':
      return "\\27";
    case '(':
      return "\\28";
    case ')':
      return "\\29";
    case '+':
      return "\\2b";
    case '/':
      return "\\2f";
    case ':':
      return "\\3a";
    case ';':
      return "\\3b";
    case '<':
      return "\\3c";
    case '>':
      return "\\3e";
    case '\\':
      return "\\\\";
    case '{':
      return "\\7b";
    case '}':
      return "\\7d";
    default:
      return {};
  }
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsCSSSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// For example, "<a" gives "\3c a", because "a" is a hex digit; "x<" gives "x\3c ", because the
// escape ends the string; "\" gives "\\" with no space.
std::string CSSEscape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, size] = gofmt::DecodeRune(s.substr(i));
    if (size == 0) size = 1;
    std::string_view repl = CSSTable(r);
    // i is advanced first, so s[i] below is the character after the escaped one.
    i += size;
    if (repl.empty()) {
      out += s.substr(i - size, size);
      continue;
    }
    out += repl;
    // A hex escape must not run into a following hex digit or space.
    if (repl != "\\\\" && (i == s.size() || IsHex(s[i]) || IsCSSSpace(s[i]))) out += ' ';
  }
  return out;
}

bool IsCSSNmchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Escapes are decoded before the checks, so an escaped forbidden character is still refused; on
// success the decoded text is returned, not the raw one.
std::string CSSValueFilter(std::string_view raw) {
  std::string b = DecodeCSS(raw);
  // Collects only lower-cased ASCII name characters, so spacing out a word cannot hide it from the
  // search below.
  std::string id;
  for (std::size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    switch (c) {
      case 0:
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
        return std::string(kFilterFailsafe);
      // "-" is handled here and never reaches the default branch, so it is left out of id.
      case '-':
        // "--" could end or start an HTML comment.
        if (i != 0 && b[i - 1] == '-') return std::string(kFilterFailsafe);
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x80 && IsCSSNmchar(c)) {
          id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
  }
  // For example, "-moz-binding" leaves id as "mozbinding", and "E x p r e s s i o n" leaves id as
  // "expression"; either gives the failsafe.
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    return std::string(kFilterFailsafe);
  }
  return b;
}

// Only http, https and mailto are let through as schemes.
bool IsSafeURL(std::string_view s) {
  // Text with no colon has no scheme and is accepted.
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = s.substr(0, colon);
  // A colon after a "/" sits in the path, so "/a:b" is accepted.
  if (scheme.find('/') != std::string_view::npos) return true;
  std::string lower;
  for (char c : scheme) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The scheme is compared case-insensitively: "HTTPS:x" passes, "javascript:x" does not.
  return lower == "http" || lower == "https" || lower == "mailto";
}

// Percent-encodes s; with norm, reserved characters and valid escapes stay.
// Returns whether anything changed.
bool ProcessURL(std::string_view s, bool norm, std::string& out) {
  // Unreserved characters are always copied, reserved ones only with norm. "%" is kept only with
  // norm and two hex digits after it, so "%41" stays, while "%zz" becomes "%25zz".
  bool changed = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '&':
      case '*':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '?':
      case '@':
      case '[':
      case ']':
        if (norm) {
          out += c;
          continue;
        }
        break;
      case '-':
      case '.':
      case '_':
      case '~':
        out += c;
        continue;
      case '%':
        if (norm && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
          out += c;
          continue;
        }
        break;
      default:
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
          out += c;
          continue;
        }
    }
    // Each byte is encoded on its own in lower-case hex, so a space gives "%20" and each byte of a
    // multi-byte character gets its own escape.
    out += fmt::format("%{:02x}", static_cast<unsigned char>(c));
    changed = true;
  }
  return changed;
}

std::string URLProcessor(bool norm, std::string_view s) {
  std::string out;
  // The changed flag is not needed here and is discarded.
  ProcessURL(s, norm, out);
  return out;
}

bool IsHTMLSpaceOrAlnum(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' ||
         std::isalnum(static_cast<unsigned char>(c));
}

// Handles one candidate in [left, right). Leading white space is kept, the URL runs to the next
// white space, and the rest is metadata. For example, " a.png 2x" is kept with its URL normalised,
// while "a.png 2.5x" is replaced because "." is not allowed in metadata.
void FilterSrcsetElement(std::string_view s, std::size_t left, std::size_t right,
                         std::string& out) {
  std::size_t start = left;
  while (start < right && IsCSSSpace(s[start])) ++start;
  std::size_t end = right;
  for (std::size_t i = start; i < right; ++i) {
    if (IsCSSSpace(s[i])) {
      end = i;
      break;
    }
  }
  std::string_view url = s.substr(start, end - start);
  if (IsSafeURL(url)) {
    bool metadata_ok = true;
    // Metadata may hold only HTML white space and letters or digits.
    for (std::size_t i = end; i < right; ++i) metadata_ok = metadata_ok && IsHTMLSpaceOrAlnum(s[i]);
    if (metadata_ok) {
      out += s.substr(left, start - left);
      ProcessURL(url, true, out);
      out += s.substr(end, right - end);
      return;
    }
  }
  // A refused candidate is replaced whole; the surrounding commas are still written by the caller.
  out += "#";
  out += kFilterFailsafe;
}

// Splits at every comma and writes each comma back. The segment after the last comma is filtered
// too, so "a," ends with an empty candidate, which comes out empty.
std::string SrcsetEscape(std::string_view s) {
  std::string out;
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') {
      FilterSrcsetElement(s, written, i, out);
      out += ",";
      written = i + 1;
    }
  }
  FilterSrcsetElement(s, written, s.size(), out);
  return out;
}

// Refuses an empty name, a lower-cased name that AttrType does not rate as plain, or any character
// outside [0-9a-z]; "data-x" is refused because of "-".
std::string HTMLNameFilter(std::string_view raw) {
  if (raw.empty()) return std::string(kFilterFailsafe);
  std::string s;
  for (char c : raw) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (AttrType(s) != ContentType::kPlain) return std::string(kFilterFailsafe);
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::string(kFilterFailsafe);
  }
  return s;
}

// Depth is bounded by kMaxTemplateDepth. On an error, out keeps whatever was written so far;
// MarshalJSON discards it.
Error AppendJSON(const Value& v, std::string& out, int depth) {
  if (depth > kMaxTemplateDepth) return Error::New("json: value nested too deeply");
  switch (v.kind()) {
    case Value::Kind::kNil:
      out += "null";
      return Error();
    case Value::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return Error();
    case Value::Kind::kInt:
      out += std::to_string(v.as_int());
      return Error();
    case Value::Kind::kUint:
      out += std::to_string(v.as_uint());
      return Error();
    case Value::Kind::kFloat: {
      double f = v.as_float();
      // NaN and the infinities have no JSON form and are reported as errors.
      if (!std::isfinite(f)) return Error::New("json: unsupported value: " + FormatValue(v));
      out += json::FormatNumber(f);
      return Error();
    }
    case Value::Kind::kString:
      json::AppendQuoted(out, v.as_string());
      return Error();
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out += ',';
        first = false;
        if (Error err = AppendJSON(e, out, depth + 1)) return err;
      }
      out += ']';
      return Error();
    }
    case Value::Kind::kMap:
    case Value::Kind::kRecord: {
      out += '{';
      bool first = true;
      // Shared by maps and records; it captures first by reference, so commas go between members
      // only.
      auto member = [&](const std::string& k, const Value& e) -> Error {
        if (!first) out += ',';
        first = false;
        json::AppendQuoted(out, k);
        out += ':';
        return AppendJSON(e, out, depth + 1);
      };
      if (v.kind() == Value::Kind::kMap) {
        for (const auto& [k, e] : v.as_map()) {
          if (Error err = member(k, e)) return err;
        }
      } else {
        for (const auto& [k, e] : v.as_record().fields) {
          if (Error err = member(k, e)) return err;
        }
      }
      out += '}';
      return Error();
    }
    case Value::Kind::kFunc:
      return Error::New("json: unsupported type: " + v.TypeName());
  }
  return Error();
}

// Accepts ASCII identifier characters and any printable non-ASCII character.
bool IsJSIdentPart(char32_t r) {
  return r == '$' || r == '_' || (r >= '0' && r <= '9') || (r >= 'A' && r <= 'Z') ||
         (r >= 'a' && r <= 'z') || (r >= 0x80 && gofmt::IsPrint(r));
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not scanned again.
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) {
    s.replace(i, from.size(), to);
  }
  return s;
}

// Several operands are joined into one string value before encoding. A failed encoding becomes a
// comment followed by null, so the script still parses.
std::string JSValEscape(std::span<const Value> args) {
  Value v = args.size() == 1 ? args[0] : Value(Sprint(args));
  auto json = MarshalJSON(v);
  if (!json) {
    // The message goes into a comment; it must not end the comment or the script.
    std::string msg = ReplaceAll(json.error().message(), "*/", "* /");
    msg = ReplaceAll(msg, "</script", "\\x3C/script");
    msg = ReplaceAll(msg, "<!--", "\\x3C!--");
    return fmt::format(" /* {} */null ", msg);
  }
  const std::string& b = *json;
  // Empty JSON output is written as " null ".
  if (b.empty()) return " null ";
  char32_t first = gofmt::DecodeRune(b).rune;
  std::size_t last_start = b.size() - 1;
  while (last_start > 0 && (static_cast<unsigned char>(b[last_start]) & 0xC0) == 0x80) --last_start;
  char32_t last = gofmt::DecodeRune(std::string_view(b).substr(last_start)).rune;
  // Keep a number or a name from running into a neighbouring keyword.
  bool pad = IsJSIdentPart(first) || IsJSIdentPart(last);
  return pad ? " " + b + " " : b;
}

Result<Value> Text(std::string s) { return Value(std::move(s)); }

using Fn = std::string (*)(std::span<const Value>);

}  // namespace

// Public entry point; partial output from a failed AppendJSON is never returned.
Result<std::string> MarshalJSON(const Value& v) {
  std::string out;
  if (Error err = AppendJSON(v, out, 0)) return Fail(err);
  return out;
}

// Registers every entry of the static table on t under its name. Single-operand calls skip the
// join bound and rely on the early stop inside Replace. kCommentEscaper always yields empty text,
// and kEvalArgs only joins its operands.
void AddEscapers(Template& t) {
  static const std::pair<std::string_view, Fn> kEscapers[] = {
      {kAttrEscaper, [](std::span<const Value> a) { return Replace(Stringify(a), HTMLTable); }},
      {kCommentEscaper, [](std::span<const Value>) { return std::string(); }},
      {kCSSEscaper, [](std::span<const Value> a) { return CSSEscape(Stringify(a)); }},
      {kCSSValueFilter, [](std::span<const Value> a) { return CSSValueFilter(Stringify(a)); }},
      {kHTMLNameFilter, [](std::span<const Value> a) { return HTMLNameFilter(Stringify(a)); }},
      {kHTMLEscaper, [](std::span<const Value> a) { return Replace(Stringify(a), HTMLTable); }},
      {kJSRegexpEscaper,
       [](std::span<const Value> a) {
         // The operands are escaped with the regexp table; an empty result is replaced by "(?:)".
         std::string s = Replace(Stringify(a), JSRegexpTable);
         // An empty regular expression would read as a line comment.
         return s.empty() ? std::string("(?:)") : s;
       }},
      {kJSStrEscaper, [](std::span<const Value> a) { return Replace(Stringify(a), JSStrTable); }},
      {kJSValEscaper, [](std::span<const Value> a) { return JSValEscape(a); }},
      {kNospaceEscaper,
       [](std::span<const Value> a) { return Replace(Stringify(a), NospaceTable); }},
      {kRCDATAEscaper, [](std::span<const Value> a) { return Replace(Stringify(a), HTMLTable); }},
      {kSrcsetEscaper, [](std::span<const Value> a) { return SrcsetEscape(Stringify(a)); }},
      {kURLEscaper, [](std::span<const Value> a) { return URLProcessor(false, Stringify(a)); }},
      {kURLFilter,
       [](std::span<const Value> a) {
         // An accepted URL is returned unescaped; a refused one becomes a fragment-only link, "#"
         // followed by the failsafe.
         std::string s = Stringify(a);
         return IsSafeURL(s) ? s : "#" + std::string(kFilterFailsafe);
       }},
      {kURLNormalizer, [](std::span<const Value> a) { return URLProcessor(true, Stringify(a)); }},
      {kEvalArgs, [](std::span<const Value> a) { return Sprint(a); }},
  };
  for (const auto& [name, fn] : kEscapers) {
    Fn f = fn;
    t.AddFunc(std::string(name), [f, name](std::span<const Value> args) -> Result<Value> {
      // Operands are joined before they are escaped: refuse a join that
      // would pass the bound before it is built.
      if (args.size() > 1 && !SprintBounded(args, kMaxOutputBytes)) {
        // The check runs before f, so an oversized join is never built.
        return Fail(OverLimitError(name));
      }
      // Every escaper's text result is wrapped as a string Value.
      return Text(f(args));
    });
  }
}

}  // namespace platform::tmpl::html
