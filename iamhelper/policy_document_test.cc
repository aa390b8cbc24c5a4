/*
 * Checks the policy writer and the lenient readers against exact expected strings. Writer tests
 * compare String() output byte for byte, which pins member order, the omission of empty members
 * and the escapes. Reader tests check either the records produced or the fixed error messages, and
 * one test goes from text to records and back to show that single-string forms return as lists.
 */
#include "iamhelper/policy_document.h"

#include <gtest/gtest.h>

namespace iamhelper {
namespace {

using nlohmann::json;

// Only Version and one statement are set, so Id, Sid and the other empty members must be absent,
// not written as empty strings or lists.
TEST(PolicyDocumentTest, WritesTrustPolicyCompactlyWithEmptyMembersLeftOut) {
  PolicyDocument doc;
  doc.Version = "2012-10-17";
  PolicyStatement s;
  s.Effect = "Allow";
  s.Principal = Principal{.Service = {"svc.example"}};
  s.Action = {"sts:AssumeRole"};
  s.Resource = {"*"};
  doc.Statement.push_back(s);
  EXPECT_EQ(doc.String(),
            R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":)"
            R"({"Service":["svc.example"]},"Action":["sts:AssumeRole"],"Resource":["*"]}]})");
}

TEST(PolicyDocumentTest, EscapesMarkupCharacters) {
  PolicyDocument doc;
  doc.Id = "<a&b>";
  EXPECT_EQ(doc.String(), R"({"Id":"\u003ca\u0026b\u003e"})");
  // The C++ literal holds U+2028 and U+2029 as UTF-8 bytes; the expected raw string holds their
  // six-character escapes.
  doc.Id = "line\u2028para\u2029";
  EXPECT_EQ(doc.String(), R"({"Id":"line\u2028para\u2029"})");
}

// Every member is set to pin the full order; the empty NotPrincipal shows that a present but empty
// principal is written as {}.
TEST(PolicyDocumentTest, WritesEveryMemberInOrder) {
  PolicyStatement s{.Sid = "S",
                    .Effect = "Deny",
                    .Principal = Principal{.ZVS = {"a"}, .Federated = {"f"}},
                    .NotPrincipal = Principal{},
                    .Action = {"x:1", "x:2"},
                    .NotAction = {"y"},
                    .Resource = {"r"},
                    .NotResource = {"nr"},
                    .Condition = {{"Bool", json::parse(R"({"k":true})")}}};
  PolicyDocument doc{.Version = "v", .Id = "i", .Statement = {s}};
  EXPECT_EQ(doc.String(),
            R"({"Version":"v","Id":"i","Statement":[{"Sid":"S","Effect":"Deny",)"
            R"("Principal":{"ZVS":["a"],"Federated":["f"]},"NotPrincipal":{},)"
            R"("Action":["x:1","x:2"],"NotAction":["y"],"Resource":["r"],"NotResource":["nr"],)"
            R"("Condition":{"Bool":{"k":true}}}]})");
}

// Every failing case expects the same message, including null and an array with one non-string.
TEST(StringOrSliceTest, Readings) {
  struct Case {
    const char* json;
    bool ok;
    stringOrSlice want;
  };
  const Case cases[] = {
      {R"("sts:AssumeRole")", true, {"sts:AssumeRole"}},
      {R"(["sts:AssumeRole"])", true, {"sts:AssumeRole"}},
      {R"(["a","b"])", true, {"a", "b"}},
      {R"([])", true, {}},
      {R"(1)", false, {}},
      {R"(null)", false, {}},
      {R"({"a":"b"})", false, {}},
      {R"(["a",1])", false, {}},
  };
  for (const Case& c : cases) {
    auto got = ReadStringOrSlice(json::parse(c.json));
    // ASSERT stops at the first case whose success is wrong, and the streamed JSON text names that
    // case.
    ASSERT_EQ(got.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.json;
    } else {
      EXPECT_EQ(got.error().message(), "field neither slice or string") << c.json;
    }
  }
}

TEST(StatementTest, OneObjectOrAList) {
  auto one = ReadStatement(json::parse(R"({"Effect":"Allow","Action":"blobvane:Get"})"));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Action, stringOrSlice{"blobvane:Get"});

  auto list = ReadStatement(json::parse(R"([{"Effect":"Allow"},{"Effect":"Deny"}])"));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Effect, "Deny");
}

// The last two cases show that a bad field inside a single statement also comes back as the
// generic statement message rather than the field's own error.
TEST(StatementTest, NeitherShapeIsAnError) {
  for (const char* text : {R"("x")", R"(3)", R"(null)", R"([{"Effect":"Allow"}, 1])",
                           R"({"Action": 5})", R"({"Effect": 1})"}) {
    auto got = ReadStatement(json::parse(text));
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), "field neither statement or slice of statements") << text;
  }
}

// The input uses the one-object and one-string forms, and the expected output shows each of them
// rewritten as a list.
TEST(PolicyDocumentTest, RoundTripsThroughTheReader) {
  auto doc = ParsePolicyDocument(
      R"({"Version":"2012-10-17","Statement":{"Effect":"Allow","Principal":{"Service":"a.example"},)"
      R"("Action":"sts:AssumeRole","Resource":"*"}})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->String(),
            R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":)"
            R"({"Service":["a.example"]},"Action":["sts:AssumeRole"],"Resource":["*"]}]})");
}

TEST(PolicyDocumentTest, MalformedTextIsAnError) {
  EXPECT_FALSE(ParsePolicyDocument("{").has_value());
  // [] is valid JSON but not an object, so it fails in ReadPolicyDocument rather than in parsing.
  EXPECT_FALSE(ParsePolicyDocument("[]").has_value());
}

}  // namespace
}  // namespace iamhelper
