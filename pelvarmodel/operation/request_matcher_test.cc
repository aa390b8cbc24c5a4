/*
 * Checks how query strings are split and how templates become path patterns and query entries. It
 * also checks matching of verbs, paths, query entries and labels, with and without
 * percent-decoding, including paths with bytes outside valid UTF-8.
 */
#include "pelvarmodel/operation/request_matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelvarmodel::operation {
namespace {

using ::testing::ElementsAre;
using Labels = std::map<std::string, std::vector<std::string>>;

// Empty pieces vanish except the last one, so an input made only of delimiters still yields one
// empty piece.
TEST(SplitAnyTest, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"a=1&&b=2;c=3", {"a=1", "b=2", "c=3"}},
      {"a=1&", {"a=1", ""}},
      {"&a", {"a"}},
      {"", {""}},
      {";;", {""}},
      {"x", {"x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitAny(c.in, "&;"), c.want) << c.in;
  }
}

TEST(NewRequestMatcherTest, PathPatternAndQueryEntries) {
  RequestMatcher m = NewRequestMatcher("GET", "/contents/{contentId}");
  ASSERT_NE(m.Matcher, nullptr);
  // The template's own leading '/' follows the optional one, so paths starting with one or two
  // slashes both match.
  EXPECT_EQ(m.Matcher->pattern(), "^/?/contents/([^?/]*)$");
  EXPECT_EQ(NewRequestMatcher("GET", "/files/{rest+}").Matcher->pattern(), "^/?/files/([^?]*)$");
  // An unclosed label contributes neither its text nor a group.
  EXPECT_EQ(NewRequestMatcher("GET", "/a/{open").Matcher->pattern(), "^/?/a/$");

  // big-key={rest+}tail is a label because only the entry's start must fit key={label}. q={q} is
  // exact because its key has one character, and =5 has an empty key, so it is required.
  RequestMatcher q = NewRequestMatcher(
      "GET", "/x?limit={limit}&flag;mode=full&=5&q={q}&big-key={rest+}tail");
  ASSERT_EQ(q.KeyLabels.size(), 2u);
  EXPECT_EQ(q.KeyLabels[0].Key, "limit");
  EXPECT_EQ(q.KeyLabels[0].Label, "limit");
  EXPECT_EQ(q.KeyLabels[1].Key, "big-key");
  EXPECT_EQ(q.KeyLabels[1].Label, "rest+");
  EXPECT_THAT(q.RequiredKeys, ElementsAre("flag", "=5"));
  EXPECT_THAT(q.QueryExact, ElementsAre("mode=full", "q={q}"));

  // With two '?' the query part is ignored, not split further.
  RequestMatcher two = NewRequestMatcher("GET", "/x?flag?mode=full");
  EXPECT_TRUE(two.RequiredKeys.empty());
  EXPECT_TRUE(two.QueryExact.empty());
  EXPECT_TRUE(two.KeyLabels.empty());
}

TEST(NewRequestMatcherTest, BadPatternMatchesNothing) {
  // An unbalanced '(' fails to compile, so the matcher is left with no pattern.
  RequestMatcher m = NewRequestMatcher("GET", "/x(");
  EXPECT_EQ(m.Matcher, nullptr);
  EXPECT_FALSE(m.Matches("GET", "/x("));
}

// One row of the table; values are checked only when matched is true.
struct MatchCase {
  std::string verb;
  std::string uri;
  std::string req_verb;
  std::string path;
  bool matched;
  std::vector<std::string> values;
};

TEST(MatchTest, Table) {
  // A segment label accepts an empty segment and a trailing newline, and a '.' in the template
  // acts as a wildcard. An invalid byte counts as one character: "/a.z" takes "/a\xffz", but an
  // incomplete three-byte sequence needs two dots.
  const MatchCase cases[] = {
      {"GET", "/contents/{contentId}", "GET", "/contents/abc", true, {"abc"}},
      {"GET", "/contents/{contentId}", "GET", "//contents/abc", true, {"abc"}},
      {"GET", "/contents/{contentId}", "GET", "/contents/a/b", false, {}},
      {"GET", "/contents/{contentId}", "GET", "/contents/", true, {""}},
      {"GET", "/contents/{contentId}", "get", "/contents/abc", false, {}},
      {"GET", "/contents/{contentId}", "PUT", "/contents/abc", false, {}},
      {"GET", "/contents/{contentId}", "GET", "", false, {}},
      {"GET", "/contents/{contentId}", "GET", "/contents/abc\n", true, {"abc\n"}},
      {"GET", "/contents", "GET", "/contents\n", false, {}},
      {"GET", "/files/{rest+}", "GET", "/files/a/b/c", true, {"a/b/c"}},
      // The greedy flag ends with its label.
      {"GET", "/f/{a+}/x/{b}", "GET", "/f/1/2/x/3", true, {"1/2", "3"}},
      {"GET", "/f/{a+}/x/{b}", "GET", "/f/1/2/x/3/4", false, {}},
      {"GET", "/c/{a}/r/{b}", "GET", "/c/1/r/2?x=y", true, {"1", "2"}},
      {"GET", "/c/{a}", "GET", "/c/\xc3\xa9", true, {"\xc3\xa9"}},
      // A byte that is not part of valid UTF-8 is one character, captured as it is.
      {"GET", "/contents/{contentId}", "GET", "/contents/\xff", true, {"\xff"}},
      {"GET", "/c/{a}/{b}", "GET", "/c/\xffz/\xe2\x82", true, {"\xffz", "\xe2\x82"}},
      {"GET", "/files/{rest+}", "GET", "/files/\xc0\xaf/x", true, {"\xc0\xaf/x"}},
      {"POST", "/a.z", "POST", "/a\xffz", true, {}},
      {"POST", "/a.z", "POST", "/a\xe2\x82z", false, {}},
      {"POST", "/a..z", "POST", "/a\xe2\x82z", true, {}},
      {"POST", "/a.z", "POST", "/a\xe2\x82\xacz", true, {}},
      {"GET", "/x?mode=full", "GET", "/x?a=1;mode=full", true, {}},
      {"GET", "/x?mode=full", "GET", "/x", false, {}},
      {"GET", "/x?mode=full", "GET", "/x?mode=fuller", false, {}},
      {"GET", "/x?flag", "GET", "/x?flag", true, {}},
      {"GET", "/x?flag", "GET", "/x?flag=1", true, {}},
      {"GET", "/x?flag", "GET", "/x?flags=1", false, {}},
      {"GET", "/x?q={q}", "GET", "/x?q=5", false, {}},
      {"GET", "/x?q={q}", "GET", "/x?q={q}", true, {}},
      {"GET", "/x?", "GET", "/x?", true, {}},
      {"GET", "/x?", "GET", "/x?=5", true, {}},
      {"GET", "/x?", "GET", "/x", false, {}},
      {"GET", "/x?", "GET", "/x?a=1", false, {}},
      {"GET", "/x?flag", "GET", "/x?flag?flag", false, {}},
      {"GET", "/x?limit={limit}", "GET", "/x?a?b", true, {}},
      {"POST", "/a.b", "POST", "/axb", true, {}},  // template text is pattern text
  };
  for (const auto& c : cases) {
    const RequestMatcher m = NewRequestMatcher(c.verb, c.uri);
    const MatchResult got = m.Match(c.req_verb, c.path);
    EXPECT_EQ(got.matched, c.matched) << c.uri << " vs " << c.req_verb << " " << c.path;
    if (c.matched) {
      EXPECT_EQ(got.path_values, c.values) << c.uri << " vs " << c.path;
    }
    // Matches must agree with Match for every row.
    EXPECT_EQ(m.Matches(c.req_verb, c.path), c.matched);
  }
}

TEST(MatchTest, QueryLabels) {
  const RequestMatcher m = NewRequestMatcher(
      "GET", "/contents?limit={limit}&nextToken={nextToken}&publicContent={publicContent}");
  EXPECT_EQ(m.KeyLabels.size(), 3u);
  EXPECT_TRUE(m.RequiredKeys.empty());
  EXPECT_TRUE(m.QueryExact.empty());

  // Without a query the labels map stays unset, while a query with no labelled key gives an empty
  // map.
  MatchResult bare = m.Match("GET", "/contents");
  EXPECT_TRUE(bare.matched);
  EXPECT_FALSE(bare.labels.has_value());

  // Repeated keys collect every value, in order, under the label.
  MatchResult got = m.Match("GET", "/contents?limit=5&limit=7&nextToken=x");
  ASSERT_TRUE(got.matched);
  ASSERT_TRUE(got.labels.has_value());
  EXPECT_EQ(*got.labels, (Labels{{"limit", {"5", "7"}}, {"nextToken", {"x"}}}));

  MatchResult none = m.Match("GET", "/contents?other=1");
  ASSERT_TRUE(none.matched);
  ASSERT_TRUE(none.labels.has_value());
  EXPECT_TRUE(none.labels->empty());

  // Two '?' leave the query unread, so labels stay unset even though limit=5 is present.
  MatchResult twice = m.Match("GET", "/contents?limit=5?x");
  EXPECT_TRUE(twice.matched);
  EXPECT_FALSE(twice.labels.has_value());
}

TEST(MatchTest, DecodingOnAndOff) {
  const RequestMatcher m = NewRequestMatcher("GET", "/c/{id}?q1={v}");
  // In the query, '+' becomes a blank and %zz is dropped; in the path, %2F becomes '/' while '+'
  // is kept.
  MatchResult dec = m.Match("GET", "/c/a%2Fb?q1=a+b&q1=%zz&q1=x%20y");
  ASSERT_TRUE(dec.matched);
  EXPECT_THAT(dec.path_values, ElementsAre("a/b"));
  EXPECT_EQ(*dec.labels, (Labels{{"v", {"a b", "x y"}}}));

  EXPECT_THAT(m.Match("GET", "/c/a%zz").path_values, ElementsAre("a%zz"));
  EXPECT_THAT(m.Match("GET", "/c/a+b").path_values, ElementsAre("a+b"));
  EXPECT_THAT(m.Match("GET", "/c/a%2").path_values, ElementsAre("a%2"));
  // One bad escape leaves the whole value as it was, wherever it stands.
  EXPECT_THAT(m.Match("GET", "/c/a%2Fb%").path_values, ElementsAre("a%2Fb%"));
  EXPECT_THAT(m.Match("GET", "/c/%41%4").path_values, ElementsAre("%41%4"));
  // a+b% is dropped for its bad escape, while c%41 decodes to cA.
  EXPECT_EQ(*m.Match("GET", "/c/x?q1=a+b%&q1=c%41").labels, (Labels{{"v", {"cA"}}}));

  // Without decoding, path and query values come back byte for byte, bad escapes included.
  MatchResult raw = m.MatchNoUnescape("GET", "/c/a%2Fb?q1=a+b&q1=%zz");
  ASSERT_TRUE(raw.matched);
  EXPECT_THAT(raw.path_values, ElementsAre("a%2Fb"));
  EXPECT_EQ(*raw.labels, (Labels{{"v", {"a+b", "%zz"}}}));
}

TEST(MatchTest, GreedyQueryLabelKeepsItsPlus) {
  // The label is stored with its '+', so results are keyed by "rest+".
  const RequestMatcher m = NewRequestMatcher("GET", "/x?key={rest+}");
  MatchResult got = m.Match("GET", "/x?key=1");
  ASSERT_TRUE(got.matched);
  EXPECT_EQ(*got.labels, (Labels{{"rest+", {"1"}}}));
}

}  // namespace
}  // namespace pelvarmodel::operation
