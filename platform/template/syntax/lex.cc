/*
 * Turns a template's text into a flat vector of tokens in a single forward pass. Run calls LexText
 * repeatedly: it emits the text before the next "{{" and passes control to LexLeftDelim, which
 * either skips a comment or emits the delimiter and loops in LexInsideAction until the closing
 * "}}". Each step returns true to go on with more text, and false once it has pushed the final
 * kEOF or kError token. The steps share the read position pos_, the start of the current token
 * start_, the width of the last decoded rune (used by Backup), the paren depth of the open action,
 * and a line counter that only moves forward.
 */
#include "platform/template/syntax/lex.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <map>

#include "platform/gofmt/gofmt.h"

namespace platform::tmpl {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr std::size_t kTrimMarkerLen = 2;  // "- " or " -"

// Only these four ASCII bytes count as space, both for trimming text and for kSpace tokens inside
// actions.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The dash must be followed by a space, so "{{-3}}" lexes as the number -3 and not as a trim
// marker.
bool HasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpace(s[1]); }
bool HasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && IsSpace(s[0]) && s[1] == '-';
}

// The map is allocated once and never destroyed. std::less<> lets find take the string_view word
// without building a std::string. true and false are not listed here; LexIdentifier turns them
// into kBool.
const std::map<std::string, Tok, std::less<>>& Keywords() {
  static const auto* const kKeys = new std::map<std::string, Tok, std::less<>>{
      {".", Tok::kDot},
      {"block", Tok::kBlock},
      {"break", Tok::kBreak},
      {"continue", Tok::kContinue},
      {"define", Tok::kDefine},
      {"else", Tok::kElse},
      {"end", Tok::kEnd},
      {"if", Tok::kIf},
      {"range", Tok::kRange},
      {"nil", Tok::kNil},
      {"template", Tok::kTemplate},
      {"with", Tok::kWith},
  };
  return *kKeys;
}

// "%#U" of a character: U+0023 '#'.
std::string RuneString(char32_t r) {
  std::string s = fmt::format("U+{:04X}", static_cast<std::uint32_t>(r));
  // A character that is not printable is shown by its code point alone, with no quoted form after
  // it.
  if (gofmt::IsPrint(r)) {
    s += " '";
    AppendRune(s, r);
    s += "'";
  }
  return s;
}

class Lexer {
 public:
  // Only a view of the text is kept, so the text must outlive the Lexer; each Token copies its own
  // text.
  explicit Lexer(std::string_view text) : in_(text) {}

  // Every path that returns false has just pushed kEOF or kError, so the list always ends with
  // exactly one of them.
  std::vector<Token> Run() {
    while (LexText()) {
    }
    return std::move(out_);
  }

 private:
  // A sentinel above U+10FFFF, so no decoded rune can be equal to it.
  static constexpr char32_t kEOF = 0xFFFFFFFF;

  // Newlines are counted from line_pos_ up to pos and the scan never goes back. For "a\nb",
  // LineAt(2) is 2, and a later call with an earlier pos still returns 2.
  int LineAt(std::size_t pos) {
    // Lines are counted incrementally: tokens come in order.
    while (line_pos_ < pos && line_pos_ < in_.size()) {
      if (in_[line_pos_++] == '\n') ++line_;
    }
    return line_;
  }

  void Emit(Tok type, std::size_t start, std::size_t end) {
    out_.push_back({type, start, std::string(in_.substr(start, end - start)), LineAt(start)});
  }

  // The message becomes the token text, positioned at the current token's start; returning false
  // stops Run.
  bool Error(std::string message) {
    out_.push_back({Tok::kError, start_, std::move(message), LineAt(start_)});
    return false;
  }

  char32_t Peek() const {
    if (pos_ >= in_.size()) return kEOF;
    return gofmt::DecodeRune(in_.substr(pos_)).rune;
  }
  // The width is recorded so Backup can undo exactly one rune. At the end the width is 0, so
  // Backup after kEOF does not move.
  char32_t Next() {
    if (pos_ >= in_.size()) {
      last_width_ = 0;
      return kEOF;
    }
    auto d = gofmt::DecodeRune(in_.substr(pos_));
    last_width_ = d.size;
    pos_ += d.size;
    return d.rune;
  }
  void Backup() { pos_ -= last_width_; }

  // kEOF is tested before the ICU calls because it is not a valid code point.
  static bool IsAlphaNumeric(char32_t r) {
    if (r == '_') return true;
    if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
    if (r == kEOF) return false;
    return u_isalpha(static_cast<UChar32>(r)) || u_isdigit(static_cast<UChar32>(r));
  }

  // Accepts either " -}}" (and sets trim) or a plain "}}", without moving pos_.
  bool AtRightDelim(bool& trim) const {
    std::string_view rest = in_.substr(pos_);
    if (HasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
      trim = true;
      return true;
    }
    trim = false;
    return rest.starts_with(kRightDelim);
  }

  // Says whether a word may end here: ASCII space, end of input, one of the listed punctuation
  // bytes, or "}}". A " -}}" counts because it begins with a space.
  bool AtTerminator() const {
    char32_t r = Peek();
    if (r != kEOF && r < 0x80 && IsSpace(static_cast<char>(r))) return true;
    switch (r) {
      case kEOF:
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
      default:
        return in_.substr(pos_).starts_with(kRightDelim);
    }
  }

  // Text up to the next action; false at the end of input or on an error.
  bool LexText() {
    start_ = pos_;
    std::size_t x = in_.find(kLeftDelim, pos_);
    if (x == std::string_view::npos) {
      if (pos_ < in_.size()) Emit(Tok::kText, pos_, in_.size());
      pos_ = in_.size();
      out_.push_back({Tok::kEOF, pos_, "", LineAt(pos_)});
      return false;
    }
    std::size_t end = x;
    // With "{{- ", the whitespace just before the delimiter is cut from the text, so "a \n{{- x}}"
    // gives the text "a".
    if (HasLeftTrimMarker(in_.substr(x + kLeftDelim.size()))) {
      while (end > pos_ && IsSpace(in_[end - 1])) --end;
    }
    // When the text is empty, for example when two actions touch, no kText token is made.
    if (end > pos_) Emit(Tok::kText, pos_, end);
    pos_ = x;
    return LexLeftDelim();
  }

  // The left trim was already applied by LexText, so here the marker is only stepped over. A
  // comment produces no tokens at all.
  bool LexLeftDelim() {
    std::size_t delim = pos_;
    pos_ += kLeftDelim.size();
    bool trim = HasLeftTrimMarker(in_.substr(pos_));
    std::size_t after = trim ? kTrimMarkerLen : 0;
    if (in_.substr(pos_ + after).starts_with(kLeftComment)) {
      pos_ += after;
      start_ = pos_;
      return LexComment();
    }
    Emit(Tok::kLeftDelim, delim, pos_);
    pos_ += after;
    // The depth starts at zero for each action, so parens never carry over from one action into
    // the next.
    paren_depth_ = 0;
    return LexInsideAction();
  }

  bool LexComment() {
    pos_ += kLeftComment.size();
    std::size_t x = in_.find(kRightComment, pos_);
    if (x == std::string_view::npos) return Error("unclosed comment");
    pos_ = x + kRightComment.size();
    bool trim = false;
    if (!AtRightDelim(trim)) return Error("comment ends before closing delimiter");
    if (trim) pos_ += kTrimMarkerLen;
    pos_ += kRightDelim.size();
    if (trim) SkipLeadingSpace();
    return true;
  }

  void SkipLeadingSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  // The token covers only "}}", without the trim marker. A right trim then drops the whitespace
  // that starts the following text.
  bool LexRightDelim(bool trim) {
    if (trim) pos_ += kTrimMarkerLen;
    std::size_t start = pos_;
    pos_ += kRightDelim.size();
    Emit(Tok::kRightDelim, start, pos_);
    if (trim) SkipLeadingSpace();
    return true;
  }

  bool LexInsideAction() {
    for (;;) {
      start_ = pos_;
      bool trim = false;
      // The delimiter is checked before any rune is read, so the space in " -}}" is not taken as a
      // space token.
      if (AtRightDelim(trim)) {
        if (paren_depth_ == 0) return LexRightDelim(trim);
        return Error("unclosed left paren");
      }
      char32_t r = Next();
      if (r == kEOF) return Error("unclosed action");
      if (r < 0x80 && IsSpace(static_cast<char>(r))) {
        Backup();
        LexSpace();
        continue;
      }
      bool ok = true;
      switch (r) {
        case '=':
          Emit(Tok::kAssign, start_, pos_);
          continue;
        case ':':
          // A lone ':' is an error, because ':' is only valid as the start of ":=".
          if (Next() != '=') return Error("expected :=");
          Emit(Tok::kDeclare, start_, pos_);
          continue;
        case '|':
          Emit(Tok::kPipe, start_, pos_);
          continue;
        case '"':
          ok = LexQuoted('"', Tok::kString, "unterminated quoted string");
          break;
        case '`':
          ok = LexRawQuote();
          break;
        case '$':
          ok = LexFieldOrVariable(Tok::kVariable);
          break;
        case '\'':
          ok = LexQuoted('\'', Tok::kCharConstant, "unterminated character constant");
          break;
        case '(':
          // "}}" reached with an open paren and a ')' with no matching '(' are both errors, so
          // parens always balance within one action.
          ++paren_depth_;
          Emit(Tok::kLeftParen, start_, pos_);
          continue;
        case ')':
          if (--paren_depth_ < 0) return Error("unexpected right paren");
          Emit(Tok::kRightParen, start_, pos_);
          continue;
        default:
          // A '.' followed by a digit begins a number such as ".5"; any other '.' begins a field
          // or is the bare dot.
          if (r == '.' && !(pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9')) {
            ok = LexFieldOrVariable(Tok::kField);
          } else if (r == '.' || r == '+' || r == '-' || (r >= '0' && r <= '9')) {
            // Backup returns the sign, dot or first digit so that ScanNumber sees the whole
            // literal.
            Backup();
            ok = LexNumber();
          } else if (IsAlphaNumeric(r)) {
            Backup();
            ok = LexIdentifier();
          } else if (r < 0x7F && r >= 0x20) {
            Emit(Tok::kChar, start_, pos_);
            continue;
          } else {
            return Error(fmt::format("unrecognized character in action: {}", RuneString(r)));
          }
      }
      if (!ok) return false;
    }
  }

  // The last space of a run that is followed by "-}}" is left for AtRightDelim. For "x  -}}" one
  // space token is emitted; for "x -}}" the run is that single space, so no token is emitted.
  void LexSpace() {
    std::size_t n = 0;
    while (pos_ < in_.size() && IsSpace(in_[pos_])) {
      ++pos_;
      ++n;
    }
    // A space before "-}}" belongs to the trim marker.
    if (HasRightTrimMarker(in_.substr(pos_ - 1)) &&
        in_.substr(pos_ - 1 + kTrimMarkerLen).starts_with(kRightDelim)) {
      --pos_;
      if (n == 1) return;
    }
    Emit(Tok::kSpace, start_, pos_);
  }

  // A word must end at a terminator, so "foo#" fails with "bad character U+0023 '#'". Only the
  // ASCII and ICU letter and digit tests decide what a word is.
  bool LexIdentifier() {
    for (;;) {
      char32_t r = Next();
      if (IsAlphaNumeric(r)) continue;
      if (r != kEOF) Backup();
      std::string_view word = in_.substr(start_, pos_ - start_);
      if (!AtTerminator()) return Error(fmt::format("bad character {}", RuneString(Peek())));
      auto it = Keywords().find(word);
      if (it != Keywords().end()) {
        Emit(it->second, start_, pos_);
      } else if (word == "true" || word == "false") {
        Emit(Tok::kBool, start_, pos_);
      } else {
        Emit(Tok::kIdentifier, start_, pos_);
      }
      return true;
    }
  }

  // pos_ is just past the '.' or '$'. A terminator right there makes "$" a kVariable and "." a
  // kDot. Since '.' is a terminator, ".a.b" lexes as two kField tokens and "$x.y" lexes as "$x"
  // then ".y".
  bool LexFieldOrVariable(Tok type) {
    if (AtTerminator()) {
      Emit(type == Tok::kVariable ? Tok::kVariable : Tok::kDot, start_, pos_);
      return true;
    }
    char32_t r;
    for (;;) {
      r = Next();
      if (!IsAlphaNumeric(r)) {
        if (r != kEOF) Backup();
        break;
      }
    }
    if (!AtTerminator()) return Error(fmt::format("bad character {}", RuneString(Peek())));
    Emit(type, start_, pos_);
    return true;
  }

  // A '...' or "..." literal, whose backslash escapes the parser reads.
  bool LexQuoted(char32_t quote, Tok type, const char* unterminated) {
    for (;;) {
      char32_t r = Next();
      // A backslash consumes the next rune, so \" does not close the literal. A backslash before a
      // newline or the end of input falls through to the error.
      if (r == '\\') {
        r = Next();
        if (r != kEOF && r != '\n') continue;
      }
      if (r == kEOF || r == '\n') return Error(unterminated);
      if (r == quote) break;
    }
    Emit(type, start_, pos_);
    return true;
  }

  bool LexRawQuote() {
    // Raw strings may span lines and have no escapes; the first following backquote closes them.
    std::size_t close = in_.find('`', pos_);
    if (close == std::string_view::npos) return Error("unterminated raw quoted string");
    pos_ = close + 1;
    Emit(Tok::kRawString, start_, pos_);
    return true;
  }

  bool Accept(std::string_view valid) {
    if (pos_ < in_.size() && valid.find(in_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  void AcceptRun(std::string_view valid) {
    while (Accept(valid)) {
    }
  }

  // Only the shape of a number is scanned here. The digit set follows a 0x, 0o or 0b prefix. An
  // 'e' exponent is allowed only with the decimal set (size 11) and a 'p' exponent only with the
  // hex set (size 23). Whether the underscores and digits are valid is left to the parser.
  bool ScanNumber() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (Accept("oO")) {
        digits = "01234567_";
      } else if (Accept("bB")) {
        digits = "01_";
      }
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    Accept("i");
    // A letter or digit that follows is consumed so that it shows in the message: "12abc" reports
    // bad number syntax for the quoted "12a".
    if (IsAlphaNumeric(Peek())) {
      Next();
      return false;
    }
    return true;
  }

  bool LexNumber() {
    if (!ScanNumber()) {
      return Error(
          fmt::format("bad number syntax: {}", gofmt::Quote(in_.substr(start_, pos_ - start_))));
    }
    // A sign right after a number starts an imaginary part, and the whole must end in 'i': "1+2i"
    // is kComplex, while "1+2" is an error.
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) {
      if (!ScanNumber() || in_[pos_ - 1] != 'i') {
        return Error(
            fmt::format("bad number syntax: {}", gofmt::Quote(in_.substr(start_, pos_ - start_))));
      }
      Emit(Tok::kComplex, start_, pos_);
      return true;
    }
    Emit(Tok::kNumber, start_, pos_);
    return true;
  }

  // The text being lexed; pos_ is the next byte to read, and start_ is where the current token
  // began.
  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  std::size_t last_width_ = 0;
  int paren_depth_ = 0;
  // Progress of LineAt: bytes before line_pos_ have been counted, giving line_.
  std::size_t line_pos_ = 0;
  int line_ = 1;
  std::vector<Token> out_;
};

}  // namespace

// Writes 1 to 4 bytes, depending on the range. For example U+00E9 becomes 0xC3 0xA9.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::vector<Token> Lex(std::string_view text) { return Lexer(text).Run(); }

std::string TokenString(const Token& t) {
  if (t.type == Tok::kEOF) return "EOF";
  if (t.type == Tok::kError) return t.text;
  // Every keyword follows kBlock in Tok, so this one test finds keywords and shows them in angle
  // brackets.
  if (t.type >= Tok::kBlock) return "<" + t.text + ">";
  if (gofmt::RuneCount(t.text) > 10) {
    // "%.10q...": the quoted form of the first ten characters.
    std::size_t i = 0;
    // Ten decoded runes are counted, not ten bytes. A zero decode size is stepped over as one
    // byte, so the loop always moves forward.
    for (int n = 0; n < 10 && i < t.text.size(); ++n) {
      std::size_t size = gofmt::DecodeRune(std::string_view(t.text).substr(i)).size;
      i += size == 0 ? 1 : size;
    }
    return gofmt::Quote(std::string_view(t.text).substr(0, i)) + "...";
  }
  return gofmt::Quote(t.text);
}

}  // namespace platform::tmpl
