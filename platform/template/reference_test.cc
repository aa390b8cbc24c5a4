// Runs generated templates through the engine and through the language's
// reference implementation, the text/template package of a Go tool on PATH,
// and compares what the two print. Without a go tool the tests are skipped.
// The cases are the ones where the two engines mean to agree: printf with
// every verb, flag, width, precision and operand index over literals, a
// list, a map, a record and nil; print, println, html, js and urlquery;
// number literals of every form; and the else branches of if, with and
// range.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/template/reference_testing.h"
#include "platform/template/template.h"

namespace platform::tmpl {
namespace {

using testing::Hex;
using testing::Reference;

std::vector<std::string> Cases() {
  static const char* const kOperands[] = {
      "1",      "-1",     "0",     "255",   "3.14159", "-2.5",     "0.0",   "1e21",
      "1e-7",   "0.1",    "1e100", "5e-324", "-0.0",   "999999.5", "'x'",   "128512",
      "\"abc\"", "\"h\\u00e9llo\"", "\"a\\tb\"", "\"a`b\"", "\"\"", "\"\\x00\\u2028\"",
      "true",   "nil",    ".L",    ".M",    ".R",      ".Nil",     ".R.N", "(slice .L 1 2)",
      "-9223372036854775807"};
  static const char* const kFlags[] = {"", "", "-", "+", "#", " ", "0", "-0", "+0", "# ", "#0", "+#"};
  static const char* const kWidths[] = {"", "", "5", "1", "12", "*", "[2]*"};
  static const char* const kPrecisions[] = {"", "", ".0", ".2", ".10", ".*", "."};
  static const char* const kIndexes[] = {"", "", "", "[1]", "[2]", "[3]"};
  static const char* const kStars[] = {"3", "-4", "\"x\"", "0"};
  static const char* const kFuncs[] = {"print", "println", "html", "js", "urlquery"};
  const std::string verbs = "vvvdsqxXobOcUeEfFgGtz%";
  std::mt19937 rng(20261216);
  auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  std::vector<std::string> cases;
  for (int i = 0; i < 3000; ++i) {
    std::string args;
    if (i % 8 == 0) {
      for (int k = 0, n = 1 + rng() % 4; k < n; ++k) args += " " + pick(kOperands);
      cases.push_back("{{" + pick(kFuncs) + args + "}}");
      continue;
    }
    std::string format;
    for (int k = 0, n = 1 + rng() % 3; k < n; ++k) {
      std::string width = pick(kWidths), precision = pick(kPrecisions);
      if (width == "*") args += " " + pick(kStars);
      if (precision == ".*") args += " " + pick(kStars);
      format += "%" + pick(kFlags) + width + precision + pick(kIndexes) + verbs[rng() % verbs.size()] + "|";
      args += " " + pick(kOperands);
    }
    cases.push_back("{{printf \"" + format + "\"" + args + "}}");
  }
  return cases;
}

// Runs each case through the engine and the reference and compares them,
// the output or the error text.
void ExpectAsTheReference(const std::vector<std::string>& cases, char request = 't') {
  std::string why;
  Reference* ref = Reference::Get(why);
  if (ref == nullptr) GTEST_SKIP() << why;
  std::string requests;
  for (const auto& c : cases) requests += std::string(1, request) + " " + Hex(c) + "\n";
  std::string err;
  auto output = ref->Run(requests, err);
  ASSERT_TRUE(output.has_value()) << err;
  testing::AnswerReader answers(*output);
  const Value data = request == 't' ? testing::ReferenceData() : testing::KindsData();
  int differ = 0;
  for (const auto& c : cases) {
    std::optional<testing::ReferenceAnswer> want = answers.Next();
    ASSERT_TRUE(want.has_value()) << "reference output ends early at " << c;
    auto t = Template::Parse("t", c);
    Result<std::string> got = t ? t->Execute(data) : Fail(t.error());
    testing::ExpectAsTheReference(*want, got, c);
    if (::testing::Test::HasFailure() && ++differ > 20) break;
  }
}

TEST(TemplateReferenceTest, PrintfAndEscapersPrintAsTheReference) {
  ExpectAsTheReference(Cases());
}

// Every sign, base prefix and digit pattern, with underscores in each place
// one can stand; complex numbers, which the engine does not support, left out.
TEST(TemplateReferenceTest, NumbersReadAsTheReference) {
  static const char* const kSigns[] = {"", "-", "+"};
  static const char* const kPrefixes[] = {"", "0", "00", "0_", "0x", "0X", "0o", "0O", "0b", "0B"};
  static const char* const kBodies[] = {
      "",     "_",      "0",      "1",     "_1",   "1_",  "1__2",   "_1_2", "7",   "8",
      "9",    "f",      "F",      "_f",    "1.5",  "_1.5", "1e3",   "1_e3", "1e_3", "1.5e-3",
      "p1",   "1p-2",   ".5",     "1.",    "_0",   "0_0",  "1_0_1", "10",   "ff_f", "1.8p1",
      "1_.5", "1._5",   "1.5_5",  "1e1_0", "_p4",  "1_p4", "1p_4",   "1p1_0", "e_p1", "1.5p1_0",
      "777777777777777777777",   "9223372036854775808", "18446744073709551615"};
  std::vector<std::string> cases;
  for (const char* sign : kSigns) {
    for (const char* prefix : kPrefixes) {
      for (const char* body : kBodies) {
        std::string literal = std::string(sign) + prefix + body;
        if (!literal.empty() && literal != "-" && literal != "+") {
          cases.push_back("{{" + literal + "}}");
          cases.push_back("{{printf \"%v %T\" " + literal + " " + literal + "}}");
        }
      }
    }
  }
  ExpectAsTheReference(cases);
}

// else if and else with after each kind of branch, on one line and across lines.
TEST(TemplateReferenceTest, ElseBranchesParseAsTheReference) {
  static const char* const kOpeners[] = {"{{if .B}}", "{{with .S}}", "{{range .L}}", "{{if .E}}",
                                         "{{with .Nil}}", "{{range .Nil}}"};
  static const char* const kElses[] = {"{{else}}",        "{{else if .E}}", "{{else with .S}}",
                                       "{{else\nwith .S}}", "{{- else with .S -}}",
                                       "{{else range .L}}", "{{else if .B}}2{{else with .S}}",
                                       "{{else if .B}}2{{else}}"};
  std::vector<std::string> cases;
  for (const char* open : kOpeners) {
    for (const char* els : kElses) {
      cases.push_back(std::string(open) + "a\n" + els + "b{{.}}{{end}}");
    }
  }
  ExpectAsTheReference(cases);
}

// The operands of the comparison and type-name cases: nil, no value, each
// kind of the data, records that compare and records that hold a list or a
// map, signed and unsigned integers (the data's and a text's byte), and a
// map's element and a record's field that hold nil and an integer.
const char* const kKindOperands[] = {
    ".Nil", ".Missing", "nil", ".L", ".EL", ".M", ".Fn", ".R", ".R2", ".R3", ".RL", ".RM", "1", "-1",
    ".U", "(index \"abc\" 0)", ".S", ".B", "2.5", ".R.N", ".M.b"};

// eq and ne of every pair in both orders, eq of three, and the ordering
// comparisons over the same pairs.
TEST(TemplateReferenceTest, ComparisonsAsTheReference) {
  std::vector<std::string> cases;
  for (const char* f : {"eq", "ne", "lt", "le", "gt", "ge"}) {
    for (const char* a : kKindOperands) {
      for (const char* b : kKindOperands) cases.push_back(fmt::format("{{{{{} {} {}}}}}", f, a, b));
    }
  }
  for (const char* a : kKindOperands) {
    for (const char* b : kKindOperands) {
      cases.push_back(fmt::format("{{{{eq {} .Nil {}}}}}", a, b));
      cases.push_back(fmt::format("{{{{eq {} 1 {}}}}}", a, b));
    }
  }
  ExpectAsTheReference(cases, 'k');
}

// The type names that %T, len, index, slice and a failed field lookup give
// for each operand, and a field looked up in an element of a list or a map,
// whose declared type is interface {}, as against the value a pipeline gives.
TEST(TemplateReferenceTest, TypeNamesAsTheReference) {
  // Each with X for the operand, inside one pair of braces.
  static const char* const kForms[] = {
      "printf \"%T\" X", "printf \"%v\" X", "printf \"%#v\" X", "len X", "index X 0",
      "index X 0 0", "slice X 0", "(X).F", "(X).F 1", "index .L X", "slice \"abcdefghij\" X",
      "with X}}{{.F}}{{end", "$x := X}}{{$x.F"};
  // The reference fails these with messages of its internals.
  static const std::set<std::string_view> kInternal = {"{{len .Missing}}", "{{len nil}}",
                                                      "{{index .EL 0}}", "{{index .EL 0 0}}"};
  std::vector<std::string> cases;
  auto add = [&](std::string c) {
    if (!kInternal.contains(c)) cases.push_back(std::move(c));
  };
  for (const char* x : kKindOperands) {
    for (std::string form : kForms) add("{{" + form.replace(form.find('X'), 1, x) + "}}");
    if (x[0] == '.') {
      add(fmt::format("{{{{{}.F}}}}", x));
      add(fmt::format("{{{{{}.F 1}}}}", x));
      add(fmt::format("{{{{$.{}.F}}}}", x + 1));
    }
  }
  for (const char* c : {
           "{{range .L}}{{.F}}{{end}}",
           "{{range .M}}{{.F}}{{end}}",
           "{{range $i, $e := .L}}{{$e.F}}{{end}}",
           "{{range $k, $v := .M}}{{$v.F}}{{end}}",
           "{{$e := 0}}{{range $e = .L}}{{$e.F}}{{end}}",
           "{{range .L}}{{(.).F}}{{end}}",
           "{{range .L}}{{with .}}{{.F}}{{end}}{{end}}",
           "{{range .L}}{{$x := .}}{{$x.F}}{{end}}",
           "{{range .L}}{{template \"a\" .}}{{end}}{{define \"a\"}}{{.F}}{{end}}",
           "{{range .EL}}{{else}}{{.U.F}}{{end}}",
           "{{with .M}}{{.b.F}}{{end}}",
           "{{.M.b.F.G}}",
           "{{.R.A.F}}",
           "{{.RL.L.F}}",
           "{{.RM.M.a.F}}",
           "{{(index .M \"b\").F}}",
           "{{(index . \"U\").F}}",
           "{{.M.b | slice \"abc\"}}",
           "{{and 1 .M.b | slice \"abc\"}}",
           "{{slice \"abc\" $.M.b}}",
           "{{slice \"abc\" .R.N}}",
           "{{slice \"abc\" .R.A}}",
           "{{range $k, $e := .M}}{{slice \"abc\" $k}}{{end}}",
           "{{range $i, $e := .L}}{{slice \"abc\" $i}}{{end}}",
           "{{with $y := .M.b}}{{slice \"abc\" $y}}{{end}}",
           "{{printf \"%[1]T %[1]v %[1]d %[1]x %[1]X %[1]o %[1]c %[1]q %[1]U %#[1]v %[1]08b\" "
           "(index \"\\xff\" 0)}}",
           "{{printf \"%[1]T %[1]v %[1]d %[1]x %[1]c %[1]q %[1]U %#[1]v %[1]08b\" .U}}",
           "{{print (index \"a\" 0) .U}} {{html .U}} {{js (index \"a\" 0)}} {{urlquery .U}}",
           "{{eq (index \"a\" 0) 97}} {{lt (index \"a\" 0) .U}} {{eq .U 7}} {{ge -1 .U}}",
           "{{not (index \"\\x00\" 0)}} {{and .U (index \"\\x00\" 0)}}",
           "{{or (index \"\\x00\" 0) .U}}"}) {
    add(c);
  }
  ExpectAsTheReference(cases, 'k');
}

}  // namespace
}  // namespace platform::tmpl
