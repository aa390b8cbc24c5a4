/*
 * Table tests that pin the exact text of Quote, RuneCount, FormatFloat, FormatFloat32 and TypeName
 * for chosen inputs. They fix which code points Quote leaves raw, where FormatFloat changes from
 * fixed to exponent notation, and how TypeName names optionals, containers, pointers and types
 * that carry their own kTypeName.
 */
#include "platform/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::gofmt {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, Table) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"id\n", R"("id\n")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},              // é is a letter
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},              // € is a symbol
      {"\xc2\xa0", R"("\u00a0")"},                       // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},                       // soft hyphen
      {"\xc2\x85", R"("\u0085")"},                       // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},                   // line separator
      {"\xe2\x80\x8b", R"("\u200b")"},                   // zero-width space (format)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},      // emoji outside the BMP
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},           // language tag (format), outside the BMP
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},           // noncharacter
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                           // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                     // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},             // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},              // a real U+FFFD stands
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in;
  }
}

TEST(RuneCountTest, CountsInvalidBytesOneEach) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("\xc3\xa9"), 1u);
  // The literal is split after \xff because a hex escape would otherwise take the following b as a
  // digit; the invalid byte counts as one rune, giving 3.
  EXPECT_EQ(RuneCount("a\xff" "b"), 3u);
  EXPECT_EQ(RuneCount("\xf0\x9f\x98\x80"), 1u);
  // A three-byte sequence cut after two bytes counts each byte on its own, so the result is 2 and
  // not 1.
  EXPECT_EQ(RuneCount("\xe2\x82"), 2u);
}

struct FloatCase {
  double in;
  std::string want;
};

TEST(FormatFloatTest, Table) {
  // 999999 stays fixed but 1e6 switches to exponent form, and 0.0001 stays fixed but 0.00001 does
  // not. Exponents carry a sign and at least two digits, 0.1 + 0.2 shows the shortest round-trip
  // digits, and negative zero keeps its sign.
  const FloatCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {501, "501"},
      {-3, "-3"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {6000000000, "6e+09"},
      {5368709121, "5.368709121e+09"},
      {5368709120, "5.36870912e+09"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e100, "1e+100"},
      {-2.5e-7, "-2.5e-07"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.in), c.want) << "input: " << c.in;
  }
  // 0.1f prints as 0.1, the shortest text for the float, and not the longer digits of its value
  // widened to double.
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
  EXPECT_EQ(FormatFloat32(16777216.0f), "1.6777216e+07");
}

struct Named {
  static constexpr std::string_view kTypeName = "vellora.Named";
};
struct Iface {
  static constexpr std::string_view kTypeName = "velloraiface.Iface";
  virtual ~Iface() = default;
  virtual void F() = 0;
};

// A shared_ptr or raw pointer to Named gains a leading *, but a shared_ptr to Iface, which has a
// pure virtual member, does not; std::optional adds * to a scalar or string but not to a vector.
TEST(TypeNameTest, Table) {
  EXPECT_EQ(TypeName<bool>(), "bool");
  EXPECT_EQ(TypeName<std::int8_t>(), "int8");
  EXPECT_EQ(TypeName<std::int32_t>(), "int32");
  EXPECT_EQ(TypeName<std::int64_t>(), "int64");
  EXPECT_EQ(TypeName<std::uint64_t>(), "uint64");
  EXPECT_EQ(TypeName<double>(), "float64");
  EXPECT_EQ(TypeName<float>(), "float32");
  EXPECT_EQ(TypeName<std::string>(), "string");
  EXPECT_EQ(TypeName<std::optional<std::string>>(), "*string");
  EXPECT_EQ(TypeName<std::optional<std::int32_t>>(), "*int32");
  EXPECT_EQ(TypeName<std::vector<std::string>>(), "[]string");
  EXPECT_EQ(TypeName<std::optional<std::vector<std::string>>>(), "[]string");
  EXPECT_EQ((TypeName<std::map<std::string, std::vector<std::string>>>()), "map[string][]string");
  EXPECT_EQ(TypeName<Named>(), "vellora.Named");
  EXPECT_EQ(TypeName<std::shared_ptr<Named>>(), "*vellora.Named");
  EXPECT_EQ(TypeName<const Named*>(), "*vellora.Named");
  EXPECT_EQ(TypeName<std::shared_ptr<Iface>>(), "velloraiface.Iface");
  EXPECT_EQ(TypeName<std::vector<std::shared_ptr<Iface>>>(), "[]velloraiface.Iface");
}

}  // namespace
}  // namespace platform::gofmt
