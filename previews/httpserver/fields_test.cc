/*
 * Checks that Fields matches names whatever their case, keeps repeated names in the order they
 * were added, and lists fields by folded name. It also checks that Set and Remove take every field
 * of a name.
 */
#include "previews/httpserver/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace previews {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the pairs in iteration order, so a comparison checks both the order and the spelling each
// field was added with.
Pairs all(const Fields& f) {
  Pairs out;
  for (const auto& [name, value] : f) out.emplace_back(name, value);
  return out;
}

TEST(FieldsTest, NamesCompareWithoutCase) {
  Fields f;
  f.Add("Content-Type", "text/plain");
  EXPECT_TRUE(f.Has("content-type"));
  EXPECT_TRUE(f.Has("CONTENT-TYPE"));
  EXPECT_EQ(f.Get("cOnTeNt-TyPe"), "text/plain");
  EXPECT_EQ(f.Count("content-TYPE"), 1u);
  EXPECT_FALSE(f.Has("Content-Typ"));
  EXPECT_EQ(f.Get("Content-Length"), "");
}

TEST(FieldsTest, RepeatedNamesKeepTheirOrderAndGetGivesTheFirst) {
  Fields f;
  f.Add("Set-Cookie", "a=1");
  f.Add("set-cookie", "b=2");
  f.Add("SET-COOKIE", "c=3");
  EXPECT_EQ(f.Count("Set-Cookie"), 3u);
  EXPECT_EQ(f.Get("Set-Cookie"), "a=1");
  EXPECT_EQ(all(f), (Pairs{{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"SET-COOKIE", "c=3"}}));
}

TEST(FieldsTest, SetReplacesEveryFieldOfItsName) {
  Fields f;
  f.Add("Vary", "a");
  f.Add("vary", "b");
  f.Add("Other", "x");
  f.Set("VARY", "c");
  EXPECT_EQ(f.Count("Vary"), 1u);
  EXPECT_EQ(f.Get("vary"), "c");
  // The new field keeps its own spelling "VARY" and sorts after "Other" because "other" is less
  // than "vary" once folded.
  EXPECT_EQ(all(f), (Pairs{{"Other", "x"}, {"VARY", "c"}}));
}

TEST(FieldsTest, RemoveTakesEveryFieldOfItsName) {
  Fields f;
  f.Add("Connection", "close");
  f.Add("connection", "keep-alive");
  f.Add("Host", "localhost");
  f.Remove("CONNECTION");
  EXPECT_FALSE(f.Has("Connection"));
  EXPECT_EQ(f.size(), 1u);
  // Removing a name that is absent is an empty equal_range and changes nothing.
  f.Remove("Absent");
  EXPECT_EQ(f.size(), 1u);
}

// The head lists fields by name, case folded, as the clients' and the old
// server's tables did.
TEST(FieldsTest, IterationIsByNameWithCaseFolded) {
  Fields f;
  f.Add("b", "1");
  f.Add("A", "2");
  f.Add("c", "3");
  f.Add("a", "4");
  // "A" and "a" are one key once folded, so they stay in the order they were added, before "b".
  EXPECT_EQ(all(f), (Pairs{{"A", "2"}, {"a", "4"}, {"b", "1"}, {"c", "3"}}));
}

}  // namespace
}  // namespace previews
