/*
 * Tests HTTPEndpoint's moves between records and the pieces of an HTTP message: the request path
 * and query, the response status, header and query collections in both directions, and the error
 * each step returns. Probe is the record under test, and Nested gives its record-typed members a
 * value. Endpoint builds an endpoint from only a template and labels, and PathOrError flattens a
 * Path result into one string so that success and failure cases compare the same way. The last
 * tests cover header-name canonicalization, the lazily built and shared request matcher, and the
 * free functions that accept an absent endpoint.
 */
#include "pelvarmodel/operation/http_endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace pelvarmodel::operation {
namespace {

using ::testing::ElementsAre;

// Members of Probe are declared with this base type, so errors about them name
// "velloraiface.Nested" and not the final type's name.
class NestedIface : public Record {
 public:
  static constexpr std::string_view kTypeName = "velloraiface.Nested";
};
// A record with no fields, used only to give Child or Children a non-null value.
class Nested final : public NestedIface {
 public:
  static constexpr std::string_view kTypeName = "vellora.Nested";
  const RecordType& PelvarRecordType() const override {
    static const RecordType type(kTypeName, {});
    return type;
  }
};

// One member of every kind the binding reads or writes.
class Probe final : public Record {
 public:
  static constexpr std::string_view kTypeName = "vellora.Probe";
  const RecordType& PelvarRecordType() const override {
    // Endpoints name members by the first Field argument ("ContentId", "Text"), as the label and
    // header mappings below show.
    static const RecordType type(
        kTypeName,
        {
            Field("ContentId", "contentId", "contentId", &Probe::ContentId),
            Field("NextToken", "nextToken", "nextToken,omitempty", &Probe::NextToken),
            Field("Limit", "limit", "limit,omitempty", &Probe::Limit),
            Field("PublicContent", "publicContent", "publicContent,omitempty", &Probe::PublicContent),
            Field("Tags", "tags", "tags,omitempty", &Probe::Tags),
            Field("Counts", "counts", "counts,omitempty", &Probe::Counts),
            Field("Token", "token", "token,omitempty", &Probe::Token),
            Field("HeaderMap", "headerMap", "headerMap,omitempty", &Probe::HeaderMap),
            Field("AllHeaders", "allHeaders", "allHeaders,omitempty", &Probe::AllHeaders),
            Field("Query", "query", "query,omitempty", &Probe::Query),
            Field("I8", "i8", "i8", &Probe::I8),
            Field("I16", "i16", "i16", &Probe::I16),
            Field("I32", "i32", "i32,omitempty", &Probe::I32),
            Field("I64", "i64", "i64", &Probe::I64),
            Field("U8", "u8", "u8", &Probe::U8),
            Field("U64", "u64", "u64,omitempty", &Probe::U64),
            Field("F32", "f32", "f32", &Probe::F32),
            Field("F64", "f64", "f64,omitempty", &Probe::F64),
            Field("Text", "text", "text,omitempty", &Probe::Text),
            Field("Flag", "flag", "flag", &Probe::Flag),
            Field("Plain", "plain", "plain", &Probe::Plain),
            Field("Child", "child", "child,omitempty", &Probe::Child),
            Field("Children", "children", "children,omitempty", &Probe::Children),
        });
    return type;
  }

  // Optional members count as absent when reset: a label mapped to an unset ContentId fails with
  // the "nil/empty" error.
  std::optional<std::string> ContentId;
  std::optional<std::string> NextToken;
  std::optional<std::int32_t> Limit;
  std::optional<bool> PublicContent;
  std::optional<std::vector<std::string>> Tags;
  // A plain vector: in a path its elements fill successive occurrences of the label, so
  // "/v/{x}/v/{x}" becomes "/v/1/v/2".
  std::vector<std::int64_t> Counts;
  std::optional<std::string> Token;
  std::optional<std::map<std::string, std::string>> HeaderMap;
  // A plain map of lists: refused as a path value but accepted as a target for a whole header or
  // query collection.
  std::map<std::string, std::vector<std::string>> AllHeaders;
  std::optional<std::map<std::string, std::vector<std::string>>> Query;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::optional<std::int32_t> I32;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::optional<std::uint64_t> U64;
  float F32 = 0;
  std::optional<double> F64;
  std::optional<std::string> Text;
  bool Flag = false;
  std::string Plain;
  std::shared_ptr<NestedIface> Child;
  std::optional<std::vector<std::shared_ptr<NestedIface>>> Children;
};

// RequestVerb stays empty, so Verb() on these endpoints gives "POST".
HTTPEndpoint Endpoint(std::string uri, std::vector<LabelMember> labels) {
  return HTTPEndpoint{.LabelMembers = std::move(labels), .URI = std::move(uri)};
}

// Prefixing failures with "error: " lets a single string expectation cover both outcomes.
std::string PathOrError(const HTTPEndpoint& e, std::string_view root, const AnyValue& data) {
  auto got = e.Path(root, data);
  return got ? *got : "error: " + got.error().message();
}

// Shared by several tests, including the RawPath check on a present endpoint.
const HTTPEndpoint kGetContent = Endpoint("/contents/{contentId}", {{"contentId", "ContentId"}});

// The label value is path-encoded: the space becomes %20 and the "/" becomes %2F, so it stays
// inside one segment.
TEST(PathTest, JoinsRootAndEncodesLabels) {
  Probe in;
  in.ContentId = "a b/c";
  EXPECT_EQ(PathOrError(kGetContent, "base/", &in), "base/contents/a%20b%2Fc");
  EXPECT_EQ(PathOrError(kGetContent, "base", &in), "base/contents/a%20b%2Fc");
  // An empty root leaves the template unchanged, and a template without a leading "/" stays
  // relative ("items").
  EXPECT_EQ(PathOrError(kGetContent, "", &in), "/contents/a%20b%2Fc");
  // A record passed by value reads the same as a reference to it.
  EXPECT_EQ(PathOrError(kGetContent, "base", AnyValue::Value(in)), "base/contents/a%20b%2Fc");

  const HTTPEndpoint items = Endpoint("items", {});
  EXPECT_EQ(PathOrError(items, "base", AnyValue()), "base/items");
  EXPECT_EQ(PathOrError(items, "base/", AnyValue()), "base/items");
  EXPECT_EQ(PathOrError(items, "", AnyValue()), "items");
  // Only one trailing "/" of the root gives way to the template's.
  EXPECT_EQ(PathOrError(kGetContent, "base//", &in), "base//contents/a%20b%2Fc");
  EXPECT_EQ(PathOrError(items, "base//", AnyValue()), "base//items");
}

// Two mappings share label "a"; the first one listed (Text) fills both the path and the query
// occurrence.
TEST(PathTest, FirstLabelMemberWins) {
  Probe in;
  in.Text = "first";
  in.ContentId = "second";
  const HTTPEndpoint e = Endpoint("/x/{a}?q={a}", {{"a", "Text"}, {"a", "ContentId"}});
  EXPECT_EQ(PathOrError(e, "", &in), "/x/first?q=first");
}

TEST(PathTest, MissingValuesAndInputs) {
  Probe empty;
  EXPECT_EQ(PathOrError(kGetContent, "", &empty),
            R"(error: required replacement value for "{contentId}" is nil/empty)");
  // A default AnyValue and a null reference give the same error, which quotes the template.
  EXPECT_EQ(PathOrError(kGetContent, "", AnyValue()),
            R"(error: nil input given for URI with parameters: "/contents/{contentId}")");
  EXPECT_EQ(PathOrError(kGetContent, "", static_cast<Probe*>(nullptr)),
            R"(error: nil input given for URI with parameters: "/contents/{contentId}")");
  // Data that is not a record is refused before any label is looked at.
  EXPECT_EQ(PathOrError(kGetContent, "", AnyValue::Of(5)),
            "error: expected struct but given value of type int32");
  // A value that is no record is refused even when the template has no label.
  EXPECT_EQ(PathOrError(Endpoint("/plain", {}), "", AnyValue::Of(5)),
            "error: expected struct but given value of type int32");
  // A label that appears only in the query still needs input.
  const HTTPEndpoint query_only = Endpoint("/x?a={a}", {{"a", "Text"}});
  EXPECT_EQ(PathOrError(query_only, "", AnyValue()),
            R"(error: nil input given for URI with parameters: "/x?a={a}")");
  const HTTPEndpoint unmapped = Endpoint("/x/{nope}", {{"contentId", "ContentId"}});
  EXPECT_EQ(PathOrError(unmapped, "", &empty), R"(error: no mapping found for HTTP label "nope")");
  // Here the member-lookup error names the type as "vellora.Probe"; the ResponseCode and
  // all-headers lookups below name it "*vellora.Probe".
  const HTTPEndpoint bad_member = Endpoint("/x/{a}", {{"a", "Missing"}});
  EXPECT_EQ(PathOrError(bad_member, "", &empty),
            R"(error: no field found for name "Missing" in type vellora.Probe)");
}

// A query pair whose label has no value is dropped, but its "&" separators stay, so three unset
// members give "/contents?&&". Query spaces become "+".
TEST(PathTest, QueryBuilding) {
  const HTTPEndpoint list = Endpoint(
      "/contents?limit={limit}&nextToken={nextToken}&publicContent={publicContent}",
      {{"limit", "Limit"}, {"nextToken", "NextToken"}, {"publicContent", "PublicContent"}});
  Probe in;
  EXPECT_EQ(PathOrError(list, "", &in), "/contents?&&");
  in.NextToken = "x y";
  EXPECT_EQ(PathOrError(list, "", &in), "/contents?&nextToken=x+y&");
  in.NextToken.reset();
  in.Limit = 5;
  in.PublicContent = true;
  EXPECT_EQ(PathOrError(list, "", &in), "/contents?limit=5&&publicContent=true");

  // When a list label is a pair's whole value, the key repeats once per element ("k=a&k=b"). When
  // the label is embedded in text, or used as the key, only the first element is used. A pair
  // whose embedded label is empty keeps its literal text ("j=t"). A ";" separates pairs like "&",
  // and a bare "?" is dropped.
  Probe tagged;
  tagged.Tags = std::vector<std::string>{"a", "b"};
  struct Case {
    std::string uri, want;
  } cases[] = {
      {"/x?k={tags}", "/x?k=a&k=b"},
      {"/x?k=pre-{tags}", "/x?k=pre-a"},
      {"/x?k={tags}-post", "/x?k=a-post"},
      {"/x?k={tags}&j={text}", "/x?k=a&k=b&"},
      {"/x?k={tags}&j=t{text}", "/x?k=a&k=b&j=t"},
      {"/x?{tags}", "/x?a"},
      {"/x?{text}={tags}", "/x?=a&=b"},
      {"/x?k={tags}{tags}", "/x?k=aa"},
      {"/x?k=1;m=2", "/x?k=1&m=2"},
      {"/x?flag", "/x?flag"},
      {"/x?", "/x"},
  };
  for (const auto& c : cases) {
    const HTTPEndpoint e = Endpoint(c.uri, {{"tags", "Tags"}, {"text", "Text"}});
    EXPECT_EQ(PathOrError(e, "", &tagged), c.want) << c.uri;
  }
  // An empty list removes its pair, leaving the separator before "z=1".
  Probe no_tags;
  no_tags.Tags = std::vector<std::string>{};
  EXPECT_EQ(PathOrError(Endpoint("/x?k={tags}&z=1", {{"tags", "Tags"}}), "", &no_tags), "/x?&z=1");
  EXPECT_EQ(PathOrError(Endpoint("/x?k={nope}", {}), "", &no_tags),
            R"(error: no mapping found for HTTP label "nope")");
}

// The path encoder keeps -_.~$&+:=@ and escapes / ; , ? space and bytes such as the UTF-8 pair and
// "%". The query encoder also escapes $&+:=@, and it writes the space as "+".
TEST(PathTest, EncodersAndGreedyLabels) {
  Probe in;
  in.Text = "-_.~$&+:=@/;,? \xc3\xa9%";
  EXPECT_EQ(PathOrError(Endpoint("/p/{t}", {{"t", "Text"}}), "", &in),
            "/p/-_.~$&+:=@%2F%3B%2C%3F%20%C3%A9%25");
  EXPECT_EQ(PathOrError(Endpoint("/p?q={t}", {{"t", "Text"}}), "", &in),
            "/p?q=-_.~%24%26%2B%3A%3D%40%2F%3B%2C%3F+%C3%A9%25");
  in.Text = "a/b";
  // A label written "{t+}" is still filled with "/" escaped as %2F.
  EXPECT_EQ(PathOrError(Endpoint("/files/{t+}", {{"t", "Text"}}), "", &in), "/files/a%2Fb");
  in.ContentId = "abc";
  // Labels inside the root are filled too: "r/{contentId}" becomes "r/abc".
  EXPECT_EQ(PathOrError(kGetContent, "r/{contentId}", &in), "r/abc/contents/abc");
  in.Tags = std::vector<std::string>{"a", "b"};
  // In a path, a list's elements fill successive occurrences, unlike the query's repeated key.
  EXPECT_EQ(PathOrError(Endpoint("/x/{tags}/{tags}", {{"tags", "Tags"}}), "", &in), "/x/a/b");
}

// Scalars turn into plain text, including 0.1f printed as "0.1" and a bool as "true". Record
// pointers, lists of records (even a list holding only null) and maps are refused as unsupported
// types.
TEST(PathTest, MemberKindsAsText) {
  Probe in;
  in.I8 = -5;
  in.U8 = 200;
  in.I64 = -9000000000;
  in.F32 = 0.1f;
  in.F64 = 1.5;
  in.Flag = true;
  in.Plain = "p";
  in.Counts = {1, 2};
  in.Limit = 7;
  in.Child = std::make_shared<Nested>();
  in.Children = std::vector<std::shared_ptr<NestedIface>>{nullptr};
  struct Case {
    std::string member, want;
  } cases[] = {
      {"I8", "/v/-5"},      {"U8", "/v/200"},   {"I64", "/v/-9000000000"}, {"F32", "/v/0.1"},
      {"F64", "/v/1.5"},    {"Flag", "/v/true"}, {"Plain", "/v/p"},        {"Counts", "/v/1/v/2"},
      {"Limit", "/v/7"},
      {"Child", "error: unsupported type velloraiface.Nested"},
      {"Children", "error: unsupported type []velloraiface.Nested"},
      {"AllHeaders", "error: unsupported type map[string][]string"},
  };
  for (const auto& c : cases) {
    const HTTPEndpoint e = Endpoint("/v/{x}/v/{x}", {{"x", c.member}});
    std::string want = c.want;
    // A scalar fills both "{x}" occurrences with the same text, so the expected path is doubled.
    // Counts already spreads its two elements over the two occurrences.
    if (c.member != "Counts" && !want.starts_with("error")) want += want;  // the label occurs twice
    EXPECT_EQ(PathOrError(e, "", &in), want) << c.member;
  }
  // An absent optional member, or a null reference, has no values.
  in.Child.reset();
  EXPECT_EQ(PathOrError(Endpoint("/v/{x}", {{"x", "Child"}}), "", &in),
            R"(error: required replacement value for "{x}" is nil/empty)");
}

// Each case copies p and changes one member. Statuses 100 through 511 pass, and 0 or an absent
// member gives 200. Other values give 500 with the value quoted. Unsigned 5000000000 and floats of
// ±1e12 are reported as 2147483647, but a signed 64-bit 5000000000 is reported unchanged. Floats
// truncate toward zero (404.9 -> 404, -404.9 -> -404). Text is parsed as a signed integer ("+404"
// is accepted). Bool, record and list members are ignored, which gives 200.
TEST(ResponseCodeTest, Table) {
  Probe p;
  p.I32 = 404;
  p.U64 = 5000000000;
  p.I8 = -5;
  p.I16 = 300;
  p.U8 = 200;
  p.I64 = 5000000000;
  p.Flag = true;
  struct Case {
    std::string member;
    std::function<void(Probe&)> set;
    std::int64_t want;
    std::string err;
  } cases[] = {
      {"I32", nullptr, 404, ""},
      {"I32", [](Probe& q) { q.I32 = 0; }, 200, ""},
      {"I32", [](Probe& q) { q.I32.reset(); }, 200, ""},
      {"I32", [](Probe& q) { q.I32 = 99; }, 500,
       R"(status from member "I32" is invalid: 99 (value may be inaccurate if large))"},
      {"I32", [](Probe& q) { q.I32 = 512; }, 500,
       R"(status from member "I32" is invalid: 512 (value may be inaccurate if large))"},
      {"I32", [](Probe& q) { q.I32 = 100; }, 100, ""},
      {"I32", [](Probe& q) { q.I32 = 511; }, 511, ""},
      {"U64", nullptr, 500,
       R"(status from member "U64" is invalid: 2147483647 (value may be inaccurate if large))"},
      {"I8", nullptr, 500,
       R"(status from member "I8" is invalid: -5 (value may be inaccurate if large))"},
      {"I16", nullptr, 300, ""},
      {"U8", nullptr, 200, ""},
      {"I64", nullptr, 500,
       R"(status from member "I64" is invalid: 5000000000 (value may be inaccurate if large))"},
      {"F64", [](Probe& q) { q.F64 = 404.9; }, 404, ""},
      {"F64", [](Probe& q) { q.F64 = -404.9; }, 500,
       R"(status from member "F64" is invalid: -404 (value may be inaccurate if large))"},
      {"F64", [](Probe& q) { q.F64 = 1e12; }, 500,
       R"(status from member "F64" is invalid: 2147483647 (value may be inaccurate if large))"},
      {"F64", [](Probe& q) { q.F64 = -1e12; }, 500,
       R"(status from member "F64" is invalid: 2147483647 (value may be inaccurate if large))"},
      {"F64", [](Probe& q) { q.F64 = std::nan(""); }, 500,
       R"(status from member "F64" is invalid: NaN (value may be inaccurate if large))"},
      {"F32", [](Probe& q) { q.F32 = 201.5f; }, 201, ""},
      {"Text", [](Probe& q) { q.Text = "201"; }, 201, ""},
      {"Text", [](Probe& q) { q.Text = "abc"; }, 500,
       R"(cannot convert value from member "Text" to int: strconv.Atoi: parsing "abc": invalid syntax)"},
      {"Text", [](Probe& q) { q.Text = "99999999999999999999"; }, 500,
       R"(cannot convert value from member "Text" to int: strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"Text", [](Probe& q) { q.Text = "+404"; }, 404, ""},
      {"Text", [](Probe& q) { q.Text.reset(); }, 200, ""},
      {"Flag", nullptr, 200, ""},
      {"Child", [](Probe& q) { q.Child = std::make_shared<Nested>(); }, 200, ""},
      {"Tags", [](Probe& q) { q.Tags = std::vector<std::string>{"404"}; }, 200, ""},
      {"Nope", nullptr, 500, R"(no field found for name "Nope" in type *vellora.Probe)"},
  };
  for (const auto& c : cases) {
    // A copy keeps each case independent of the changes made by earlier ones.
    Probe q = p;
    if (c.set) c.set(q);
    const HTTPEndpoint e{.ResponseCodeMember = c.member};
    const auto got = e.ResponseCode(&q);
    EXPECT_EQ(got.code, c.want) << c.member;
    EXPECT_EQ(got.error.message(), c.err) << c.member;
  }
}

// A non-zero StaticResponseCode wins before the data is looked at, so even a non-record gives 200.
TEST(ResponseCodeTest, StaticCodeAndInputs) {
  const HTTPEndpoint fixed{.ResponseCodeMember = "I32", .StaticResponseCode = 200};
  EXPECT_EQ(fixed.ResponseCode(AnyValue::Of(5)).code, 200);
  const HTTPEndpoint by_member{.ResponseCodeMember = "I32"};
  // Absent data and a null reference both fall back to 200 with no error.
  EXPECT_EQ(by_member.ResponseCode(AnyValue()).code, 200);
  EXPECT_EQ(by_member.ResponseCode(static_cast<Probe*>(nullptr)).code, 200);
  const auto not_record = by_member.ResponseCode(AnyValue::Of(std::string("x")));
  EXPECT_EQ(not_record.code, 500);
  EXPECT_EQ(not_record.error.message(), "expected struct but given value of type string");
  // With neither a static code nor a status member, any data gives 200.
  EXPECT_EQ(HTTPEndpoint{}.ResponseCode(AnyValue::Of(5)).code, 200);

  Probe p;
  p.Text = "abc";
  // A text parse failure keeps the parser's error as its cause, under the conversion message.
  const auto wrapped = HTTPEndpoint{.ResponseCodeMember = "Text"}.ResponseCode(AnyValue::Value(p));
  ASSERT_NE(wrapped.error.cause(), nullptr);
  EXPECT_EQ(wrapped.error.cause()->message(), R"(strconv.Atoi: parsing "abc": invalid syntax)");
}

// Single header members append to existing values (X-Token gets zero, one, two). The all-headers
// map replaces the values stored under its keys (Keep loses old1 and old2) and writes names as
// given ("x-lower" is not canonicalized). Headers it does not name (Other) stay.
TEST(HeadersTest, StructToHeaders) {
  Probe p;
  p.Tags = std::vector<std::string>{"one", "two"};
  p.HeaderMap = std::map<std::string, std::string>{{"x-lower", "v"}, {"Keep", "k"}};
  const HTTPEndpoint e{.RequestAllHeadersMember = "HeaderMap",
                       .RequestHeaderMembers = {{"X-Token", "Tags"}}};
  Header h{{"X-Token", {"zero"}}, {"Keep", {"old1", "old2"}}, {"Other", {"o"}}};
  ASSERT_FALSE(e.StructToRequestHeaders(h, &p));
  EXPECT_EQ(h, (Header{{"Keep", {"k"}},
                       {"Other", {"o"}},
                       {"X-Token", {"zero", "one", "two"}},
                       {"x-lower", {"v"}}}));

  Probe lists;
  lists.AllHeaders = {{"A", {"1", "2"}}};
  Header h2;
  // A map of lists copies each list whole.
  ASSERT_FALSE(HTTPEndpoint{.ResponseAllHeadersMember = "AllHeaders"}.StructToResponseHeaders(
      h2, AnyValue::Value(lists)));
  EXPECT_EQ(h2, (Header{{"A", {"1", "2"}}}));
  // The request side has no members on this endpoint, so nothing happens.
  Header untouched;
  // With no request-side members the data is never checked, so a non-record passes.
  EXPECT_FALSE(HTTPEndpoint{.ResponseAllHeadersMember = "AllHeaders"}.StructToRequestHeaders(
      untouched, AnyValue::Of(5)));
  EXPECT_TRUE(untouched.empty());
}

// Header text holding a carriage return or a line feed is refused, in a value or in a name. The
// error quotes the text with the control characters escaped.
TEST(HeadersTest, StructToHeadersErrors) {
  Probe p;
  p.Text = "a\r\nSet-Cookie: x";
  p.HeaderMap = std::map<std::string, std::string>{{"Bad\nName", "v"}};
  struct Case {
    HTTPEndpoint e;
    AnyValue data;
    std::string want;
  } cases[] = {
      {{.RequestAllHeadersMember = "Flag"}, &p, "target for populating all headers must be a map"},
      {{.RequestAllHeadersMember = "Nope"}, &p, R"(no field found for name "Nope" in type *vellora.Probe)"},
      {{.RequestHeaderMembers = {{"X", "Nope"}}}, &p, R"(no field found for name "Nope" in type vellora.Probe)"},
      {{.RequestHeaderMembers = {{"X", "Tags"}}}, AnyValue(), "expected struct but given value of type <nil>"},
      {{.RequestHeaderMembers = {{"X", "Tags"}}}, AnyValue::Of(1.5), "expected struct but given value of type float64"},
      {{.RequestHeaderMembers = {{"X-Text", "Text"}}}, &p,
       R"(value "a\r\nSet-Cookie: x" of header "X-Text" holds a carriage return or a line feed)"},
      {{.RequestAllHeadersMember = "HeaderMap"}, &p,
       R"(header name "Bad\nName" holds a carriage return or a line feed)"},
  };
  for (const auto& c : cases) {
    Header h;
    EXPECT_EQ(c.e.StructToRequestHeaders(h, c.data).message(), c.want);
  }
}

// The member's header name "x-token" is canonicalized to find "X-Token", and only the first value
// ("t1") is stored. A header missing from the collection leaves its member unchanged ("keep"). The
// all-headers target receives the whole collection.
TEST(HeadersTest, HeadersToStruct) {
  const HTTPEndpoint e{.RequestAllHeadersMember = "Query",
                       .RequestHeaderMembers = {{"x-token", "Token"}, {"X-Missing", "Text"}}};
  Probe p;
  p.Text = "keep";
  const Header h{{"X-Token", {"t1", "t2"}}, {"Accept", {"a"}}};
  ASSERT_FALSE(e.RequestHeadersToStruct(h, &p));
  EXPECT_EQ(p.Token, "t1");
  EXPECT_EQ(p.Text, "keep");
  EXPECT_EQ(p.Query, h);

  // The collection is looked up under the canonical name only: a name that
  // the collection holds in another case is not that header.
  Probe lower;
  // "X-TOKEN" canonicalizes to "X-Token", which this collection lacks, so both spellings it does
  // hold are missed.
  const HTTPEndpoint token{.RequestHeaderMembers = {{"X-TOKEN", "Token"}}};
  ASSERT_FALSE(
      token.RequestHeadersToStruct(Header{{"x-token", {"t"}}, {"X-TOKEN", {"u"}}}, &lower));
  EXPECT_EQ(lower.Token, std::nullopt);

  // Existing map entries under other keys stay; a map of texts takes first values.
  Probe m;
  m.HeaderMap = std::map<std::string, std::string>{{"Old", "o"}};
  ASSERT_FALSE(HTTPEndpoint{.ResponseAllHeadersMember = "HeaderMap"}.ResponseHeadersToStruct(h, &m));
  EXPECT_EQ(*m.HeaderMap, (std::map<std::string, std::string>{{"Accept", "a"}, {"Old", "o"}, {"X-Token", "t1"}}));
}

// A header value goes into an optional text member (Token). An optional int32 and a plain string
// are refused as targets, as are a record passed by value and a const reference.
TEST(HeadersTest, HeadersToStructErrors) {
  const Header h{{"X-Token", {"t"}}};
  Probe p;
  const Probe& cp = p;
  struct Case {
    HTTPEndpoint e;
    AnyValue data;
    std::string want;
  } cases[] = {
      {{.RequestHeaderMembers = {{"X-Token", "I32"}}}, &p, "unsupported type *int32"},
      {{.RequestHeaderMembers = {{"X-Token", "Plain"}}}, &p, "unsupported type string"},
      {{.RequestHeaderMembers = {{"X-Token", "Nope"}}}, &p, R"(no field found for name "Nope" in type vellora.Probe)"},
      {{.RequestAllHeadersMember = "Flag"}, &p, "target for populating must be a map"},
      {{.RequestAllHeadersMember = "Nope"}, &p, R"(no field found for name "Nope" in type *vellora.Probe)"},
      {{.RequestAllHeadersMember = "Query"}, AnyValue::Of(5), "expected struct but given value of type int32"},
      {{.RequestAllHeadersMember = "Query"}, AnyValue::Value(p),
       "cannot set members of a value of type vellora.Probe; a reference to it is needed"},
      {{.RequestAllHeadersMember = "Query"}, &cp,
       "cannot set members of a value of type *vellora.Probe; a reference to it is needed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.RequestHeadersToStruct(h, c.data).message(), c.want);
  }
}

// The whole collection is copied into either an optional map or a plain map member.
TEST(QueryStringTest, PopulatesTheQueryMember) {
  const Values v{{"limit", {"5", "6"}}};
  Probe p;
  ASSERT_FALSE(HTTPEndpoint{.RequestQueryStringMember = "Query"}.RequestQueryStringToStruct(v, &p));
  EXPECT_EQ(p.Query, v);
  ASSERT_FALSE(HTTPEndpoint{.RequestQueryStringMember = "AllHeaders"}.RequestQueryStringToStruct(v, &p));
  EXPECT_EQ(p.AllHeaders, v);
  // With no query member set, nothing is read, so even a non-record passes.
  EXPECT_FALSE(HTTPEndpoint{}.RequestQueryStringToStruct(v, AnyValue::Of(5)));
  EXPECT_EQ(HTTPEndpoint{.RequestQueryStringMember = "Query"}.RequestQueryStringToStruct(v, AnyValue::Of(5)).message(),
            "expected struct but given value of type int32");
  EXPECT_EQ(HTTPEndpoint{.RequestQueryStringMember = "Tags"}.RequestQueryStringToStruct(v, &p).message(),
            "target for populating must be a map");
}

// An error made by a shared helper still tells which operation made it.
TEST(ErrorsTest, RecordTheStackOfTheOperationThatFailed) {
  // Each case checks that the error's stack trace contains the public method named in frame.
  Probe p;
  const Header h{{"X-Token", {"t"}}};
  struct Case {
    platform::Error err;
    std::string frame;
  } cases[] = {
      {kGetContent.Path("", AnyValue::Of(5)).error(), "HTTPEndpoint::Path"},
      {HTTPEndpoint{.ResponseCodeMember = "Nope"}.ResponseCode(&p).error,
       "HTTPEndpoint::ResponseCode"},
      {HTTPEndpoint{.RequestHeaderMembers = {{"X-Token", "Nope"}}}.RequestHeadersToStruct(h, &p),
       "HTTPEndpoint::RequestHeadersToStruct"},
      {[&] {
         Header out;
         return HTTPEndpoint{.ResponseHeaderMembers = {{"X", "Nope"}}}.StructToResponseHeaders(out,
                                                                                               &p);
       }(),
       "HTTPEndpoint::StructToResponseHeaders"},
  };
  for (const Case& c : cases) {
    // On failure, prints which case ran and the message it produced.
    SCOPED_TRACE(c.frame + ": " + c.err.message());
    ASSERT_TRUE(c.err);
    EXPECT_THAT(c.err.StackTrace(), ::testing::HasSubstr(c.frame));
  }
}

// Each letter is uppercased at the start or after "-" and lowercased elsewhere. "_" does not start
// a new word, and a digit does not either ("1a" stays lowercase after it).
TEST(CanonicalHeaderKeyTest, Table) {
  EXPECT_EQ(CanonicalHeaderKey("x-token"), "X-Token");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x_y-1a"), "X_y-1a");
  // A space or a non-ASCII byte makes the name invalid, so it comes back as written.
  EXPECT_EQ(CanonicalHeaderKey("x token"), "x token");
  EXPECT_EQ(CanonicalHeaderKey("x\xc3\xa9"), "x\xc3\xa9");
  EXPECT_EQ(CanonicalHeaderKey(""), "");
}

// Repeated calls return the same pointer, and eight threads calling Matcher() at once all receive
// one matcher.
TEST(MatcherTest, BuiltOnceAndShared) {
  const HTTPEndpoint e = Endpoint("/contents/{contentId}", {});
  EXPECT_EQ(e.Verb(), "POST");
  const RequestMatcher* m = e.Matcher();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->Matches("POST", "/contents/x"));
  EXPECT_EQ(e.Matcher(), m);

  const HTTPEndpoint shared = Endpoint("/x/{y}", {});
  std::vector<const RequestMatcher*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = shared.Matcher(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);

  // e already built its matcher, yet the copy gets an empty cache of its own, so its matcher
  // follows the changed URI.
  HTTPEndpoint copy = e;
  copy.URI = "/other";
  ASSERT_NE(copy.Matcher(), nullptr);
  EXPECT_TRUE(copy.Matcher()->Matches("POST", "/other"));
  // An empty URI builds no matcher.
  EXPECT_EQ(Endpoint("", {}).Matcher(), nullptr);
  EXPECT_EQ(HTTPEndpoint{.RequestVerb = "GET"}.Verb(), "GET");
}

TEST(AbsentEndpointTest, GivesEmptyResults) {
  const HTTPEndpoint* none = nullptr;
  Header h;
  EXPECT_EQ(Verb(none), "POST");
  EXPECT_EQ(RawPath(none), "");
  EXPECT_EQ(Matcher(none), nullptr);
  // With no endpoint, Path returns the root unchanged, and the other calls give "POST", an empty
  // path, no matcher, 200 and no error.
  EXPECT_EQ(*Path(none, "root", AnyValue()), "root");
  EXPECT_EQ(ResponseCode(none, AnyValue()).code, 200);
  EXPECT_FALSE(StructToRequestHeaders(none, h, AnyValue()));
  EXPECT_FALSE(StructToResponseHeaders(none, h, AnyValue()));
  EXPECT_FALSE(RequestHeadersToStruct(none, h, AnyValue()));
  EXPECT_FALSE(ResponseHeadersToStruct(none, h, AnyValue()));
  // Header and Values are the same map type, so the header collection can stand in for query
  // values.
  EXPECT_FALSE(RequestQueryStringToStruct(none, h, AnyValue()));
  EXPECT_EQ(RawPath(&kGetContent), "/contents/{contentId}");
}

}  // namespace
}  // namespace pelvarmodel::operation
