// How values of each kind compare and how their types are named, over the
// data that the reference test gives the language's reference implementation
// (KindsData): the wanted texts are what the reference printed.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "platform/template/reference_testing.h"
#include "platform/template/template.h"

namespace platform::tmpl {
namespace {

// One row of a case table: a label for failure messages, the template source, and the text
// expected from executing it over KindsData.
struct KindCase {
  // Shown only in failure messages, to tell which row failed.
  const char* name;
  const char* text;
  // Because ExpectKinds masks only what the engine gave, a row whose text names .Fn must write any
  // function address here already masked, as "0x?", the way FuncEqFunc does.
  const char* want;  // the output, or the error's text
};

// Parses each row under the name "t", runs it over KindsData and compares the result with want,
// whether that result is the output or the error. That is why every expected error begins with
// "template: t:".
void ExpectKinds(std::span<const KindCase> cases) {
  // Built once per table and shared by every row, so all rows see the same values: .U is the
  // unsigned 7, and .L is the list x, 1, 2.5 and nil.
  const Value data = testing::KindsData();
  for (const KindCase& c : cases) {
    // Positions in error texts count lines from 1 and bytes within the line from 0. In "{{eq .L
    // .M}}" the "e" is byte 2, so the error reads "t:1:2".
    auto t = Template::Parse("t", c.text);
    // Every row is expected to parse, since errors come from Execute. ASSERT returns from
    // ExpectKinds, so a row that fails to parse stops the remaining rows of its table from
    // running. t.error() is evaluated only when the check fails.
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().message();
    auto out = t->Execute(data);
    // Output and error are folded into one string, so a row gives no flag for which it expects.
    // "false" for NilEqList and a full error text for ListEqMap are compared the same way.
    std::string got = out ? *out : out.error().message();
    // MaskAddresses changes got only when c.text contains ".Fn". Then each "0x" followed by hex
    // digits becomes "0x?". For example, "=0xc0001234)" becomes "=0x?)".
    EXPECT_EQ(testing::MaskAddresses(c.text, got), c.want) << c.name << ": " << c.text;
  }
}

// nil or no value is unequal to a list, a map, a function or a record;
// values of two kinds that do not compare are refused with both named, and
// a record holding a list or a map is refused as the second operand.
TEST(TemplateKindsTest, Comparisons) {
  // In "non-comparable types" errors the expected texts print the first operand with %!s(...)
  // markers around non-text elements and the second without them. For example, RecordEqList shows
  // the list as [x 1 2.5 <nil>] after the record. With three operands, eq compares the first
  // against each later one. NilFirstMatchesBeforeAList expects true, so a match with .Nil settles
  // it before .L is reached. ListAfterNilEqMap names .L and .M and skips .Nil.
  const KindCase cases[] = {
      {"NilEqList", R"({{eq .Nil .L}})", "false"},
      {"NilNeList", R"({{ne .Nil .L}})", "true"},
      {"EmptyListEqMissing", R"({{eq .EL .Missing}})", "false"},
      {"NilEqMap", R"({{eq .Nil .M}})", "false"},
      {"NilEqFunc", R"({{eq .Nil .Fn}})", "false"},
      {"FuncEqNil", R"({{eq .Fn .Nil}})", "false"},
      {"ListEqNilLiteral", R"({{eq .L nil}})", "false"},
      {"MissingNeMap", R"({{ne .Missing .M}})", "true"},
      {"RecordOfListEqMissing", R"({{eq .RL .Missing}})", "false"},
      {"NilAgainstAnIntThenAList", R"({{eq .Nil 1 .L}})", "false"},
      {"NilFirstMatchesBeforeAList", R"({{eq .Nil .Nil .L}})", "true"},
      {"ListEqMap", R"({{eq .L .M}})",
       "template: t:1:2: executing \"t\" at <eq .L .M>: error calling eq: non-comparable types [x "
       "%!s(int=1) %!s(float64=2.5) <nil>]: []interface {}, map[string]interface {}: map[a:<a&b> "
       "b:2]"},
      {"NeListMap", R"({{ne .L .M}})",
       "template: t:1:2: executing \"t\" at <ne .L .M>: error calling ne: non-comparable types [x "
       "%!s(int=1) %!s(float64=2.5) <nil>]: []interface {}, map[string]interface {}: map[a:<a&b> "
       "b:2]"},
      {"ListEqFunc", R"({{eq .L .Fn}})",
       "template: t:1:2: executing \"t\" at <eq .L .Fn>: error calling eq: non-comparable types [x "
       "%!s(int=1) %!s(float64=2.5) <nil>]: []interface {}, func(...interface {}) (interface {}, "
       "error): 0x?"},
      {"FuncEqMap", R"({{eq .Fn .M}})",
       "template: t:1:2: executing \"t\" at <eq .Fn .M>: error calling eq: non-comparable types "
       "%!s(func(...interface {}) (interface {}, error)=0x?): func(...interface {}) (interface {}, "
       "error), map[string]interface {}: map[a:<a&b> b:2]"},
      {"RecordEqList", R"({{eq .R .L}})",
       "template: t:1:2: executing \"t\" at <eq .R .L>: error calling eq: non-comparable types {x "
       "y <nil>}: main.R, []interface {}: [x 1 2.5 <nil>]"},
      {"ListEqRecord", R"({{eq .L .R}})",
       "template: t:1:2: executing \"t\" at <eq .L .R>: error calling eq: non-comparable types [x "
       "%!s(int=1) %!s(float64=2.5) <nil>]: []interface {}, main.R: {x y <nil>}"},
      {"MapEqRecordOfList", R"({{eq .M .RL}})",
       "template: t:1:2: executing \"t\" at <eq .M .RL>: error calling eq: non-comparable types "
       "map[a:<a&b> b:%!s(int=2)]: map[string]interface {}, main.RL: {[1]}"},
      {"ListAfterNilEqMap", R"({{eq .L .Nil .M}})",
       "template: t:1:2: executing \"t\" at <eq .L .Nil .M>: error calling eq: non-comparable "
       "types [x %!s(int=1) %!s(float64=2.5) <nil>]: []interface {}, map[string]interface {}: "
       "map[a:<a&b> b:2]"},
      {"ListEqList", R"({{eq .EL .L}})",
       "template: t:1:2: executing \"t\" at <eq .EL .L>: error calling eq: non-comparable type [x "
       "%!s(int=1) %!s(float64=2.5) <nil>]: []interface {}"},
      {"FuncEqFunc", R"({{eq .Fn .Fn}})",
       "template: t:1:2: executing \"t\" at <eq .Fn .Fn>: error calling eq: non-comparable type "
       "%!s(func(...interface {}) (interface {}, error)=0x?): func(...interface {}) (interface {}, "
       "error)"},
      {"RecordEqRecordOfList", R"({{eq .R .RL}})",
       "template: t:1:2: executing \"t\" at <eq .R .RL>: error calling eq: non-comparable type "
       "{[%!s(int=1)]}: main.RL"},
      {"RecordOfMapEqItself", R"({{eq .RM .RM}})",
       "template: t:1:2: executing \"t\" at <eq .RM .RM>: error calling eq: non-comparable type "
       "{map[a:%!s(int=1)]}: main.RM"},
      {"NeRecordOfMap", R"({{ne .R .RM}})",
       "template: t:1:2: executing \"t\" at <ne .R .RM>: error calling ne: non-comparable type "
       "{map[a:%!s(int=1)]}: main.RM"},
      {"RecordOfListEqRecord", R"({{eq .RL .R}})", "false"},
      {"RecordEqEqualRecord", R"({{eq .R .R2}})", "true"},
      {"RecordEqRecordOfOtherFields", R"({{eq .R .R3}})", "false"},
      {"RecordNeRecordOfOtherFields", R"({{ne .R3 .R}})", "true"},
      {"IntEqList", R"({{eq 1 .L}})",
       "template: t:1:2: executing \"t\" at <eq 1 .L>: error calling eq: incompatible types for "
       "comparison"},
      {"RecordEqInt", R"({{eq .R 1}})",
       "template: t:1:2: executing \"t\" at <eq .R 1>: error calling eq: incompatible types for "
       "comparison"},
      {"TextEqNil", R"({{eq .S .Nil}})", "false"},
      {"LtNilList", R"({{lt .Nil .L}})",
       "template: t:1:2: executing \"t\" at <lt .Nil .L>: error calling lt: invalid type for "
       "comparison"},
      {"LeNilNil", R"({{le .Nil .Nil}})",
       "template: t:1:2: executing \"t\" at <le .Nil .Nil>: error calling le: invalid type for "
       "comparison"},
      {"GtListNil", R"({{gt .L .Nil}})",
       "template: t:1:2: executing \"t\" at <gt .L .Nil>: error calling gt: invalid type for "
       "comparison"},
      {"GeFuncFunc", R"({{ge .Fn .Fn}})",
       "template: t:1:2: executing \"t\" at <ge .Fn .Fn>: error calling ge: invalid type for "
       "comparison"},
      {"LtListMap", R"({{lt .L .M}})",
       "template: t:1:2: executing \"t\" at <lt .L .M>: error calling lt: invalid type for "
       "comparison"},
      {"LeIntRecord", R"({{le 1 .R}})",
       "template: t:1:2: executing \"t\" at <le 1 .R>: error calling le: invalid type for "
       "comparison"},
      {"ByteAndUintCompareByValue",
       R"({{eq (index "a" 0) 97}} {{lt (index "a" 0) .U}} {{eq .U 7}} {{ge -1 .U}})",
       "true false true false"},
  };
  // The array converts to the span ExpectKinds takes, and every row counts.
  ExpectKinds(cases);
}

// A text's byte is a uint8 and an unsigned integer of the data a uint64;
// a field looked up in an element of a list or a map, or slice's operand
// read out of one, names the element's declared type interface {}.
TEST(TemplateKindsTest, TypeNames) {
  // Error positions point at the part the engine was evaluating. In FieldOfByte, "t:1:15" is the
  // byte of the "0" in "{{(index "abc" 0).X}}", the pipeline's last argument, and the error names
  // it as "at <0>" rather than at ".X". Rows that reach a value through a list or map element or
  // through a record's field expect "interface {}" as its type. Rows that take the value from
  // parentheses, with or index expect its own type, such as string or int.
  const KindCase cases[] = {
      {"ByteType", R"({{printf "%T" (index "abc" 0)}})", "uint8"},
      {"DataUintType", R"({{printf "%T" .U}})", "uint64"},
      {"ByteVerbs",
       R"({{printf "%[1]v %[1]d %[1]x %[2]c %[2]q %[2]U %#[2]v" (index "\xff" 0) (index "a" 0)}})",
       "255 255 ff a 'a' U+0061 0x61"},
      {"LenOfByte", R"({{len (index "abc" 0)}})",
       "template: t:1:2: executing \"t\" at <len (index \"abc\" 0)>: error calling len: len of "
       "type uint8"},
      {"LenOfUint", R"({{len .U}})",
       "template: t:1:2: executing \"t\" at <len .U>: error calling len: len of type uint64"},
      {"FieldOfByte", R"({{(index "abc" 0).X}})",
       "template: t:1:15: executing \"t\" at <0>: can't evaluate field X in type uint8"},
      {"FieldOfUintInWith", R"({{with .U}}{{.X}}{{end}})",
       "template: t:1:13: executing \"t\" at <.X>: can't evaluate field X in type uint64"},
      {"FieldOfUintInVariable", R"({{$u := .U}}{{$u.X}})",
       "template: t:1:16: executing \"t\" at <$u.X>: can't evaluate field X in type uint64"},
      {"IndexOfByte", R"({{index (index "abc" 0) 0}})",
       "template: t:1:2: executing \"t\" at <index (index \"abc\" 0) 0>: error calling index: "
       "can't index item of type uint8"},
      {"IndexOfUint", R"({{index .U 0}})",
       "template: t:1:2: executing \"t\" at <index .U 0>: error calling index: can't index item of "
       "type uint64"},
      {"SliceOfByte", R"({{slice (index "abc" 0) 0}})",
       "template: t:1:2: executing \"t\" at <slice (index \"abc\" 0) 0>: error calling slice: "
       "can't slice item of type uint8"},
      {"SliceOfUint", R"({{slice .U 0}})",
       "template: t:1:2: executing \"t\" at <slice .U 0>: error calling slice: can't slice item of "
       "type uint64"},
      {"FuncType", R"({{printf "%T" .Fn}})", "func(...interface {}) (interface {}, error)"},
      {"LenOfFunc", R"({{len .Fn}})",
       "template: t:1:2: executing \"t\" at <len .Fn>: error calling len: len of type "
       "func(...interface {}) (interface {}, error)"},
      {"FieldOfMapElement", R"({{.U.X}})",
       "template: t:1:4: executing \"t\" at <.U.X>: can't evaluate field X in type interface {}"},
      {"FieldOfMapElementWithArgs", R"({{.S.X 1}})",
       "template: t:1:4: executing \"t\" at <.S.X>: can't evaluate field X in type interface {}"},
      {"FieldOfRecordInMap", R"({{.R.X}})",
       "template: t:1:4: executing \"t\" at <.R.X>: can't evaluate field X in type interface {}"},
      {"FieldOfNestedMapElement", R"({{with .M}}{{.b.X}}{{end}})",
       "template: t:1:15: executing \"t\" at <.b.X>: can't evaluate field X in type interface {}"},
      {"FieldOfListElement", R"({{range .L}}{{.X}}{{end}})",
       "template: t:1:14: executing \"t\" at <.X>: can't evaluate field X in type interface {}"},
      {"FieldOfRangeVariable", R"({{range $k, $v := .M}}{{$v.X}}{{end}})",
       "template: t:1:26: executing \"t\" at <$v.X>: can't evaluate field X in type interface {}"},
      {"FieldOfElementInParentheses", R"({{range .L}}{{(.).X}}{{end}})",
       "template: t:1:15: executing \"t\" at <.>: can't evaluate field X in type string"},
      {"FieldOfElementInWith", R"({{range .L}}{{with .}}{{.X}}{{end}}{{end}})",
       "template: t:1:24: executing \"t\" at <.X>: can't evaluate field X in type string"},
      {"FieldOfRecordsText", R"({{.R.A.X}})",
       "template: t:1:4: executing \"t\" at <.R.A.X>: can't evaluate field X in type string"},
      {"FieldOfRecordsList", R"({{.RL.L.X}})",
       "template: t:1:5: executing \"t\" at <.RL.L.X>: can't evaluate field X in type []interface "
       "{}"},
      {"FieldOfIndexResult", R"({{(index .M "b").X}})",
       "template: t:1:12: executing \"t\" at <\"b\">: can't evaluate field X in type int"},
      {"SliceByElement", R"({{slice "abc" .M.b}})",
       "template: t:1:2: executing \"t\" at <slice \"abc\" .M.b>: error calling slice: cannot "
       "index slice/array with type interface {}"},
      {"SliceByNilElement", R"({{slice "abc" .Nil}})",
       "template: t:1:2: executing \"t\" at <slice \"abc\" .Nil>: error calling slice: cannot "
       "index slice/array with type interface {}"},
      {"SliceByNilField", R"({{slice "abc" .R.N}})",
       "template: t:1:2: executing \"t\" at <slice \"abc\" .R.N>: error calling slice: cannot "
       "index slice/array with type interface {}"},
      {"SliceByMissing", R"({{slice "abc" .Missing}})",
       "template: t:1:2: executing \"t\" at <slice \"abc\" .Missing>: error calling slice: cannot "
       "index slice/array with nil"},
      {"SliceByRangeElement", R"({{range .L}}{{slice "abc" .}}{{end}})",
       "template: t:1:14: executing \"t\" at <slice \"abc\" .>: error calling slice: cannot index "
       "slice/array with type interface {}"},
      {"SliceByPipeline", R"({{slice "abc" (.M.b)}})", "c"},
      {"SliceByPipedElement", R"({{.M.b | slice "abc"}})", "c"},
      {"SliceByPipedResult", R"({{and 1 .M.b | slice "abc"}})", "c"},
      {"SliceByRangeIndex", R"({{range $i, $e := .L}}{{slice "abc" $i}}{{end}})", "abcbcc"},
      {"SliceByVariable", R"({{$x := .M.b}}{{slice "abc" $x}})", "c"},
      {"IndexByElement", R"({{index .L .M.b}})", "2.5"},
  };
  // Same runner as Comparisons. Rows of both tables are independent except that a parse failure
  // ends the table.
  ExpectKinds(cases);
}

}  // namespace
}  // namespace platform::tmpl
