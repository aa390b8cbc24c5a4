#include "accountsconfig/json_syntax.h"

#include <gtest/gtest.h>

namespace accountsconfig {
namespace {

TEST(JSONSyntaxTest, ValidTexts) {
  for (const char* text : {"{}", " [ ] ", "0", "-1.5e+3", "\"a\\u00e9\\n\"", "null", "true",
                           R"({"a":[1,{"b":false}],"c":"d"})", "\"caf\xc3\xa9\""}) {
    EXPECT_EQ(CheckJSONSyntax(text), std::nullopt) << text;
  }
}

TEST(JSONSyntaxTest, OffsetNamesTheOffendingByte) {
  struct Case {
    const char* text;
    const char* message;
    std::size_t offset;
  };
  const Case cases[] = {
      {R"({"a" 1})", "invalid character '1' after object key", 6},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 8},
      {R"([1 2])", "invalid character '2' after array element", 4},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", 8},
      {"01", "invalid character '1' after top-level value", 2},
      {"[1.]", "invalid character ']' after decimal point in numeric literal", 4},
      {"[1e]", "invalid character ']' in exponent of numeric literal", 4},
      {"tru", "unexpected end of JSON input", 3},
      {"[nul!]", "invalid character '!' in literal null (expecting 'l')", 5},
      {"\"a\tb\"", "invalid character '\\t' in string literal", 3},
      {R"("\x")", "invalid character 'x' in string escape code", 3},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"", "unexpected end of JSON input", 0},
      {"{\"a\":", "unexpected end of JSON input", 5},
      {"x", "invalid character 'x' looking for beginning of value", 1},
  };
  for (const Case& c : cases) {
    auto err = CheckJSONSyntax(c.text);
    ASSERT_TRUE(err.has_value()) << c.text;
    EXPECT_EQ(err->message, c.message) << c.text;
    EXPECT_EQ(err->offset, c.offset) << c.text;
  }
}

TEST(JSONSyntaxTest, NestingLimit) {
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(CheckJSONSyntax(ok), std::nullopt);
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  auto err = CheckJSONSyntax(deep);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "exceeded max depth");
  EXPECT_EQ(err->offset, 10001u);
}

}  // namespace
}  // namespace accountsconfig
