/*
 * Checks the template engine against the reference template language: parsing, execution output,
 * the exact wording of parse and execution errors, printf formatting, nil handling, and the limits
 * on nesting, call depth, output size, steps and function results. Table-driven tests build each
 * case with Template::Parse and run it with Execute over the record from Vars, so most expected
 * strings depend on that record's fields. Parse errors carry the template name and a line.
 * Execution errors add a zero-based column and the node being run. The last tests reach into the
 * parsed tree and the function set to add pipeline stages after parsing.
 */
#include "platform/template/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::tmpl {
namespace {

using testing::HasSubstr;

// Builds a fresh record on each call. It has a field for each kind of value the cases use: strings
// with characters that need escaping, signed and unsigned ints at their extremes, a float, a bool,
// lists, a map, a nested record, nil, and two functions. The type name test.Vars appears in
// messages such as can't evaluate field Nope in type test.Vars, so renaming it changes many
// expected strings.
Value Vars() {
  // Map is given with b before a, yet the cases expect map[a:1 b:2] and range output 12, so
  // printing and iteration follow key order, not insertion order. Big is the largest uint64,
  // 18446744073709551615. It compares unequal to Neg and greater than 1 in EqAcrossSignedness.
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
                        {"WithNil", Value::List{Value()}},
                        {"Fail", Value(Func([](std::span<const Value>) -> Result<Value> {
                           // Always fails, so {{call .Fail}} must report this text after error
                           // calling call:.
                           return Fail(Error::New("boom"));
                         }))},
                        {"Add", Value(Func([](std::span<const Value> args) -> Result<Value> {
                           // The sum starts from zero, so {{call .Add}} with no arguments yields 0
                           // and {{call .Add 1 2}} yields 3.
                           std::int64_t sum = 0;
                           for (const Value& a : args) {
                             // Only signed ints are accepted. A string such as "x" ends the call
                             // with not a number, which execution reports as error calling call:
                             // not a number.
                             if (a.kind() != Value::Kind::kInt)
                               return Fail(Error::New("not a number"));
                             sum += a.as_int();
                           }
                           return Value(sum);
                         }))}});
}

// One table row. name becomes the suffix of the gtest name, text is the template source, and want
// is the exact output of running it over Vars.
struct Case {
  const char* name;
  const char* text;
  const char* want;
};

// Parameterized fixture that runs each row of kCases as its own test.
class TemplateCases : public testing::TestWithParam<Case> {};

TEST_P(TemplateCases, Executes) {
  const Case& c = GetParam();
  auto t = Template::Parse("t", c.text);
  // gtest streams the message only when the assertion fails, so t.error() is read only when
  // parsing really failed. The same holds for out.error() below.
  ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
  auto out = t->Execute(Vars());
  ASSERT_TRUE(out.has_value()) << c.text << ": " << out.error().message();
  // Output must match exactly, including whitespace and trailing newlines.
  EXPECT_EQ(*out, c.want) << c.text;
}

// Rows are grouped by feature. Print shows the spacing rule: a space goes between two operands
// only when neither is a string, so 1 2 "a" 3 "b" "c" prints 1 2a3bc. Trim markers {{- and -}}
// remove all adjacent whitespace, including newlines, but {{-3}} with no space after the dash is
// the number -3. Each name becomes a test name, so names must be unique and use only letters,
// digits and underscores.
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
    // The leading 0 of an octal number is a digit: an underscore may follow it.
    {"UnderscoreAfterLeadingZero",
     "{{0_1}} {{0o_7}} {{0X_fF}} {{0_7}} {{00_1}} {{0_0}} {{-0_1}} {{+0_7}} {{0_1_2}} {{0_8.5}}",
     "1 7 255 7 1 0 -1 7 10 8.5"},
    {"UnderscoresInFloats", "{{1_0.5}} {{1e1_0}} {{0x_1p4}} {{0x1_ep1}} {{0x1p1_0}} {{1.2_5}}",
     "10.5 1e+10 16 60 1024 1.25"},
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
    {"ElseWithEndedByElse", "{{with .Empty}}a{{else}}{{with .Count}}{{.}}{{else}}c{{end}}{{end}}",
     "3"},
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

// Each test is named All/TemplateCases.Executes/ followed by the row's name, so a failure points
// straight at its row.
INSTANTIATE_TEST_SUITE_P(All, TemplateCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Shared by several tables. Depending on the test that reads it, want is a message substring, an
// exact message, or an exact output.
struct ErrorCase {
  const char* text;
  const char* want;
};

// Matched with HasSubstr, so a row may give only part of a message, as the pipeline-stage row
// does. Every row must fail to parse.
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
  for (const ErrorCase& c : cases) {
    auto t = Template::Parse("p", c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_THAT(t.error().message(), HasSubstr(c.want)) << c.text;
  }
}

// Errors in full, as the language words them.
TEST(TemplateTest, ExactErrorTexts) {
  // Parse errors give the name and a line counted from 1 by the newlines before the fault, so
  // a\n\n{{.A reports p:3. A second define of one name is an error. A variable used inside a
  // define body is undefined even though the top level declares it later.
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
      {"{{range .A}}{{else if .B}}{{end}}", "template: p:1: unexpected <if> in input"},
      // "else with" is no part of the language, whatever it follows.
      {"{{with .A}}a{{else with .B}}b{{else}}c{{end}}", "template: p:1: unexpected <with> in else"},
      {"{{range .A}}a{{else with .B}}b{{end}}", "template: p:1: unexpected <with> in else"},
      {"{{if .A}}1{{else if .B}}2{{else with .C}}3{{end}}",
       "template: p:1: unexpected <with> in else"},
      {"{{if .A}}1{{else with .C}}3{{end}}", "template: p:1: unexpected <with> in else"},
      {"{{if .A}}1\n{{else\nwith .C}}3{{end}}", "template: p:3: unexpected <with> in else"},
      {"{{1.A}}", "template: p:1: bad number syntax: \"1.A\""},
      {"{{\"a\".B}}", "template: p:1: unexpected . after term \"\\\"a\\\"\""},
      {"{{99999999999999999999}}", "template: p:1: integer overflow: \"99999999999999999999\""},
      {"{{08}}", "template: p:1: integer overflow: \"08\""},
      {"{{0_8}}", "template: p:1: integer overflow: \"0_8\""},
      {"{{0_}}", "template: p:1: illegal number syntax: \"0_\""},
      {"{{0__1}}", "template: p:1: illegal number syntax: \"0__1\""},
      {"{{1_}}", "template: p:1: illegal number syntax: \"1_\""},
      {"{{0x_}}", "template: p:1: illegal number syntax: \"0x_\""},
      {"{{1_e3}}", "template: p:1: illegal number syntax: \"1_e3\""},
      {"{{1e_3}}", "template: p:1: illegal number syntax: \"1e_3\""},
      {"{{1_.5}}", "template: p:1: illegal number syntax: \"1_.5\""},
      {"{{0x1_p4}}", "template: p:1: illegal number syntax: \"0x1_p4\""},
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
  // Exact equality: wording, punctuation and escaped quotes must all match.
  for (const ErrorCase& c : parse) {
    auto t = Template::Parse("p", c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message(), c.want) << c.text;
  }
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
       "func(...interface {}) (interface {}, error)"},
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
       "template: e:1:18: executing \"e\" at <3>: can't use 3 to iterate over more than one "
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
  // Every row must parse and then fail during execution. *out is streamed only when the assertion
  // fails, that is when execution did produce output.
  for (const ErrorCase& c : exec) {
    auto t = Template::Parse("e", c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    auto out = t->Execute(Vars());
    ASSERT_FALSE(out.has_value()) << c.text << " gave " << *out;
    EXPECT_EQ(out.error().message(), c.want) << c.text;
  }
}

// Each row's output is what the language's reference implementation prints.
void ExpectOutputs(std::span<const ErrorCase> cases) {
  // Each row must parse and execute over Vars, and its whole output must equal want. Here want
  // holds output, not an error text.
  for (const ErrorCase& c : cases) {
    auto t = Template::Parse("t", c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    auto out = t->Execute(Vars());
    ASSERT_TRUE(out.has_value()) << c.text << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

// Covers argument indexes, star widths and precisions, flags, and the bad-verb forms. In %[2]*[1]d
// the width comes from argument 2, which is 5, and the value from argument 1, so 1 prints as four
// spaces and then 1. A negative star width left-justifies, as %*d with -5 shows, while a negative
// star precision gives BADPREC.
TEST(TemplateTest, PrintfFormatsAsTheLanguageDoes) {
  const ErrorCase cases[] = {
      {"{{printf \"%[1]s/%[1]s\" .AccountId}}", "123456789012/123456789012"},
      {"{{printf \"%[2]*[1]d|\" 1 5}}", "    1|"},
      {"{{printf \"%*d|%-*d|%.*f\" 5 1 3 2 2 3.14159}}", "    1|2  |3.14"},
      {"{{printf \"%T %T %T %T %T %T %T %T\" 1 \"a\" 1.5 true .List .Map .Inner nil}}", "int string float64 bool []interface {} map[string]interface {} test.Inner <nil>"},
      {"{{printf \"%#v|%#v|%#v|%#v|%#v|%#v\" \"hello\" .List .Map .Inner 1 1.0}}", "\"hello\"|[]interface {}{\"x\", \"y\", \"z\"}|map[string]interface {}{\"a\":1, \"b\":2}|test.Inner{Leaf:\"leaf\"}|1|1"},
      {"{{printf \"%#v|%#v|%#v\" nil .Nil true}}", "<nil>|<nil>|true"},
      {"{{printf \"%#v\" (index \"abc\" 1)}}", "0x62"},
      {"{{printf \"%+v|%+v|%+v|%+v|%+d\" .Map 1.5 .Inner 1 1}}", "map[a:1 b:2]|1.5|{Leaf:leaf}|1|+1"},
      {"{{printf \"%O|%U|%#U|%#U\" 8 65 65 10}}", "0o10|U+0041|U+0041 'A'|U+000A"},
      {"{{printf \"%x|%X|%.2x|%#x\" 1.5 1.5 1.5 1.0}}", "0x1.8p+00|0X1.8P+00|0x1.80p+00|0x1.0000p+00"},
      {"{{printf \"%+q|%#q|%#q|%+q\" \"héllo\" \"a b\" \"a`b\" 233}}", "\"h\\u00e9llo\"|`a b`|\"a`b\"|'\\u00e9'"},
      {"{{printf \"% x|%#x|%.1x|% #X|%x\" \"hi\" \"abc\" \"abc\" \"hi\" \"\"}}", "68 69|0x616263|61|0X68 0X69|"},
      {"{{printf \"%#g|%#g|%#.3g|%#v\" 1.0 1.5 1.0 1e6}}", "1.00000|1.50000|1.00|1e+06"},
      {"{{printf \"%s|%d|%v\" nil nil nil}}", "%!s(<nil>)|%!d(<nil>)|<nil>"},
      {"{{printf \"[%5d]\" 1.0}}", "[%!d(float64=    1)]"},
      {"{{printf \"[%-5s]\" 1}}", "[%!s(int=1    )]"},
      {"{{printf \"%d\" .Inner}}", "{%!d(string=leaf)}"},
      {"{{printf \"%z|%z|%z\" .Inner .List .Map}}", "{%!z(string=leaf)}|[%!z(string=x) %!z(string=y) %!z(string=z)]|map[%!z(string=a):%!z(int=1) %!z(string=b):%!z(int=2)]"},
      {"{{printf \"%s|%q|%x|%d\" .List .List .List .List}}", "[x y z]|[\"x\" \"y\" \"z\"]|[78 79 7a]|[%!d(string=x) %!d(string=y) %!d(string=z)]"},
      {"{{printf \"%#08x|%08.3d|%+05d|%x|% d|%#o|%#b\" 255 7 3 -255 5 8 5}}", "0x000000ff|     007|+0003|-ff| 5|010|0b101"},
      {"{{printf \"%[3]d %d\" 1 2}}", "%!d(BADINDEX) 1"},
      {"{{printf \"%[0]d|%[x]d|%[5]d\" 1}}", "%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)"},
      {"{{printf \"%*d\" \"a\" 1}}", "%!(BADWIDTH)1"},
      {"{{printf \"%.*d\" \"a\" 1}}", "%!(BADPREC)1"},
      {"{{printf \"%*d|\" -5 1}}", "1    |"},
      {"{{printf \"%.*d|\" -1 1}}", "%!(BADPREC)1|"},
      {"{{printf \"%[1]d %d %d\" 1 2}}", "1 2 %!d(MISSING)"},
      {"{{printf \"%[2]d %[1]d\" 1 2 3}}", "2 1"},
      {"{{printf \"%e|%E|%.2e|%g|%G|%.3g|%f\" 1234.5678 1234.5678 1234.5678 1e21 1e-7 1234.5678 1e21}}", "1.234568e+03|1.234568E+03|1.23e+03|1e+21|1E-07|1.23e+03|1000000000000000000000.000000"},
      {"{{printf \"%v|%v|%v|%.0f|%5.1f|%-8.2e|\" 1e21 1e20 0.000001 2.5 -3.14159 1.0}}", "1e+21|1e+20|1e-06|2| -3.1|1.00e+00|"},
      {"{{printf \"%b|%o\" 1.0 1.5}}", "4503599627370496p-52|%!o(float64=1.5)"},
      {"{{printf \"%c|%q|%U|%x\" -1 -1 -1 -1}}", "�|'�'|U+FFFFFFFFFFFFFFFF|-1"},
      {"{{printf \"%t|%t\" 1 \"a\"}}", "%!t(int=1)|%!t(string=a)"},
      {"{{printf \"%6.2v|%-6v|%06v\" 3.14159 true 1}}", "   3.1|true  |000001"},
      {"{{printf \"%5q|%-7q|%05s|%.2s|%.0s|%8.3s|\" \"a\" \"b\" \"c\" \"héllo\" \"x\" \"abcdef\"}}", "  \"a\"|\"b\"    |0000c|hé||     abc|"},
      {"{{printf \"%#v\" .List}}", "[]interface {}{\"x\", \"y\", \"z\"}"},
      {"{{printf \"%v %v\" .Yes}}", "true %!v(MISSING)"},
      {"{{printf \"%!\"}}", "%!!(MISSING)"},
      {"{{printf \"%-+ #0d\" 1}}", "+1"},
      {"{{printf \"%.3q|%.1q\" \"abcdef\" 1}}", "\"abc\"|'\\x01'"},
      {"{{printf \"%x|%X|% X\" \"héllo\" .List .List}}", "68c3a96c6c6f|[78 79 7A]|[78 79 7A]"},
      {"{{printf \"%+.3e|% .3f|%+g|%+v\" 1.0 1.0 1.0 -1.5}}", "+1.000e+00| 1.000|+1|-1.5"},
      {"{{printf \"%010.3f|%-010.3f|%+010.3f|%010v\" -1.5 1.5 1.5 nil}}", "-00001.500|1.500     |+00001.500|00000<nil>"},
      {"{{printf \"%.3x|%10.3x|%#.3x|%#x\" 1.0 1.0 1.0 0.0}}", "0x1.000p+00|0x1.000p+00|0x1.000p+00|0x0.0000p+00"},
      {"{{printf \"%x|%X|%x|%x\" 1e300 -2.5 0.1 5e-324}}", "0x1.7e43c8800759cp+996|-0X1.4P+01|0x1.999999999999ap-04|0x1p-1074"},
      {"{{printf \"%08.3x|%+x|% x\" 1.5 1.5 1.5}}", "0x1.800p+00|+0x1.8p+00| 0x1.8p+00"},
      {"{{printf \"%.0x|%.0x|%.1x|%#x|%#X\" 1.5 2.5 1.03125 1.5 0.5}}", "0x1p+01|0x1p+01|0x1.0p+00|0x1.8000p+00|0X1.P-01"},
      {"{{printf \"%#U|%U|%.6U\" 128512 1114112 65}}", "U+1F600 '😀'|U+110000|U+000041"},
      {"{{printf \"%x|%X|%#o|%O|%b\" 255 255 0 -8 -5}}", "ff|FF|0|-0o10|-101"},
      {"{{printf \"%s\" .Map}}", "map[a:%!s(int=1) b:%!s(int=2)]"},
      {"{{printf \"%d|%5v|%-4v|\" .List .List .Inner}}", "[%!d(string=x) %!d(string=y) %!d(string=z)]|[    x     y     z]|{leaf}|"},
      {"{{printf \"%v|%s|%v\" .Empty \"\" .None}}", "||[]"},
      {"{{printf \"%#v|%#v|%#v\" .None .Empty -7}}", "[]interface {}{}|\"\"|-7"},
      {"{{printf \"%+v|%+v\" .List .Nil}}", "[x y z]|<nil>"},
      {"{{printf \"%6.3v|%.3v|%.10v\" \"abcdef\" 1234.5678 \"abc\"}}", "   abc|1.23e+03|abc"},
      {"{{printf \"%#.0f|%#.0e|%#g\" 1.0 1.0 0.30000000000000004}}", "1.|1.e+00|0.30000000000000004"},
      {"{{printf \"%#O|%#5O|%#o\" 100 255 0}}", "0o0144|0o0377|0"},
      {"{{printf \"%%|\" .Nil}}", "%|%!(EXTRA <nil>)"},
      {"{{printf \"%#05c|%+012.10q|%05U\" 100 'x' 65}}", "0000d|000000000'x'|U+0041"},
      {"{{printf \"%012v|%-8d|%#v\" .WithNil .WithNil .WithNil}}", "[<nil>]|[<nil>]|[]interface {}{interface {}(nil)}"},
      {"{{printf \"%-0[2]*[1]s|\" 0.0}}", "%!(BADWIDTH)%!s(BADINDEX)|"},
      {"{{printf \"%+0[2]*.*[1]z|\" -1 0}}", "%!(BADPREC)%!z(int=-1)|"},
      {"{{printf \"%+0*d|%0*d|\" 0 -1 1 -1}}", "-1|-1|"},
      {"{{printf \"%012.2T|%+012.0T|%.2T\" .List .Nil .Nil}}", "0000000000[]|0000000<nil>|<nil>"},
  };
  ExpectOutputs(cases);
}

// nil written in a template acts as an operand. It is false, equals only nil values, prints as
// <nil> through print and printf, and becomes <no value> through html, js and urlquery, which then
// escape its angle brackets. A trailing | with nothing after it is accepted and adds no stage. The
// literal 1e-400 underflows to 0 instead of failing, unlike 1e400, which is a parse error.
TEST(TemplateTest, NilIsAnOperandLikeAnyOther) {
  const ErrorCase cases[] = {
      {"{{not nil}}", "true"},
      {"{{and nil 1}}", "<no value>"},
      {"{{or nil 1}}", "1"},
      {"{{if ne .AccountId nil}}set{{end}}", "set"},
      {"{{eq nil nil}} {{eq .Nil nil}} {{eq 1 nil}} {{ne nil nil}}", "true true false false"},
      {"{{not .Nil}} {{and .Nil 1}} {{or .Nil .Nil}}", "true <no value> <no value>"},
      {"{{html nil}}|{{js nil}}|{{urlquery nil}}", "&lt;no value&gt;|\\u003Cno value\\u003E|%3Cno+value%3E"},
      {"{{html .Nil}}|{{html 1 nil}}|{{urlquery nil nil}}|{{js 1 nil \"a\"}}", "&lt;no value&gt;|1&lt;no value&gt;|%3Cno+value%3E%3Cno+value%3E|1\\u003Cno value\\u003Ea"},
      {"{{print nil 1}}|{{println nil}}|{{printf \"%v\" nil}}", "<nil> 1|<nil>\n|<nil>"},
      {"{{.Map.c.X}}|{{(.Map).c.d}}|{{$x := .Nil}}{{$x.X}}|{{(.Nil).X}}|{{(index .Map \"c\").X}}", "<no value>|<no value>|<no value>|<no value>|<no value>"},
      {"{{.AccountId | }}", "123456789012"},
      {"{{(.Count | )}}|{{$x := .Count |}}{{$x}}|{{if .Count |}}y{{end}}", "3|3|y"},
      {"{{1e-400}}", "0"},
  };
  ExpectOutputs(cases);
}

// A field of a nil value inside the data is an error. By contrast, fields of nil top-level data
// and fields after a missing map key print <no value>; see FieldsOfNilDataHaveNoValue and the
// .Map.c.X row above.
TEST(TemplateTest, FieldsOfANilValueAreAnError) {
  const ErrorCase cases[] = {
      {"{{.Nil.X}}", "template: t:1:6: executing \"t\" at <.Nil.X>: nil pointer evaluating interface {}.X"},
      {"{{range $i, $e := .WithNil}}{{$e.X}}{{end}}",
       "template: t:1:32: executing \"t\" at <$e.X>: nil pointer evaluating interface {}.X"},
  };
  for (const ErrorCase& c : cases) {
    auto t = Template::Parse("t", c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    auto out = t->Execute(Vars());
    ASSERT_FALSE(out.has_value()) << c.text << " gave " << *out;
    EXPECT_EQ(out.error().message(), c.want) << c.text;
  }
}

// When a pipeline has several commands, the position and the node shown in <...> belong to the
// command that failed. So {{range .Count | print}} points at print, column 17, not at .Count.
TEST(TemplateTest, ErrorsAreWordedAsTheLanguageWordsThem) {
  const ErrorCase cases[] = {
      {"{{template \"nope\" .}}", "template: t:1:11: executing \"t\" at <{{template \"nope\" .}}>: template \"nope\" not defined"},
      {"{{template \"a-rather-long-template-name\" .Count}}", "template: t:1:11: executing \"t\" at <{{template \"a-rather-long-template-name\" .Count}}>: template \"a-rather-long-template-name\" not defined"},
      {"{{range .Yes}}{{end}}", "template: t:1:8: executing \"t\" at <.Yes>: range can't iterate over true"},
      {"{{range (index .List 0)}}{{end}}", "template: t:1:21: executing \"t\" at <0>: range can't iterate over x"},
      {"{{range .Count | print}}{{end}}", "template: t:1:17: executing \"t\" at <print>: range can't iterate over 3"},
      {"{{$y := 0}}{{range $y = .Yes}}{{end}}", "template: t:1:24: executing \"t\" at <.Yes>: range can't iterate over true"},
      {"{{call .Fail}}", "template: t:1:2: executing \"t\" at <call .Fail>: error calling call: boom"},
      {"{{(\"x\").y}}", "template: t:1:3: executing \"t\" at <\"x\">: can't evaluate field y in type string"},
      {"{{(1).x}}", "template: t:1:3: executing \"t\" at <1>: can't evaluate field x in type int"},
      {"{{$x := 1}}{{($x).y}}", "template: t:1:14: executing \"t\" at <$x>: can't evaluate field y in type int"},
      {"{{.Nil.X}}", "template: t:1:6: executing \"t\" at <.Nil.X>: nil pointer evaluating interface {}.X"},
      {"{{.Inner.Leaf.X.Y}}", "template: t:1:8: executing \"t\" at <.Inner.Leaf.X.Y>: can't evaluate field X in type string"},
      {"{{printf \"%d\" 1 | printf \"%s %s\" 2 | len 3}}", "template: t:1:37: executing \"t\" at <len>: wrong number of args for len: want 1 got 2"},
      {"{{index .List 5 | printf \"%s\"}}", "template: t:1:2: executing \"t\" at <index .List 5>: error calling index: index out of range: 5"},
      {"{{printf nil}}", "template: t:1:9: executing \"t\" at <nil>: cannot assign nil to string"},
      {"{{lt 1 nil}}", "template: t:1:2: executing \"t\" at <lt 1 nil>: error calling lt: invalid type for comparison"},
      {"{{index .List nil}}", "template: t:1:2: executing \"t\" at <index .List nil>: error calling index: cannot index slice/array with nil"},
      {"{{slice .List 1 nil}}", "template: t:1:2: executing \"t\" at <slice .List 1 nil>: error calling slice: cannot index slice/array with nil"},
      {"{{call nil 1}}", "template: t:1:2: executing \"t\" at <call nil 1>: error calling call: call of nil"},
      {"{{index .Map nil}}", "template: t:1:2: executing \"t\" at <index .Map nil>: error calling index: value is nil; should be of type string"},
      // The reference reports a nil operand of len with an internal
      // message; the engine words it as for a nil value.
      {"{{len nil}}", "template: t:1:2: executing \"t\" at <len nil>: error calling len: len of nil pointer"},
      {"{{$e := 0}}{{range $e = .List}}{{.Nope}}{{end}}",
       "template: t:1:33: executing \"t\" at <.Nope>: can't evaluate field Nope in type "
       "interface {}"},
  };
  for (const ErrorCase& c : cases) {
    auto t = Template::Parse("t", c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    auto out = t->Execute(Vars());
    ASSERT_FALSE(out.has_value()) << c.text << " gave " << *out;
    EXPECT_EQ(out.error().message(), c.want) << c.text;
  }
}

// Literal numbers are range-checked while parsing. 18446744073709551616 is one past the largest
// uint64 and -9223372036854775809 one below the smallest int64, so both overflow. 1e400 lies
// beyond float64 and counts as illegal syntax. 18446744073709551615 itself parses and fails only
// at execution, where it overflows int.
TEST(TemplateTest, ParseErrorsAreWordedAsTheLanguageWordsThem) {
  const ErrorCase cases[] = {
      {"{{1e400}}", "template: t:1: illegal number syntax: \"1e400\""},
      {"{{-1e400}}", "template: t:1: illegal number syntax: \"-1e400\""},
      {"{{0x1p2000}}", "template: t:1: illegal number syntax: \"0x1p2000\""},
      {"{{18446744073709551616}}", "template: t:1: integer overflow: \"18446744073709551616\""},
      {"{{-9223372036854775809}}", "template: t:1: integer overflow: \"-9223372036854775809\""},
      {"{{|}}", "template: t:1: unexpected \"|\" in command"},
      {"{{ | .Count}}", "template: t:1: unexpected \"|\" in command"},
      {"{{.Count | | len}}", "template: t:1: unexpected \"|\" in command"},
  };
  for (const ErrorCase& c : cases) {
    auto t = Template::Parse("t", c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message(), c.want) << c.text;
  }
}

// Printing the parsed nodes back with NodeString must keep := for declarations and = for plain
// assignments, also in a range clause.
TEST(TemplateTest, AssignmentsPrintWithTheirOwnOperator) {
  auto t = Template::Parse("t", "{{$x := 1}}{{$x = 2}}{{range $i, $e := .List}}{{end}}");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  std::string shown;
  // Only top-level nodes are walked. The range node prints its empty body and {{end}} itself, so
  // joining the top level gives back the source text.
  for (const auto& n : t->root().nodes) shown += NodeString(*n);
  EXPECT_EQ(shown, "{{$x := 1}}{{$x = 2}}{{range $i, $e := .List}}{{end}}");
}

// Depths 150 and 200 must parse and run, producing just x. 200 nested if blocks is the deepest the
// parser accepts.
TEST(TemplateTest, NestingUpToTwoHundredWorks) {
  for (int depth : {150, 200}) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{{if 1}}";
    text += "x";
    for (int i = 0; i < depth; ++i) text += "{{end}}";
    auto t = Template::Parse("nest", text);
    ASSERT_TRUE(t.has_value()) << depth << ": " << t.error().message();
    auto out = t->Execute(Vars());
    ASSERT_TRUE(out.has_value()) << depth << ": " << out.error().message();
    EXPECT_EQ(*out, "x");
  }
  // 201 unclosed ifs: the result is the depth error, not unexpected EOF, so the depth check fires
  // before the parser reaches the end of the input.
  std::string text;
  for (int i = 0; i < 201; ++i) text += "{{if 1}}";
  auto t = Template::Parse("nest", text);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "template: nest:1: max nesting depth exceeded");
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

// Matched by substring, so each row pins only the key phrase of its message. {{nil}} and printf
// with a non-string format both parse and fail only during execution.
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

// Executes with nil data. A field of nil data, and a field of that field, print <no value> instead
// of failing.
TEST(TemplateTest, FieldsOfNilDataHaveNoValue) {
  auto t = Template::Parse("n", "{{.A}} {{.A.B}}");
  ASSERT_TRUE(t.has_value());
  auto out = t->Execute(Value());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "<no value> <no value>");
}

// Fifty with/if pairs make 100 levels, half the allowed 200, and the 100 ends close all of them.
// with . rebinds dot to the same record, so .Yes and .Inner.Leaf still resolve at the innermost
// level.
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

// Template r calls itself with no base case, because {{if 1}} is always true. Execution must stop
// at a call depth of 200 and return an error.
TEST(TemplateTest, EndlessRecursionIsAnErrorNotACrash) {
  auto t = Template::Parse(
      "top", "{{define \"r\"}}{{if 1}}{{template \"r\" .}}{{end}}{{end}}{{template \"r\" .}}");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  auto out = t->Execute(Vars());
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().message(), HasSubstr("exceeded maximum template depth (200)"));
}

// Concatenates n copies of s. An n of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Sixteen copies of a million bytes, then 120 copies of those.
std::string BigValue() {
  // printf with width 1000000 pads 1 to a million bytes in $a. print joins string operands without
  // spaces, so $b is 16,000,000 bytes, just under the 16,777,216 limit. Printing 120 copies of $b
  // would need 1,920,000,000 bytes.
  return "{{$a := printf \"%1000000d\" 1}}{{$b := print " + Repeat("$a ", 16) + "}}{{print " +
         Repeat("$b ", 120) + "}}";
}

// $x: eight million bytes of c.
std::string Lots(std::string_view c) {
  // Eight copies of c are doubled twenty times: 8 × 2^20 = 8,388,608 bytes, under the limit. html
  // turns each < into &lt;, four bytes, so escaping $x would give 33,554,432 bytes, twice the
  // limit.
  return "{{$x := \"" + Repeat(c, 8) + "\"}}{{range 20}}{{$x = print $x $x}}{{end}}";
}

// Each row must parse and then fail on the named limit: total output, execution steps, or the size
// of one function's result. The first row writes ten bytes per iteration, so it reaches 16,777,216
// bytes after about 1.68 million of its 100,000,000 iterations.
TEST(TemplateTest, OutputAndWorkAreBounded) {
  struct Bound {
    std::string text;
    std::string want;
  };
  // Ranging over 9000000000000000000 writes nothing, so only the step limit can stop it. In the
  // "ab" row, $x doubles from 2 bytes. After 23 doublings it is exactly 16,777,216 bytes, which is
  // still allowed, and the 24th would make 33,554,432.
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
      // Refused before they are built: each would take gigabytes.
      {BigValue(), "result of print exceeds the limit of 16777216 bytes"},
      {"{{$a := printf \"%1000000d\" 1}}{{printf \"" + Repeat("%s", 120) + "\" " +
           Repeat("$a ", 120) + "}}",
       "result of printf exceeds the limit of 16777216 bytes"},
      {"{{$a := printf \"%1000000d\" 1}}{{println " + Repeat("$a ", 120) + "}}",
       "result of println exceeds the limit of 16777216 bytes"},
      {"{{printf \"" + Repeat("%1000000v", 6) + "\"" + Repeat(" .List", 6) + "}}",
       "result of printf exceeds the limit of 16777216 bytes"},
      {Lots("<") + "{{html $x}}", "result of html exceeds the limit of 16777216 bytes"},
      {Lots("<") + "{{js $x}}", "result of js exceeds the limit of 16777216 bytes"},
      {Lots("<") + "{{urlquery $x}}", "result of urlquery exceeds the limit of 16777216 bytes"},
      {Lots("<") + "{{html $x $x}}", "result of html exceeds the limit of 16777216 bytes"},
  };
  // Every text must parse, because the limits are enforced only while executing.
  for (const Bound& c : cases) {
    auto t = Template::Parse("b", c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    auto out = t->Execute(Vars());
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_THAT(out.error().message(), HasSubstr(c.want)) << c.text;
  }
}

// The bound itself is output that may be written; one byte more is refused.
TEST(TemplateTest, OutputUpToTheBoundIsWrittenAndOneBytePastIsNot) {
  // One boundary row. The template runs over a string of size copies of fill as its data, and each
  // row that succeeds must produce exactly kMaxOutputBytes bytes.
  struct Edge {
    const char* text;
    std::size_t size;   // of the text in .
    char fill;          // what . is made of
    const char* error;  // empty: the output is written whole
  };
  constexpr std::size_t kMax = kMaxOutputBytes;
  // Pins the limit at 16 MiB, 16,777,216 bytes, the number written into the expected messages.
  static_assert(kMax == 16 << 20);
  // a followed by kMax-1 bytes is exactly kMax and passes, while a followed by kMax is one byte
  // over. html turns each < into &lt;, four bytes, so kMax/4 of them fill the limit exactly. html
  // . "a" adds the a with no space, giving kMax+1.
  const Edge cases[] = {
      {"{{.}}", kMax, 'a', ""},
      {"{{.}}", kMax + 1, 'a', "output exceeds the limit of 16777216 bytes"},
      {"a{{.}}", kMax - 1, 'a', ""},
      {"a{{.}}", kMax, 'a', "output exceeds the limit of 16777216 bytes"},
      {"{{.}}{{.}}", kMax / 2, 'a', ""},
      {"{{.}}{{.}}b", kMax / 2, 'a', "output exceeds the limit of 16777216 bytes"},
      {"{{print . \"b\"}}", kMax - 1, 'a', ""},
      {"{{print . \"b\"}}", kMax, 'a', "result of print exceeds the limit of 16777216 bytes"},
      {"{{html .}}", kMax / 4, '<', ""},
      {"{{html . \"a\"}}", kMax / 4, '<', "result of html exceeds the limit of 16777216 bytes"},
  };
  for (const Edge& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " over " << c.size << " bytes");
    auto t = Template::Parse("e", c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // The data is a plain string, so . prints as the string itself.
    auto out = t->Execute(Value(std::string(c.size, c.fill)));
    // An empty error text marks a row that must succeed.
    if (*c.error == '\0') {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(out->size(), kMax);
    } else {
      // out->size() is streamed only if out unexpectedly holds a value.
      ASSERT_FALSE(out.has_value()) << out->size();
      EXPECT_THAT(out.error().message(), HasSubstr(c.error));
    }
  }
}

// 100,000 nested ifs and 100,000 nested parentheses are both stopped by the same nesting limit
// while parsing, long before that depth is reached.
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

// Extends the function set in two ways: a FuncMap passed to Parse, and AddFunc on a parsed
// template. It then appends a stage to each top-level action's pipeline.
TEST(TemplateTest, CustomFunctionsAndRewrittenPipelines) {
  FuncMap funcs;
  funcs["upper"] = [](std::span<const Value> args) -> Result<Value> {
    // Sprint joins the arguments into one string. toupper gets an unsigned char cast because
    // passing it a negative char is undefined.
    std::string s = Sprint(args);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value(s);
  };
  auto t = Template::Parse("c", "{{upper .Inner.Leaf}}-{{.AccountId}}", funcs);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  // An escaping variant appends its own stage to every action's pipeline.
  t->AddFunc("wrap", [](std::span<const Value> args) -> Result<Value> {
    // The previous stage's result arrives as the last argument, so wrap brackets text that upper
    // has already changed.
    return Value("[" + Sprint(args) + "]");
  });
  // Only top-level action nodes are changed. The text node - between the actions gets no brackets.
  // AddFunc comes before Execute, so the appended wrap stage can be resolved.
  for (auto& n : t->root().nodes) {
    // The type check makes the downcast valid. AppendCommand adds wrap as the new last stage, so
    // {{upper .Inner.Leaf}} runs as upper .Inner.Leaf | wrap.
    if (n->type == NodeType::kAction) static_cast<ActionNode&>(*n).pipe->AppendCommand("wrap");
  }
  auto out = t->Execute(Vars());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "[LEAF]-[123456789012]");
}

// A function's error keeps its kind through execution, while its message gains the prefix error
// calling fail:.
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
