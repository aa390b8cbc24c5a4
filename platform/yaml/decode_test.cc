/*
 * Tests for the YAML decoding layer, in three groups. The first checks how yaml_parse_value types
 * untyped scalars under the core schema. The second decodes documents onto two test records with
 * yaml_decode: Outer holds one field of every supported kind, and Inner is nested in it as a
 * record, an optional, list items and map values. These tests check both the filled values and the
 * exact problem text that callers rely on. The third feeds hostile input to the parser (invalid
 * UTF-8, alias cycles and expansions, deep nesting, binary bytes) and expects an error from each.
 */
#include "platform/yaml/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace yamltest {

// Nested record; Small is 32-bit so range problems name "a 32-bit integer", and Tags is a YamlList
// so tests can see whether the key was written.
struct Inner {
  std::string Name;
  std::int32_t Small = 0;
  platform::YamlList<std::string> Tags;
};

// One field for each decoder overload: text, 64-bit integer, flag, double, record, optional
// record, list of records, map of records, YamlMap, untyped value and optional text.
struct Outer {
  std::string Title;
  std::int64_t Count = 0;
  bool Enabled = false;
  double Ratio = 0;
  Inner Child;
  std::optional<Inner> Maybe;
  std::vector<Inner> Items;
  std::map<std::string, Inner> ByName;
  platform::YamlMap<std::string, std::string> Labels;
  platform::YamlValue Any;
  std::optional<std::string> Note;
};

// Name sets the type shown after "in type " in problems; in strict mode any key of an Inner
// mapping besides these three is reported.
void YamlDecodeFields(platform::YamlRecord& r, Inner& v) {
  r.Name("yamltest.Inner");
  r.Field("name", v.Name);
  r.Field("small", v.Small);
  r.Field("tags", v.Tags);
}

// The document keys differ from the member names ("byName" fills ByName); only the string passed
// to Field is matched.
void YamlDecodeFields(platform::YamlRecord& r, Outer& v) {
  r.Name("yamltest.Outer");
  r.Field("title", v.Title);
  r.Field("count", v.Count);
  r.Field("enabled", v.Enabled);
  r.Field("ratio", v.Ratio);
  r.Field("child", v.Child);
  r.Field("maybe", v.Maybe);
  r.Field("items", v.Items);
  r.Field("byName", v.ByName);
  r.Field("labels", v.Labels);
  r.Field("any", v.Any);
  r.Field("note", v.Note);
}

}  // namespace yamltest

namespace platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using yamltest::Outer;

// A failed parse becomes a test failure naming the input, and a null value is returned so the
// caller's comparison fails instead of reading an empty Result.
YamlValue Parse(const std::string& text) {
  Result<YamlValue> v = yaml_parse_value(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().message();
  return v ? *v : YamlValue();
}

TEST(YamlCoreSchema, TypesUntypedScalars) {
  struct Case {
    const char* text;
    YamlValue want;
  };
  // Only true/false in the listed capitalisations are flags; yes, on and y stay texts. A leading
  // zero is decimal ("017" is 17), 0o17 is octal 15 and 0x1F is 31. One past the int64 maximum
  // becomes a double rather than an error. Underscores, 0b and dates stay texts, and quoting or
  // !!str always gives a text.
  const Case cases[] = {
      {"true", YamlValue(true)},
      {"True", YamlValue(true)},
      {"FALSE", YamlValue(false)},
      {"yes", YamlValue("yes")},
      {"on", YamlValue("on")},
      {"y", YamlValue("y")},
      {"~", YamlValue()},
      {"null", YamlValue()},
      {"NULL", YamlValue()},
      {"", YamlValue()},
      {"1", YamlValue(1)},
      {"-5", YamlValue(-5)},
      {"+7", YamlValue(7)},
      {"017", YamlValue(17)},
      {"0x1F", YamlValue(31)},
      {"0o17", YamlValue(15)},
      {"9223372036854775807", YamlValue(std::int64_t{9223372036854775807})},
      {"-9223372036854775808", YamlValue(INT64_MIN)},
      {"9223372036854775808", YamlValue(9223372036854775808.0)},
      {"1.5", YamlValue(1.5)},
      {".5", YamlValue(0.5)},
      {"5.", YamlValue(5.0)},
      {"1e3", YamlValue(1000.0)},
      {"-2.5E-1", YamlValue(-0.25)},
      {".inf", YamlValue(std::numeric_limits<double>::infinity())},
      {"-.Inf", YamlValue(-std::numeric_limits<double>::infinity())},
      {"1_000", YamlValue("1_000")},
      {"0b101", YamlValue("0b101")},
      {"2001-12-14", YamlValue("2001-12-14")},
      {"'1'", YamlValue("1")},
      {"\"true\"", YamlValue("true")},
      {"'~'", YamlValue("~")},
      {"!!str 5", YamlValue("5")},
      {"!!int 7", YamlValue(7)},
      {"!!float 1", YamlValue(1.0)},
      {"!!bool true", YamlValue(true)},
      {"|\n  two\n  lines\n", YamlValue("two\nlines\n")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.text), c.want) << "input: " << c.text;
  }
}

// NaN is checked by kind and std::isnan because operator== compares doubles, and a NaN never
// equals itself.
TEST(YamlCoreSchema, NanIsAFloat) {
  for (const char* text : {".nan", ".NaN", ".NAN"}) {
    YamlValue v = Parse(text);
    ASSERT_TRUE(v.is_float()) << text;
    EXPECT_TRUE(std::isnan(v.as_float())) << text;
  }
}

// A tag whose text does not fit it, or a local tag such as !custom, fails the whole parse.
TEST(YamlCoreSchema, BadlyTaggedScalarIsAnError) {
  for (const char* text : {"!!int abc", "!!bool yes", "!custom 3"}) {
    EXPECT_FALSE(yaml_parse_value(text).has_value()) << text;
  }
}

// Keys keep written order and their own type: unquoted 1 is an integer key, so Find, which matches
// text keys only, misses "1", while the quoted '2' is a text key.
TEST(YamlValue, MappingsKeepOrderAndKeyTypes) {
  YamlValue v = Parse("b: 1\na: [x, 2]\n1: one\n'2': two\n");
  ASSERT_TRUE(v.is_mapping());
  const YamlValue::Mapping& m = v.as_mapping();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].first, YamlValue("b"));
  EXPECT_EQ(m[1].second, YamlValue(YamlValue::Sequence{YamlValue("x"), YamlValue(2)}));
  EXPECT_EQ(m[2].first, YamlValue(1));  // an integer key, not a text
  EXPECT_EQ(m[3].first, YamlValue("2"));
  ASSERT_NE(v.Find("a"), nullptr);
  EXPECT_EQ(v.Find("1"), nullptr);
}

// A strict decode that reaches every field of Outer and Inner must produce no problem at all.
TEST(YamlDecode, FillsRecords) {
  Outer o;
  Error err = yaml_decode(R"(
title: 2.0
count: 0x10
enabled: true
ratio: 3
child: {name: c, small: -3, tags: [a, b]}
items:
  - name: i1
  - name: i2
byName:
  first: {name: f}
labels: {k: v}
any: {x: [1, .nan]}
note: hello
)",
                          o, /*strict=*/true);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(o.Title, "2.0");  // a text field takes the scalar as written
  // 0x10 is hex, so the 64-bit field gets 16; ratio: 3 shows that an integer scalar fills a
  // double.
  EXPECT_EQ(o.Count, 16);
  EXPECT_TRUE(o.Enabled);
  EXPECT_EQ(o.Ratio, 3.0);
  EXPECT_EQ(o.Child.Name, "c");
  EXPECT_EQ(o.Child.Small, -3);
  EXPECT_THAT(o.Child.Tags, ::testing::ElementsAre("a", "b"));
  // No "maybe" key appears, so the optional is never emplaced.
  EXPECT_FALSE(o.Maybe.has_value());
  ASSERT_EQ(o.Items.size(), 2u);
  EXPECT_EQ(o.Items[1].Name, "i2");
  EXPECT_EQ(o.ByName.at("first").Name, "f");
  EXPECT_EQ(o.Labels.at("k"), "v");
  EXPECT_TRUE(o.Labels.written);
  ASSERT_NE(o.Any.Find("x"), nullptr);
  EXPECT_EQ(o.Note, "hello");
}

// Each null spelling (~, the empty value, null) leaves the field as it was: the preset Title and
// Count survive, the optionals stay reset and Any stays null.
TEST(YamlDecode, NullLeavesFieldsAlone) {
  Outer o;
  o.Title = "kept";
  o.Count = 5;
  ASSERT_FALSE(yaml_decode("title: ~\ncount:\nmaybe: null\nnote: ~\nany: ~\n", o, true));
  EXPECT_EQ(o.Title, "kept");
  EXPECT_EQ(o.Count, 5);
  EXPECT_FALSE(o.Maybe.has_value());
  EXPECT_FALSE(o.Note.has_value());
  EXPECT_TRUE(o.Any.is_null());
}

// Empty or comment-only text parses to a null node, which leaves the record untouched and raises
// no problem even in strict mode.
TEST(YamlDecode, EmptyDocumentIsNull) {
  Outer o;
  EXPECT_FALSE(yaml_decode("", o, true));
  EXPECT_FALSE(yaml_decode("# only a comment\n", o, true));
}

// Maybe is present whenever "maybe" holds a mapping, even {}. written turns true only for a
// written list or mapping, even an empty one. For "tags:" the empty value is null, so the sequence
// decoder returns before setting written.
TEST(YamlDecode, TellsWrittenEmptyFromMissing) {
  struct Case {
    const char* text;
    bool maybe_present;
    bool tags_written;
    bool labels_written;
  };
  const Case cases[] = {
      {"{}", false, false, false},
      {"maybe: {}", true, false, false},
      {"maybe: {tags: []}\nlabels: {}", true, true, true},
      {"maybe: {tags: ~}\nlabels: ~", true, false, false},
      {"maybe: {tags:}", true, false, false},
  };
  for (const Case& c : cases) {
    Outer o;
    ASSERT_FALSE(yaml_decode(c.text, o, true)) << c.text;
    EXPECT_EQ(o.Maybe.has_value(), c.maybe_present) << c.text;
    if (o.Maybe) EXPECT_EQ(o.Maybe->Tags.written, c.tags_written) << c.text;
    EXPECT_EQ(o.Labels.written, c.labels_written) << c.text;
  }
}

// Each case puts an undeclared key at a different depth (the top record, a nested record, a list
// item, a map value); the problem names the innermost record type. Lenient decoding of the same
// text succeeds, since unknown keys are its only problem.
TEST(YamlDecode, StrictRejectsUndeclaredKeysAtAnyDepth) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"title: x\nextra: 1\n", "line 2: field extra not found in type yamltest.Outer"},
      {"child:\n  name: c\n  colour: red\n", "line 3: field colour not found in type yamltest.Inner"},
      {"items:\n  - name: a\n  - nmae: b\n", "line 3: field nmae not found in type yamltest.Inner"},
      {"byName:\n  any-key:\n    bogus: 1\n", "line 3: field bogus not found in type yamltest.Inner"},
  };
  for (const Case& c : cases) {
    Outer strict;
    Error err = yaml_decode(c.text, strict, true);
    EXPECT_THAT(err.message(), HasSubstr(c.want)) << c.text;
    EXPECT_THAT(err.message(), ::testing::StartsWith("yaml: unmarshal errors:\n  line "));
    Outer lenient;
    EXPECT_FALSE(yaml_decode(c.text, lenient, false)) << c.text;
  }
}

// Keys of std::map, YamlMap and untyped fields are never checked against declarations; the integer
// key 3 is stored under its text "3".
TEST(YamlDecode, MapKeysAreFreeInStrictMode) {
  Outer o;
  Error err = yaml_decode("byName: {anything: {}, 3: {}}\nlabels: {whatever: x}\nany: {free: 1}\n",
                          o, true);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(o.ByName.count("3"), 1u);
}

// Each message gives the value's resolved tag (quoted '5' is !!str, 5.0 is !!float), the value in
// backquotes and the target's description. Only the record mismatch (child: 7) ends with "in
// type". The 45-character value is shown as its first 37 characters followed by "...".
TEST(YamlDecode, WrongTypesNameTheLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"count: abc", "line 1: cannot unmarshal !!str `abc` into an integer"},
      {"count: '5'", "line 1: cannot unmarshal !!str `5` into an integer"},
      {"count: 5.0", "line 1: cannot unmarshal !!float `5.0` into an integer"},
      {"count: 99999999999999999999", "line 1: integer `99999999999999999999` is out of range"},
      {"child:\n  small: 3000000000", "line 2: integer `3000000000` is out of range for a 32-bit integer"},
      {"enabled: yes", "line 1: cannot unmarshal !!str `yes` into a flag (true or false)"},
      {"enabled: 1", "line 1: cannot unmarshal !!int `1` into a flag"},
      {"ratio: x", "line 1: cannot unmarshal !!str `x` into a number"},
      {"title: [a]", "line 1: cannot unmarshal !!seq into a text"},
      {"items: {a: 1}", "line 1: cannot unmarshal !!map into a list"},
      {"labels: [a]", "line 1: cannot unmarshal !!seq into a mapping"},
      {"child: 7", "line 1: cannot unmarshal !!int `7` into a mapping in type yamltest.Inner"},
      {"labels:\n  k: [1]", "line 2: cannot unmarshal !!seq into a text"},
      {"count: abcdefghijabcdefghijabcdefghijabcdefghijabcde",
       "line 1: cannot unmarshal !!str `abcdefghijabcdefghijabcdefghijabcdefg...` into an integer"},
  };
  for (const Case& c : cases) {
    Outer o;
    Error err = yaml_decode(c.text, o, true);
    EXPECT_THAT(err.message(), HasSubstr(c.want)) << c.text;
    // Lenient mode ignores unknown keys only, not wrong types.
    Outer lenient;
    EXPECT_TRUE(yaml_decode(c.text, lenient, false)) << c.text;
  }
}

// Problems from different depths and kinds come back sorted by line. Only the undeclared-key lines
// carry a type name.
TEST(YamlDecode, CollectsProblemsInDocumentOrder) {
  Outer o;
  Error err = yaml_decode("zzz: 1\ncount: x\nchild: {bad: 1}\n", o, true);
  EXPECT_EQ(err.message(),
            "yaml: unmarshal errors:\n"
            "  line 1: field zzz not found in type yamltest.Outer\n"
            "  line 2: cannot unmarshal !!str `x` into an integer\n"
            "  line 3: field bad not found in type yamltest.Inner");
}

TEST(YamlDecode, ShowsTwentyProblemsAndCountsTheRest) {
  std::string text;
  for (int i = 0; i < 21; ++i) text += fmt::format("k{}: 1\n", i);
  Outer o;
  std::string msg = yaml_decode(text, o, true).message();
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 21) << msg;
  EXPECT_THAT(msg, HasSubstr("line 20: field k19 not found"));
  EXPECT_THAT(msg, ::testing::EndsWith("\n  and 1 more"));
}

// Duplicates are problems even in lenient mode, both for record keys and inside a YamlMap, and the
// message names both lines; yaml_parse_value refuses them too.
TEST(YamlDecode, RejectsDuplicateKeys) {
  Outer o;
  EXPECT_THAT(yaml_decode("title: a\ntitle: b\n", o, false).message(),
              HasSubstr("line 2: mapping key \"title\" already defined at line 1"));
  EXPECT_THAT(yaml_decode("labels:\n  k: a\n  k: b\n", o, false).message(),
              HasSubstr("line 3: mapping key \"k\" already defined at line 2"));
  EXPECT_FALSE(yaml_parse_value("a: 1\na: 2\n").has_value());
}

// An unclosed flow sequence gives the "yaml: line N:" syntax form; for tab indentation only some
// error is required.
TEST(YamlParse, SyntaxErrorsNameTheLine) {
  Outer o;
  Error err = yaml_decode("title: x\nchild: [unclosed\n", o, true);
  EXPECT_THAT(err.message(), ::testing::MatchesRegex("yaml: line [0-9]+: .+"));
  err = yaml_decode("a:\n\tb: 1\n", o, true);
  EXPECT_TRUE(err);
}

// A byte that cannot start UTF-8 is refused before parsing, with its line and hex value; the
// overlong form is refused as well, while well-formed multi-byte text decodes.
TEST(YamlParse, RefusesInvalidUtf8) {
  Outer o;
  EXPECT_EQ(yaml_decode("title: ok\nnote: \xff\xfe\n", o, true).message(),
            "yaml: line 2: invalid UTF-8 byte 0xff");
  EXPECT_TRUE(yaml_decode(std::string("title: \xc0\xaf\n"), o, true));  // overlong
  EXPECT_FALSE(yaml_decode("title: \xc3\xa9t\xc3\xa9\n", o, true));
}

TEST(YamlParse, SurvivesHostileAliases) {
  // An alias to the sequence that contains it makes a cycle.
  EXPECT_THAT(yaml_parse_value("&a [*a]").error().message(), HasSubstr("nests deeper than"));
  Outer o;
  EXPECT_TRUE(yaml_decode("any: &a [*a]\n", o, true));

  // a0 holds 10 leaves and each a_i lists a_(i-1) ten times, so a8 stands for 10^9 leaves, which
  // must hit the expansion limit.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    laughs += fmt::format("a{}: &a{} [", i, i);
    for (int k = 0; k < 10; ++k) laughs += fmt::format("{}*a{}", k ? ", " : "", i - 1);
    laughs += "]\n";
  }
  EXPECT_THAT(yaml_parse_value(laughs).error().message(), HasSubstr("expands to more than"));
}

TEST(YamlParse, DeepNestingIsAnErrorNotACrash) {
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_FALSE(yaml_parse_value(deep).has_value());
  // The parser refuses text nested a few hundred levels deep by itself, so
  // the limit is reached through a chain of aliases: item k of the list is
  // k + 1 lists deep, and the list itself is one level more.
  auto chain = [](int items) {
    // With chain(999), the last item is 999 lists deep, plus one for the outer list: 1000 levels,
    // accepted. chain(1000) reaches 1001 levels and is refused.
    std::string s = "- &a0 [x]\n";
    for (int i = 1; i < items; ++i) s += fmt::format("- &a{} [*a{}]\n", i, i - 1);
    return s;
  };
  EXPECT_TRUE(yaml_parse_value(chain(999)).has_value());
  EXPECT_THAT(yaml_parse_value(chain(1000)).error().message(),
              HasSubstr("nests deeper than 1000 levels"));
}

TEST(YamlParse, DeepNestingReportsTheNestingLimit) {
  // 100000 levels are written as flow lists, flow mappings and block "- " entries; each must end
  // in the nesting-limit message. substr(0, 8) shows which form failed.
  const int kLevels = 100'000;
  std::string lists = std::string(kLevels, '[') + std::string(kLevels, ']');
  std::string maps;
  for (int i = 0; i < kLevels; ++i) maps += "{a: ";
  maps += "1" + std::string(kLevels, '}');
  std::string block;
  for (int i = 0; i < kLevels; ++i) block += "- ";
  block += "x\n";
  for (const std::string* doc : {&lists, &maps, &block}) {
    Outer o;
    EXPECT_THAT(yaml_decode(*doc, o, true).message(),
                ::testing::MatchesRegex("yaml: line [0-9]+: document nests deeper than [0-9]+ levels"))
        << doc->substr(0, 8);
  }
}

TEST(YamlParse, BinaryInputIsAnError) {
  // The explicit length of 16 keeps the embedded NUL bytes, which a C-string constructor would
  // stop at.
  std::string binary("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  Outer o;
  EXPECT_TRUE(yaml_decode(binary, o, true));
}

}  // namespace
}  // namespace platform
