// The command-line option parser.
//
// Options are written with one dash (two are accepted). A text or integer
// option takes its value from the next argument or after "="; a flag is set
// by its name alone and takes a value only after "=". Parsing stops at the
// first argument that is not an option, or after a lone "--"; the rest are
// left-over arguments (Args). "-h" and "-help", unless defined, ask for the
// usage text.
//
// Parse reports rejections as errors whose text is the one-line message to
// print; the caller prints it and the usage text and picks the exit status.
// A FlagSet is used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::flags {

// Kinds of the errors Parse returns.
inline constexpr std::string_view kHelp = "flag.help";
inline constexpr std::string_view kBadCommandLine = "flag.bad_command_line";

class FlagSet {
 public:
  // `program` is the program path as it was started (named by the usage text).
  explicit FlagSet(std::string program);

  // Each returns where the option's value is kept; valid while the set lives.
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  std::int64_t* Int(std::string_view name, std::int64_t def, std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);

  // Parses the arguments after the program path. Errors are of kind kHelp
  // ("flag: help requested") or kBadCommandLine (the parser's message).
  Error Parse(const std::vector<std::string>& args);

  // The left-over arguments.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <program>:\n" followed by DefaultsText().
  std::string UsageText() const;
  // One entry per option, in alphabetical order of names.
  std::string DefaultsText() const;

 private:
  enum class Type { kString, kInt, kBool };
  struct Flag {
    std::string name;
    Type type;
    std::string usage;
    std::string def_text;
    std::string string_value;
    std::int64_t int_value = 0;
    bool bool_value = false;
  };

  Flag& add(std::string_view name, Type type, std::string_view usage);
  Error parseOne(std::vector<std::string>& rest, bool& done);

  std::string program_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;
};

// strconv-style integer parsing with base prefixes (0x, 0o, 0b, leading 0 for
// octal) and digit-separating underscores. The error text is "parse error"
// or "value out of range".
Result<std::int64_t> ParseInt(std::string_view s);
// Accepts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False; otherwise
// the error "parse error".
Result<bool> ParseBool(std::string_view s);

}  // namespace platform::flags
