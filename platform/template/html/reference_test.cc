// Checks the HTML-safe engine's tables against the language's reference
// implementation, the html/template package of a Go tool on PATH, entry by
// entry: the type of each attribute, what each character becomes in each
// context its escapers serve, and which CSS values are filtered. Without a
// go tool the tests are skipped.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/template/html/template_html.h"
#include "platform/template/reference_testing.h"
#include "platform/template/syntax/lex.h"

namespace platform::tmpl {
namespace {

using testing::AnswerReader;
using testing::Hex;
using testing::Reference;

struct HTMLCase {
  std::string text;
  std::string value;  // what . is
};

std::string Show(const HTMLCase& c) {
  return c.text + " over \"" + Hex(c.value) + "\" (hex)";
}

// Runs each template over its value through the engine and the reference
// and compares the output or the error text.
void ExpectAsTheReference(const std::vector<HTMLCase>& cases) {
  std::string why;
  Reference* ref = Reference::Get(why);
  if (ref == nullptr) GTEST_SKIP() << why;
  std::string requests;
  for (const auto& c : cases) requests += "h " + Hex(c.text) + " " + Hex(c.value) + "\n";
  std::string err;
  auto output = ref->Run(requests, err);
  ASSERT_TRUE(output.has_value()) << err;
  AnswerReader answers(*output);
  int differ = 0;
  for (const auto& c : cases) {
    std::optional<testing::ReferenceAnswer> want = answers.Next();
    ASSERT_TRUE(want.has_value()) << "reference output ends early at " << Show(c);
    auto t = ParseHTML("t", c.text);
    Result<std::string> got = t ? t->Execute(Value(c.value)) : Fail(t.error());
    testing::ExpectAsTheReference(*want, got, Show(c));
    if (::testing::Test::HasFailure() && ++differ > 20) break;
  }
}

// Every attribute the engine's table names, with the prefixes that change
// how a name is read, and names outside the table that the guesses by name
// decide, each as the attribute of a value and as a name written from a value.
TEST(TemplateHTMLReferenceTest, AttributeTypesAsTheReference) {
  static const char* const kTableNames[] = {
      "accept-charset", "action",     "archive",     "async",      "background", "challenge",
      "charset",        "cite",       "classid",     "codebase",   "content",    "crossorigin",
      "data",           "defer",      "enctype",     "form",       "formaction", "formenctype",
      "formmethod",     "formnovalidate", "href",    "http-equiv", "icon",       "keytype",
      "language",       "longdesc",   "manifest",    "method",     "novalidate", "pattern",
      "poster",         "profile",    "rel",         "sandbox",    "src",        "srcdoc",
      "srclang",        "srcset",     "style",       "type",       "usemap",     "value",
      "xmlns"};
  static const char* const kOtherNames[] = {
      "title",   "alt",       "id",        "class",    "name",      "width",     "lang",
      "dir",     "hidden",    "tabindex",  "onclick",  "onload",    "on",        "one",
      "only",    "o",         "lowsrc",    "dynsrc",   "datasrc",   "imgsrc",    "url",
      "myuri",   "curl",      "uri",       "urn",      "security",  "sourcecode", "resource",
      "xmlns:",  "xmlns:xlink", "xlink:href", "xml:lang", "svg:onclick", "foo:srcset",
      "data-",   "data-x",    "data-href", "data-src", "data-onclick", "data-style",
      "data-xmlns", "data-data-href", "data-on", "datahref", "x-href", "hrefs",
      "accept",  "autocomplete", "list",   "min",      "step",      "span",      "colspan",
      "headers", "ping",      "download",  "integrity", "referrerpolicy", "media", "sizes",
      "is",      "itemprop",  "itemtype",  "itemid",   "slot",      "nonce",     "contenteditable"};
  static const char* const kValues[] = {"javascript:alert(1) a, b", "/x?a=b c&d 2x"};
  std::vector<std::string> names;
  for (const char* n : kTableNames) {
    std::string name = n;
    names.push_back(name);
    names.push_back("data-" + name);
    names.push_back("svg:" + name);
    names.push_back("xmlns:" + name);
    std::string upper;
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    names.push_back(upper);
  }
  for (const char* n : kOtherNames) names.push_back(n);
  std::vector<HTMLCase> cases;
  for (const auto& name : names) {
    for (const char* v : kValues) cases.push_back({"<a " + name + "=\"{{.}}\">", v});
    cases.push_back({"<a {{.}}=\"x\">", name});
  }
  ExpectAsTheReference(cases);
}

// The contexts whose escapers go character by character, and the last
// character each is tried with: all of them, or for addresses, which write
// every byte past ASCII alike, up to those of four bytes.
struct CharacterContext {
  const char* text;
  char32_t last = 0x10FFFF;
};
const CharacterContext kCharacterContexts[] = {
    {"<p>{{.}}</p>"},
    {"<textarea>{{.}}</textarea>"},
    {"<a title=\"{{.}}\">"},
    {"<a title='{{.}}'>"},
    {"<a title={{.}}>"},
    {"<script>\"{{.}}\"</script>"},
    {"<script>'{{.}}'</script>"},
    {"<script>/{{.}}/</script>"},
    {"<a onclick=\"'{{.}}'\">"},
    {"<style>p{x:'{{.}}'}</style>"},
    {"<p style=\"x:'{{.}}'\">"},
    {"<a href=\"/?q={{.}}\">", 0x1FFFF},
    {"<a href=\"/{{.}}\">", 0x1FFFF},
    {"<a href=/{{.}}>", 0x1FFFF},
};

std::string CodePoint(char32_t r) { return fmt::format("U+{:04X}", static_cast<std::uint32_t>(r)); }

std::string Characters(char32_t lo, char32_t hi) {
  std::string s;
  for (char32_t r = lo; r <= hi; ++r) {
    if (r < 0xD800 || r > 0xDFFF) AppendRune(s, r);
  }
  return s;
}

Result<std::string> RunHTML(const std::string& text, const std::string& value) {
  auto t = ParseHTML("t", text);
  if (!t) return Fail(t.error());
  return t->Execute(Value(value));
}

// Where the engine's output for lo..hi first differs from the reference's:
// the character whose output holds the first byte that differs, and what
// each writes from there on.
std::string FirstDifference(const std::string& text, char32_t lo, char32_t hi,
                            const std::string& got, const std::string& want) {
  std::size_t d = 0;
  while (d < got.size() && d < want.size() && got[d] == want[d]) ++d;
  // The text around the action is written as it stands.
  const std::size_t around = text.size() - 5;
  std::size_t offset = text.find("{{.}}");
  for (char32_t r = lo; r <= hi; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    auto one = RunHTML(text, Characters(r, r));
    std::size_t size = one ? one->size() - around : 0;
    if (offset + size > d) {
      return fmt::format("{}: the engine writes \"{}\", the reference \"{}\"", CodePoint(r),
                         got.substr(offset, size + 8), want.substr(offset, size + 8));
    }
    offset += size;
  }
  return fmt::format("the outputs differ at byte {}", d);
}

// Every character, in every such context, as one text a block at a time:
// the engine must write each block as the reference does.
TEST(TemplateHTMLReferenceTest, EscapingTablesAsTheReference) {
  std::string why;
  Reference* ref = Reference::Get(why);
  if (ref == nullptr) GTEST_SKIP() << why;
  constexpr char32_t kBlock = 0x10000;
  std::string requests;
  for (const auto& [text, last] : kCharacterContexts) {
    for (char32_t lo = 0; lo <= last; lo += kBlock) {
      requests += fmt::format("r {} {:x} {:x}\n", Hex(text), static_cast<std::uint32_t>(lo),
                              static_cast<std::uint32_t>(lo + kBlock - 1));
    }
  }
  std::string err;
  auto output = ref->Run(requests, err);
  ASSERT_TRUE(output.has_value()) << err;
  AnswerReader answers(*output);
  for (const auto& [text, last] : kCharacterContexts) {
    SCOPED_TRACE(text);
    for (char32_t lo = 0; lo <= last; lo += kBlock) {
      const char32_t hi = lo + kBlock - 1;
      auto want = answers.Next();
      ASSERT_TRUE(want.has_value()) << "reference output ends early";
      ASSERT_FALSE(want->error) << want->text;
      auto got = RunHTML(text, Characters(lo, hi));
      ASSERT_TRUE(got.has_value()) << got.error().message();
      if (*got != want->text) {
        ADD_FAILURE() << CodePoint(lo) << ".." << CodePoint(hi) << ": "
                      << FirstDifference(text, lo, hi, *got, want->text);
      }
    }
  }
}

// Bytes that are no UTF-8, and texts with them, in each such context.
TEST(TemplateHTMLReferenceTest, BadUTF8AsTheReference) {
  static const char* const kValues[] = {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                        "a\xe2\x82", "\xe2\x82" "a", "\x80\x80<",
                                        "\xef\xbf\xbd", "\xf0\x9f\x98\x80\xff"};
  std::vector<HTMLCase> cases;
  for (const auto& context : kCharacterContexts) {
    for (const char* v : kValues) cases.push_back({context.text, v});
  }
  ExpectAsTheReference(cases);
}

// Each ASCII character alone and between letters, CSS escapes of the
// characters that matter, and the words that are filtered out.
TEST(TemplateHTMLReferenceTest, CSSValuesFilteredAsTheReference) {
  std::vector<std::string> values;
  for (int c = 0; c < 0x80; ++c) {
    values.push_back(std::string(1, static_cast<char>(c)));
    values.push_back("a" + std::string(1, static_cast<char>(c)) + "b");
    values.push_back(fmt::format("a\\{:x}b", c));
    values.push_back(fmt::format("a\\{:x} b", c));
  }
  for (const char* v : {"expression", "Expression(x)", "exp\\72 ession", "\\65xpression",
                        "e\\78pression", "ex/**/pression", "e x p r e s s i o n", "expressio",
                        "mozbinding", "-moz-binding", "moz-binding", "Moz\\2d binding", "--",
                        "a--b", "-a-", "\\2d\\2d", "\\2d-", "-", "\\", "a\\", "\\0", "\\00003c",
                        "\\0000003c", "\\110000", "\\ffffff", "\u00e9", "\u2028", "url(x)", "red",
                        "#fff", "1px solid red", "\\7b", "\\22", "\\3c", "\\3C", "\\\n",
                        "\\\r\n", "\\a\r\nb", "\xff", "a\xc0" "b", "\xe2\x80\xa8", "expr\xc3\xa9ssion",
                        "\\45 xpression", "\\000045xpression", "\\-", "\\10ffff",
                        "\\10FFFFa", "\\110000 x", "\\1000000", "\\fffff", "\\3c0", "\\d800",
                        "\\dfff ", "\\0 a", "\\ffffff\r\nx", "\\3c\t", "\\3c\f\f"}) {
    values.push_back(v);
  }
  std::vector<HTMLCase> cases;
  for (const auto& v : values) {
    cases.push_back({"<p style=\"color: {{.}}\">", v});
    cases.push_back({"<style>p { color: {{.}} }</style>", v});
    cases.push_back({"<p style=color:{{.}}>", v});
  }
  ExpectAsTheReference(cases);
}

}  // namespace
}  // namespace platform::tmpl
