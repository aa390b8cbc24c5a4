#include "platform/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::tmpl {
namespace {

using testing::HasSubstr;

Value Vars() {
  return Value::Record(
      "test.Vars",
      {{"AccountId", "123456789012"},
       {"Name", "a<b>&'\""},
       {"Count", 3},
       {"Zero", 0},
       {"Ratio", 2.5},
       {"Empty", ""},
       {"Yes", true},
       {"List", Value::List{"x", "y", "z"}},
       {"None", Value::List{}},
       {"Map", Value::Map{{"b", 2}, {"a", 1}}},
       {"Inner", Value::Record("test.Inner", {{"Leaf", "leaf"}})}});
}

struct Case {
  const char* name;
  const char* text;
  const char* want;
};

class TemplateCases : public testing::TestWithParam<Case> {};

TEST_P(TemplateCases, Executes) {
  const Case& c = GetParam();
  auto t = Template::Parse("t", c.text);
  ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
  auto out = t->Execute(Vars());
  ASSERT_TRUE(out.has_value()) << c.text << ": " << out.error().message();
  EXPECT_EQ(*out, c.want) << c.text;
}

const Case kCases[] = {
    {"NoActions", "{\n  \"a\": \"b } { }\"\n}\n", "{\n  \"a\": \"b } { }\"\n}\n"},
    {"Empty", "", ""},
    {"Field", "qrn:zvs:iam::{{.AccountId}}:root", "qrn:zvs:iam::123456789012:root"},
    {"NestedField", "{{.Inner.Leaf}}", "leaf"},
    {"Dot", "{{.Count}}-{{with .Inner}}{{.}}{{end}}", "3-{leaf}"},
    {"MapKeyAndMissingKey", "{{.Map.a}} {{.Map.c}}", "1 <no value>"},
    {"TrimBoth", "a  \n {{- .Count -}} \n  b", "a3b"},
    {"TrimLeftOnly", "a  {{- .Count}}  b", "a3  b"},
    {"NegativeNumberIsNotTrim", "a {{-3}} b", "a -3 b"},
    {"Comment", "a{{/* note */}}b", "ab"},
    {"TrimmedComment", "a \n{{- /* note */ -}}\n b", "ab"},
    {"StringLiteral", "{{\"q\\\"x\\n\"}}", "q\"x\n"},
    {"RawString", "{{`a\\n`}}", "a\\n"},
    {"Numbers", "{{1}} {{-2}} {{1.5}} {{0x1F}} {{1e3}}", "1 -2 1.5 31 1000"},
    {"Bools", "{{true}} {{false}}", "true false"},
    {"Print", "{{print 1 2 \"a\" 3 \"b\" \"c\"}}", "1 2a3bc"},
    {"PrintList", "{{print .List}}", "[x y z]"},
    {"Printf", "{{printf \"%s=%d %q %v %.2f |%5s|%-4d|%03d %x\" \"k\" 7 \"q\" .Yes 3.14159 \"ab\" 5 7 255}}",
     "k=7 \"q\" true 3.14 |   ab|5   |007 ff"},
    {"PrintfBadAndMissing", "{{printf \"%d %s\" \"x\"}}", "%!d(string=x) %!s(MISSING)"},
    {"PrintfExtra", "{{printf \"a\" 1}}", "a%!(EXTRA int=1)"},
    {"PrintfPercent", "{{printf \"100%%\"}}", "100%"},
    {"Pipeline", "{{.Count | printf \"%03d\"}}", "003"},
    {"PipelineChain", "{{\"a b\" | printf \"%s&\" | urlquery}}", "a+b%26"},
    {"Paren", "{{printf \"%s-%s\" (print .Count) .Inner.Leaf}}", "3-leaf"},
    {"Html", "{{html .Name}}", "a&lt;b&gt;&amp;&#39;&#34;"},
    {"HtmlPipeline", "{{.Name | html}}", "a&lt;b&gt;&amp;&#39;&#34;"},
    {"Js", "{{js .Name}}", "a\\u003Cb\\u003E\\u0026\\'\\\""},
    {"JsControl", "{{js \"a=b\\n\"}}", "a\\u003Db\\u000A"},
    {"Urlquery", "{{urlquery \"a b/c?d=é\"}}", "a+b%2Fc%3Fd%3D%C3%A9"},
    {"EscaperJoinsOperands", "{{html 1 2}}", "1 2"},
    {"IfTrue", "{{if .Yes}}y{{else}}n{{end}}", "y"},
    {"IfFalseValues", "{{if .Zero}}a{{end}}{{if .Empty}}b{{end}}{{if .None}}c{{end}}{{if .Map.c}}d{{end}}",
     ""},
    {"IfElse", "{{if .Empty}}y{{else}}n{{end}}", "n"},
    {"ElseIf", "{{if .Zero}}a{{else if .Count}}b{{else}}c{{end}}", "b"},
    {"ElseIfFallsThrough", "{{if .Zero}}a{{else if .Empty}}b{{else}}c{{end}}", "c"},
    {"With", "{{with .Inner}}{{.Leaf}}{{end}}", "leaf"},
    {"WithElse", "{{with .Empty}}x{{else}}none{{end}}", "none"},
    {"RangeList", "{{range .List}}[{{.}}]{{end}}", "[x][y][z]"},
    {"RangeMapInKeyOrder", "{{range .Map}}{{.}}{{end}}", "12"},
    {"RangeElse", "{{range .None}}x{{else}}empty{{end}}", "empty"},
    {"NestedBlocks", "{{range .List}}{{if .}}<{{.}}>{{end}}{{end}}", "<x><y><z>"},
    {"RecordDefaultFormat", "{{.Inner}}", "{leaf}"},
    {"MapDefaultFormat", "{{.Map}}", "map[a:1 b:2]"},
    {"Float", "{{.Ratio}} {{printf \"%v\" 1000000.0}}", "2.5 1e+06"},
};

INSTANTIATE_TEST_SUITE_P(All, TemplateCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

struct ErrorCase {
  const char* text;
  const char* want;
};

TEST(TemplateTest, ParseErrors) {
  const ErrorCase cases[] = {
      {"{{.A", "template: p:1: unclosed action"},
      {"a\n{{if .A}}x", "template: p:2: unexpected EOF"},
      {"{{end}}", "template: p:1: unexpected {{end}}"},
      {"{{else}}", "template: p:1: unexpected {{else}}"},
      {"{{}}", "template: p:1: missing value for command"},
      {"{{if}}{{end}}", "template: p:1: missing value for if"},
      {"{{nofunc 1}}", "template: p:1: function \"nofunc\" not defined"},
      {"{{\"abc}}", "template: p:1: unterminated quoted string"},
      {"{{/* x }}", "template: p:1: unclosed comment"},
      {"{{/* x */ .A}}", "template: p:1: comment ends before closing delimiter"},
      {"{{(.A}}", "template: p:1: unclosed left paren"},
      {"{{.A)}}", "template: p:1: unexpected right paren"},
      {"{{.A |}}", "template: p:1: missing command after |"},
      {"{{.A | 3}}", "non executable command in pipeline stage 2"},
      {"{{$x}}", "template: p:1: undefined variable \"$x\""},
      {"{{#}}", "template: p:1: unexpected \"#\" in command"},
      {"{{if .A}}{{else}}{{else}}{{end}}", "expected end; found {{else}}"},
      {"{{1x}}", "template: p:1: bad number syntax: \"1x\""},
  };
  for (const ErrorCase& c : cases) {
    auto t = Template::Parse("p", c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_THAT(t.error().message(), HasSubstr(c.want)) << c.text;
  }
}

TEST(TemplateTest, MissingFieldIsAnExecutionError) {
  auto t = Template::Parse("iamPolicy", "{\n  \"a\": \"{{.Nope}}\"\n}");
  ASSERT_TRUE(t.has_value());
  auto out = t->Execute(Vars());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "template: iamPolicy:2:10: executing \"iamPolicy\" at <.Nope>: "
            "can't evaluate field Nope in type test.Vars");
}

TEST(TemplateTest, ExecutionErrors) {
  const ErrorCase cases[] = {
      {"{{.Count.X}}", "can't evaluate field X in type int"},
      {"{{.Inner.Leaf.X}}", "can't evaluate field X in type string"},
      {"{{range .Yes}}{{end}}", "range can't iterate over true"},
      {"{{.Count 1}}", "Count has arguments but cannot be invoked as function"},
      {"{{1 2}}", "can't give argument to non-function 1"},
      {"{{nil}}", "template: e:1:2: executing \"e\" at <nil>: nil is not a command"},
      {"{{printf 1}}", "at <1>: expected string; found 1"},
      {"{{printf .Count}}", "at <.Count>: wrong type for value; expected string; got int"},
  };
  for (const ErrorCase& c : cases) {
    auto t = Template::Parse("e", c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    auto out = t->Execute(Vars());
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_THAT(out.error().message(), HasSubstr(c.want)) << c.text;
  }
}

TEST(TemplateTest, FieldsOfNilDataHaveNoValue) {
  auto t = Template::Parse("n", "{{.A}} {{.A.B}}");
  ASSERT_TRUE(t.has_value());
  auto out = t->Execute(Value());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "<no value> <no value>");
}

TEST(TemplateTest, ModerateNestingWorks) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "{{with .}}{{if .Yes}}";
  text += "{{.Inner.Leaf}}";
  for (int i = 0; i < 100; ++i) text += "{{end}}";
  auto t = Template::Parse("nest", text);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  auto out = t->Execute(Vars());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "leaf");
}

TEST(TemplateTest, DeepNestingIsAParseErrorNotACrash) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "{{if 1}}";
  auto t = Template::Parse("deep", text);
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().message(), HasSubstr("max nesting depth exceeded"));

  std::string parens = "{{" + std::string(100000, '(') + "1" + std::string(100000, ')') + "}}";
  t = Template::Parse("deep", parens);
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().message(), HasSubstr("max nesting depth exceeded"));
}

TEST(TemplateTest, CustomFunctionsAndRewrittenPipelines) {
  FuncMap funcs;
  funcs["upper"] = [](std::span<const Value> args) -> Result<Value> {
    std::string s = Sprint(args);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value(s);
  };
  auto t = Template::Parse("c", "{{upper .Inner.Leaf}}-{{.AccountId}}", funcs);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  // An escaping variant appends its own stage to every action's pipeline.
  t->AddFunc("wrap", [](std::span<const Value> args) -> Result<Value> {
    return Value("[" + Sprint(args) + "]");
  });
  for (auto& n : t->root().nodes) {
    if (n->type == NodeType::kAction) static_cast<ActionNode&>(*n).pipe->AppendCommand("wrap");
  }
  auto out = t->Execute(Vars());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "[LEAF]-[123456789012]");
}

TEST(TemplateTest, FunctionErrorKeepsItsCause) {
  FuncMap funcs;
  funcs["fail"] = [](std::span<const Value>) -> Result<Value> {
    return Fail(Error::WithKind("boom", "it broke"));
  };
  auto t = Template::Parse("f", "{{fail}}", funcs);
  ASSERT_TRUE(t.has_value());
  auto out = t->Execute(Value());
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is("boom"));
  EXPECT_THAT(out.error().message(), HasSubstr("error calling fail: it broke"));
}

}  // namespace
}  // namespace platform::tmpl
