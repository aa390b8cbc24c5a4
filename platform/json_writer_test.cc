/*
 * Tests that fix the writer's exact layout and show that one writer matches values written apart
 * and put in with Raw or RawPiece. They also cover AppendQuoted's escapes, FormatNumber's
 * JavaScript layout, failure on non-finite doubles and the extreme 64-bit integers.
 */
#include "platform/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::json {
namespace {

TEST(JsonWriterTest, Layout) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("empty_list");
  w.BeginArray();
  w.EndArray();
  w.Key("empty_object");
  w.BeginObject();
  w.EndObject();
  w.Key("list");
  w.BeginArray();
  w.String("x");
  w.BeginObject();
  w.Key("b");
  w.Null();
  w.EndObject();
  w.Bool(true);
  w.EndArray();
  w.EndObject();
  // Empty containers close on their own line's bracket, the last member of each level has no
  // trailing comma, and the text ends at the closing brace with no line feed.
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    {\n"
            "      \"b\": null\n"
            "    },\n"
            "    true\n"
            "  ]\n"
            "}");
}

// Values written apart at their depth and put in with Raw give the text of
// one writer, at every depth and in first and later places.
TEST(JsonWriterTest, RawValuesWrittenApartAtTheirDepth) {
  auto value = [](Writer& w, int i) {
    w.BeginObject();
    w.Key("n");
    w.Int(i);
    w.Key("list");
    w.BeginArray();
    w.String("x");
    w.BeginArray();
    w.EndArray();
    w.EndArray();
    w.EndObject();
  };
  // For 0, 1 and 2 wrapping objects, three writers open the same levels and a list. whole writes
  // each value itself, parts puts in separately written text with Raw, and cut hands its text out
  // with RawPiece.
  for (int outer = 0; outer < 3; ++outer) {
    // The same values put in whole, as raw texts, and as raw pieces.
    Writer whole, parts, cut;
    std::vector<std::string> pieces;
    for (Writer* w : {&whole, &parts, &cut}) {
      for (int level = 0; level < outer; ++level) {
        w->BeginObject();
        w->Key("k");
      }
      w->BeginArray();
    }
    for (int i = 0; i < 3; ++i) {
      value(whole, i);
      // The depth is outer + 1 because the list opened in each writer adds one level to the
      // wrapping objects.
      Writer part(2, outer + 1);
      value(part, i);
      parts.Raw(part.str());
      // Raw reads part.str() before Take empties part, so these two calls must stay in this order.
      cut.RawPiece(part.Take(), pieces);
    }
    for (Writer* w : {&whole, &parts, &cut}) {
      w->EndArray();
      for (int level = 0; level < outer; ++level) w->EndObject();
    }
    EXPECT_EQ(parts.str(), whole.str()) << outer << " levels out";
    // The text after the last piece, the closing brackets, is still in cut and must be added
    // before joining.
    pieces.push_back(cut.Take());
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    EXPECT_EQ(joined, whole.str()) << outer << " levels out, in pieces";
  }
}

TEST(JsonWriterTest, TopLevelScalar) {
  Writer w;
  w.String("a");
  EXPECT_EQ(w.str(), "\"a\"");
}

TEST(JsonWriterTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"日本語 украї́нська", "\"日本語 украї́нська\""},
      {"emoji \U0001F600", "\"emoji \U0001F600\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe6\x97", R"("cut \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"overlong \xc1\xbf", R"("overlong \ufffd\ufffd")"},
      {"beyond \xf4\x90\x80\x80", R"("beyond \ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

TEST(JsonWriterTest, NumbersAsJavaScriptPrintsThem) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {3.14159, "3.14159"},
  };
  // Negative zero prints as "0". 1e20 is written in full while 1e21 takes exponent form; 1e-6
  // stays fixed while 1e-7 does not. The largest double and the smallest subnormal come back with
  // their shortest digits.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatNumber(c.in), c.want) << "input: " << c.in;
  }
}

TEST(JsonWriterTest, NonFiniteNumbersFail) {
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Writer w;
    w.BeginArray();
    Error err = w.Double(v);
    EXPECT_TRUE(err) << v;
    EXPECT_NE(err.message().find("unsupported value"), std::string::npos);
  }
}

TEST(JsonWriterTest, Integers) {
  Writer w;
  w.BeginArray();
  w.Int(std::numeric_limits<std::int64_t>::min());
  w.Uint(std::numeric_limits<std::uint64_t>::max());
  w.EndArray();
  // The extremes show that Int and Uint print the full 64-bit ranges with no overflow.
  EXPECT_EQ(w.str(), "[\n  -9223372036854775808,\n  18446744073709551615\n]");
}

}  // namespace
}  // namespace platform::json
