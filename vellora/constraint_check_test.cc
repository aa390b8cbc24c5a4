// The constraint checks of the catalog records: the order of the steps, how
// lengths are counted, the message forms, and how nested failures travel up.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pelvarmodel/constraints.h"
#include "vellora/catalog_shapes.h"

namespace vellora {
namespace {

// Two distinct identifiers in the lower-case form the identifier patterns accept; records with two
// identifier members get one each.
constexpr const char* kId = "0123abcd-0123-4567-89ab-0123456789ab";
constexpr const char* kId2 = "fedcba98-7654-3210-fedc-ba9876543210";

// One table row: check builds and checks a fresh record each time it is called, and want is the
// exact expected message.
struct Case {
  std::string label;
  std::function<platform::Error()> check;
  std::string want;  // "" for no violation
};

// Each row uses EXPECT, so one failing row does not hide the others; the label names the row that
// failed.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const platform::Error err = c.check();
    EXPECT_EQ(err.message(), c.want) << c.label;
  }
}

// The record starts default-constructed, so members that fill does not set keep their defaults
// (absent, for optional and pointer members).
template <class R>
std::function<platform::Error()> Check(std::function<void(R&)> fill) {
  return [fill] {
    R r;
    fill(r);
    return r.CheckPelvarConstraints();
  };
}

// The baseline that passes every check (the "valid" row). Each Create row changes only what it
// names, so the reported violation comes from that change.
CreateContentRequest ValidCreate() {
  CreateContentRequest r;
  r.RepositoryName = "my-repo";
  r.Title = "A title";
  r.ContentTemplateId = kId;
  return r;
}

// Like Check, except that it starts from ValidCreate instead of an empty record.
std::function<platform::Error()> Create(std::function<void(CreateContentRequest&)> fill) {
  return [fill] {
    CreateContentRequest r = ValidCreate();
    fill(r);
    return r.CheckPelvarConstraints();
  };
}

TEST(ConstraintCheck, StepOrder) {
  RunCases({
      {"empty record reports the first required member in trait order",
       Check<CreateContentRequest>([](auto&) {}), "required attribute not set: RepositoryName"},
      {"second required member", Check<CreateContentRequest>([](auto& r) { r.RepositoryName = "x"; }),
       "required attribute not set: Title"},
      {"valid", Create([](auto&) {}), ""},
      {"a later member's length beats an earlier member's pattern",
       Create([](auto& r) {
         // Two rules break here: ContentTemplateId fails its pattern and RepositoryName falls
         // below its minimum length of 3. Every length step runs before any pattern step, so the
         // length wins whatever the member order.
         r.ContentTemplateId = "not-an-id";
         r.RepositoryName = "ab";
       }),
       "found length 2 for RepositoryName when minimum required is 3"},
      {"lengths in member order: Description before Title",
       Create([](auto& r) {
         // Both are present and empty, each below its minimum of 1; Description comes first in
         // member order, so its length is reported.
         r.Description = "";
         r.Title = "";
       }),
       "found length 0 for Description when minimum required is 1"},
      {"patterns in member order", Create([](auto& r) {
         // Both values fail their own patterns ("-bad" has length 4, so its length passes).
         // ContentTemplateId comes earlier in member order and is reported.
         r.ContentTemplateId = "X";
         r.RepositoryName = "-bad";
       }),
       "value \"X\" does not match required pattern for member ContentTemplateId"},
      {"pattern of the repository name", Create([](auto& r) { r.RepositoryName = "-repo"; }),
       "value \"-repo\" does not match required pattern for member RepositoryName"},
      {"patterns before nested members",
       Create([](auto& r) {
         // The attribute element lacks its required Name, but the pattern step runs before nested
         // members, so the RepositoryName pattern is reported.
         r.RepositoryName = "-repo";
         // emplace creates the optional list and returns it, so push_back adds one default
         // ContentAttribute, which then fails its required Name.
         r.Attributes.emplace().push_back(std::make_shared<ContentAttribute>());
       }),
       "value \"-repo\" does not match required pattern for member RepositoryName"},
      {"nested after patterns: list element",
       Create([](auto& r) { r.Attributes.emplace().push_back(std::make_shared<ContentAttribute>()); }),
       "element at index 0 in Attributes does not meet constraints: required attribute not set: Name"},
      {"nested record member returned unchanged",
       Create([](auto& r) { r.EventPermissions = std::make_shared<EventPermissions>(); }),
       "required attribute not set: Permissions"},
      {"required order differs from member order (PublishContentRequest)",
       Check<PublishContentRequest>([](auto&) {}), "required attribute not set: ContentId"},
      {"RevokeReviewRequest tests ReviewId first", Check<RevokeReviewRequest>([](auto&) {}),
       "required attribute not set: ReviewId"},
      {"GetContentAssetStaticUrlResponse tests ScanStatus first",
       Check<GetContentAssetStaticUrlResponse>([](auto&) {}), "required attribute not set: ScanStatus"},
      {"ReviewTemplateDimension: length of Name before pattern of DimensionId",
       Check<ReviewTemplateDimension>([](auto& r) {
         // DimensionId fails its pattern and Name has 101 characters against a maximum of 100; the
         // length step comes first.
         r.DimensionId = "bad";
         r.Name = std::string(101, 'n');
       }),
       "found length 101 for Name when maximum allowed is 100"},
      {"ranges after patterns",
       Check<ListContentRelationsRequest>([](auto& r) {
         // ContentId fails its pattern and Limit 0 is below its minimum of 1; patterns run before
         // ranges.
         r.ContentId = "bad";
         r.Limit = 0;
       }),
       "value \"bad\" does not match required pattern for member ContentId"},
  });
}

// Only the required step looks at presence, so an absent optional member skips the length, pattern
// and range checks, while a present empty value is still checked.
TEST(ConstraintCheck, PresentEmptyVersusAbsent) {
  RunCases({
      {"absent optional Title passes", Check<UpdateContentRequest>([](auto& r) { r.ContentId = kId; }), ""},
      {"present empty Title fails", Check<UpdateContentRequest>([](auto& r) {
         r.ContentId = kId;
         // Setting "" makes Title present, so its length 0 is checked against the minimum of 1.
         r.Title = "";
       }),
       "found length 0 for Title when minimum required is 1"},
      {"required list present and empty passes",
       Check<ListContentsResponse>([](auto& r) { r.Contents.emplace(); }), ""},
      {"required list absent", Check<ListContentsResponse>([](auto&) {}),
       "required attribute not set: Contents"},
      {"required empty map passes", Check<UpdateReviewRequest>([](auto& r) {
         // An empty map counts as present, so the required Responses passes. ReviewId and
         // ContentId fill the other required members.
         r.Responses.emplace();
         r.ReviewId = kId;
         r.ContentId = kId2;
       }),
       ""},
      {"required map absent beats missing identifiers", Check<UpdateReviewRequest>([](auto&) {}),
       "required attribute not set: Responses"},
      {"required flag present and false passes",
       Check<UpdateContentBuildPinnedStatusRequest>([](auto& r) {
         r.ContentBuildId = kId;
         // A present false passes because the required step checks presence only, and Fill ignores
         // a bool's value.
         r.IsPinned = false;
         r.ContentId = kId2;
       }),
       ""},
      {"required flag absent", Check<UpdateContentBuildPinnedStatusRequest>([](auto& r) {
         r.ContentBuildId = kId;
         // IsPinned is left absent here while the other required members are set, so it is the
         // only violation.
         r.ContentId = kId2;
       }),
       "required attribute not set: IsPinned"},
      {"present empty QuotaId passes", Check<GetQuotaRequest>([](auto& r) { r.QuotaId = ""; }), ""},
      {"Notes 0..65535 accepts the empty text", Check<ReviewResponse>([](auto& r) {
         r.ResponseValue = "yes";
         // Notes allows 0 to 65535 characters, so the empty text is in range.
         r.Notes = "";
       }),
       ""},
      {"three empty permission lists pass", Check<UpdateContentPermissionsRequest>([](auto& r) {
         // Present empty lists have no elements to check, so the nested step passes.
         r.Zvs.emplace();
         r.Groups.emplace();
         r.Users.emplace();
         r.ContentId = kId;
       }),
       ""},
      {"absent optional member with a pattern passes",
       Check<CreateContentResponse>([](auto&) {}), ""},
      {"present empty text fails its pattern", Check<CreateContentResponse>([](auto& r) { r.ContentId = ""; }),
       "value \"\" does not match required pattern for member ContentId"},
  });
}

TEST(ConstraintCheck, LengthCountsCharacters) {
  // The strings below differ in byte count but count as one character each.
  const std::string two_byte = "\xc3\xa9";        // one character, two bytes
  const std::string four_byte = "\xf0\x9f\x98\x80";  // one character, four bytes
  RunCases({
      {"one two-byte character counts 1 against 1..100",
       Create([&](auto& r) { r.Title = two_byte; }), ""},
      {"100 multi-byte characters pass 1..100", Create([&](auto& r) {
         std::string t;
         // 100 four-byte characters are 400 bytes but count 100, exactly the inclusive maximum.
         for (int i = 0; i < 100; ++i) t += four_byte;
         r.Title = t;
       }),
       ""},
      {"101 multi-byte characters fail", Create([&](auto& r) {
         std::string t;
         // 101 two-byte characters are 202 bytes and count 101, one over the maximum.
         for (int i = 0; i < 101; ++i) t += two_byte;
         r.Title = t;
       }),
       "found length 101 for Title when maximum allowed is 100"},
      {"invalid bytes count one each", Create([](auto& r) { r.RepositoryName = "\xff\xfe"; }),
       "found length 2 for RepositoryName when minimum required is 3"},
      {"a truncated sequence counts per byte", Create([](auto& r) { r.RepositoryName = "a\xe2\x82"; }),
       "value \"a\\xe2\\x82\" does not match required pattern for member RepositoryName"},
      {"BlobvaneKey of 1024 characters in more bytes passes",
       Check<GetContentAssetStaticUrlRequest>([&](auto& r) {
         r.ContentId = kId;
         std::string k;
         // 1024 two-byte characters are 2048 bytes but count 1024, the inclusive maximum for
         // BlobvaneKey.
         for (int i = 0; i < 1024; ++i) k += two_byte;
         r.BlobvaneKey = k;
       }),
       ""},
      {"BlobvaneKey of 1025 characters", Check<GetContentAssetStaticUrlRequest>([](auto& r) {
         r.ContentId = kId;
         // 1025 single-byte characters exceed the maximum of 1024 by one.
         r.BlobvaneKey = std::string(1025, 'k');
       }),
       "found length 1025 for BlobvaneKey when maximum allowed is 1024"},
      {"Notes of 65536 characters", Check<ReviewResponse>([](auto& r) {
         r.ResponseValue = "yes";
         // ResponseValue is set, so the only violation is Notes at 65536 characters, one over its
         // maximum.
         r.Notes = std::string(65536, 'n');
       }),
       "found length 65536 for Notes when maximum allowed is 65535"},
  });
}

TEST(ConstraintCheck, PatternsMatchTheWholeText) {
  // Each helper builds a record that varies one member, so a row changes only the value under
  // test.
  auto user = [](std::string id) {
    return Check<GetUserRequest>([id](auto& r) { r.UserId = id; });
  };
  auto quick = [](std::string id) {
    return Check<UpdateContentQuickLinkRequest>([id](auto& r) {
      // ContentId gets a valid identifier, so only QuickLinkId can fail.
      r.ContentId = kId;
      r.QuickLinkId = id;
    });
  };
  auto zvs = [](std::string principal) {
    return Check<ContentPermissionsZvsValue>([principal](auto& r) {
      // Roles is made present and empty, which leaves Principal as the only member under test.
      r.Roles.emplace();
      r.Principal = principal;
    });
  };
  // Patterns must match the whole value: a trailing line break, an added letter, a different case
  // or an added path segment all fail. "abcd" reports its length, since lengths come before
  // patterns.
  RunCases({
      {"identifier with a trailing line break",
       Check<GetContentRequest>([](auto& r) { r.ContentId = std::string(kId) + "\n"; }),
       "value \"0123abcd-0123-4567-89ab-0123456789ab\\n\" does not match required pattern for "
       "member ContentId"},
      {"upper-case identifier", Check<GetContentRequest>([](auto& r) { r.ContentId = "0123ABCD-0123-4567-89AB-0123456789AB"; }),
       "value \"0123ABCD-0123-4567-89AB-0123456789AB\" does not match required pattern for member "
       "ContentId"},
      {"whoami", user("whoami"), ""},
      {"identifier as user", user(kId), ""},
      {"WHOAMI", user("WHOAMI"), "value \"WHOAMI\" does not match required pattern for member UserId"},
      {"whoami and more", user("whoamix"),
       "value \"whoamix\" does not match required pattern for member UserId"},
      {"slug", quick("my-quick-link"), ""},
      {"slug with two dashes", quick("my--link"),
       "value \"my--link\" does not match required pattern for member QuickLinkId"},
      {"slug with a capital", quick("My-link"),
       "value \"My-link\" does not match required pattern for member QuickLinkId"},
      {"slug too short", quick("abcd"), "found length 4 for QuickLinkId when minimum required is 5"},
      {"account root", zvs("qrn:zvs:iam::123456789012:root"), ""},
      {"role", zvs("qrn:zvs:iam::123456789012:role/Admin1"), ""},
      {"user with a hyphen", zvs("qrn:zvs:iam::123456789012:user/a-b"),
       "value \"qrn:zvs:iam::123456789012:user/a-b\" does not match required pattern for member "
       "Principal"},
      {"role with a path", zvs("qrn:zvs:iam::123456789012:role/a/b"),
       "value \"qrn:zvs:iam::123456789012:role/a/b\" does not match required pattern for member "
       "Principal"},
      {"eleven digits", zvs("qrn:zvs:iam::12345678901:root"),
       "value \"qrn:zvs:iam::12345678901:root\" does not match required pattern for member Principal"},
      {"e-mail principal", Check<ContentPermissionsUserGroupValue>([](auto& r) {
         r.Roles.emplace();
         // This principal's pattern accepts an e-mail address.
         r.Principal = "team@example.com";
       }),
       ""},
      {"quoting escapes quotes and control characters",
       Check<EventPermissionsListValue>([](auto& r) {
         r.Roles.emplace();
         // The expected message shows how Quote escapes: the quote and the backslash get a
         // backslash, the tab becomes \t and the control byte becomes \x01.
         r.Principal = "a\"b\\c\t\x01";
       }),
       "value \"a\\\"b\\\\c\\t\\x01\" does not match required pattern for member Principal"},
  });
}

TEST(ConstraintCheck, RangeMessages) {
  auto limit = [](std::int32_t v) {
    // The Limit of ListContentsRequest is bounded 1..500, both ends inclusive.
    return Check<ListContentsRequest>([v](auto& r) { r.Limit = v; });
  };
  auto size = [](std::int64_t v) {
    return Check<GetContentAssetStaticUrlResponse>([v](auto& r) {
      // Every other required member of the response is filled, so Size alone decides the outcome.
      r.ScanStatus = "clean";
      r.BlobvaneKey = "k";
      r.SyncStatus = "synced";
      r.ContentId = kId;
      r.StagingVersionId = "v1";
      r.Size = v;
      r.LastUpdatedAt = "now";
    });
  };
  // Values print through FormatFloat: small integers print plainly, while 5368709121 and
  // 6000000000 print in exponent form; the bounds always print as integers.
  RunCases({
      {"absent limit passes", Check<ListContentsRequest>([](auto&) {}), ""},
      {"limit 1", limit(1), ""},
      {"limit 500", limit(500), ""},
      {"limit 0", limit(0), "value 0 for Limit is less than required minimum 1"},
      {"limit 501", limit(501), "value 501 for Limit is greater than required maximum 500"},
      {"limit 1000", limit(1000), "value 1000 for Limit is greater than required maximum 500"},
      {"limit -5 in 1..100", Check<ListQuotaHistoryRequest>([](auto& r) {
         r.QuotaId = "q";
         // Here Limit is bounded 1..100, and a negative value is reported against its minimum.
         r.Limit = -5;
       }),
       "value -5 for Limit is less than required minimum 1"},
      {"size 0", size(0), ""},
      {"size at the maximum", size(5368709120), ""},
      {"size -1", size(-1), "value -1 for Size is less than required minimum 0"},
      {"size just above", size(5368709121),
       "value 5.368709121e+09 for Size is greater than required maximum 5368709120"},
      {"size 6000000000", size(6000000000), "value 6e+09 for Size is greater than required maximum 5368709120"},
      {"no range on DaysUntilDelete", Check<ScheduleContentDeletionRequest>([](auto& r) {
         r.ContentId = kId;
         // DaysUntilDelete has no range rule, so even a large negative value passes.
         r.DaysUntilDelete = -100000000;
       }),
       ""},
  });
}

std::shared_ptr<ReviewResponse> Response(bool valid) {
  // With valid false, ResponseValue stays absent, so the entry fails its required check.
  auto r = std::make_shared<ReviewResponse>();
  if (valid) r->ResponseValue = "yes";
  return r;
}

// List and map failures are wrapped with the index or key and the member name, while a record
// member's error comes back unchanged.
TEST(ConstraintCheck, NestedMessagesPassUp) {
  RunCases({
      {"third element fails", Check<BatchCreateContentAssetStaticUrlsRequest>([](auto& r) {
         r.ContentId = kId;
         // The same valid pointer appears twice; only the third element, which lacks BlobvaneKey,
         // fails, so index 2 is reported.
         auto ok = std::make_shared<AssetsIdentifierValue>();
         ok->BlobvaneKey = "k";
         ok->StagingVersionId = "v";
         r.Assets = std::vector<std::shared_ptr<velloraiface::AssetsIdentifierValue>>{
             ok, ok, std::make_shared<AssetsIdentifierValue>()};
       }),
       "element at index 2 in Assets does not meet constraints: required attribute not set: "
       "BlobvaneKey"},
      {"an element holding no value passes", Check<ListContentsResponse>([](auto& r) {
         // A null element gives no error from CheckConstraints, so the list passes.
         r.Contents.emplace().push_back(nullptr);
       }),
       ""},
      {"map entry reported with its key", Check<UpdateReviewRequest>([](auto& r) {
         r.ReviewId = kId;
         r.ContentId = kId2;
         // Entries are checked in key order: "q0" passes and "q1" fails, so the message names q1.
         r.Responses.emplace();
         (*r.Responses)["q0"] = Response(true);
         (*r.Responses)["q1"] = Response(false);
       }),
       "element with key q1 in Responses does not meet constraints: required attribute not set: "
       "ResponseValue"},
      {"a map value holding no value passes", Check<UpdateReviewRequest>([](auto& r) {
         r.ReviewId = kId;
         r.ContentId = kId2;
         // operator[] stores a null value, which passes just like a null list element.
         r.Responses.emplace()["q"] = nullptr;
       }),
       ""},
      {"nested through two records unchanged", Check<ContentData>([](auto& r) {
         // Only EventApproval is a default Factor without a Title. Its error passes up through
         // Factors and EventReadiness unwrapped, because both are record members.
         auto readiness = std::make_shared<EventReadiness>();
         readiness->Summary = "ready";
         auto factors = std::make_shared<Factors>();
         auto factor = std::make_shared<Factor>();
         factor->Title = "t";
         factor->Impact = "i";
         factors->PublishingType = factor;
         factors->AccountSourceDefined = factor;
         factors->ContentState = factor;
         factors->EventApproval = std::make_shared<Factor>();
         readiness->Factors = factors;
         r.EventReadiness = readiness;
         r.CreatedAt = "then";
         r.LastUpdatedAt = "now";
       }),
       "required attribute not set: Title"},
      {"list inside a record inside a record", Check<Infrastructure>([](auto& r) {
         // The second GPU requirement lacks Type. The list wraps that error once with index 1, and
         // it then passes unchanged through the Gpu and RequiredCapabilities record members.
         auto gpu = std::make_shared<CapabilityRequirement>();
         auto ok = std::make_shared<GpuCapabilityRequirement>();
         ok->Type = "g5";
         ok->Quantity = 1;
         gpu->CognivarRequirements = std::vector<std::shared_ptr<velloraiface::GpuCapabilityRequirement>>{
             ok, std::make_shared<GpuCapabilityRequirement>()};
         auto caps = std::make_shared<RequiredCapabilities>();
         caps->Gpu = gpu;
         r.RequiredCapabilities = caps;
       }),
       "element at index 1 in CognivarRequirements does not meet constraints: required attribute "
       "not set: Type"},
      {"list of records whose element's own element fails", Check<EventParameter>([](auto& r) {
         r.Type = "text";
         auto ok = std::make_shared<EventParameterOption>();
         ok->Value = "v";
         // The third option lacks Value, so index 2 is reported.
         r.Options = std::vector<std::shared_ptr<velloraiface::EventParameterOption>>{
             ok, ok, std::make_shared<EventParameterOption>()};
       }),
       "element at index 2 in Options does not meet constraints: required attribute not set: Value"},
      {"first failing list in member order wins", Check<GetContentPermissionsResponse>([](auto& r) {
         // Groups and Users each hold a failing element; Groups comes first in member order, so it
         // is reported.
         r.Zvs.emplace();
         r.Groups.emplace().push_back(std::make_shared<ContentPermissionsUserGroupValue>());
         r.Users.emplace().push_back(std::make_shared<ContentPermissionsUserGroupValue>());
       }),
       "element at index 0 in Groups does not meet constraints: required attribute not set: Roles"},
      {"records without a check always pass", Check<GetContentCredentialsResponse>([](auto& r) {
         // ZvsStsCredentials has no rules of its own, so a default instance passes.
         r.Credentials = std::make_shared<ZvsStsCredentials>();
       }),
       ""},
      {"permission maps never fail", Check<EventPermissions>([](auto& r) {
         // Neither a default entry nor a null value gives an error through these permission maps.
         auto p = std::make_shared<Permissions>();
         p->Zvs.emplace()["a"] = std::make_shared<PermissionEntry>();
         p->Groups.emplace()["b"] = nullptr;
         p->Users.emplace();
         r.Permissions = p;
       }),
       ""},
      {"text lists and maps never fail", Check<EventParameterOption>([](auto& r) {
         r.Value = "v";
         // Metadata maps text to text, so Fill stores a null record for each entry and the nested
         // step finds nothing to check.
         r.Metadata.emplace()["k"] = "";
       }),
       ""},
  });
}

TEST(ConstraintCheck, NestedErrorCarriesTextOnly) {
  ListContentsResponse r;
  // A default ContentData fails its first required member, EventReadiness.
  r.Contents.emplace().push_back(std::make_shared<ContentData>());
  const platform::Error err = r.CheckPelvarConstraints();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "element at index 0 in Contents does not meet constraints: required attribute not set: "
            "EventReadiness");
  // The wrapper builds a new error from text alone, so no cause is attached even though a nested
  // error was produced.
  EXPECT_EQ(err.cause(), nullptr);
}

TEST(ConstraintCheck, FrameworkRunsTheRecordsOwnCheck) {
  // A null pointer, raw or shared, passes; a non-null record runs its own CheckPelvarConstraints.
  EXPECT_FALSE(pelvarmodel::CheckConstraints(nullptr));
  std::shared_ptr<ContentData> none;
  EXPECT_FALSE(pelvarmodel::CheckConstraints(none));
  auto data = std::make_shared<ContentData>();
  EXPECT_EQ(pelvarmodel::CheckConstraints(data).message(), "required attribute not set: EventReadiness");
  // Shapes without a check pass whatever they hold.
  auto link = std::make_shared<AdditionalLink>();
  // An empty Link still passes, since AdditionalLink has no rules.
  link->Link = "";
  EXPECT_FALSE(pelvarmodel::CheckConstraints(link));
}

}  // namespace
}  // namespace vellora
