// Runs generated templates through the engine and through the language's
// reference implementation, the text/template package of a Go tool on PATH,
// and compares what the two print. Without a go tool the tests are skipped.
// The cases are the ones where the two engines mean to agree: printf with
// every verb, flag, width, precision and operand index over literals, a
// list, a map, a record and nil; print, println, html, js and urlquery;
// number literals of every form; and the else branches of if, with and
// range.
#include <gtest/gtest.h>

#include <random>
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
void ExpectAsTheReference(const std::vector<std::string>& cases) {
  std::string why;
  Reference* ref = Reference::Get(why);
  if (ref == nullptr) GTEST_SKIP() << why;
  std::string requests;
  for (const auto& c : cases) requests += "t " + Hex(c) + "\n";
  std::string err;
  auto output = ref->Run(requests, err);
  ASSERT_TRUE(output.has_value()) << err;
  testing::AnswerReader answers(*output);
  const Value data = testing::ReferenceData();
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

}  // namespace
}  // namespace platform::tmpl
