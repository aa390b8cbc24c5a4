/*
 * Table-driven tests of FlagSet and the integer parser. Each case builds a fresh Opts and checks
 * either the parsed values and left-overs, or the exact rejection message and its kind. Further
 * tests cover help requests, the int64 limits and underscore rules of ParseInt, and the exact
 * layout of the usage text, where zero defaults are left out.
 */
#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::flags {
namespace {

// Members initialize in declaration order, so set exists before the four options are registered on
// it.
struct Opts {
  FlagSet set{"prog"};
  std::string* input = set.String("input", ".", "Path to read");
  std::string* assets = set.String("assets", "", "Folder of `assets` to serve");
  std::int64_t* port = set.Int("port", 8080, "Port to use");
  bool* debug = set.Bool("debug", false, "Enable debugging");
};

TEST(FlagsTest, ValuesAndLeftOvers) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::int64_t port;
    bool debug;
    std::vector<std::string> rest;
  };
  // Among the cases: "-port=0x10" gives 16 and "-debug false" leaves "false" over. A leading
  // non-option, "notes" or "-", stops parsing at once. "-input -port" makes "-port" a value.
  const std::vector<Case> cases = {
      {{}, ".", 8080, false, {}},
      {{"-input", "x", "-port", "9000"}, "x", 9000, false, {}},
      {{"--input=y", "-port=0x10"}, "y", 16, false, {}},
      {{"-debug"}, ".", 8080, true, {}},
      {{"-debug=false"}, ".", 8080, false, {}},
      {{"-debug=T"}, ".", 8080, true, {}},
      {{"-debug", "false"}, ".", 8080, true, {"false"}},
      {{"notes", "-port", "9000"}, ".", 8080, false, {"notes", "-port", "9000"}},
      {{"-port", "1", "--", "-x"}, ".", 1, false, {"-x"}},
      {{"-", "-port", "2"}, ".", 8080, false, {"-", "-port", "2"}},
      {{"-input", "-port"}, "-port", 8080, false, {}},
      {{"-input="}, "", 8080, false, {}},
      {{"-port", "-5"}, ".", -5, false, {}},
      {{"-port", "1_000"}, ".", 1000, false, {}},
      {{"-port", "0o17"}, ".", 15, false, {}},
      {{"-port", "017"}, ".", 15, false, {}},
  };
  for (const Case& c : cases) {
    Opts o;
    Error err = o.set.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_FALSE(err) << label << ": " << err.message();
    EXPECT_EQ(*o.input, c.input) << label;
    EXPECT_EQ(*o.port, c.port) << label;
    EXPECT_EQ(*o.debug, c.debug) << label;
    EXPECT_EQ(o.set.Args(), c.rest) << label;
  }
}

TEST(FlagsTest, RejectionMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Values in messages are quoted with gofmt::Quote, which escapes the inner quote in the last
  // case; the earlier "a\tb" is accepted as input's value.
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-input"}, "flag needs an argument: -input"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-input", "a\tb", "-port", "x\"y"}, "invalid value \"x\\\"y\" for flag -port: parse error"},
  };
  for (const Case& c : cases) {
    Opts o;
    Error err = o.set.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(err) << label;
    EXPECT_TRUE(err.Is(kBadCommandLine)) << label;
    EXPECT_EQ(err.message(), c.message) << label;
  }
}

TEST(FlagsTest, HelpIsNotAnOption) {
  // -help is not defined in Opts, so it asks for help with or without a value and with one or two
  // dashes.
  for (std::string arg : {"-h", "-help", "--help", "-help=1"}) {
    Opts o;
    Error err = o.set.Parse({arg});
    EXPECT_TRUE(err.Is(kHelp)) << arg;
  }
}

TEST(FlagsTest, MinimumIntegers) {
  // The negative case reaches the sign check with a magnitude of exactly 2^63, and one more is out
  // of range.
  EXPECT_EQ(ParseInt("-9223372036854775808").value(), INT64_MIN);
  EXPECT_FALSE(ParseInt("-9223372036854775809").has_value());
  EXPECT_FALSE(ParseInt("_1").has_value());
  EXPECT_FALSE(ParseInt("1_").has_value());
  // The 0x prefix counts as a digit, so an underscore may follow it; in "08" the leading 0 means
  // octal, where 8 is not a digit.
  EXPECT_EQ(ParseInt("0x_1f").value(), 31);
  EXPECT_FALSE(ParseInt("08").has_value());
}

TEST(FlagsTest, UsageTextAlphabeticalWithDefaults) {
  Opts o;
  // assets takes its value name from its back-quotes, and debug, a flag, gets none. assets and
  // debug show no default because empty text and false are zeros.
  EXPECT_EQ(o.set.UsageText(),
            "Usage of prog:\n"
            "  -assets assets\n"
            "    \tFolder of assets to serve\n"
            "  -debug\n"
            "    \tEnable debugging\n"
            "  -input string\n"
            "    \tPath to read (default \".\")\n"
            "  -port int\n"
            "    \tPort to use (default 8080)\n");
}

TEST(FlagsTest, TrueFlagDefaultAndZeroIntOmitted) {
  FlagSet set("p");
  set.Bool("on", true, "x");
  set.Int("n", 0, "y");
  // The true default is printed and the zero int is not; "n" sorts before "on".
  EXPECT_EQ(set.DefaultsText(), "  -n int\n    \ty\n  -on\n    \tx (default true)\n");
}

}  // namespace
}  // namespace platform::flags
