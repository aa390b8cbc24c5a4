/*
 * Tests the service model registry: how LookupService finds or creates services, how SplitFQN
 * splits shape names, and how RegisterShapeV2 files a shape under its two types and its qualified
 * name. It also checks how traits are keyed, how Assembly and Service route ShapeFromFQN, and what
 * null handles return. Each test starts from fresh registries through fresh_, and counts show the
 * registries start empty; for example, one Assembly call leaves Assemblies().size() at 1. log_
 * captures every error the framework logs so tests can check its messages. Most tests register
 * ReviewData through RegisterReviewData, which puts it in the catalog service's assembly.
 */
#include "pelvarmodel/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pelvarmodel/registry.h"
#include "pelvarmodel/test_logger.h"

namespace pelvarmodel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The interface type that a shape is also filed under. The pure virtual marker keeps it abstract,
// so only ReviewData can be made from it, and its kTypeName differs from the concrete one.
class ReviewDataIface : public Record {
 public:
  static constexpr std::string_view kTypeName = "velloraiface.ReviewData";
  virtual void TypeIsReviewData() const = 0;
};

// The concrete record with one optional member, state. Tests use it to check by-type lookup, trait
// targets and New.
class ReviewData final : public ReviewDataIface {
 public:
  static constexpr std::string_view kTypeName = "vellora.ReviewData";
  const RecordType& PelvarRecordType() const override {
    // A function-local static, so the RecordType is built on the first call and shared by every
    // ReviewData afterwards.
    static const RecordType type(kTypeName, {Field("State", "state", "state", &ReviewData::state)});
    return type;
  }
  void TypeIsReviewData() const override {}
  std::optional<std::string> state;
};

class OtherIface : public Record {
 public:
  static constexpr std::string_view kTypeName = "velloraiface.Other";
};
// A second type pair with no fields, used for conflicting or odd registrations whose records are
// never built (their constructor is nullptr).
class Other final : public OtherIface {
 public:
  static constexpr std::string_view kTypeName = "vellora.Other";
  const RecordType& PelvarRecordType() const override {
    static const RecordType type(kTypeName, {});
    return type;
  }
};

// Each call of the returned lambda makes a new, empty ReviewData, which
// NewGivesAFreshEmptyRecordEachCall relies on.
Constructor NewReviewData() {
  return [] { return std::make_shared<ReviewData>(); };
}

class ServiceTest : public ::testing::Test {
 protected:
  FreshRegistriesForTest fresh_;

  // Registers ReviewData in the catalog's assembly with the given traits.
  Assembly RegisterReviewData(const TraitList& traits = {}) {
    // Assembly creates the namespace's assembly on the first call and returns the same one later,
    // so repeated calls share it.
    Assembly a = LookupService("com.zorvane.vellora#ContentCatalog").Assembly("com.zorvane.vellora");
    a.RegisterShapeV2("ReviewData", typeid(ReviewData), typeid(ReviewDataIface), NewReviewData(),
                      traits);
    return a;
  }

  // Declared after fresh_, so the capturing logger is installed after the registries are reset and
  // removed before they are torn down. Tests count its Error calls.
  ScopedCapturingLogger log_;
};

// Two lookups of one qualified name reach the same assembly map: an assembly created through first
// is seen through second, and only once.
TEST_F(ServiceTest, LookupServiceSplitsQualifiedNameAndSharesMaps) {
  Service first = LookupService("com.zorvane.vellora#ContentCatalog");
  EXPECT_EQ(first.Name(), "ContentCatalog");
  EXPECT_EQ(first.Namespace(), "com.zorvane.vellora");

  Service second = LookupService("com.zorvane.vellora#ContentCatalog");
  Assembly created = first.Assembly("com.zorvane.vellora");
  EXPECT_EQ(second.Assembly("com.zorvane.vellora"), created);
  EXPECT_EQ(second.Assemblies().size(), 1u);
}

// LookupService splits at the first '#'. SplitFQN splits at the last one, so "a#b#C" there gives
// "a#b" and "C".
TEST_F(ServiceTest, LookupServiceSplitsAtTheFirstHash) {
  Service s = LookupService("ns#Svc#X");
  EXPECT_EQ(s.Name(), "Svc#X");
  EXPECT_EQ(s.Namespace(), "ns");
}

// Once a service name exists, any later lookup of that name returns the first namespace, whether
// the lookup is bare or carries a different namespace.
TEST_F(ServiceTest, LaterLookupsKeepTheFirstNamespace) {
  LookupService("com.zorvane.vellora#ContentCatalog");
  EXPECT_EQ(LookupService("ContentCatalog").Namespace(), "com.zorvane.vellora");
  Service other = LookupService("other#ContentCatalog");
  EXPECT_EQ(other.Name(), "ContentCatalog");
  EXPECT_EQ(other.Namespace(), "com.zorvane.vellora");
}

// A '#' at index 0 or at the end does not split, so the whole string is the name and the namespace
// is empty. The empty string gives an empty name.
TEST_F(ServiceTest, HashAtEitherEndIsPartOfTheName) {
  for (const char* name : {"#ContentCatalog", "ContentCatalog#"}) {
    Service s = LookupService(name);
    EXPECT_EQ(s.Name(), name);
    EXPECT_EQ(s.Namespace(), "");
  }
  EXPECT_EQ(LookupService("").Name(), "");
}

TEST_F(ServiceTest, SplitFQN) {
  // Built from NamespaceHost(), so the cases follow whatever host is currently set.
  const std::string sep = ":http://" + NamespaceHost() + "/pelvar/";
  struct Case {
    std::string in, asm_name, shape;
  } cases[] = {
      {"com.zorvane.vellora#ReviewData", "com.zorvane.vellora", "ReviewData"},
      {"a#b#C", "a#b", "C"},
      {"ReviewData", "", "ReviewData"},
      {"#X", "", "#X"},
      {"X#", "", "X#"},
      {"", "", ""},
      {"ReviewData" + sep + "com.zorvane.vellora/", "com.zorvane.vellora", "ReviewData"},
      {"ReviewData" + sep + "com.zorvane.vellora", "com.zorvane.vellora", "ReviewData"},
      {"ReviewData" + sep + "a" + sep + "b", "", "ReviewData" + sep + "a" + sep + "b"},
      {"ReviewData:http://elsewhere/pelvar/ns", "", "ReviewData:http://elsewhere/pelvar/ns"},
  };
  // Streaming c.in names the failing case in the output.
  for (const auto& c : cases) {
    const SplitName got = SplitFQN(c.in);
    EXPECT_EQ(got.asmName, c.asm_name) << c.in;
    EXPECT_EQ(got.shapeName, c.shape) << c.in;
  }
}

// SplitFQN accepts only the host currently set; the trailing slash is dropped, so "ns/" gives
// "ns".
TEST_F(ServiceTest, NamespaceHostIsASetting) {
  SetNamespaceHost("models.example.org");
  const SplitName got = SplitFQN("X:http://models.example.org/pelvar/ns/");
  EXPECT_EQ(got.asmName, "ns");
  EXPECT_EQ(got.shapeName, "X");
}

// On a repeated name the first registration wins and one error is logged. The second's type is not
// filed, and its shape-level Doc is not filed either, which is why the shape key stays empty. The
// first's member trait sits under "$state".
TEST_F(ServiceTest, DuplicateShapeKeepsTheFirstAndLogs) {
  Assembly a = RegisterReviewData({std::make_shared<Required>("state")});
  a.RegisterShapeV2("ReviewData", typeid(Other), typeid(OtherIface), nullptr,
                    {std::make_shared<Doc>("", "second")});

  ASSERT_EQ(log_.calls().size(), 1u);
  EXPECT_THAT(log_.calls()[0], ElementsAre(R"(Shape already registered with the name "ReviewData")"));
  EXPECT_EQ(a.Shape("ReviewData")->Type(), std::type_index(typeid(ReviewData)));
  EXPECT_FALSE(ShapeByType(typeid(Other)).has_value());
  EXPECT_THAT(TraitsFor("com.zorvane.vellora#ReviewData"), IsEmpty());
  EXPECT_EQ(TraitsFor("com.zorvane.vellora#ReviewData$state").size(), 1u);
}

// One registration files the shape under both its concrete and interface type_index and under
// "namespace#name"; the assembly then holds exactly one shape.
TEST_F(ServiceTest, ShapeIsFiledUnderBothTypesAndItsQualifiedName) {
  Assembly a = RegisterReviewData();
  for (std::type_index t : {std::type_index(typeid(ReviewData)), std::type_index(typeid(ReviewDataIface))}) {
    auto s = ShapeByType(t);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Name(), "ReviewData");
    EXPECT_EQ(s->Assembly(), a);
  }
  auto s = ShapeByFQN("com.zorvane.vellora#ReviewData");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Type(), std::type_index(typeid(ReviewData)));
  EXPECT_EQ(s->InterfaceType(), std::type_index(typeid(ReviewDataIface)));
  EXPECT_EQ(s->FullyQualifiedName(), "com.zorvane.vellora#ReviewData");
  EXPECT_EQ(a.Shapes().size(), 1u);
}

// Traits with an empty target go under "ns#Shape" and traits with a member target under
// "ns#Shape$member". Each list keeps registration order, so doc comes before doc2 and req before
// label.
TEST_F(ServiceTest, TraitKeysAndFilingOrder) {
  auto doc = std::make_shared<Doc>("", "<p>A review.</p>");
  auto req = std::make_shared<Required>("state");
  auto label = std::make_shared<HTTPLabel>("state", "state");
  auto doc2 = std::make_shared<Doc>("", "more");
  RegisterReviewData({doc, req, label, doc2});

  const auto shape_traits = TraitsFor("com.zorvane.vellora#ReviewData");
  ASSERT_EQ(shape_traits.size(), 2u);
  EXPECT_EQ(shape_traits[0], doc);
  EXPECT_EQ(shape_traits[1], doc2);
  const auto member_traits = TraitsFor("com.zorvane.vellora#ReviewData$state");
  ASSERT_EQ(member_traits.size(), 2u);
  EXPECT_EQ(member_traits[0], req);
  EXPECT_EQ(member_traits[1], label);
}

// TraitName is fixed per kind, and TargetMember is the first constructor argument. Exception and
// Fault default it to "".
TEST_F(ServiceTest, TraitNamesAndTargets) {
  struct Case {
    std::shared_ptr<Trait> trait;
    std::string name, target;
  } cases[] = {
      {std::make_shared<Doc>("m", "t"), "doc", "m"},
      {std::make_shared<Exception>(), "exception", ""},
      {std::make_shared<Fault>(), "fault", ""},
      {std::make_shared<HTTP>("", 200, "GET", "/x"), "http", ""},
      {std::make_shared<HTTPError>("", 404, true), "httperror", ""},
      {std::make_shared<HTTPLabel>("contentId", "contentId"), "httplabel", "contentId"},
      {std::make_shared<Required>("state"), "required", "state"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.trait->TraitName(), c.name);
    EXPECT_EQ(c.trait->TargetMember(), c.target) << c.name;
  }
}

TEST_F(ServiceTest, AssemblyShapeFromFQNRouting) {
  Assembly a = RegisterReviewData();
  // These names start with a separator or hold ':' inside, to probe how ShapeFromFQN routes each
  // form.
  for (const char* odd : {"x:y", ":abc", "#abc"}) {
    a.RegisterShapeV2(odd, typeid(Other), typeid(OtherIface), nullptr, {});
  }
  EXPECT_TRUE(a.ShapeFromFQN("ReviewData").has_value());
  EXPECT_TRUE(a.ShapeFromFQN("com.zorvane.vellora#ReviewData").has_value());
  // "x:y" is held by the assembly, but a ":" after the first character sends
  // the lookup through the service, which cannot split it.
  EXPECT_FALSE(a.ShapeFromFQN("x:y").has_value());
  // A separator at index 0 does not count, so ":abc" and "#abc" are looked up in the assembly
  // itself.
  EXPECT_TRUE(a.ShapeFromFQN(":abc").has_value());
  EXPECT_TRUE(a.ShapeFromFQN("#abc").has_value());
  EXPECT_FALSE(a.ShapeFromFQN("Missing").has_value());

  // The last "#" or ":" decides, not the first. ":a:b" goes through the
  // service, which cannot split it; "#a#b" goes through the service to the
  // registry, which holds the later registration of that qualified name.
  a.RegisterShapeV2(":a:b", typeid(Other), typeid(OtherIface), nullptr, {});
  EXPECT_FALSE(a.ShapeFromFQN(":a:b").has_value());
  // The assembly's own "#a#b" entry is not consulted, because the lookup leaves it for the
  // service.
  a.RegisterShapeV2("#a#b", typeid(Other), typeid(OtherIface), nullptr, {});
  LookupService("Elsewhere")
      .Assembly("elsewhere")
      .RegisterShapeV2("#a#b", typeid(Other), typeid(OtherIface), nullptr, {});
  const auto hashed = a.ShapeFromFQN("#a#b");
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(hashed->Assembly().Name(), "elsewhere");
}

// Service.ShapeFromFQN asks its own assembly when the namespace matches one. Otherwise it asks the
// global registry, which can return a shape from another service.
TEST_F(ServiceTest, ServiceShapeFromFQN) {
  RegisterReviewData();
  Service other_svc = LookupService("Elsewhere");
  other_svc.Assembly("com.zorvane.other")
      .RegisterShapeV2("X", typeid(Other), typeid(OtherIface), nullptr, {});

  Service svc = LookupService("ContentCatalog");
  EXPECT_TRUE(svc.ShapeFromFQN("com.zorvane.vellora#ReviewData").has_value());
  // A bare name has no namespace to match, so it fails even though the catalog's assembly holds
  // ReviewData.
  EXPECT_FALSE(svc.ShapeFromFQN("ReviewData").has_value());
  EXPECT_FALSE(svc.ShapeFromFQN("com.zorvane.vellora#Missing").has_value());
  auto x = svc.ShapeFromFQN("com.zorvane.other#X");
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->Assembly().Service().Name(), "Elsewhere");
  // The registry is asked under the name as given, also in its URL form.
  const std::string sep = ":http://" + NamespaceHost() + "/pelvar/";
  // X is filed under "com.zorvane.other#X", so the URL spelling of the same shape misses.
  EXPECT_FALSE(svc.ShapeFromFQN("X" + sep + "com.zorvane.other").has_value());
  other_svc.Assembly("com.zorvane.other")
      .RegisterShapeV2("Y" + sep + "ns2", typeid(Other), typeid(OtherIface), nullptr, {});
  // Found, because the lookup text is exactly the text Y was registered under.
  EXPECT_TRUE(svc.ShapeFromFQN("Y" + sep + "ns2").has_value());
  // With an assembly of that namespace, only the assembly is asked.
  svc.Assembly("com.zorvane.other");
  EXPECT_FALSE(svc.ShapeFromFQN("com.zorvane.other#X").has_value());
}

// FullyQualifiedName always prefixes the assembly's namespace ("ns#a#B"). The registry and trait
// keys, though, use a name that already holds '#' as given: "a#B" and "a#B$m".
TEST_F(ServiceTest, QualifiedShapeNameIsFiledAsGiven) {
  Assembly a = LookupService("S").Assembly("ns");
  a.RegisterShapeV2("a#B", typeid(Other), typeid(OtherIface), nullptr,
                    {std::make_shared<Required>("m")});
  EXPECT_EQ(a.Shape("a#B")->FullyQualifiedName(), "ns#a#B");
  EXPECT_TRUE(ShapeByFQN("a#B").has_value());
  EXPECT_FALSE(ShapeByFQN("ns#a#B").has_value());
  EXPECT_EQ(TraitsFor("a#B$m").size(), 1u);
}

// Registering ReviewData's type again under "Alias" replaces its by-type entry. The interface
// entry still points to the first shape because Alias named OtherIface.
TEST_F(ServiceTest, LaterRegistrationReplacesTypeAndNameEntries) {
  RegisterReviewData();
  Assembly b = LookupService("S").Assembly("ns2");
  b.RegisterShapeV2("Alias", typeid(ReviewData), typeid(OtherIface), nullptr, {});
  EXPECT_EQ(ShapeByType(typeid(ReviewData))->Name(), "Alias");
  EXPECT_EQ(ShapeByType(typeid(ReviewDataIface))->Name(), "ReviewData");
}

// New runs the shape's constructor on every call, so records are distinct and a change to one does
// not show in later ones.
TEST_F(ServiceTest, NewGivesAFreshEmptyRecordEachCall) {
  Assembly a = RegisterReviewData();
  auto shape = a.Shape("ReviewData");
  auto r1 = shape->New();
  auto r2 = shape->New();
  ASSERT_NE(r1, nullptr);
  ASSERT_NE(r2, nullptr);
  EXPECT_NE(r1, r2);
  auto* rd = dynamic_cast<ReviewData*>(r1.get());
  ASSERT_NE(rd, nullptr);
  EXPECT_FALSE(rd->state.has_value());
  rd->state = "x";
  EXPECT_FALSE(dynamic_cast<ReviewData*>(shape->New().get())->state.has_value());
}

// The deprecated RegisterShape logs one message naming "ns#X" and still registers the shape.
TEST_F(ServiceTest, RegisterShapeLogsDeprecation) {
  Assembly a = LookupService("S").Assembly("ns");
  a.RegisterShape("X", typeid(Other), typeid(OtherIface), nullptr);
  ASSERT_EQ(log_.calls().size(), 1u);
  EXPECT_THAT(log_.calls()[0],
              ElementsAre("RegisterShape called for ns#X; this is deprecated. Please switch to "
                          "RegisterShapeV2."));
  EXPECT_TRUE(a.Shape("X").has_value());
}

// Default-constructed Service and Assembly are null handles. Every accessor gives an empty value
// instead of failing, and operator bool is false.
TEST_F(ServiceTest, AbsentServiceAndAssemblyGiveEmptyResults) {
  Service none;
  EXPECT_EQ(none.Name(), "");
  EXPECT_EQ(none.Namespace(), "");
  EXPECT_FALSE(none.Assembly("ns"));
  EXPECT_THAT(none.Assemblies(), IsEmpty());
  EXPECT_FALSE(none.ShapeFromFQN("ns#X").has_value());
  EXPECT_FALSE(none.Op("X").has_value());
  EXPECT_THAT(none.Ops(), IsEmpty());

  Assembly absent;
  EXPECT_EQ(absent.Name(), "");
  EXPECT_FALSE(absent.Service());
  EXPECT_FALSE(absent.Shape("X").has_value());
  EXPECT_THAT(absent.Shapes(), IsEmpty());
  EXPECT_FALSE(absent.ShapeFromFQN("ns#X").has_value());
}

// The empty namespace still makes a real assembly, the same one on a repeat call, which points
// back to s.
TEST_F(ServiceTest, EmptyNamespaceIsAnAssembly) {
  Service s = LookupService("S");
  Assembly a = s.Assembly("");
  EXPECT_TRUE(a);
  EXPECT_EQ(s.Assembly(""), a);
  EXPECT_EQ(a.Service(), s);
}

// SyntheticNamespaceKeys lists the reserved namespaces in sorted order, and IsSyntheticNamespace
// tests whether a name is one of them.
TEST_F(ServiceTest, SyntheticNamespacesAreSorted) {
  EXPECT_THAT(SyntheticNamespaceKeys(),
              ElementsAre("com.zorvane.pelvar.availability", "com.zorvane.pelvar.client",
                          "com.zorvane.pelvar.service", "com.zorvane.pelvar.service.bsf",
                          "com.zorvane.pelvar.service.http", "com.zorvane.pelvar.service.jms",
                          "com.zorvane.pelvar.validate"));
  EXPECT_TRUE(IsSyntheticNamespace("com.zorvane.pelvar.client"));
  EXPECT_FALSE(IsSyntheticNamespace("com.zorvane.vellora"));
}

}  // namespace
}  // namespace pelvarmodel
