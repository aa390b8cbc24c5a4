/*
 * Tracks how a stretch of a template's literal text moves the HTML escaper's context. The context
 * records where the text stands (text, tag, attribute, comment, script, style or URL), the quote
 * around an attribute value, how far a URL has got, whether a JavaScript slash would start a
 * regexp, and which special element encloses the text. Transition dispatches on the state to one
 * step function, which consumes a prefix of the text and returns the new context with the byte
 * count used; callers repeat on the rest. AfterText is the entry point and first cuts the text at
 * a special element's end tag or at an attribute value's end. Errors ride in the context as a
 * shared EscapeError in the error state, which absorbs all later text.
 */
#include "platform/template/html/context.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/gofmt/gofmt.h"
#include "platform/template/syntax/lex.h"

namespace platform::tmpl::html {
namespace {

using Step = std::pair<Context, std::size_t>;

// "<!--" opens an HTML comment in text, and inside scripts it opens a comment that runs to the
// line's end; "-->" ends the first kind and, in scripts, also opens one running to the line's end.
constexpr std::string_view kCommentStart = "<!--";
constexpr std::string_view kCommentEnd = "-->";

// These are the five HTML space characters; vertical tab is not one of them.
bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool AsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool AsciiAlphaNum(char c) { return AsciiAlpha(c) || (c >= '0' && c <= '9'); }

// Lowercases byte by byte with tolower, so tag, attribute and keyword names match without regard
// to case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "%.32q": the quoted form of at most 32 characters of s.
std::string Quote32(std::string_view s) {
  std::size_t i = 0;
  for (int n = 0; n < 32 && i < s.size(); ++n) {
    std::size_t size = gofmt::DecodeRune(s.substr(i)).size;
    i += size == 0 ? 1 : size;
  }
  return gofmt::Quote(s.substr(0, i));
}

// Returns the first index at or after i that is not HTML space, or s.size().
std::size_t EatWhiteSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsHTMLSpace(s[i])) ++i;
  return i;
}

// Gives s.size() instead of npos when no character matches, so callers test against the length.
std::size_t IndexAny(std::string_view s, std::string_view chars, std::size_t from = 0) {
  std::size_t i = s.find_first_of(chars, from);
  return i == std::string_view::npos ? s.size() : i;
}

// Only these four elements change how their content is read; any other name is kNone.
Element ElementNamed(std::string_view name) {
  std::string n = Lower(name);
  if (n == "script") return Element::kScript;
  if (n == "style") return Element::kStyle;
  if (n == "textarea") return Element::kTextarea;
  if (n == "title") return Element::kTitle;
  return Element::kNone;
}

// script content is JavaScript and style content is CSS. textarea and title hold text that only
// their own end tag can close.
State ElementContentState(Element e) {
  switch (e) {
    case Element::kScript:
      return State::kJS;
    case Element::kStyle:
      return State::kCSS;
    case Element::kTextarea:
    case Element::kTitle:
      return State::kRCDATA;
    case Element::kNone:
      break;
  }
  return State::kText;
}

// Picks the state an attribute value starts in from the attribute's kind; plain attributes use
// kAttr.
State AttrStartState(Attr a) {
  switch (a) {
    case Attr::kScript:
      return State::kJS;
    case Attr::kStyle:
      return State::kCSS;
    case Attr::kURL:
      return State::kURL;
    case Attr::kSrcset:
      return State::kSrcset;
    default:
      return State::kAttr;
  }
}

// Returns i and kNone when no letter starts there, which TText reads as no tag. E.g. in "x-y>" the
// name ends at 3, while in "x->" it stops at 1, because a '-' must be followed by a letter or
// digit.
std::pair<std::size_t, Element> EatTagName(std::string_view s, std::size_t i) {
  if (i == s.size() || !AsciiAlpha(s[i])) return {i, Element::kNone};
  std::size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (AsciiAlphaNum(x)) {
      ++j;
      continue;
    }
    // "x-y" and "x:y" are names; "x-", "-y" and "x--y" are not.
    if ((x == ':' || x == '-') && j + 1 < s.size() && AsciiAlphaNum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  return {j, ElementNamed(s.substr(i, j - i))};
}

// The end of an attribute name starting at i, or an error context.
std::pair<std::size_t, std::shared_ptr<EscapeError>> EatAttrName(std::string_view s,
                                                                 std::size_t i) {
  for (std::size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '>':
        return {j, nullptr};
      case '\'':
      case '"':
      case '<':
        // Browsers warn about these in names; in a template they mean a mistake.
        return {0, ErrorContext(fmt::format("{} in attribute name: {}",
                                            gofmt::Quote(s.substr(j, 1)), Quote32(s)))
                       .err};
      default:
        break;
    }
  }
  return {s.size(), nullptr};
}

// Looks for the next '<' that starts a comment or a tag name. A '<' or "</" at the very end leaves
// the context as it is. E.g. "a<b>" returns kTag with 3 bytes consumed, stopping after the name;
// in "a < b" no name follows the '<', so the search resumes past it.
Step TText(Context c, std::string_view s) {
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find('<', k);
    if (i == std::string_view::npos || i + 1 == s.size()) return {c, s.size()};
    if (s.substr(i).starts_with(kCommentStart)) return {Context{.state = State::kHTMLCmt}, i + 4};
    ++i;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return {c, s.size()};
      end = true;
      ++i;
    }
    auto [j, e] = EatTagName(s, i);
    if (j != i) {
      // An end tag never opens special content, so "</script>" yields a tag with no element.
      if (end) e = Element::kNone;
      return {Context{.state = State::kTag, .element = e}, j};
    }
    k = j;
  }
}

// Works inside a tag after its name. A '>' enters the element's content state, and a name starts
// an attribute, which is lowercased and classified. type on a script gets kScriptType, so its
// value can later decide whether the body is script.
Step TTag(Context c, std::string_view s) {
  std::size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>')
    return {Context{.state = ElementContentState(c.element), .element = c.element}, i + 1};
  auto [j, err] = EatAttrName(s, i);
  if (err) return {Context{.state = State::kError, .err = err}, s.size()};
  if (i == j) {
    return {ErrorContext(fmt::format("expected space, attr name, or end of tag, but got {}",
                                     gofmt::Quote(s.substr(i)))),
            s.size()};
  }
  std::string name = Lower(s.substr(i, j - i));
  Attr attr = Attr::kNone;
  if (c.element == Element::kScript && name == "type") {
    attr = Attr::kScriptType;
  } else {
    switch (AttrType(name)) {
      case ContentType::kURL:
        attr = Attr::kURL;
        break;
      case ContentType::kCSS:
        attr = Attr::kStyle;
        break;
      case ContentType::kJS:
        attr = Attr::kScript;
        break;
      case ContentType::kSrcset:
        attr = Attr::kSrcset;
        break;
      case ContentType::kPlain:
      case ContentType::kHTML:
      case ContentType::kUnsafe:
        break;
    }
  }
  // A name that reaches the end of the text may go on in the next text, so the state stays
  // kAttrName.
  State state = j == s.size() ? State::kAttrName : State::kAfterName;
  return {Context{.state = state, .attr = attr, .element = c.element}, j};
}

// Continues a name that the last text cut off, and moves to kAfterName once its end is found.
Step TAttrName(Context c, std::string_view s) {
  auto [i, err] = EatAttrName(s, 0);
  if (err) return {Context{.state = State::kError, .err = err}, s.size()};
  if (i != s.size()) c.state = State::kAfterName;
  return {c, i};
}

Step TAfterName(Context c, std::string_view s) {
  std::size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] != '=') {
    // The tag's end, or an attribute without a value.
    c.state = State::kTag;
    return {c, i};
  }
  c.state = State::kBeforeValue;
  return {c, i + 1};
}

// The opening quote is consumed and recorded as the delimiter. An unquoted value keeps its first
// character and ends at a space or '>'. The state comes from the attribute's kind, e.g. href
// enters kURL.
Step TBeforeValue(Context c, std::string_view s) {
  std::size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Delim delim = Delim::kSpaceOrTagEnd;
  if (s[i] == '\'') {
    delim = Delim::kSingleQuote;
    ++i;
  } else if (s[i] == '"') {
    delim = Delim::kDoubleQuote;
    ++i;
  }
  c.state = AttrStartState(c.attr);
  c.delim = delim;
  return {c, i};
}

// Consumes through "-->" and returns a default context; until then, everything is comment.
Step THTMLCmt(Context c, std::string_view s) {
  std::size_t i = s.find(kCommentEnd);
  if (i != std::string_view::npos) return {Context{}, i + 3};
  return {c, s.size()};
}

// The offset of a case-insensitive "</tag" followed by a separator, or npos.
std::size_t IndexTagEnd(std::string_view s, std::string_view tag) {
  std::size_t from = 0;
  for (;;) {
    std::size_t i = s.find("</", from);
    if (i == std::string_view::npos) return i;
    std::size_t after = i + 2;
    if (after + tag.size() <= s.size() && Lower(s.substr(after, tag.size())) == tag) {
      std::size_t k = after + tag.size();
      if (k < s.size() && std::string_view("> \t\n\f/").find(s[k]) != std::string_view::npos)
        return i;
    }
    from = after;
  }
}

std::string_view ElementName(Element e) {
  switch (e) {
    case Element::kScript:
      return "script";
    case Element::kStyle:
      return "style";
    case Element::kTextarea:
      return "textarea";
    case Element::kTitle:
      return "title";
    case Element::kNone:
      break;
  }
  return "";
}

// Consumes up to the '<' of the element's end tag and returns a default context, so the end tag
// itself is read next. Without an end tag, the whole text stays inside the element.
Step TSpecialTagEnd(Context c, std::string_view s) {
  if (c.element != Element::kNone) {
    // An end tag inside a script literal or comment stays literal text, to be escaped.
    if (c.element == Element::kScript && (IsInScriptLiteral(c.state) || IsComment(c.state)))
      return {c, s.size()};
    std::size_t i = IndexTagEnd(s, ElementName(c.element));
    if (i != std::string_view::npos) return {Context{}, i};
  }
  return {c, s.size()};
}

// Plain attribute values have no inner structure to track.
Step TAttr(Context c, std::string_view s) { return {c, s.size()}; }

// Any '#' or '?' marks the query or fragment. Otherwise, non-space text marks the part before the
// query, but only while no part is known yet. E.g. "/a" gives kPreQuery, and a later "?b" gives
// kQueryOrFrag.
Step TURL(Context c, std::string_view s) {
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.url_part = URLPart::kQueryOrFrag;
  } else if (s.size() != EatWhiteSpace(s, 0) && c.url_part == URLPart::kNone) {
    c.url_part = URLPart::kPreQuery;
  }
  return {c, s.size()};
}

// Accepts ASCII identifier characters only; bytes of other characters end the scan.
bool IsJSIdentPart(char32_t r) {
  return r == '$' || r == '_' || (r >= '0' && r <= '9') || (r >= 'A' && r <= 'Z') ||
         (r >= 'a' && r <= 'z');
}

// Whether a "/" after js starts a regular expression or a division.
JSCtx NextJSCtx(std::string_view s, JSCtx preceding) {
  for (;;) {
    if (s.ends_with("\xE2\x80\xA8") || s.ends_with("\xE2\x80\xA9")) {
      s.remove_suffix(3);
    } else if (!s.empty() &&
               std::string_view("\t\n\f\r ").find(s.back()) != std::string_view::npos) {
      s.remove_suffix(1);
    } else {
      break;
    }
  }
  if (s.empty()) return preceding;
  char c = s.back();
  std::size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      // "++" and "--" end an operand; a lone "+" or "-" is an operator.
      std::size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      if ((n - start) % 2 == 1) return JSCtx::kRegexp;
      return JSCtx::kDivOp;
    }
    case '.':
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JSCtx::kDivOp;
      return JSCtx::kRegexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
      return JSCtx::kRegexp;
    default:
      break;
  }
  std::size_t j = n;
  while (j > 0 && IsJSIdentPart(static_cast<unsigned char>(s[j - 1]))) --j;
  static const char* const kRegexpPrecederKeywords[] = {
      "break", "case",       "continue", "delete", "do",  "else",   "finally",
      "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
  std::string_view word = s.substr(j);
  for (const char* k : kRegexpPrecederKeywords) {
    if (word == k) return JSCtx::kRegexp;
  }
  return JSCtx::kDivOp;
}

// Finds the first character that could open a string, comment or regexp, after updating the slash
// guess from the code before it. A division slash flips the guess to regexp, since an operand must
// follow. A slash the guess cannot settle is an error. The returned count includes the special
// characters, e.g. "//" consumes both.
Step TJS(Context c, std::string_view s) {
  std::size_t i = IndexAny(s, "\"`'/<-#");
  if (i == s.size()) {
    c.js_ctx = NextJSCtx(s, c.js_ctx);
    return {c, s.size()};
  }
  c.js_ctx = NextJSCtx(s.substr(0, i), c.js_ctx);
  switch (s[i]) {
    case '"':
      c.state = State::kJSDqStr;
      c.js_ctx = JSCtx::kRegexp;
      break;
    case '\'':
      c.state = State::kJSSqStr;
      c.js_ctx = JSCtx::kRegexp;
      break;
    case '`':
      c.state = State::kJSBqStr;
      c.js_ctx = JSCtx::kRegexp;
      break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::kJSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::kJSBlockCmt;
        ++i;
      } else if (c.js_ctx == JSCtx::kRegexp) {
        c.state = State::kJSRegexp;
      } else if (c.js_ctx == JSCtx::kDivOp) {
        c.js_ctx = JSCtx::kRegexp;
      } else {
        return {ErrorContext(
                    fmt::format("'/' could start a division or regexp: {}", Quote32(s.substr(i)))),
                s.size()};
      }
      break;
    case '<':
      // "<!--" and "-->" start line comments in scripts, for old browsers' sake.
      if (s.substr(i).starts_with(kCommentStart) && i + 3 < s.size()) {
        c.state = State::kJSHTMLOpenCmt;
        i += 3;
      }
      break;
    case '-':
      if (s.substr(i).starts_with(kCommentEnd) && i + 2 < s.size()) {
        c.state = State::kJSHTMLCloseCmt;
        i += 2;
      }
      break;
    case '#':
      if (i + 1 < s.size() && s[i + 1] == '!') {
        c.state = State::kJSLineCmt;
        ++i;
      }
      break;
  }
  return {c, i + 1};
}

// Reads a string, template literal or regexp body up to its unescaped closing character. A
// backslash skips the next byte, and a backslash as the last byte is an error. Closing a literal
// sets division, since a literal is an operand. E.g. after a double quote, a\"b" + closes at index
// 4 and consumes 5.
Step TJSDelimited(Context c, std::string_view s) {
  std::string_view specials = "\\\"";
  switch (c.state) {
    case State::kJSSqStr:
      specials = "\\'";
      break;
    case State::kJSBqStr:
      specials = "`\\";
      break;
    case State::kJSRegexp:
      specials = "\\/[]";
      break;
    default:
      break;
  }
  std::size_t k = 0;
  bool in_charset = false;
  for (;;) {
    std::size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        ++i;
        if (i == s.size()) {
          return {ErrorContext(
                      fmt::format("unfinished escape sequence in JS string: {}", gofmt::Quote(s))),
                  s.size()};
        }
        break;
      // '[' and ']' are specials only in regexps, and inside a class a '/' does not close the
      // body.
      case '[':
        in_charset = true;
        break;
      case ']':
        in_charset = false;
        break;
      case '/':
        // "</script" inside a regular expression does not end it; the
        // text is escaped later.
        if (i > 0 && i + 7 <= s.size() && Lower(s.substr(i - 1, 8)) == "</script") {
          ++i;
        } else if (!in_charset) {
          c.state = State::kJS;
          c.js_ctx = JSCtx::kDivOp;
          return {c, i + 1};
        }
        break;
      default:
        if (!in_charset) {
          c.state = State::kJS;
          c.js_ctx = JSCtx::kDivOp;
          return {c, i + 1};
        }
    }
    k = i + 1;
  }
  // A class still open at the end of the text is refused.
  if (in_charset) {
    return {ErrorContext(fmt::format("unfinished JS regexp charset: {}", gofmt::Quote(s))),
            s.size()};
  }
  return {c, s.size()};
}

Step TBlockCmt(Context c, std::string_view s) {
  std::size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = c.state == State::kJSBlockCmt ? State::kJS : State::kCSS;
  return {c, i + 2};
}

// CSS line comments end at newline, form feed or carriage return. The JS kinds, HTML-like ones
// included, end at newline, carriage return or either three-byte sequence that NextJSCtx also
// trims. npos is the largest size_t, so min keeps the nearest ending.
Step TLineCmt(Context c, std::string_view s) {
  std::size_t i;
  State end;
  if (c.state == State::kCSSLineCmt) {
    i = s.find_first_of("\n\f\r");
    end = State::kCSS;
  } else {
    i = s.find_first_of("\n\r");
    std::size_t ls = std::min(s.find("\xE2\x80\xA8"), s.find("\xE2\x80\xA9"));
    i = std::min(i, ls);
    end = State::kJS;
  }
  if (i == std::string_view::npos) return {c, s.size()};
  // The line terminator is not part of the comment.
  c.state = end;
  return {c, i};
}

// The keyword must not continue an identifier: e.g. "background:url" matches because ':' precedes
// it, but "myurl" does not.
bool EndsWithCSSKeyword(std::string_view b, std::string_view kw) {
  std::size_t i = b.size() >= kw.size() ? b.size() - kw.size() : std::string_view::npos;
  if (i == std::string_view::npos) return false;
  if (i != 0) {
    char r = b[i - 1];
    if (AsciiAlphaNum(r) || r == '-' || r == '_' || static_cast<unsigned char>(r) >= 0x80)
      return false;
  }
  return Lower(b.substr(i)) == kw;
}

// Only a '(' right after the url keyword, with space allowed between, enters a URL state. A quote
// after the '(' is consumed and picks the quoted form, e.g. "url( 'a" ends in kCSSSqURL with the
// quote consumed. Comments and strings are entered at their opening characters.
Step TCSS(Context c, std::string_view s) {
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && IsHTMLSpace(p.back())) p.remove_suffix(1);
        if (EndsWithCSSKeyword(p, "url")) {
          std::size_t j = EatWhiteSpace(s, i + 1);
          if (j != s.size() && s[j] == '"') {
            c.state = State::kCSSDqURL;
            ++j;
          } else if (j != s.size() && s[j] == '\'') {
            c.state = State::kCSSSqURL;
            ++j;
          } else {
            c.state = State::kCSSURL;
          }
          return {c, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            c.state = State::kCSSLineCmt;
            return {c, i + 2};
          }
          if (s[i + 1] == '*') {
            c.state = State::kCSSBlockCmt;
            return {c, i + 2};
          }
        }
        break;
      case '"':
        c.state = State::kCSSDqStr;
        return {c, i + 1};
      case '\'':
        c.state = State::kCSSSqStr;
        return {c, i + 1};
    }
    k = i + 1;
  }
}

// Reads a CSS string or url() body up to its unescaped end, which is consumed too; an unquoted url
// ends at a space or ')'. The text read is decoded with DecodeCSS and passed to TURL, so url_part
// also follows an escaped '?' or '#', in plain strings as well as URLs.
Step TCSSStr(Context c, std::string_view s) {
  std::string_view end_and_esc;
  switch (c.state) {
    case State::kCSSDqStr:
    case State::kCSSDqURL:
      end_and_esc = "\\\"";
      break;
    case State::kCSSSqStr:
    case State::kCSSSqURL:
      end_and_esc = "\\'";
      break;
    default:
      end_and_esc = "\\\t\n\f\r )";
      break;  // unquoted url(...)
  }
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find_first_of(end_and_esc, k);
    if (i == std::string_view::npos) {
      auto [c2, n] = TURL(c, DecodeCSS(s.substr(k)));
      (void)n;
      return {c2, s.size()};
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) {
        return {ErrorContext(
                    fmt::format("unfinished escape sequence in CSS string: {}", gofmt::Quote(s))),
                s.size()};
      }
    } else {
      c.state = State::kCSS;
      return {c, i + 1};
    }
    c = TURL(c, DecodeCSS(s.substr(0, i + 1))).first;
    k = i + 1;
  }
}

// Error and dead contexts absorb all later text unchanged, which keeps the first error.
Step TError(Context c, std::string_view s) { return {c, s.size()}; }

// Dispatches on the state; the final return covers a value outside the enumeration.
Step Transition(const Context& c, std::string_view s) {
  switch (c.state) {
    case State::kText:
      return TText(c, s);
    case State::kTag:
      return TTag(c, s);
    case State::kAttrName:
      return TAttrName(c, s);
    case State::kAfterName:
      return TAfterName(c, s);
    case State::kBeforeValue:
      return TBeforeValue(c, s);
    case State::kHTMLCmt:
      return THTMLCmt(c, s);
    case State::kRCDATA:
      return TSpecialTagEnd(c, s);
    case State::kAttr:
      return TAttr(c, s);
    case State::kURL:
    case State::kSrcset:
      return TURL(c, s);
    case State::kJS:
      return TJS(c, s);
    case State::kJSDqStr:
    case State::kJSSqStr:
    case State::kJSBqStr:
    case State::kJSRegexp:
      return TJSDelimited(c, s);
    case State::kJSBlockCmt:
    case State::kCSSBlockCmt:
      return TBlockCmt(c, s);
    case State::kJSLineCmt:
    case State::kJSHTMLOpenCmt:
    case State::kJSHTMLCloseCmt:
    case State::kCSSLineCmt:
      return TLineCmt(c, s);
    case State::kCSS:
      return TCSS(c, s);
    case State::kCSSDqStr:
    case State::kCSSSqStr:
    case State::kCSSDqURL:
    case State::kCSSSqURL:
    case State::kCSSURL:
      return TCSSStr(c, s);
    case State::kError:
    case State::kDead:
      return TError(c, s);
  }
  return TError(c, s);
}

// Decodes the character references of an attribute value.
std::string UnescapeHTML(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp;", "&"},         {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"apos;", "'"},
      {"nbsp;", "\xC2\xA0"}, {"amp", "&"}, {"lt", "<"},  {"gt", ">"},     {"quot", "\""},
  };
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    if (!rest.empty() && rest[0] == '#') {
      bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      std::size_t j = hex ? 2 : 1;
      std::size_t start = j;
      std::uint32_t v = 0;
      while (j < rest.size() && (hex ? std::isxdigit(static_cast<unsigned char>(rest[j]))
                                     : std::isdigit(static_cast<unsigned char>(rest[j])))) {
        char h = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[j])));
        std::uint32_t digit = static_cast<std::uint32_t>(h <= '9' ? h - '0' : h - 'a' + 10);
        v = std::min<std::uint32_t>(v * (hex ? 16 : 10) + digit, 0x110000);
        ++j;
      }
      if (j > start) {
        if (j < rest.size() && rest[j] == ';') ++j;
        AppendRune(out, v == 0 ? 0xFFFD : static_cast<char32_t>(v));
        i += 1 + j;
        continue;
      }
    } else {
      bool found = false;
      for (const auto& [name, text] : kNamed) {
        if (rest.starts_with(name)) {
          out += text;
          i += 1 + name.size();
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

// Builds an error-state context that holds a new shared EscapeError with the description, node and
// line.
Context ErrorContext(std::string description, const Node* node, int line) {
  Context c;
  c.state = State::kError;
  c.err = std::make_shared<EscapeError>(EscapeError{std::move(description), node, line});
  return c;
}

// The array is indexed by the enumerator's value, so it must follow State's order; the name tables
// below follow the same rule.
std::string StateName(State s) {
  static const char* const kNames[] = {
      "stateText",           "stateTag",         "stateAttrName",
      "stateAfterName",      "stateBeforeValue", "stateHTMLCmt",
      "stateRCDATA",         "stateAttr",        "stateURL",
      "stateSrcset",         "stateJS",          "stateJSDqStr",
      "stateJSSqStr",        "stateJSBqStr",     "stateJSRegexp",
      "stateJSBlockCmt",     "stateJSLineCmt",   "stateJSHTMLOpenCmt",
      "stateJSHTMLCloseCmt", "stateCSS",         "stateCSSDqStr",
      "stateCSSSqStr",       "stateCSSDqURL",    "stateCSSSqURL",
      "stateCSSURL",         "stateCSSBlockCmt", "stateCSSLineCmt",
      "stateError",          "stateDead"};
  return kNames[static_cast<int>(s)];
}

namespace {
const char* DelimName(Delim d) {
  static const char* const kNames[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote",
                                       "delimSpaceOrTagEnd"};
  return kNames[static_cast<int>(d)];
}
const char* URLPartName(URLPart u) {
  static const char* const kNames[] = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag",
                                       "urlPartUnknown"};
  return kNames[static_cast<int>(u)];
}
const char* JSCtxName(JSCtx j) {
  static const char* const kNames[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
  return kNames[static_cast<int>(j)];
}
const char* AttrName(Attr a) {
  static const char* const kNames[] = {"attrNone",  "attrScript", "attrScriptType",
                                       "attrStyle", "attrURL",    "attrSrcset"};
  return kNames[static_cast<int>(a)];
}
const char* ElementEnumName(Element e) {
  static const char* const kNames[] = {"elementNone", "elementScript", "elementStyle",
                                       "elementTextarea", "elementTitle"};
  return kNames[static_cast<int>(e)];
}
}  // namespace

// Lists every field by name inside braces, with "<nil>" when there is no error.
std::string ToString(const Context& c) {
  return fmt::format("{{{} {} {} {} {} {} {}}}", StateName(c.state), DelimName(c.delim),
                     URLPartName(c.url_part), JSCtxName(c.js_ctx), AttrName(c.attr),
                     ElementEnumName(c.element), c.err ? c.err->description : "<nil>");
}

// Gives a name that differs whenever the state, delimiter, URL part, slash guess, attribute or
// element differ, leaving out fields at their usual values; the text state keeps the plain name.
// E.g. t in kJS with kDivOp, and no delimiter, URL part, attribute or element, becomes
// t$htmltemplate_stateJS_jsCtxDivOp.
std::string Mangle(const Context& c, const std::string& name) {
  if (c.state == State::kText) return name;
  std::string s = name + "$htmltemplate_" + StateName(c.state);
  if (c.delim != Delim::kNone) s += std::string("_") + DelimName(c.delim);
  if (c.url_part != URLPart::kNone) s += std::string("_") + URLPartName(c.url_part);
  if (c.js_ctx != JSCtx::kRegexp) s += std::string("_") + JSCtxName(c.js_ctx);
  if (c.attr != Attr::kNone) s += std::string("_") + AttrName(c.attr);
  if (c.element != Element::kNone) s += std::string("_") + ElementEnumName(c.element);
  return s;
}

// Moves a context that sits between tag tokens into the state that an action's output would begin
// in.
Context Nudge(Context c) {
  switch (c.state) {
    case State::kTag:
      // In "<foo {{.}}" the action writes an attribute.
      c.state = State::kAttrName;
      break;
    case State::kBeforeValue:
      // In "<foo bar={{.}}" the action writes an unquoted value.
      c.state = AttrStartState(c.attr);
      c.delim = Delim::kSpaceOrTagEnd;
      c.attr = Attr::kNone;
      break;
    case State::kAfterName:
      // In "<foo bar {{.}}" the action writes an attribute name.
      c.state = State::kAttrName;
      c.attr = Attr::kNone;
      break;
    default:
      break;
  }
  return c;
}

// Matches the HTML comment state and every JS and CSS comment state.
bool IsComment(State s) {
  switch (s) {
    case State::kHTMLCmt:
    case State::kJSBlockCmt:
    case State::kJSLineCmt:
    case State::kJSHTMLOpenCmt:
    case State::kJSHTMLCloseCmt:
    case State::kCSSBlockCmt:
    case State::kCSSLineCmt:
      return true;
    default:
      return false;
  }
}

bool IsInScriptLiteral(State s) {
  return s == State::kJSDqStr || s == State::kJSSqStr || s == State::kJSBqStr ||
         s == State::kJSRegexp;
}

// Returns the context after the text and how much of it was consumed; the caller calls again with
// the rest. Outside attribute values the text is cut at a special element's end tag, and inside
// them at the value's end. E.g. in a double-quoted value, a" b consumes 2 bytes, the closing quote
// included, and returns kTag.
std::pair<Context, std::size_t> AfterText(const Context& c, std::string_view s) {
  if (c.delim == Delim::kNone) {
    auto [c1, i] = TSpecialTagEnd(c, s);
    // An end tag has been reached and everything before it consumed.
    if (i == 0) return {c1, 0};
    return Transition(c, s.substr(0, i));
  }
  // Inside an attribute value: find where it ends.
  std::string_view ends = c.delim == Delim::kDoubleQuote   ? "\""
                          : c.delim == Delim::kSingleQuote ? "'"
                                                           : " \t\n\f\r>";
  std::size_t i = IndexAny(s, ends);
  if (c.delim == Delim::kSpaceOrTagEnd) {
    // Browsers disagree on these in unquoted values.
    std::size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != std::string_view::npos) {
      return {ErrorContext(fmt::format("{} in unquoted attr: {}", gofmt::Quote(s.substr(j, 1)),
                                       gofmt::Quote(s.substr(0, i)))),
              s.size()};
    }
  }
  if (i == s.size()) {
    // Still inside the value: read it decoded, so that "&quot;" counts as a quote.
    std::string u = UnescapeHTML(s);
    Context cur = c;
    std::string_view rest = u;
    // Runs the transitions to the end here, because the caller is told all of s was consumed.
    while (!rest.empty()) {
      auto [c1, n] = Transition(cur, rest);
      cur = c1;
      rest.remove_prefix(n);
    }
    return {cur, s.size()};
  }
  Element element = c.element;
  // The value is lowercased, cut at ';' and trimmed. E.g. "text/JavaScript; charset=utf-8" becomes
  // text/javascript and keeps the script, while "text/template" drops the element, so the body
  // reads as text.
  if (c.state == State::kAttr && c.element == Element::kScript && c.attr == Attr::kScriptType) {
    // A script of a type other than JavaScript is not read as a script.
    std::string type = Lower(s.substr(0, i));
    if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
    while (!type.empty() && IsHTMLSpace(type.back())) type.pop_back();
    while (!type.empty() && IsHTMLSpace(type.front())) type.erase(type.begin());
    static const char* const kJSTypes[] = {"application/ecmascript",
                                           "application/javascript",
                                           "application/json",
                                           "application/ld+json",
                                           "application/x-ecmascript",
                                           "application/x-javascript",
                                           "module",
                                           "text/ecmascript",
                                           "text/javascript",
                                           "text/javascript1.0",
                                           "text/javascript1.1",
                                           "text/javascript1.2",
                                           "text/javascript1.3",
                                           "text/javascript1.4",
                                           "text/javascript1.5",
                                           "text/jscript",
                                           "text/livescript",
                                           "text/x-ecmascript",
                                           "text/x-javascript"};
    bool js = false;
    for (const char* t : kJSTypes) js = js || type == t;
    if (!js) element = Element::kNone;
  }
  // An unquoted value's terminator is left for the tag state to read.
  if (c.delim != Delim::kSpaceOrTagEnd) ++i;  // the closing quote
  // Leaving an attribute keeps only the state and the element.
  return {Context{.state = State::kTag, .element = element}, i};
}

// A data- prefix is stripped and the rest judged; a namespaced name is judged by its local part,
// except xmlns:* names, which are always URLs. Exact matches win, then names starting with on are
// script, then names containing src, uri or url are URLs. E.g. data-href and xlink:href are URLs,
// onclick is JS, and title is plain.
ContentType AttrType(std::string_view name) {
  if (name.starts_with("data-")) {
    // data-* attributes are judged by the rest of their name.
    name.remove_prefix(5);
  } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
    if (name.substr(0, colon) == "xmlns") return ContentType::kURL;
    name.remove_prefix(colon + 1);
  }
  using T = ContentType;
  // The attributes of HTML whose values are more than plain text, and the
  // plain ones that the guess below would take for addresses.
  static const std::pair<std::string_view, ContentType> kTypes[] = {
      {"accept-charset", T::kUnsafe}, {"action", T::kURL},       {"archive", T::kURL},
      {"async", T::kUnsafe},          {"background", T::kURL},   {"challenge", T::kUnsafe},
      {"charset", T::kUnsafe},        {"cite", T::kURL},         {"classid", T::kURL},
      {"codebase", T::kURL},          {"content", T::kUnsafe},   {"crossorigin", T::kUnsafe},
      {"data", T::kURL},              {"defer", T::kUnsafe},     {"enctype", T::kUnsafe},
      {"form", T::kUnsafe},           {"formaction", T::kURL},   {"formenctype", T::kUnsafe},
      {"formmethod", T::kUnsafe},     {"formnovalidate", T::kUnsafe},
      {"href", T::kURL},              {"http-equiv", T::kUnsafe}, {"icon", T::kURL},
      {"keytype", T::kUnsafe},        {"language", T::kUnsafe},  {"longdesc", T::kURL},
      {"manifest", T::kURL},          {"method", T::kUnsafe},    {"novalidate", T::kUnsafe},
      {"pattern", T::kUnsafe},        {"poster", T::kURL},       {"profile", T::kURL},
      {"rel", T::kUnsafe},            {"sandbox", T::kUnsafe},   {"src", T::kURL},
      {"srcdoc", T::kHTML},           {"srclang", T::kPlain},    {"srcset", T::kSrcset},
      {"style", T::kCSS},             {"type", T::kUnsafe},      {"usemap", T::kURL},
      {"value", T::kUnsafe},          {"xmlns", T::kURL},
  };
  for (const auto& [n, type] : kTypes) {
    if (name == n) return type;
  }
  if (name.starts_with("on")) return ContentType::kJS;
  // Custom attributes that look like they hold addresses are treated as URLs.
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos) {
    return ContentType::kURL;
  }
  return ContentType::kPlain;
}

// Decodes backslash escapes: up to six hex digits give a code point, any other escaped character
// stands for itself, and a trailing backslash is dropped. E.g. \41 b gives Ab, with the space
// after the escape swallowed.
std::string DecodeCSS(std::string_view s) {
  std::size_t i = s.find('\\');
  if (i == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    if (i + 1 >= s.size()) break;  // a trailing backslash is dropped
    std::size_t j = i + 1;
    std::uint32_t v = 0;
    while (j < s.size() && j < i + 7 && std::isxdigit(static_cast<unsigned char>(s[j]))) {
      char h = static_cast<char>(std::tolower(static_cast<unsigned char>(s[j])));
      v = v * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : h - 'a' + 10);
      ++j;
    }
    if (j == i + 1) {
      // "\x" stands for x.
      auto d = gofmt::DecodeRune(s.substr(j));
      out += s.substr(j, d.size == 0 ? 1 : d.size);
      i = j + (d.size == 0 ? 1 : d.size);
      continue;
    }
    // Six digits that pass the last character are read as five and a
    // digit, as the language's escaper reads them.
    if (v > 0x10FFFF) {
      // E.g. \110000 reads as 0x110000, which is too large, so it becomes 0x11000 and the last 0
      // is read again as a plain character.
      v >>= 4;
      --j;
    }
    AppendRune(out, static_cast<char32_t>(v));
    // One white-space character after a hex escape belongs to it.
    if (j < s.size() && (IsHTMLSpace(s[j]))) {
      // A CR LF pair counts as a single space.
      if (s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n') ++j;
      ++j;
    }
    i = j;
  }
  return out;
}

}  // namespace platform::tmpl::html
