/*
 * Checks the template engine end to end: each test parses text with Template::Parse, sometimes
 * registers functions, runs Execute against a data Value and compares the output or the error
 * message. Most cases share the record built by Vars, so a field named in a table either exists
 * there or the row is meant to fail on it. Parse failures carry the template name and a line,
 * while execution failures also give a column, the executing template's name and the failing node
 * written back as text. The later tests push nesting, recursion, output size and step count to
 * their limits and require a message rather than a crash.
 */
#include "platform/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::tmpl {
namespace {

using testing::HasSubstr;

// Builds the record that every table row executes against. Its type name "test.Vars" appears
// verbatim in expected errors such as "can't evaluate field Nope in type test.Vars", so renaming
// it changes those rows. Zero, Empty, None and Nil are the false values in the truth tests. Map is
// declared with "b" before "a", so output of "a1b2" and "map[a:1 b:2]" shows keys are sorted. Big
// holds the largest 64-bit unsigned value for the signedness comparisons.
Value Vars() {
  return Value::Record("test.Vars",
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
                        {"Inner", Value::Record("test.Inner", {{"Leaf", "leaf"}})},
                        {"Big", Value::Uint(18446744073709551615u)},
                        {"Seven", Value::Uint(7)},
                        {"Neg", -1},
                        {"Nil", Value()},
                        {"Nested", Value::List{Value::List{1, 2}, Value::List{3}}},
                        {"Add", Value(Func([](std::span<const Value> args) -> Result<Value> {
                           // Add is the callable behind call and behind the "can't print" and "has
                           // arguments" errors. With no arguments the loop is skipped and it
                           // returns 0, which "{{call .Add}}" expects.
                           std::int64_t sum = 0;
                           for (const Value& a : args) {
                             // One non-int operand fails the whole call. Its message reaches the
                             // caller as "error calling call: not a number".
                             if (a.kind() != Value::Kind::kInt)
                               return Fail(Error::New("not a number"));
                             sum += a.as_int();
                           }
                           return Value(sum);
                         }))}});
}

// One row of the parameterised suite. name becomes the test's name suffix, so it must be unique
// and made only of letters and digits, and want is the whole expected output.
struct Case {
  const char* name;
  const char* text;
  const char* want;
};

class TemplateCases : public testing::TestWithParam<Case> {};

// Parsing and execution are asserted separately, each with the template text in the message, so a
// failing row can be found from the log.
TEST_P(TemplateCases, Executes) {
  const Case& c = GetParam();
  auto t = Template::Parse("t", c.text);
  // ASSERT stops the test here, because the later code reads t as a Template and a failed parse
  // holds only an error.
  ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
  auto out = t->Execute(Vars());
  ASSERT_TRUE(out.has_value()) << c.text << ": " << out.error().message();
  EXPECT_EQ(*out, c.want) << c.text;
}

// Rows are grouped by feature, and each is compared against its whole output. For example
// "Pipeline" passes .Count (3) as the last argument of printf "%03d", giving "003". "TrimBoth"
// drops the spaces and newlines on both sides, so "a" and "b" touch the 3.
// "NegativeNumberIsNotTrim" shows that "{{-3" with no space after the dash is the number -3, not a
// trim marker.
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
    {"Printf",
     "{{printf \"%s=%d %q %v %.2f |%5s|%-4d|%03d %x\" \"k\" 7 \"q\" .Yes 3.14159 \"ab\" 5 7 255}}",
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
    {"IfFalseValues",
     "{{if .Zero}}a{{end}}{{if .Empty}}b{{end}}{{if .None}}c{{end}}{{if .Map.c}}d{{end}}", ""},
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
    // Literals.
    {"NumberForms",
     "{{0x1f}} {{0o17}} {{017}} {{0b101}} {{1_000}} {{-0x10}} {{.5}} {{1e-2}} {{0x1p4}}",
     "31 15 15 5 1000 -16 0.5 0.01 16"},
    {"CharConstants", "{{'a'}} {{'\\n'}} {{'\\''}} {{'é'}} {{printf \"%c\" 'x'}}",
     "97 10 39 233 x"},
    {"QuotedEscapes", "{{\"\\x41\\101\\u00e9\\t|\"}}", "AAé\t|"},
    {"RawStringSpansLines", "{{`a\nb`}}", "a\nb"},
    {"CommentAlone", "{{/* a\ncomment */}}", ""},
    {"TrimAroundAction", "x \n{{- 1 -}}\n y", "x1y"},
    // Variables.
    {"Declare", "{{$x := .Count}}{{$x}}", "3"},
    {"Assign", "{{$x := 1}}{{if .Yes}}{{$x = 2}}{{end}}{{$x}}", "2"},
    {"DeclareInsideIfIsScoped", "{{$x := 1}}{{if .Yes}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
    {"DollarIsTheData", "{{with .Inner}}{{$.Count}}-{{.Leaf}}{{end}}", "3-leaf"},
    {"VariableFields", "{{$i := .Inner}}{{$i.Leaf}}", "leaf"},
    {"WithDeclares", "{{with $l := .Inner.Leaf}}{{$l}}{{end}}", "leaf"},
    {"ParenthesisedFieldChain", "{{(.Inner).Leaf}}", "leaf"},
    // Control structures.
    {"ElseWith", "{{with .Empty}}a{{else with .Count}}{{.}}{{else}}c{{end}}", "3"},
    {"RangeIndexAndElement", "{{range $i, $e := .List}}{{$i}}={{$e}} {{end}}", "0=x 1=y 2=z "},
    {"RangeOneVariableIsTheElement", "{{range $e := .List}}{{$e}}{{end}}", "xyz"},
    {"RangeMapKeys", "{{range $k, $v := .Map}}{{$k}}{{$v}}{{end}}", "a1b2"},
    {"RangeInteger",
     "{{range 3}}{{.}}{{end}}|{{range $i := .Seven}}{{$i}}{{end}}|{{range 0}}x{{else}}none{{end}}",
     "012|0123456|none"},
    {"RangeNilIsEmpty", "{{range .Nil}}x{{else}}none{{end}}", "none"},
    {"RangeAssignsOuterVariables",
     "{{$i := 0}}{{$e := 0}}{{range $i, $e = .List}}{{end}}{{$i}}{{$e}}", "2z"},
    {"BreakAndContinue",
     "{{range .List}}{{if eq . \"x\"}}{{continue}}{{end}}{{if eq . "
     "\"z\"}}{{break}}{{end}}{{.}}{{end}}",
     "y"},
    {"NestedRanges", "{{range .Nested}}[{{range .}}{{.}}{{end}}]{{end}}", "[12][3]"},
    {"DefineAndTemplate",
     "{{define \"sub\"}}<{{.}}>{{end}}{{template \"sub\" .Count}}{{template \"sub\"}}",
     "<3><<no value>>"},
    {"TemplateSeesNoCallerVariables",
     "{{define \"sub\"}}{{$}}{{end}}{{$x := 1}}{{template \"sub\" \"d\"}}", "d"},
    {"Block", "{{block \"b\" .List}}{{len .}}{{end}}", "3"},
    {"RecursiveTemplate",
     "{{define \"walk\"}}{{if .}}{{index . 0}}{{template \"walk\" (slice . "
     "1)}}{{end}}{{end}}{{template \"walk\" .List}}",
     "xyz"},
    {"DefinitionAfterUse", "{{template \"later\"}}{{define \"later\"}}L{{end}}", "L"},
    // Truth of every kind of value.
    {"Truth",
     "{{if .Nil}}1{{end}}{{if .Neg}}2{{end}}{{if .Seven}}3{{end}}{{if 0.0}}4{{end}}{{if "
     ".Ratio}}5{{end}}"
     "{{if .Inner}}6{{end}}{{if .Add}}7{{end}}{{if .Map}}8{{end}}{{if false}}9{{end}}",
     "235678"},
    // Built-in functions.
    {"AndOrReturnOperands",
     "{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 \"\"}} {{.Count | and 1}}", "0 2 3  3"},
    {"AndOrShortCircuit", "{{and .Zero (index .List 99)}}{{or .Yes (index .List 99)}}", "0true"},
    {"Not", "{{not 0}} {{not .List}} {{not .Nil}}", "true false true"},
    {"Len", "{{len .List}} {{len .Map}} {{len \"héllo\"}} {{len .None}}", "3 2 6 0"},
    {"Index",
     "{{index .List 1}} {{index .Nested 0 1}} {{index .Map \"b\"}} {{index \"abc\" 1}} {{index "
     ".List}}",
     "y 2 2 98 [x y z]"},
    {"Slice",
     "{{slice .List 1}} {{slice .List 1 2}} {{slice \"abcdef\" 2 4}} {{slice .List}} {{slice .List "
     "0 1 2}}",
     "[y z] [y] cd [x y z] [x]"},
    {"Println", "{{println 1 \"a\" 2}}", "1 a 2\n"},
    {"PrintfVerbs",
     "{{printf \"%5.1f|%-3s|%x|%X|%o|%b|%c|%t|%q|%v|%d\" 3.14159 \"a\" 255 255 8 5 65 true 'x' "
     ".List .Seven}}",
     "  3.1|a  |ff|FF|10|101|A|true|'x'|[x y z]|7"},
    {"Call", "{{call .Add 1 2}} {{call .Add}}", "3 0"},
    {"Eq",
     "{{eq .Count 3}} {{eq .Count 1 2 3}} {{eq \"a\" \"b\"}} {{eq .Yes true}} {{eq .Nil .Nil}} "
     "{{eq .Inner .Inner}}",
     "true true false true true true"},
    {"EqAcrossSignedness", "{{eq .Seven 7}} {{eq .Neg .Big}} {{lt .Neg .Seven}} {{gt .Big 1}}",
     "true false true true"},
    {"Ordering", "{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.5}} {{ne 1 2}}",
     "true true true false true"},
    {"MissingMapKeyComparesUnequal", "{{eq .Map.nope \"x\"}}", "false"},
    {"HtmlJsUrlquery", "{{html \"<\" 1}} {{js \"</script>\"}} {{urlquery \"a&b\" \"c\"}}",
     "&lt;1 \\u003C/script\\u003E a%26bc"},
};

// The name generator returns Case::name as it is, so a duplicate or a name with punctuation would
// break the suite's registration.
INSTANTIATE_TEST_SUITE_P(All, TemplateCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Shared by the parse-error and execution-error tables. Whether want is a substring or the full
// message depends on the test that reads it.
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
      {"{{.A | | len}}", "template: p:1: unexpected \"|\" in command"},
      {"{{.A | 3}}", "non executable command in pipeline stage 2"},
      {"{{$x}}", "template: p:1: undefined variable \"$x\""},
      {"{{#}}", "template: p:1: unexpected \"#\" in command"},
      {"{{if .A}}{{else}}{{else}}{{end}}", "expected end; found {{else}}"},
      {"{{1x}}", "template: p:1: bad number syntax: \"1x\""},
  };
  // Every row must fail to parse; a successful parse stops the test before error() would be read
  // from a value.
  for (const ErrorCase& c : cases) {
    auto t = Template::Parse("p", c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_THAT(t.error().message(), HasSubstr(c.want)) << c.text;
  }
}

// Errors in full, as the language words them.
TEST(TemplateTest, ExactErrorTexts) {
  // These rows compare the entire message, so any change to wording, to the "template: p:<line>:"
  // prefix or to token quoting must update them. "{{08}}" shows that a leading zero means octal,
  // where 8 is not a digit, and the error for that is worded as an overflow.
  const ErrorCase parse[] = {
      {"{{.A", "template: p:1: unclosed action"},
      {"a\n\n{{.A", "template: p:3: unclosed action"},
      {"{{define \"t\"}}x{{end}}{{define \"t\"}}y{{end}}",
       "template: p:1: template: multiple definition of template \"t\""},
      {"{{define \"t\"}}{{$x}}{{end}}{{$x := 1}}", "template: p:1: undefined variable \"$x\""},
      {"{{if .A}}{{define \"t\"}}{{end}}{{end}}", "template: p:1: unexpected <define> in command"},
      {"{{template .A}}", "template: p:1: unexpected \".A\" in template clause"},
      {"{{break}}", "template: p:1: {{break}} outside {{range}}"},
      {"{{range .L}}{{continue 1}}{{end}}", "template: p:1: unexpected \"1\" in {{continue}}"},
      {"{{range $a, $b, $c := .L}}{{end}}", "template: p:1: too many declarations in range"},
      {"{{$a, $b := 1}}", "template: p:1: too many declarations in command"},
      {"{{range $a, 1}}{{end}}", "template: p:1: range can only initialize variables"},
      {"{{with .A}}{{else if .B}}{{end}}", "template: p:1: unexpected <if> in input"},
      {"{{1.A}}", "template: p:1: bad number syntax: \"1.A\""},
      {"{{\"a\".B}}", "template: p:1: unexpected . after term \"\\\"a\\\"\""},
      {"{{99999999999999999999}}", "template: p:1: integer overflow: \"99999999999999999999\""},
      {"{{08}}", "template: p:1: integer overflow: \"08\""},
      {"{{1__0}}", "template: p:1: illegal number syntax: \"1__0\""},
      {"{{'ab'}}", "template: p:1: malformed character constant: 'ab'"},
      {"{{'a}}", "template: p:1: unterminated character constant"},
      {"{{\"\\q\"}}", "template: p:1: invalid syntax"},
      {"{{`a}}", "template: p:1: unterminated raw quoted string"},
      {"{{a:b}}", "template: p:1: function \"a\" not defined"},
      {"{{.A:}}", "template: p:1: expected :="},
      {"{{.A\u20ac}}", "template: p:1: bad character U+20AC '\u20ac'"},
      {"{{.A \x01}}", "template: p:1: unrecognized character in action: U+0001"},
      {"{{\"a\"\"b\"}}", "template: p:1: unexpected \"\\\"b\\\"\" in operand"},
      {"{{()}}", "template: p:1: missing value for parenthesized pipeline"},
      {"{{.A | \"x\"}}", "template: p:1: non executable command in pipeline stage 2"},
      {"{{end}}", "template: p:1: unexpected {{end}}"},
      {"{{define \"t\"}}{{else}}{{end}}", "template: p:1: unexpected {{else}} in define clause"},
  };
  // Each row must fail to parse, and its message must equal want character for character.
  for (const ErrorCase& c : parse) {
    auto t = Template::Parse("p", c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message(), c.want) << c.text;
  }
  // Execution messages read "template: <name>:<line>:<col>: executing "<template>" at <<node>>:
  // <what>". The column follows the failing part, not the start of the action: "{{.Inner.Nope}}"
  // reports 8 where "{{.Nope}}" reports 2. The executing name is that of the running template, so
  // the define row says "t" while its prefix keeps "e".
  const ErrorCase exec[] = {
      {"{{.Nope}}",
       "template: e:1:2: executing \"e\" at <.Nope>: can't evaluate field Nope in type test.Vars"},
      {"{{.Inner.Nope}}",
       "template: e:1:8: executing \"e\" at <.Inner.Nope>: can't evaluate field Nope in type "
       "test.Inner"},
      {"x\n  {{index .List 5}}",
       "template: e:2:4: executing \"e\" at <index .List 5>: error calling index: index out of "
       "range: 5"},
      {"{{index .List -1}}",
       "template: e:1:2: executing \"e\" at <index .List -1>: error calling index: index out of "
       "range: -1"},
      {"{{index .Count 1}}",
       "template: e:1:2: executing \"e\" at <index .Count 1>: error calling index: can't index "
       "item of type int"},
      {"{{index .List \"a\"}}",
       "template: e:1:2: executing \"e\" at <index .List \"a\">: error calling index: "
       "cannot index slice/array with type string"},
      {"{{index .Nil 1}}",
       "template: e:1:2: executing \"e\" at <index .Nil 1>: error calling index: index of untyped "
       "nil"},
      {"{{slice .List 2 1}}",
       "template: e:1:2: executing \"e\" at <slice .List 2 1>: error calling slice: invalid slice "
       "index: 2 > 1"},
      {"{{slice \"abc\" 0 1 2}}",
       "template: e:1:2: executing \"e\" at <slice \"abc\" 0 1 2>: error calling slice: "
       "cannot 3-index slice a string"},
      {"{{len .Count}}",
       "template: e:1:2: executing \"e\" at <len .Count>: error calling len: len of type int"},
      {"{{eq .Count \"3\"}}",
       "template: e:1:2: executing \"e\" at <eq .Count \"3\">: error calling eq: incompatible "
       "types for comparison"},
      {"{{eq 1 1.0}}",
       "template: e:1:2: executing \"e\" at <eq 1 1.0>: error calling eq: incompatible types for "
       "comparison"},
      {"{{lt true false}}",
       "template: e:1:2: executing \"e\" at <lt true false>: error calling lt: invalid type for "
       "comparison"},
      {"{{eq .List .List}}",
       "template: e:1:2: executing \"e\" at <eq .List .List>: error calling eq: "
       "non-comparable type [x y z]: []interface {}"},
      {"{{eq 1}}",
       "template: e:1:2: executing \"e\" at <eq 1>: error calling eq: missing argument for "
       "comparison"},
      {"{{not 1 2}}",
       "template: e:1:2: executing \"e\" at <not>: wrong number of args for not: want 1 got 2"},
      {"{{and}}",
       "template: e:1:2: executing \"e\" at <and>: wrong number of args for and: want at least 1 "
       "got 0"},
      {"{{lt 1}}",
       "template: e:1:2: executing \"e\" at <lt>: wrong number of args for lt: want 2 got 1"},
      {"{{printf nil}}", "template: e:1:9: executing \"e\" at <nil>: cannot assign nil to string"},
      {"{{call .Count}}",
       "template: e:1:2: executing \"e\" at <call .Count>: error calling call: "
       "non-function .Count of type int"},
      {"{{call .Nil}}",
       "template: e:1:2: executing \"e\" at <call .Nil>: error calling call: call of nil"},
      {"{{call .Add \"x\"}}",
       "template: e:1:2: executing \"e\" at <call .Add \"x\">: error calling call: "
       "not a number"},
      {"{{.Add}}",
       "template: e:1:2: executing \"e\" at <{{.Add}}>: can't print {{.Add}} of type "
       "func(...) (interface {}, error)"},
      {"{{.Add 1}}",
       "template: e:1:2: executing \"e\" at <.Add>: Add has arguments but cannot be invoked as "
       "function"},
      {"{{.Map.a 1}}",
       "template: e:1:6: executing \"e\" at <.Map.a>: a is not a method but has arguments"},
      {"{{\"x\" 1}}",
       "template: e:1:2: executing \"e\" at <\"x\">: can't give argument to non-function \"x\""},
      {"{{template \"nope\"}}",
       "template: e:1:11: executing \"e\" at <{{template \"nope\"}}>: template \"nope\" not "
       "defined"},
      {"{{define \"t\"}}{{.Nope}}{{end}}{{template \"t\" .}}",
       "template: e:1:16: executing \"t\" at <.Nope>: can't evaluate field Nope in type test.Vars"},
      {"{{range $i, $e := 3}}{{end}}",
       "template: e:1:8: executing \"e\" at <{{range $i, $e := 3}...>: can't use 3 to iterate over "
       "more than one "
       "variable"},
      {"{{18446744073709551615}}",
       "template: e:1:2: executing \"e\" at <18446744073709551615>: "
       "18446744073709551615 overflows int"},
      {"{{printf \"%d\" (len .Count)}}",
       "template: e:1:15: executing \"e\" at <len .Count>: "
       "error calling len: len of type int"},
      {"{{.Inner.Leaf | printf \"%s\" | .Count}}",
       "template: e:1:30: executing \"e\" at <.Count>: Count has arguments but cannot be invoked "
       "as function"},
      {"{{$x := 1}}{{$x.A}}",
       "template: e:1:15: executing \"e\" at <$x.A>: can't evaluate field A in type int"},
  };
  // Each row must parse cleanly and then fail only when executed.
  for (const ErrorCase& c : exec) {
    auto t = Template::Parse("e", c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    auto out = t->Execute(Vars());
    // The streamed text is evaluated only when the assertion fails, that is, when out holds a
    // value, so *out is read only then.
    ASSERT_FALSE(out.has_value()) << c.text << " gave " << *out;
    EXPECT_EQ(out.error().message(), c.want) << c.text;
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

// Substring checks for type errors in field chains, range, calls and printf's format argument. The
// nil row keeps its whole prefix because the node text "<nil>" is what is being checked.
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

// With null data, a missing field and a field of a missing field both print "<no value>" instead
// of failing. This differs from a record, where MissingFieldIsAnExecutionError expects an error.
TEST(TemplateTest, FieldsOfNilDataHaveNoValue) {
  auto t = Template::Parse("n", "{{.A}} {{.A.B}}");
  ASSERT_TRUE(t.has_value());
  auto out = t->Execute(Value());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "<no value> <no value>");
}

// Fifty with/if pairs nest 100 blocks, closed by 100 ends. This depth must parse and run, while
// DeepNestingIsAParseErrorNotACrash shows that 100000 levels must not.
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

// "r" calls itself with the same data without end, since {{if 1}} is always true. Execution must
// stop with the depth error naming 200.
TEST(TemplateTest, EndlessRecursionIsAnErrorNotACrash) {
  auto t = Template::Parse(
      "top", "{{define \"r\"}}{{if 1}}{{template \"r\" .}}{{end}}{{end}}{{template \"r\" .}}");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  auto out = t->Execute(Vars());
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().message(), HasSubstr("exceeded maximum template depth (200)"));
}

// Each case would otherwise run for a very long time or build huge output. Execution must fail
// early with a message naming the bound it hit.
TEST(TemplateTest, OutputAndWorkAreBounded) {
  struct Bound {
    std::string text;
    std::string want;
  };
  // The first row would write 100000000 × 10 = 1e9 bytes, far past 16777216. In the third, "d"
  // calls itself twice on the string minus its first byte, so forty bytes mean about 2^40 calls.
  // In the fourth, $x doubles from 2 bytes each turn and passes 16777216 within about two dozen of
  // its forty turns.
  const Bound cases[] = {
      {"{{range 100000000}}0123456789{{end}}", "output exceeds the limit of 16777216 bytes"},
      {"{{range 9000000000000000000}}{{end}}", "execution exceeds the limit of 10000000 steps"},
      // Two calls per level: the work doubles with each of forty levels.
      {"{{define \"d\"}}{{if .}}{{template \"d\" (slice . 1)}}{{template \"d\" (slice . "
       "1)}}{{end}}{{end}}"
       "{{template \"d\" \"0123456789012345678901234567890123456789\"}}",
       "execution exceeds the limit of 10000000 steps"},
      {"{{$x := \"ab\"}}{{range 40}}{{$x = print $x $x}}{{end}}",
       "result of print exceeds the limit of 16777216 bytes"},
  };
  // Each text must parse and then fail only when executed.
  for (const Bound& c : cases) {
    auto t = Template::Parse("b", c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    auto out = t->Execute(Vars());
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_THAT(out.error().message(), HasSubstr(c.want)) << c.text;
  }
}

// 100000 unclosed ifs must be refused by a depth check in the parser, with "max nesting depth
// exceeded", rather than by running out of stack.
TEST(TemplateTest, DeepNestingIsAParseErrorNotACrash) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "{{if 1}}";
  auto t = Template::Parse("deep", text);
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().message(), HasSubstr("max nesting depth exceeded"));

  // Builds "{{((…1…))}}" with balanced parentheses, so depth is the only thing wrong with it.
  std::string parens = "{{" + std::string(100000, '(') + "1" + std::string(100000, ')') + "}}";
  t = Template::Parse("deep", parens);
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().message(), HasSubstr("max nesting depth exceeded"));
}

// Follows the rewriting path the tree header describes. It registers a function before parsing,
// then adds another after parsing and appends a call to it to each action's pipeline.
TEST(TemplateTest, CustomFunctionsAndRewrittenPipelines) {
  FuncMap funcs;
  // upper joins its operands with Sprint and uppercases byte by byte. The cast to unsigned char
  // keeps std::toupper defined for bytes above 127.
  funcs["upper"] = [](std::span<const Value> args) -> Result<Value> {
    std::string s = Sprint(args);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value(s);
  };
  // upper has to be in funcs at parse time, since an identifier not in the function set is a parse
  // error ("function "nofunc" not defined").
  auto t = Template::Parse("c", "{{upper .Inner.Leaf}}-{{.AccountId}}", funcs);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  // An escaping variant appends its own stage to every action's pipeline.
  t->AddFunc("wrap", [](std::span<const Value> args) -> Result<Value> {
    return Value("[" + Sprint(args) + "]");
  });
  // Only root's direct children are visited, so actions inside if, with or range blocks would not
  // get the stage. Both actions here are top-level, giving "[LEAF]-[123456789012]".
  for (auto& n : t->root().nodes) {
    if (n->type == NodeType::kAction) static_cast<ActionNode&>(*n).pipe->AppendCommand("wrap");
  }
  auto out = t->Execute(Vars());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "[LEAF]-[123456789012]");
}

// The error a function returns keeps its kind through execution. Is("boom") still holds after the
// message gains the location and the "error calling fail:" prefix.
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
