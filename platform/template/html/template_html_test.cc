/*
 * Tests ParseHTML by parsing template texts and executing them, then comparing the exact escaped
 * output, or the exact or partial error text where parsing or execution fails. Most output checks
 * go through ExpectOutputs, which parses each case, executes it against the record from Data(),
 * and asserts that both steps succeed before comparing. The other tests loop over their own case
 * tables. Some reuse one parsed template for several values, and some reparse for each case. The
 * size tests work from kMaxOutputBytes and the "exceeds the limit" message.
 */
#include "platform/template/html/template_html.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::tmpl {
namespace {

using testing::HasSubstr;

// A new record on each call. Each field gives an escaper something to change: markup and quotes
// (Name, Quote), a javascript: URL (Evil), a path with a space, non-ASCII text, a query and a
// fragment (Page), a CSS expression (BadCSS) and a closing script tag (Script). Nil is an empty
// Value, which prints as nothing in text and as null inside a script. The record's type name shows
// up in execution error messages.
Value Data() {
  return Value::Record("vars.Mock", {{"Name", "a<b>&\"c\""},
                                     {"Quote", "O'Reilly \"x\""},
                                     {"N", 2},
                                     {"F", 1.5},
                                     {"Yes", true},
                                     {"Nil", Value()},
                                     {"Evil", "javascript:alert(1)"},
                                     {"Page", "/a b/c?d=é&e#f"},
                                     {"Color", "red"},
                                     {"BadCSS", "expression(alert(1))"},
                                     {"Script", "</script><script>x"},
                                     {"List", Value::List{"a", Value(1)}},
                                     {"Map", Value::Map{{"k", Value("<v>")}}},
                                     {"Attr", "onclick"},
                                     {"Plain", "title"}});
}

// One output case: a template text and the exact output it must give when executed against Data().
struct Case {
  const char* text;
  const char* want;
};

// Every case is parsed under the same name. An ASSERT failure returns from this helper, so the
// cases after a failing one in the same list are not run.
void ExpectOutputs(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Labels any failure with the template text that caused it.
    SCOPED_TRACE(c.text);
    auto t = ParseHTML("tqxParameter", c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    auto out = t->Execute(Data());
    // Execution can fail even when parsing succeeded, for example on a missing field, so both
    // results are checked.
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

// Each attribute escaped by the kind of value its name says it holds, and
// only plain names written from a value, as the language's reference does.
TEST(TemplateHTMLTest, AttributesByType) {
  // Pairs an attribute name with two expected outputs: one for a value written into that
  // attribute, and one for the name itself written by an action.
  struct AttrCase {
    const char* name;
    const char* value_out;  // <a NAME="{{.}}">
    const char* name_out;   // <a {{.}}="x"> with . the name
  };
  // In the value column, URL-like names give "#ZgotmplZ". Srcset-like names replace the first
  // comma-separated candidate and keep ", b". Style names give "ZgotmplZ". Names starting with
  // "on" become a JS string whose quotes are written as &#34;. The rest are only
  // attribute-escaped. In the name column, only srclang, urn, title, class, target and alt come
  // through; every other name in this table is replaced with "ZgotmplZ".
  const AttrCase cases[] = {
      {"href", "<a href=\"#ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
      {"src", "<a src=\"#ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
      {"srcset", "<a srcset=\"#ZgotmplZ, b\">", "<a ZgotmplZ=\"x\">"},
      {"srcdoc", "<a srcdoc=\"javascript:alert(1) a, b\">", "<a ZgotmplZ=\"x\">"},
      {"srclang", "<a srclang=\"javascript:alert(1) a, b\">", "<a srclang=\"x\">"},
      {"style", "<a style=\"ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
      {"onclick", "<a onclick=\"&#34;javascript:alert(1) a, b&#34;\">", "<a ZgotmplZ=\"x\">"},
      {"ONCLICK", "<a ONCLICK=\"&#34;javascript:alert(1) a, b&#34;\">", "<a ZgotmplZ=\"x\">"},
      {"on", "<a on=\"&#34;javascript:alert(1) a, b&#34;\">", "<a ZgotmplZ=\"x\">"},
      {"onfoo", "<a onfoo=\"&#34;javascript:alert(1) a, b&#34;\">", "<a ZgotmplZ=\"x\">"},
      {"xmlns", "<a xmlns=\"#ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
      {"xmlns:foo", "<a xmlns:foo=\"#ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
      {"xmlns:", "<a xmlns:=\"#ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
      {"data-href", "<a data-href=\"#ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
      {"data-srcset", "<a data-srcset=\"#ZgotmplZ, b\">", "<a ZgotmplZ=\"x\">"},
      {"data-style", "<a data-style=\"ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
      {"data-onclick", "<a data-onclick=\"&#34;javascript:alert(1) a, b&#34;\">", "<a ZgotmplZ=\"x\">"},
      {"data-foo", "<a data-foo=\"javascript:alert(1) a, b\">", "<a ZgotmplZ=\"x\">"},
      {"data-xmlns", "<a data-xmlns=\"#ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
      {"xlink:href", "<a xlink:href=\"#ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
      {"svg:onclick", "<a svg:onclick=\"&#34;javascript:alert(1) a, b&#34;\">", "<a ZgotmplZ=\"x\">"},
      {"foo:srcset", "<a foo:srcset=\"#ZgotmplZ, b\">", "<a ZgotmplZ=\"x\">"},
      {"mysrc", "<a mysrc=\"#ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
      {"fooSrc", "<a fooSrc=\"#ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
      {"security", "<a security=\"#ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
      {"urn", "<a urn=\"javascript:alert(1) a, b\">", "<a urn=\"x\">"},
      {"type", "<a type=\"javascript:alert(1) a, b\">", "<a ZgotmplZ=\"x\">"},
      {"value", "<a value=\"javascript:alert(1) a, b\">", "<a ZgotmplZ=\"x\">"},
      {"rel", "<a rel=\"javascript:alert(1) a, b\">", "<a ZgotmplZ=\"x\">"},
      {"content", "<a content=\"javascript:alert(1) a, b\">", "<a ZgotmplZ=\"x\">"},
      {"charset", "<a charset=\"javascript:alert(1) a, b\">", "<a ZgotmplZ=\"x\">"},
      {"http-equiv", "<a http-equiv=\"javascript:alert(1) a, b\">", "<a ZgotmplZ=\"x\">"},
      {"accept-charset", "<a accept-charset=\"javascript:alert(1) a, b\">", "<a ZgotmplZ=\"x\">"},
      {"sandbox", "<a sandbox=\"javascript:alert(1) a, b\">", "<a ZgotmplZ=\"x\">"},
      {"async", "<a async=\"javascript:alert(1) a, b\">", "<a ZgotmplZ=\"x\">"},
      {"title", "<a title=\"javascript:alert(1) a, b\">", "<a title=\"x\">"},
      {"class", "<a class=\"javascript:alert(1) a, b\">", "<a class=\"x\">"},
      {"target", "<a target=\"javascript:alert(1) a, b\">", "<a target=\"x\">"},
      {"alt", "<a alt=\"javascript:alert(1) a, b\">", "<a alt=\"x\">"},
      {"data", "<a data=\"#ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
      {"action", "<a action=\"#ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
      {"poster", "<a poster=\"#ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
      {"cite", "<a cite=\"#ZgotmplZ\">", "<a ZgotmplZ=\"x\">"},
  };
  // Two templates are parsed for each name: the name written literally with the action in the
  // value, then the action in name position.
  for (const AttrCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A double-quoted value, so the expected outputs keep their quotes.
    auto t = ParseHTML("t", std::string("<a ") + c.name + "=\"{{.}}\">");
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // The same value goes into every attribute. It has a script scheme, a space and a comma, so
    // URL, srcset and JS handling each change it differently.
    auto out = t->Execute(Value("javascript:alert(1) a, b"));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.value_out);
    // The name-position template does not depend on c.name, and t is reused for it; only the
    // executed value changes.
    t = ParseHTML("t", "<a {{.}}=\"x\">");
    ASSERT_TRUE(t.has_value()) << t.error().message();
    out = t->Execute(Value(c.name));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.name_out);
  }
}

// Percent escapes that are whole stay as they are, at the end of the value too.
TEST(TemplateHTMLTest, URLsKeepTheirWholeEscapes) {
  // Only a "%" followed by two hex digits is kept. A lone "%", or one followed by fewer than two
  // hex digits, becomes "%25", so "/a%2" is written "/a%252" and "/%41b%zz" is written
  // "/%41b%25zz". Escapes after "?" are kept as well.
  const Case cases[] = {
      {"/a%20", "<a href=\"/a%20\">|<img srcset=\"/a%20 2x\">"},
      {"/a%2", "<a href=\"/a%252\">|<img srcset=\"/a%252 2x\">"},
      {"/a%", "<a href=\"/a%25\">|<img srcset=\"/a%25 2x\">"},
      {"/%41b%zz", "<a href=\"/%41b%25zz\">|<img srcset=\"/%41b%25zz 2x\">"},
      {"/a%20?q=%20", "<a href=\"/a%20?q=%20\">|<img srcset=\"/a%20?q=%20 2x\">"},
  };
  // One template is parsed and reused. The value goes into an href and into the first srcset
  // candidate, before a " 2x" descriptor, and both places must normalise it the same way.
  auto t = ParseHTML("t", "<a href=\"{{.}}\">|<img srcset=\"{{.}} 2x\">");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  for (const Case& c : cases) {
    auto out = t->Execute(Value(c.text));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

// Operands joined before they are escaped are refused before the join is
// built: this one would take more than a gigabyte.
TEST(TemplateHTMLTest, BigJoinsAreRefusedBeforeTheyAreBuilt) {
  // $x starts as 8 "<" and is doubled 20 times, so it is at least 8 × 2^20 = 8,388,608 bytes. Then
  // 200 copies are passed to html, and joining them would take at least 1,677,721,600 bytes.
  std::string text = "{{$x := \"<<<<<<<<\"}}{{range 20}}{{$x = print $x $x}}{{end}}{{html";
  for (int i = 0; i < 200; ++i) text += " $x";
  text += "}}";
  auto t = ParseHTML("t", text);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  auto out = t->Execute(Data());
  // Parsing succeeded; the size limit is only reached while executing.
  ASSERT_FALSE(out.has_value());
  // The limit in the message is 2^24 bytes.
  EXPECT_THAT(out.error().message(), HasSubstr("exceeds the limit of 16777216 bytes"));
}

// Escaped output up to the bound is written; one byte more is refused.
TEST(TemplateHTMLTest, EscapedOutputUpToTheBoundIsWrittenAndOneBytePastIsNot) {
  // Each case executes a value of less_thans "<" followed by tail, and expects either an exact
  // output size or a refusal.
  struct Edge {
    const char* text;
    std::size_t less_thans;  // . is that many "<", each written "&lt;",
    const char* tail;        // and then this
    std::size_t size;        // of the output, or 0 where it is refused
  };
  // Divided by 4 below because each "<" is written as the four bytes "&lt;".
  constexpr std::size_t kMax = kMaxOutputBytes;
  // Worked sizes: kMax/4 "<" give exactly kMax bytes, and one more "a" makes kMax+1, which is
  // refused. kMax/4-1 give kMax-4, so "abcd" reaches kMax and "abcde" goes over. In the unquoted
  // case, "<a title=" and ">" add 10 bytes, so kMax/4-3 "<" plus 10 is kMax-2, and "ab" reaches
  // kMax exactly.
  const Edge cases[] = {
      {"{{.}}", kMax / 4, "", kMax},
      {"{{.}}", kMax / 4, "a", 0},
      {"{{.}}", kMax / 4 - 1, "abcd", kMax},
      {"{{.}}", kMax / 4 - 1, "abcde", 0},
      // Ten bytes around the action.
      {"<a title={{.}}>", kMax / 4 - 3, "ab", kMax},
      {"<a title={{.}}>", kMax / 4 - 3, "abc", 0},
  };
  for (const Edge& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " over " << c.less_thans << " \"<\" and "
                                    << c.tail);
    auto t = ParseHTML("e", c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // The value is built at run time, so each case allocates about 4 MiB of input.
    auto out = t->Execute(Value(std::string(c.less_thans, '<') + c.tail));
    // A size of 0 marks a case that must be refused.
    if (c.size != 0) {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(out->size(), c.size);
    } else {
      // The streamed size is only evaluated when the assertion fails, that is, when out does hold
      // a value.
      ASSERT_FALSE(out.has_value()) << out->size();
      EXPECT_THAT(out.error().message(), HasSubstr("exceeds the limit of 16777216 bytes"));
    }
  }
}

// One value in each context it can land in.
TEST(TemplateHTMLTest, EscapesByContext) {
  // Points to note in the cases below. A literal "<" that starts no tag is written "&lt;", and "&"
  // is kept. Numbers, booleans and null inside a script get spaces around them. In an href, the
  // start of the value is filtered and normalised, while after "?" all of it is percent-escaped. A
  // javascript: value later in a URL is not filtered. HTML comments are dropped, and JS and CSS
  // comments become whitespace. A script of type text/template is treated as HTML text.
  ExpectOutputs({
      {"plain", "plain"},
      {"{{.Name}}", "a&lt;b&gt;&amp;&#34;c&#34;"},
      {"{{.Quote}}+", "O&#39;Reilly &#34;x&#34;+"},
      {"{{.Nil}}|{{.Map.none}}", "|"},
      {"<title>{{.Name}}</title>", "<title>a&lt;b&gt;&amp;&#34;c&#34;</title>"},
      {"<textarea>{{.Name}}</textarea>", "<textarea>a&lt;b&gt;&amp;&#34;c&#34;</textarea>"},
      {"<p title=\"{{.Name}}\">{{.N}}</p>", "<p title=\"a&lt;b&gt;&amp;&#34;c&#34;\">2</p>"},
      {"<p title='{{.Quote}}'>", "<p title='O&#39;Reilly &#34;x&#34;'>"},
      {"<p title={{.Quote}}>", "<p title=O&#39;Reilly&#32;&#34;x&#34;>"},
      {"<p title={{.N}}>", "<p title=2>"},
      {"<a href=\"{{.Evil}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.Page}}\">", "<a href=\"/a%20b/c?d=%c3%a9&amp;e#f\">"},
      {"<a href=\"/search?q={{.Page}}\">",
       "<a href=\"/search?q=%2fa%20b%2fc%3fd%3d%c3%a9%26e%23f\">"},
      {"<a href='/x/{{.Evil}}'>", "<a href='/x/javascript:alert%281%29'>"},
      {"<a href={{.Page}}>", "<a href=/a%20b/c?d&#61;%c3%a9&amp;e#f>"},
      {"<img src=\"{{.Evil}}\" data-url=\"{{.Evil}}\">",
       "<img src=\"#ZgotmplZ\" data-url=\"#ZgotmplZ\">"},
      {"<img srcset=\"{{.Color}} 2x, {{.Evil}}\">", "<img srcset=\"red 2x, #ZgotmplZ\">"},
      {"<p style=\"color: {{.Color}}\">", "<p style=\"color: red\">"},
      {"<p style=\"color: {{.BadCSS}}\">", "<p style=\"color: ZgotmplZ\">"},
      {"<style>p { color: {{.Name}} }</style>", "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { font-family: \"{{.Quote}}\" }</style>",
       "<style>p { font-family: \"O\\27Reilly \\22x\\22 \" }</style>"},
      {"<style>p { background: url({{.Evil}}) }</style>",
       "<style>p { background: url(#ZgotmplZ) }</style>"},
      {"<script>var n = {{.N}}, f = {{.F}}, s = {{.Name}};</script>",
       "<script>var n =  2 , f =  1.5 , s = \"a\\u003cb\\u003e\\u0026\\\"c\\\"\";</script>"},
      {"<script>var l = {{.List}}, m = {{.Map}}, y = {{.Yes}}, z = {{.Nil}};</script>",
       "<script>var l = [\"a\",1], m = {\"k\":\"\\u003cv\\u003e\"}, y =  true , z =  null "
       ";</script>"},
      {"<script>var s = \"{{.Script}}\";</script>",
       "<script>var s = \"\\u003c\\/script\\u003e\\u003cscript\\u003ex\";</script>"},
      {"<script>var s = '{{.Quote}}';</script>",
       "<script>var s = 'O\\u0027Reilly \\u0022x\\u0022';</script>"},
      {"<script>var r = /{{.Page}}/;</script>",
       "<script>var r = /\\/a b\\/c\\?d=é\\u0026e#f/;</script>"},
      {"<script>var r = /{{\"\"}}/;</script>", "<script>var r = /(?:)/;</script>"},
      // A "/" after a value divides; it starts no regular expression.
      {"<script>var q = {{.N}}/{{.Name}};</script>",
       "<script>var q =  2 /\"a\\u003cb\\u003e\\u0026\\\"c\\\"\";</script>"},
      {"<button onclick=\"f({{.Quote}})\">",
       "<button onclick=\"f(&#34;O&#39;Reilly \\&#34;x\\&#34;&#34;)\">"},
      {"<a {{.Plain}}=\"v\" {{.Attr}}=\"w\">", "<a title=\"v\" ZgotmplZ=\"w\">"},
      {"<!-- {{.Name}} -->x<!-- note -->y", "xy"},
      {"<script>a = 1; /* {{.N}} */ b = 2; // {{.N}}\nc</script>",
       "<script>a = 1;    b = 2; \nc</script>"},
      {"<style>/* x */p{}</style>", "<style> p{}</style>"},
      {"1 < 2 & <b>bold</b>", "1 &lt; 2 & <b>bold</b>"},
      {"<!DOCTYPE html><p>", "<!DOCTYPE html><p>"},
      {"<script>var s = \"</script\\x3e\";</script>",
       "<script>var s = \"\\x3C/script\\x3e\";</script>"},
      // A back quote is escaped in a JS string, not in a regular expression.
      {"<script>var s = \"{{\"a`b\"}}\", r = /{{\"a`b\"}}/;</script>",
       "<script>var s = \"a\\u0060b\", r = /a`b/;</script>"},
      // "<" and ">" pass the CSS filter; the attribute's escaper takes care of them.
      {"<p style=\"x: {{\"a<b>c\"}}\"><style>p{x: {{\"a<b>c\"}}}</style>",
       "<p style=\"x: a&lt;b&gt;c\"><style>p{x: a<b>c}</style>"},
      // Six hex digits past the last character are read as five and a digit.
      {"<p style=\"x: {{\"\\\\110000 x\"}} {{\"\\\\10ffff\"}} {{\"\\\\3c0\"}}\">",
       "<p style=\"x: \xF0\x91\x80\x80" "0 x \xF4\x8F\xBF\xBF \xCF\x80\">"},
      {"<script type=\"text/template\">{{.Name}}</script>",
       "<script type=\"text/template\">a&lt;b&gt;&amp;&#34;c&#34;</script>"},
  });
}

// In an unquoted attribute value the non-characters U+FDD0..U+FDEF and
// U+FFF0..U+FFFF are written as references; their neighbours, and the same
// characters anywhere else, are written as they are.
TEST(TemplateHTMLTest, NonCharactersInUnquotedValuesAreReferences) {
  // One character given as UTF-8, and how it must appear in an unquoted attribute value.
  struct NonCharacter {
    const char* text;  // a UTF-8 character
    const char* unquoted;
  };
  // U+FDCF, U+FDF0, U+FFEF and U+10000 sit just outside the two ranges and stay as they are.
  // U+FFFD is inside U+FFF0..U+FFFF and is written as a reference.
  const NonCharacter cases[] = {
      {"\uFDCF", "\uFDCF"},   {"\uFDD0", "&#xfdd0;"}, {"\uFDE1", "&#xfde1;"},
      {"\uFDEF", "&#xfdef;"}, {"\uFDF0", "\uFDF0"},   {"\uFFEF", "\uFFEF"},
      {"\uFFF0", "&#xfff0;"}, {"\uFFFD", "&#xfffd;"}, {"\uFFFF", "&#xffff;"},
      {"\U00010000", "\U00010000"},
  };
  for (const NonCharacter& c : cases) {
    SCOPED_TRACE(c.text);
    // The same value goes into an unquoted value, a quoted value and text; only the unquoted one
    // gets references.
    auto t = ParseHTML("t", "<a title={{.}}>|<a title=\"{{.}}\">|{{.}}");
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // The trailing "x" checks that the character after a reference is written unchanged.
    auto out = t->Execute(Value(std::string(c.text) + "x"));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, std::string("<a title=") + c.unquoted + "x>|<a title=\"" + c.text + "x\">|" +
                        c.text + "x");
  }
}

// Predefined escapers in a pipeline are merged with the engine's own.
TEST(TemplateHTMLTest, PredefinedEscapers) {
  // Each case expects a single round of escaping; for example, "html" must not produce "&amp;lt;".
  // urlquery's "+" for a space is then escaped by the attribute escaper as "&#43;". js output
  // written to text is HTML-escaped afterwards, so \" becomes \&#34;. html with two operands joins
  // them with a space.
  ExpectOutputs({
      {"{{.Name | html}}", "a&lt;b&gt;&amp;&#34;c&#34;"},
      {"{{html .Name}}", "a&lt;b&gt;&amp;&#34;c&#34;"},
      {"<a href=\"/q?x={{.Page | urlquery}}\">",
       "<a href=\"/q?x=%2Fa&#43;b%2Fc%3Fd%3D%C3%A9%26e%23f\">"},
      {"{{js .Name}}", "a\\u003Cb\\u003E\\u0026\\&#34;c\\&#34;"},
      {"{{html 1 2}}", "1 2"},
  });
}

// One template named "v" is escaped three ways by its callers: filtered in an href, and attribute-
// or text-escaped elsewhere. A template that calls itself, a block, continue, an if inside an
// attribute and variables all keep the context of the place where they are used.
TEST(TemplateHTMLTest, TemplatesAreEscapedForWhereTheyAreCalled) {
  ExpectOutputs({
      {"{{define \"v\"}}{{.}}{{end}}<a href=\"{{template \"v\" .Evil}}\" title=\"{{template \"v\" "
       ".Name}}\">"
       "{{template \"v\" .Name}}",
       "<a href=\"#ZgotmplZ\" title=\"a&lt;b&gt;&amp;&#34;c&#34;\">a&lt;b&gt;&amp;&#34;c&#34;"},
      {"{{define \"list\"}}{{if .}}<li>{{index . 0}}</li>{{template \"list\" (slice . "
       "1)}}{{end}}{{end}}"
       "<ul>{{template \"list\" .List}}</ul>",
       "<ul><li>a</li><li>1</li></ul>"},
      {"{{block \"b\" .Name}}<i>{{.}}</i>{{end}}", "<i>a&lt;b&gt;&amp;&#34;c&#34;</i>"},
      {"{{range .List}}{{if eq (print .) \"a\"}}{{continue}}{{end}}<b>{{.}}</b>{{end}}",
       "<b>1</b>"},
      {"<p title=\"{{if .Yes}}{{.N}}{{else}}none{{end}}\">", "<p title=\"2\">"},
      {"<p title={{if .Yes}}{{.N}}{{end}}>", "<p title=2>"},
      {"{{$x := .Name}}<b>{{$x}}</b>", "<b>a&lt;b&gt;&amp;&#34;c&#34;</b>"},
  });
}

// Each case must fail to parse with exactly this message. The contexts are printed as {state delim
// urlPart jsCtx attr element <nil>}. Only errors tied to an action carry a line, and some also
// carry a column. Re-entering a range body is reported with "on range loop re-entry".
TEST(TemplateHTMLTest, EscapingErrors) {
  const Case cases[] = {
      {"<a href=\"{{.Name}}",
       "html/template:t: ends in a non-text context: {stateURL delimDoubleQuote urlPartNone "
       "jsCtxRegexp attrURL "
       "elementNone <nil>}"},
      {"<div",
       "html/template:t: ends in a non-text context: {stateTag delimNone urlPartNone jsCtxRegexp "
       "attrNone "
       "elementNone <nil>}"},
      {"<p title='x",
       "html/template:t: ends in a non-text context: {stateAttr delimSingleQuote urlPartNone "
       "jsCtxRegexp attrNone elementNone <nil>}"},
      {"<!-- open",
       "html/template:t: ends in a non-text context: {stateHTMLCmt delimNone urlPartNone "
       "jsCtxRegexp "
       "attrNone elementNone <nil>}"},
      {"<script>foo();",
       "html/template:t: ends in a non-text context: {stateJS delimNone urlPartNone jsCtxRegexp "
       "attrNone elementScript <nil>}"},
      {"{{if .N}}<b x=\"{{end}}",
       "html/template:t:1:5: {{if}} branches end in different contexts: {stateAttr "
       "delimDoubleQuote urlPartNone "
       "jsCtxRegexp attrNone elementNone <nil>}, {stateText delimNone urlPartNone jsCtxRegexp "
       "attrNone elementNone "
       "<nil>}"},
      {"\n{{with .N}}<a{{end}}",
       "html/template:t:2:7: {{with}} branches end in different contexts: {stateTag "
       "delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}, {stateText delimNone "
       "urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"{{range .List}}<a{{end}}",
       "html/template:t:1: on range loop re-entry: \"<\" in attribute name: \"<a\""},
      {"\n{{range .List}} x='<a{{end}}",
       "html/template:t:2:8: on range loop re-entry: {{range}} branches end in different contexts: "
       "{stateTag "
       "delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}, {stateAttr delimSingleQuote "
       "urlPartNone "
       "jsCtxRegexp attrNone elementNone <nil>}"},
      {"<a href=\"{{if .N}}/foo?a={{else}}/bar/{{end}}{{.Name}}\">",
       "html/template:t:1:47: {{.Name}} appears in an ambiguous context within a URL"},
      {"<a onclick=\"alert('Hello \\",
       "html/template:t: unfinished escape sequence in JS string: \"Hello \\\\\""},
      {"<a onclick=\"/foo[\\]/", "html/template:t: unfinished JS regexp charset: \"foo[\\\\]/\""},
      {"<script>{{if .N}}var x = 1{{end}}/-{{\"1.5\"}}/i.test(x)</script>",
       "html/template:t: '/' could start a division or regexp: \"/-\""},
      {"{{template \"foo\"}}", "html/template:t:1:11: no such template \"foo\""},
      {"<div{{template \"y\"}}>{{define \"y\"}} foo<b{{end}}",
       "html/template:t: \"<\" in attribute name: \" foo<b\""},
      {"<input type=button value=onclick=>",
       "html/template:t: \"=\" in unquoted attr: \"onclick=\""},
      {"<a class=`foo>", "html/template:t: \"`\" in unquoted attr: \"`foo\""},
      {"<a style=font:'Arial'>", "html/template:t: \"'\" in unquoted attr: \"font:'Arial'\""},
      {"<a=foo>", "html/template:t: expected space, attr name, or end of tag, but got \"=foo>\""},
      {"<script>var s = `{{.Name}}`</script>",
       "html/template:t:1:19: {{.Name}} appears in a JS template literal"},
      {"Hello, {{. | urlquery | print}}!",
       "html/template:t:1:9: predefined escaper \"urlquery\" disallowed in template"},
      {"Hello, {{html . | print}}!",
       "html/template:t:1:9: predefined escaper \"html\" disallowed in template"},
      {"<div class={{. | html}}>",
       "html/template:t:1:13: predefined escaper \"html\" disallowed in template"},
      {"<p style=\"x: '\\", "html/template:t: unfinished escape sequence in CSS string: \"\\\\\""},
  };
  // Each text is parsed under the name "t", so each message starts with "html/template:t".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseHTML("t", c.text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), c.want);
  }
}

TEST(TemplateHTMLTest, ParseAndExecutionErrorsPassThrough) {
  // An unclosed action fails in the plain parser, so the message keeps the "template:" prefix and
  // not "html/template:".
  auto bad = ParseHTML("tqxParameter", "{{.Name");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "template: tqxParameter:1: unclosed action");
  // The template escapes without error; the failure only comes when it executes.
  auto t = ParseHTML("tqxParameter", "<b>{{.Missing}}</b>");
  ASSERT_TRUE(t.has_value());
  auto out = t->Execute(Data());
  // A missing record field is an execution error, while a missing map key (.Map.none in
  // EscapesByContext) prints nothing.
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "template: tqxParameter:1:5: executing \"tqxParameter\" at <.Missing>: can't evaluate "
            "field Missing in "
            "type vars.Mock");
}

TEST(TemplateHTMLTest, RecursionAndWorkAreBounded) {
  // 3001 templates, each calling the next, so escaping follows a call chain deeper than the
  // allowed depth and parsing fails.
  std::string chain;
  for (int i = 0; i < 3000; ++i)
    chain += "{{define \"t" + std::to_string(i) + "\"}}{{template \"t" + std::to_string(i + 1) +
             "\"}}{{end}}";
  chain += "{{define \"t3000\"}}x{{end}}{{template \"t0\"}}";
  auto t = ParseHTML("deep", chain);
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().message(), HasSubstr("exceeded maximum template depth"));

  // Each range body is walked twice; nested deep, that would never end.
  std::string ranges;
  // Each range body is walked twice, so 60 nested ranges would need about 2^60 walks; parsing has
  // to stop at the work limit.
  for (int i = 0; i < 60; ++i) ranges += "{{range .}}";
  for (int i = 0; i < 60; ++i) ranges += "{{end}}";
  t = ParseHTML("ranges", ranges);
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().message(), HasSubstr("escaping exceeds the limit of"));

  // Fewer ranges around a long text: the text's length counts.
  std::string long_text;
  // 16 nested ranges around 1 MiB of text: 2^16 walks of 2^20 bytes each come to 2^36 bytes, which
  // is over the limit even though the nesting is shallow.
  for (int i = 0; i < 16; ++i) long_text += "{{range .}}";
  long_text += std::string(1 << 20, 'x');
  for (int i = 0; i < 16; ++i) long_text += "{{end}}";
  t = ParseHTML("long", long_text);
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().message(), HasSubstr("escaping exceeds the limit of"));
}

}  // namespace
}  // namespace platform::tmpl
