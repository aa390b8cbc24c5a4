/*
 * Checks that a text is one well-formed JSON value, optionally surrounded by white space, without
 * building any values. CheckJSONSyntax feeds the text byte by byte to a Scanner, a state machine
 * that keeps the current token state plus a stack of open arrays and objects, and stops at the
 * first byte Step rejects. That rejection yields a message naming the byte through QuoteChar and
 * the 1-based position of that byte. Numbers have no closing byte, so the byte after a number is
 * handed back to the end-of-value state, and AtEnd feeds one space so a number that is still open
 * can finish.
 */
#include "accountsconfig/json_syntax.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "platform/utf8.h"

namespace accountsconfig {
namespace {

// Push rejects the 10001st open bracket or brace, so 10000 levels of nesting still pass.
constexpr std::size_t kMaxNestingDepth = 10000;

// kObjectKey means a key was read and a ':' is due next. kObjectValue means a value was read and a
// ',' or '}' is due. kArray accepts ',' or ']' after each element.
enum class Container { kObjectKey, kObjectValue, kArray };

enum class State {
  kBeginValue,
  // These two "OrEmpty" states come right after '[' or '{' and are the only places an immediate
  // close is accepted. That is why "[]" and "{}" pass but "[1,]" and "{"a":1,}" fail.
  kBeginValueOrEmpty,
  kBeginStringOrEmpty,
  kBeginString,
  kEndValue,
  kEndTop,
  kInString,
  kInStringEsc,
  kInStringEscU,
  kInStringUTF8,           // inside a multi-byte UTF-8 sequence
  kAfterHighSurrogate,     // a \uD800-\uDBFF escape, a "\" must follow
  kAfterHighSurrogateEsc,  // ... then a "u"
  kNeg,
  kZero,
  kDigits,
  kDot,
  kDotDigits,
  kExp,
  kExpSign,
  kExpDigits,
  kLiteral,
};

// Only the four JSON white space bytes count here, so a vertical tab or form feed between tokens
// is an error.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  // Or-ing 0x20 turns 'A'-'F' into 'a'-'f', so both cases map to 10-15; for example 'B' becomes
  // 'b' and gives 11.
  return (c | 0x20) - 'a' + 10;
}

// Renders a byte for an error message, inside single quotes. The quote characters get their own
// forms, and control bytes use C escapes such as '\n' or hex such as '\x01'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (c < 0x80) return fmt::format("'\\x{:02x}'", c);
  // A byte above 0x7f stands for the Latin-1 character of that value.
  std::string s = "'";
  // Re-encodes the byte as two UTF-8 bytes so the message stays valid text. For example 0xE9 gives
  // 0xC0|0x03 = 0xC3 and 0x80|0x29 = 0xA9.
  s += static_cast<char>(0xC0 | (c >> 6));
  s += static_cast<char>(0x80 | (c & 0x3F));
  return s + "'";
}

class Scanner {
 public:
  // Feeds one byte; false when it is an error (message_ says which).
  bool Step(unsigned char c) {
    // The loop repeats only when a number state switches to kEndValue with `continue`. That way
    // the same byte (',', ']', '}' or a space) is judged as what follows the number; for "[1]" the
    // ']' ends the number and then closes the array.
    for (;;) {
      switch (state_) {
        case State::kBeginValueOrEmpty:
          if (IsSpace(c)) return true;
          if (c == ']') return Pop();
          [[fallthrough]];
        case State::kBeginValue:
          if (IsSpace(c)) return true;
          return BeginValue(c);
        case State::kBeginStringOrEmpty:
          if (IsSpace(c)) return true;
          if (c == '}') {
            // Closes the empty object "{}": Pop removes this entry and then picks kEndTop or
            // kEndValue depending on what is still open.
            stack_.back() = Container::kObjectValue;
            return Pop();
          }
          [[fallthrough]];
        case State::kBeginString:
          if (IsSpace(c)) return true;
          if (c == '"') {
            state_ = State::kInString;
            return true;
          }
          return Fail(c, "looking for beginning of object key string");
        case State::kEndValue:
          return EndValue(c);
        case State::kEndTop:
          if (IsSpace(c)) return true;
          return Fail(c, "after top-level value");
        case State::kInString:
          return InString(c);
        case State::kInStringEsc:
          return InStringEscape(c);
        case State::kInStringEscU:
          return InHexEscape(c);
        case State::kInStringUTF8:
          return InUTF8Sequence(c);
        case State::kAfterHighSurrogate:
          if (c != '\\')
            return Fail(c, "after \\u high surrogate escape (expecting a low surrogate)");
          state_ = State::kAfterHighSurrogateEsc;
          return true;
        case State::kAfterHighSurrogateEsc:
          if (c != 'u')
            return Fail(c, "after \\u high surrogate escape (expecting a low surrogate)");
          StartHexEscape(/*low_surrogate=*/true);
          return true;
        case State::kNeg:
          if (c == '0') {
            state_ = State::kZero;
            return true;
          }
          if (IsDigit(c)) {
            state_ = State::kDigits;
            return true;
          }
          return Fail(c, "in numeric literal");
        case State::kDigits:
          if (IsDigit(c)) return true;
          [[fallthrough]];
        case State::kZero:
          if (c == '.') {
            state_ = State::kDot;
            return true;
          }
          if (c == 'e' || c == 'E') {
            state_ = State::kExp;
            return true;
          }
          state_ = State::kEndValue;
          continue;  // the byte belongs to what follows the number
        case State::kDot:
          if (IsDigit(c)) {
            state_ = State::kDotDigits;
            return true;
          }
          return Fail(c, "after decimal point in numeric literal");
        case State::kDotDigits:
          if (IsDigit(c)) return true;
          if (c == 'e' || c == 'E') {
            state_ = State::kExp;
            return true;
          }
          state_ = State::kEndValue;
          continue;
        case State::kExp:
          if (c == '+' || c == '-') {
            state_ = State::kExpSign;
            return true;
          }
          [[fallthrough]];
        case State::kExpSign:
          if (IsDigit(c)) {
            state_ = State::kExpDigits;
            return true;
          }
          return Fail(c, "in exponent of numeric literal");
        case State::kExpDigits:
          if (IsDigit(c)) return true;
          state_ = State::kEndValue;
          continue;
        case State::kLiteral:
          // literal_pos_ starts at 1 because BeginValue already consumed the first letter; "nul}"
          // fails at '}' with "(expecting 'l')".
          if (c != literal_[literal_pos_]) {
            return Fail(c, fmt::format("in literal {} (expecting '{}')", literal_,
                                       literal_[literal_pos_]));
          }
          if (++literal_pos_ == literal_.size()) state_ = State::kEndValue;
          return true;
      }
    }
  }

  // True when the text may end here.
  bool AtEnd() {
    // Feeding a space ends any open number: "12" leaves kDigits, the space moves it to kEndValue
    // and then kEndTop, so it is accepted. "1." is still in kDot, the space fails, and the caller
    // reports an unexpected end. Empty or all-space text stays in kBeginValue and also fails.
    if (state_ == State::kEndTop) return true;
    if (!Step(' ')) return false;
    return state_ == State::kEndTop;
  }

  const std::string& message() const { return message_; }

 private:
  // String bytes are checked as the reader checks them: well-formed UTF-8
  // (no overlong forms, no encoded surrogates, nothing above U+10FFFF) and
  // \u escapes whose surrogates come in pairs.
  bool InString(unsigned char c) {
    if (c == '"') {
      state_ = State::kEndValue;
      return true;
    }
    if (c == '\\') {
      state_ = State::kInStringEsc;
      return true;
    }
    if (c < 0x20) return Fail(c, "in string literal");
    if (c < 0x80) return true;
    // The first byte fixes the length and the range of the second byte.
    const std::optional<platform::utf8::Lead> lead = platform::utf8::LeadOf(c);
    if (!lead) return FailUTF8(c);
    // utf8_left_ counts the continuation bytes still due. The first continuation byte must lie
    // within the lead's lo..hi range, and InUTF8Sequence then widens that range to the plain
    // continuation range for any further bytes.
    utf8_left_ = static_cast<int>(lead->size) - 1;
    utf8_lo_ = lead->lo;
    utf8_hi_ = lead->hi;
    state_ = State::kInStringUTF8;
    return true;
  }

  bool InUTF8Sequence(unsigned char c) {
    if (c < utf8_lo_ || c > utf8_hi_) return FailUTF8(c);
    utf8_lo_ = platform::utf8::kContinuationLo;
    utf8_hi_ = platform::utf8::kContinuationHi;
    if (--utf8_left_ == 0) state_ = State::kInString;
    return true;
  }

  bool InStringEscape(unsigned char c) {
    switch (c) {
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case '\\':
      case '/':
      case '"':
        state_ = State::kInString;
        return true;
      case 'u':
        StartHexEscape(/*low_surrogate=*/false);
        return true;
      default:
        return Fail(c, "in string escape code");
    }
  }

  void StartHexEscape(bool low_surrogate) {
    hex_left_ = 4;
    hex_value_ = 0;
    want_low_surrogate_ = low_surrogate;
    state_ = State::kInStringEscU;
  }

  bool InHexEscape(unsigned char c) {
    if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
    hex_value_ = hex_value_ * 16 + HexValue(c);
    if (--hex_left_ > 0) return true;
    const bool high = hex_value_ >= 0xD800 && hex_value_ <= 0xDBFF;
    const bool low = hex_value_ >= 0xDC00 && hex_value_ <= 0xDFFF;
    if (want_low_surrogate_ && !low) {
      return Fail(c, "in \\u low surrogate escape (expecting \\uDC00 to \\uDFFF)");
    }
    if (!want_low_surrogate_ && low) {
      return Fail(c, "in \\u hexadecimal character escape (a low surrogate without a high one)");
    }
    state_ = !want_low_surrogate_ && high ? State::kAfterHighSurrogate : State::kInString;
    return true;
  }

  bool FailUTF8(unsigned char c) {
    message_ = fmt::format("invalid UTF-8 byte {:#04x} in string literal", c);
    return false;
  }

  bool BeginValue(unsigned char c) {
    switch (c) {
      case '{':
        state_ = State::kBeginStringOrEmpty;
        return Push(Container::kObjectKey);
      case '[':
        state_ = State::kBeginValueOrEmpty;
        return Push(Container::kArray);
      case '"':
        state_ = State::kInString;
        return true;
      case '-':
        state_ = State::kNeg;
        return true;
      case '0':
        state_ = State::kZero;
        return true;
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (c >= '1' && c <= '9') {
          state_ = State::kDigits;
          return true;
        }
        return Fail(c, "looking for beginning of value");
    }
  }

  bool Literal(std::string_view word) {
    literal_ = word;
    literal_pos_ = 1;
    state_ = State::kLiteral;
    return true;
  }

  // With no open container, the value just ended was the whole top-level value. Only white space
  // may follow it.
  bool EndValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = State::kEndTop;
      if (IsSpace(c)) return true;
      return Fail(c, "after top-level value");
    }
    if (IsSpace(c)) return true;
    switch (stack_.back()) {
      case Container::kObjectKey:
        if (c == ':') {
          stack_.back() = Container::kObjectValue;
          state_ = State::kBeginValue;
          return true;
        }
        return Fail(c, "after object key");
      case Container::kObjectValue:
        if (c == ',') {
          stack_.back() = Container::kObjectKey;
          state_ = State::kBeginString;
          return true;
        }
        if (c == '}') return Pop();
        return Fail(c, "after object key:value pair");
      case Container::kArray:
        if (c == ',') {
          state_ = State::kBeginValue;
          return true;
        }
        if (c == ']') return Pop();
        return Fail(c, "after array element");
    }
    return false;
  }

  bool Push(Container c) {
    stack_.push_back(c);
    // The container is pushed before the depth check, so the limit counts the new level as well.
    if (stack_.size() > kMaxNestingDepth) {
      message_ = "exceeded max depth";
      return false;
    }
    return true;
  }

  bool Pop() {
    stack_.pop_back();
    state_ = stack_.empty() ? State::kEndTop : State::kEndValue;
    return true;
  }

  bool Fail(unsigned char c, std::string_view context) {
    message_ = fmt::format("invalid character {} {}", QuoteChar(c), context);
    return false;
  }

  // The scanner starts expecting a value, so leading white space is skipped and the first other
  // byte must begin a value.
  State state_ = State::kBeginValue;
  std::vector<Container> stack_;
  // Always points at one of the string literals passed by BeginValue, so it never dangles.
  std::string_view literal_;
  std::size_t literal_pos_ = 0;
  int hex_left_ = 0;
  unsigned hex_value_ = 0;
  bool want_low_surrogate_ = false;
  int utf8_left_ = 0;
  unsigned char utf8_lo_ = platform::utf8::kContinuationLo;
  unsigned char utf8_hi_ = platform::utf8::kContinuationHi;
  std::string message_;
};

}  // namespace

std::optional<JSONSyntaxError> CheckJSONSyntax(std::string_view text) {
  Scanner scanner;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!scanner.Step(static_cast<unsigned char>(text[i]))) {
      // The position is i + 1, the 1-based place of the rejected byte; "[1,]" fails at ']' with
      // position 4 and "looking for beginning of value".
      return JSONSyntaxError{scanner.message(), i + 1};
    }
  }
  // An unfinished text is reported at its full length, which is 0 for empty input.
  if (!scanner.AtEnd()) return JSONSyntaxError{"unexpected end of JSON input", text.size()};
  return std::nullopt;
}

}  // namespace accountsconfig
