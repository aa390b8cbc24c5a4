/*
 * Implements FlagSet and the strconv-style integer and boolean parsing its options use. Each
 * option is a heap-held Flag in a map ordered by name. String, Int and Bool store the default and
 * its text, then hand back a pointer into that Flag. Parse reverses the arguments so that back()
 * is the next one, calls parseOne until it signals done or fails, and keeps what is left as Args.
 * DefaultsText walks the map in name order to build the help text.
 */
#include "platform/flags/flags.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>

#include "platform/gofmt/gofmt.h"

namespace platform::flags {
namespace {

Error parseError() { return Error::New("parse error"); }
Error rangeError() { return Error::New("value out of range"); }

// Setting bit 0x20 lowers an ASCII capital. No non-letter maps into 'a'..'z', so comparing the
// result against letters is exact.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // saw holds what came last: '^' for the start, '0' for a digit or base prefix, '_' for an
  // underscore, and '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // After a 0b, 0o or 0x prefix an underscore may follow at once, so "0x_1f" is accepted. Only 0x
  // lets a..f count as digits here.
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after an underscore is rejected, and so is an underscore at the start or
    // the end. Other characters are left for the caller to reject.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Magnitude with base detection; false in `range_ok` on overflow.
Result<std::uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return Fail(parseError());
  const std::string_view whole = s;
  int base = 10;
  // 0b, 0o and 0x need at least one more character. So "0x" takes the plain-octal branch and fails
  // on 'x'. A lone leading 0 means octal, so "017" gives 15 and "08" fails.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  bool overflow = false;
  std::uint64_t n = 0;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Every digit is checked against the base even after overflow, so a bad digit wins over a range
  // error. Underscores are skipped here and judged on the whole text afterwards.
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return Fail(parseError());
    }
    if (d >= base) return Fail(parseError());
    if (overflow) continue;
    // Tests before multiplying: n*base+d fits only while n <= (max-d)/base, so the value never
    // wraps.
    if (n > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      overflow = true;
      continue;
    }
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  // The check runs on the text with its prefix, because the prefix counts as a digit.
  if (underscores && !underscoreOK(whole)) return Fail(parseError());
  if (overflow) return Fail(rangeError());
  return n;
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return Fail(parseError());
  bool neg = false;
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A sign before the digits is fine, but the underscore rule looks at the
  // text as written.
  auto mag = parseUint(digits);
  // underscoreOK drops a leading sign itself, so "-1_000" is judged like "1_000".
  if (mag && digits.find('_') != std::string_view::npos && !underscoreOK(s)) {
    return Fail(parseError());
  }
  if (!mag) return Fail(mag.error());
  // cutoff is 2^63. A positive magnitude must be below it, and a negative one may equal it, so
  // 9223372036854775808 is out of range but -9223372036854775808 gives INT64_MIN.
  const std::uint64_t cutoff = std::uint64_t{1} << 63;
  if (!neg && *mag >= cutoff) return Fail(rangeError());
  if (neg && *mag > cutoff) return Fail(rangeError());
  // Negating in unsigned arithmetic avoids int64 overflow at 2^63; the conversion gives the
  // two's-complement value.
  if (neg) return static_cast<std::int64_t>(0 - *mag);
  return static_cast<std::int64_t>(*mag);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(parseError());
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

// Each Flag sits behind its own unique_ptr, so the value pointers handed out stay put as more
// options are added. A second add of the same name replaces the earlier Flag in the map.
FlagSet::Flag& FlagSet::add(std::string_view name, Type type, std::string_view usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::string(name);
  f->type = type;
  f->usage = std::string(usage);
  Flag& ref = *f;
  flags_[std::string(name)] = std::move(f);
  return ref;
}

std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  Flag& f = add(name, Type::kString, usage);
  f.string_value = std::string(def);
  f.def_text = std::string(def);
  return &f.string_value;
}

std::int64_t* FlagSet::Int(std::string_view name, std::int64_t def, std::string_view usage) {
  Flag& f = add(name, Type::kInt, usage);
  f.int_value = def;
  // def_text is what DefaultsText prints and tests for the zero value.
  f.def_text = fmt::format("{}", def);
  return &f.int_value;
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  Flag& f = add(name, Type::kBool, usage);
  f.bool_value = def;
  f.def_text = def ? "true" : "false";
  return &f.bool_value;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> rest(args.rbegin(), args.rend());  // back() is next
  for (;;) {
    bool done = false;
    if (Error err = parseOne(rest, done)) return err;
    if (done) break;
  }
  // Turns the reversed remainder back into the original order for Args.
  args_.assign(rest.rbegin(), rest.rend());
  return Error();
}

Error FlagSet::parseOne(std::vector<std::string>& rest, bool& done) {
  if (rest.empty()) {
    done = true;
    return Error();
  }
  const std::string s = rest.back();
  // A lone "-", or any argument that does not start with '-', ends parsing and stays among the
  // left-overs.
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return Error();
  }
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options
      rest.pop_back();
      done = true;
      return Error();
    }
  }
  std::string name = s.substr(dashes);
  // A third dash or a leading '=' is bad syntax, as in "---x" or "-=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error::WithKind(std::string(kBadCommandLine), fmt::format("bad flag syntax: {}", s));
  }
  rest.pop_back();
  bool has_value = false;
  std::string value;
  // The search starts at 1 because the name's first character cannot be '='. The value is
  // everything after the first '=', and may be empty.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // -h and -help ask for help only when no option has that name, and with any value, so
    // "-help=1" asks too.
    if (name == "help" || name == "h") {
      return Error::WithKind(std::string(kHelp), "flag: help requested");
    }
    return Error::WithKind(std::string(kBadCommandLine),
                           fmt::format("flag provided but not defined: -{}", name));
  }
  Flag& f = *it->second;
  // A flag takes a value only after '='. "-debug false" sets debug and leaves "false" as the next
  // argument, which then ends parsing.
  if (f.type == Type::kBool) {
    if (!has_value) {
      f.bool_value = true;
      return Error();
    }
    auto b = ParseBool(value);
    if (!b) {
      return Error::WithKind(std::string(kBadCommandLine),
                             fmt::format("invalid boolean value {} for -{}: {}",
                                         gofmt::Quote(value), name, b.error().message()));
    }
    f.bool_value = *b;
    return Error();
  }
  // Otherwise the next argument is taken as the value whatever it looks like, so "-input -port"
  // sets input to "-port".
  if (!has_value && !rest.empty()) {
    value = rest.back();
    rest.pop_back();
    has_value = true;
  }
  if (!has_value) {
    return Error::WithKind(std::string(kBadCommandLine),
                           fmt::format("flag needs an argument: -{}", name));
  }
  // A text option takes the value unchecked, including an empty one from "-input=".
  if (f.type == Type::kString) {
    f.string_value = value;
    return Error();
  }
  auto n = ParseInt(value);
  if (!n) {
    return Error::WithKind(std::string(kBadCommandLine),
                           fmt::format("invalid value {} for flag -{}: {}", gofmt::Quote(value),
                                       name, n.error().message()));
  }
  f.int_value = *n;
  return Error();
}

std::string FlagSet::UsageText() const {
  return fmt::format("Usage of {}:\n", program_) + DefaultsText();
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string usage = f->usage;
    std::string word;
    // A back-quoted word in the help text names the value.
    auto open = usage.find('`');
    auto close = open == std::string::npos ? open : usage.find('`', open + 1);
    if (close != std::string::npos) {
      word = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + word + usage.substr(close + 1);
    } else if (f->type == Type::kString) {
      word = "string";
    } else if (f->type == Type::kInt) {
      word = "int";
    }
    out += "  -" + name;
    if (!word.empty()) out += " " + word;
    out += "\n    \t";
    // Each newline in the usage gets the same indent after it, so continued lines line up.
    for (char c : usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    // The default is shown unless it is the type's zero (empty text, "0" or "false"); a text
    // default is quoted.
    const bool zero = f->type == Type::kString ? f->def_text.empty()
                      : f->type == Type::kInt  ? f->def_text == "0"
                                               : f->def_text == "false";
    if (!zero) {
      out += f->type == Type::kString ? fmt::format(" (default {})", gofmt::Quote(f->def_text))
                                      : fmt::format(" (default {})", f->def_text);
    }
    out += "\n";
  }
  return out;
}

}  // namespace platform::flags
