/*
 * Checks ParseHTML end to end: context-dependent escaping of a record's string and number fields,
 * rejection of templates that end outside text or place an action inside a tag, and pass-through
 * of ordinary parse and execution errors.
 */
#include "platform/template_html.h"

#include <gtest/gtest.h>

namespace platform::tmpl {
namespace {

Value Data() {
  return Value::Record("vars.Mock", {{"Name", "a<b>&\"c\""}, {"N", 2}});
}

TEST(TemplateHTMLTest, EscapesByContext) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The comment case shows the comment escaper discarding the value, which leaves only the two
  // surrounding spaces.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"{{.Name}}", "a&lt;b&gt;&amp;&#34;c&#34;"},
      {"<p title=\"{{.Name}}\">{{.N}}</p>", "<p title=\"a&lt;b&gt;&amp;&#34;c&#34;\">2</p>"},
      {"<!-- {{.Name}} -->x", "<!--  -->x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseHTML("tqxParameter", c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    auto out = t->Execute(Data());
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(TemplateHTMLTest, EscapingErrors) {
  // Each text ends inside an attribute, a tag or a comment, has if branches ending in different
  // contexts, or puts an action where attribute names go.
  for (std::string text : {"<a href=\"{{.Name}}", "<div", "<p title='x", "<!-- open",
                           "{{if .N}}<b x=\"{{end}}", "<a {{.Name}}>"}) {
    SCOPED_TRACE(text);
    auto t = ParseHTML("tqxParameter", text);
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().message().starts_with("html/template:tqxParameter: ")) << t.error().message();
  }
}

TEST(TemplateHTMLTest, ParseAndExecutionErrorsPassThrough) {
  EXPECT_FALSE(ParseHTML("tqxParameter", "{{.Name").has_value());
  auto t = ParseHTML("tqxParameter", "{{.Missing}}");
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->Execute(Data()).has_value());
}

TEST(TemplateHTMLTest, ScriptBodyUsesJSEscaping) {
  auto t = ParseHTML("t", "<script>var x = '{{.Name}}';</script>");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  auto out = t->Execute(Data());
  ASSERT_TRUE(out.has_value());
  // "<script>" is eight characters long, so the first '<' from index 8 must begin the closing tag;
  // an unescaped '<' from Name would be found earlier.
  EXPECT_EQ(out->find('<', 8), out->find("</script>"));
}

}  // namespace
}  // namespace platform::tmpl
