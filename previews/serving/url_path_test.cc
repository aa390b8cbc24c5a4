#include "previews/serving/url_path.h"

#include <gtest/gtest.h>

#include <string>

#include "previews/httpserver/request.h"

namespace previews {
namespace {

TEST(UnescapePathTest, PercentOnly) {
  EXPECT_EQ(unescapePath("a+b%20c%2B").value(), "a+b c+");
  EXPECT_EQ(unescapePath("%").error().message(), "invalid URL escape \"%\"");
  EXPECT_EQ(unescapePath("x%4").error().message(), "invalid URL escape \"%4\"");
  EXPECT_EQ(unescapePath("%zz1").error().message(), "invalid URL escape \"%zz\"");
  // The escape is quoted with backslash escapes, as any quoted text.
  EXPECT_EQ(unescapePath("%\"a").error().message(), "invalid URL escape \"%\\\"a\"");
  EXPECT_EQ(unescapePath("%\xff").error().message(), "invalid URL escape \"%\\xff\"");
}

// Well-formed escapes are decoded, any other "%" stays as it is.
TEST(UnescapeLenientTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},         {"/a%20b", "/a b"},
      {"%41%62", "Ab"}, {"a+b", "a+b"},
      {"%2e%2E", ".."}, {"%2F", "/"},
      {"%", "%"},       {"%4", "%4"},
      {"x%4", "x%4"},   {"%zz", "%zz"},
      {"%4g1", "%4g1"}, {"%%41", "%A"},
      {"%2541", "%41"}, {"%00", std::string("\0", 1)},
      {"%ff", "\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unescapeLenient(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

// Only a whole element "..", between separators of either kind, counts.
TEST(ContainsDotDotTest, Table) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"..", true},      {"/..", true},        {"../a", true},   {"/a/../b", true},
      {"/a/..", true},   {"a\\..\\b", true},   {"/a\\..", true}, {"..\\", true},
      {"", false},       {"/", false},         {".", false},     {"...", false},
      {"/..a", false},   {"/a../", false},     {"/a..b", false}, {"/.../", false},
      {"/a/./b", false}, {"/a%2e%2e/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsDotDot(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

// The target up to its first "?", decoded leniently; the query is left out.
TEST(RequestURLPathTest, Table) {
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/", "/"},           {"/a%20b?x=%20", "/a b"}, {"/a?b?c", "/a"}, {"/a%3Fb?c", "/a?b"},
      {"/%zz/x", "/%zz/x"}, {"/a#b", "/a#b"},         {"?q", ""},       {"", ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.target = c.target;
    EXPECT_EQ(requestURLPath(req), c.want) << ::testing::PrintToString(c.target);
  }
}

// Everything but the characters a path keeps as they are is escaped, and a
// first element with a colon is made relative, so that no name reads as a
// scheme or as another host.
TEST(EscapePathForLinkTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"page.html", "page.html"},
      {"a b", "a%20b"},
      {"Dir/", "Dir/"},
      {"-_.~$&+,/:;=@", "-_.~$&+,/:;=@"},
      {"%", "%25"},
      {"x?y#z", "x%3Fy%23z"},
      {"<i>\"'", "%3Ci%3E%22%27"},
      {"\\\\evil.example/", "%5C%5Cevil.example/"},
      {"\xc3\xbc", "%C3%BC"},
      {"http:x", "./http:x"},
      {"http:x/", "./http:x/"},
      {"a/b:c", "a/b:c"},
      {":", "./:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapePathForLink(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace previews
