#include "accountsconfig/json_syntax.h"

#include <fmt/format.h>

#include <vector>

namespace accountsconfig {
namespace {

constexpr std::size_t kMaxNestingDepth = 10000;

enum class Container { kObjectKey, kObjectValue, kArray };

enum class State {
  kBeginValue,
  kBeginValueOrEmpty,
  kBeginStringOrEmpty,
  kBeginString,
  kEndValue,
  kEndTop,
  kInString,
  kInStringEsc,
  kInStringEscU,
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

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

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
  s += static_cast<char>(0xC0 | (c >> 6));
  s += static_cast<char>(0x80 | (c & 0x3F));
  return s + "'";
}

class Scanner {
 public:
  // Feeds one byte; false when it is an error (message_ says which).
  bool Step(unsigned char c) {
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
          if (c == '"') {
            state_ = State::kEndValue;
            return true;
          }
          if (c == '\\') {
            state_ = State::kInStringEsc;
            return true;
          }
          if (c < 0x20) return Fail(c, "in string literal");
          return true;
        case State::kInStringEsc:
          switch (c) {
            case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
              state_ = State::kInString;
              return true;
            case 'u':
              hex_left_ = 4;
              state_ = State::kInStringEscU;
              return true;
            default:
              return Fail(c, "in string escape code");
          }
        case State::kInStringEscU:
          if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
          if (--hex_left_ == 0) state_ = State::kInString;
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
    if (state_ == State::kEndTop) return true;
    if (!Step(' ')) return false;
    return state_ == State::kEndTop;
  }

  const std::string& message() const { return message_; }

 private:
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

  State state_ = State::kBeginValue;
  std::vector<Container> stack_;
  std::string_view literal_;
  std::size_t literal_pos_ = 0;
  int hex_left_ = 0;
  std::string message_;
};

}  // namespace

std::optional<JSONSyntaxError> CheckJSONSyntax(std::string_view text) {
  Scanner scanner;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!scanner.Step(static_cast<unsigned char>(text[i]))) {
      return JSONSyntaxError{scanner.message(), i + 1};
    }
  }
  if (!scanner.AtEnd()) return JSONSyntaxError{"unexpected end of JSON input", text.size()};
  return std::nullopt;
}

}  // namespace accountsconfig
