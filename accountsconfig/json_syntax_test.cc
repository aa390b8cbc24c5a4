/*
 * Pins down CheckJSONSyntax's behaviour: which texts pass, the exact message and byte offset
 * reported for each kind of failure, and the nesting limit. Every case goes through the one public
 * function, and each failing expectation prints the text so that a broken case names itself.
 */
#include "accountsconfig/json_syntax.h"

#include <gtest/gtest.h>

namespace accountsconfig {
namespace {

TEST(JSONSyntaxTest, ValidTexts) {
  for (const char* text : {"{}", " [ ] ", "0", "-1.5e+3", "\"a\\u00e9\\n\"", "null", "true",
                           R"({"a":[1,{"b":false}],"c":"d"})", "\"caf\xc3\xa9\"",
                           "\"\xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf \xf4\x8f\xbf\xbf\"",
                           R"("\ud83d\ude00 \uD7FF \uE000")"}) {
    EXPECT_EQ(CheckJSONSyntax(text), std::nullopt) << text;
  }
}

TEST(JSONSyntaxTest, OffsetNamesTheOffendingByte) {
  struct Case {
    const char* text;
    const char* message;
    std::size_t offset;
  };
  // The offset counts bytes up to and including the offending one: in {"a" 1} the '1' is the sixth
  // byte, so the offset is 6. When the input ends too early, as with "tru" or the empty text, the
  // offset is the text's length.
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
      // Bytes that the reader refuses: the offset names the first byte that
      // cannot belong to well-formed UTF-8.
      {"[\"a\xff"
       "b\"]",
       "invalid UTF-8 byte 0xff in string literal", 4},
      {"\"\xc0\xaf\"", "invalid UTF-8 byte 0xc0 in string literal", 2},
      {"\"\xc3x\"", "invalid UTF-8 byte 0x78 in string literal", 3},
      {"\"\xe2\x82\"", "invalid UTF-8 byte 0x22 in string literal", 4},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 byte 0xa0 in string literal", 3},
      {"\"\xe0\x80\x80\"", "invalid UTF-8 byte 0x80 in string literal", 3},
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 byte 0x90 in string literal", 3},
      {"\"\xf5\"", "invalid UTF-8 byte 0xf5 in string literal", 2},
      {"\"\x80\"", "invalid UTF-8 byte 0x80 in string literal", 2},
      {"\"\xe2\x82", "unexpected end of JSON input", 3},
      {R"("\ud800")",
       "invalid character '\"' after \\u high surrogate escape (expecting a low surrogate)", 8},
      {R"("\ud800\n")",
       "invalid character 'n' after \\u high surrogate escape (expecting a low surrogate)", 9},
      {R"("\ud800\u0041")",
       "invalid character '1' in \\u low surrogate escape (expecting \\uDC00 to \\uDFFF)", 13},
      {R"("\udc00")",
       "invalid character '0' in \\u hexadecimal character escape (a low surrogate without a high "
       "one)",
       7},
  };
  // ASSERT ends the test on a missed error, so err is never dereferenced while empty.
  for (const Case& c : cases) {
    auto err = CheckJSONSyntax(c.text);
    ASSERT_TRUE(err.has_value()) << c.text;
    EXPECT_EQ(err->message, c.message) << c.text;
    EXPECT_EQ(err->offset, c.offset) << c.text;
  }
}

// 10000 levels is the deepest accepted. The 10001st '[' fails, so the offset names that bracket
// and not the end of the text.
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
