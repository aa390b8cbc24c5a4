// What the catalog's start-up registration leaves in the framework's
// registries: its shapes under every key, their traits in filing order, and
// its operations with shapes and endpoints.
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pelvarmodel/operation/http_endpoint.h"
#include "pelvarmodel/registry.h"
#include "pelvarmodel/service.h"
#include "pelvarmodel/trait.h"
#include "vellora/catalog_shapes.h"
#include "vellora/registration.h"

namespace vellora {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// Name of the assembly and prefix of every fully qualified key.
constexpr const char* kNamespace = "com.zorvane.vellora";

// Parsed once, on first use, and kept for the rest of the process.
const json& Model() {
  static const json model = [] {
    std::ifstream in(std::string(PREVIEWS_SOURCE_DIR) + "/vellora/model/catalog.json");
    return json::parse(in);
  }();
  return model;
}

// Lowercases the first character only, so "QuotaType" becomes "quotaType".
std::string Wire(std::string name) {
  name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// Shape and operation keys are the namespace, "#" and the name; member keys add "$" and the
// member's wire name.
std::string FQN(const std::string& name) { return std::string(kNamespace) + "#" + name; }

// "doc:<target>:<text>", "httplabel:<target>:<label>", "required:<target>",
// "exception", "fault", "httperror:<status>:<sender fault>", "http:<code>:<verb>:<uri>".
std::string Describe(const pelvarmodel::Trait& t) {
  // Doc and HTTPLabel are tested before the HTTP trait types, and each match returns at once, so a
  // trait is described by the first type it matches.
  std::string d = t.TraitName();
  if (auto* doc = dynamic_cast<const pelvarmodel::Doc*>(&t)) return d + ":" + t.TargetMember() + ":" + doc->Text;
  if (auto* l = dynamic_cast<const pelvarmodel::HTTPLabel*>(&t)) return d + ":" + t.TargetMember() + ":" + l->Label;
  if (auto* e = dynamic_cast<const pelvarmodel::HTTPError*>(&t)) {
    // A SenderFault of true prints "sender"; otherwise it prints "server".
    return d + ":" + std::to_string(e->ResponseCode) + ":" + (e->SenderFault ? "sender" : "server");
  }
  if (auto* h = dynamic_cast<const pelvarmodel::HTTP*>(&t)) {
    return d + ":" + std::to_string(h->ResponseCode) + ":" + h->Verb + ":" + h->URI;
  }
  // Other traits add their target member only when they have one, so "required:contentId" gets it
  // while "exception" and "fault" stay bare.
  if (!t.TargetMember().empty()) d += ":" + t.TargetMember();
  return d;
}

// Keeps TraitsFor's order, and gives an empty list for a key that has no traits.
std::vector<std::string> DescribeAll(std::string_view key) {
  std::vector<std::string> out;
  for (const auto& t : pelvarmodel::TraitsFor(key)) out.push_back(Describe(*t));
  return out;
}

// Every test builds fresh registries and runs the full registration with standard output captured,
// so the first registration's output can be checked apart from later calls.
class RegistrationTest : public ::testing::Test {
 protected:
  pelvarmodel::FreshRegistriesForTest fresh_;
  void SetUp() override {
    pelvarmodel::InitRegistries();
    ::testing::internal::CaptureStdout();
    RegisterCatalog();
    stdout_ = ::testing::internal::GetCapturedStdout();
    service_ = pelvarmodel::LookupService("ContentCatalog");
    assembly_ = service_.Assembly(kNamespace);
  }

  std::string stdout_;
  pelvarmodel::Service service_;
  pelvarmodel::Assembly assembly_;
};

TEST_F(RegistrationTest, PrintsNothing) { EXPECT_EQ(stdout_, ""); }

// Registration yields exactly one assembly, named after the namespace, holding all 153 shapes.
TEST_F(RegistrationTest, ServiceAndAssembly) {
  EXPECT_EQ(service_.Name(), "ContentCatalog");
  EXPECT_EQ(service_.Namespace(), kNamespace);
  ASSERT_EQ(service_.Assemblies().size(), 1u);
  EXPECT_EQ(assembly_.Name(), kNamespace);
  EXPECT_EQ(assembly_.Shapes().size(), 153u);
}

// Every shape must be reachable by short name, by qualified key, by concrete type and by interface
// type, and the two types must differ, so 153 shapes give 306 distinct types.
TEST_F(RegistrationTest, EveryShapeUnderEveryKey) {
  std::set<std::type_index> types;
  for (const auto& s : Model()["shapes"]) {
    const std::string name = s["name"];
    SCOPED_TRACE(name);
    auto by_name = assembly_.Shape(name);
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->Name(), name);
    EXPECT_EQ(by_name->FullyQualifiedName(), FQN(name));
    auto by_fqn = pelvarmodel::ShapeByFQN(FQN(name));
    ASSERT_TRUE(by_fqn);
    EXPECT_EQ(by_fqn->Name(), name);
    auto by_type = pelvarmodel::ShapeByType(by_name->Type());
    auto by_iface = pelvarmodel::ShapeByType(by_name->InterfaceType());
    ASSERT_TRUE(by_type);
    ASSERT_TRUE(by_iface);
    EXPECT_EQ(by_type->Name(), name);
    EXPECT_EQ(by_iface->Name(), name);
    EXPECT_NE(by_name->Type(), by_name->InterfaceType());
    types.insert(by_name->Type());
    types.insert(by_name->InterfaceType());
    auto record = by_name->New();
    ASSERT_NE(record, nullptr);
    // typeid of the dereferenced record is its dynamic type, so New must build the concrete class
    // itself and not some other class under Record.
    EXPECT_EQ(std::type_index(typeid(*record)), by_name->Type());
    EXPECT_EQ(record->PelvarRecordType().name(), "vellora." + name);
  }
  EXPECT_EQ(types.size(), 306u);
  EXPECT_EQ(pelvarmodel::ShapeByType(typeid(ReviewData))->Name(), "ReviewData");
  EXPECT_EQ(pelvarmodel::ShapeByType(typeid(velloraiface::ReviewData))->Name(), "ReviewData");
}

// The trait lists a shape's data gives, by key, in filing order.
std::map<std::string, std::vector<std::string>> ExpectedShapeTraits() {
  std::map<std::string, std::vector<std::string>> want;
  for (const auto& s : Model()["shapes"]) {
    const std::string fqn = FQN(s["name"]);
    // An empty member name keys the shape itself; any other name keys "shape$wireName".
    auto key = [&](const std::string& member) { return member.empty() ? fqn : fqn + "$" + Wire(member); };
    // The push order, which is docs, then labels, then required, then the exception traits, is the
    // filing order expected under each key. A member with both a label and a required entry
    // therefore lists "httplabel" before "required".
    for (const auto& d : s.value("docs", json::array())) {
      const std::string member = d["member"];
      // A shape-level doc has an empty target, giving "doc::" followed by its text.
      want[key(member)].push_back("doc:" + (member.empty() ? "" : Wire(member)) + ":" +
                                  d["text"].get<std::string>());
    }
    for (const auto& l : s.value("labels", json::array())) {
      // A label's name is the member's own wire name, so both fields of the description are the
      // same.
      want[key(l)].push_back("httplabel:" + Wire(l) + ":" + Wire(l));
    }
    for (const auto& r : s.value("required", json::array())) {
      want[key(r)].push_back("required:" + Wire(r));
    }
    // Exceptions file "exception", then "fault" for faults only, then "httperror" with the data's
    // status and "server" or "sender" taken from the fault flag.
    if (s.contains("exception")) {
      want[fqn].push_back("exception");
      if (s["exception"]["fault"].get<bool>()) want[fqn].push_back("fault");
      want[fqn].push_back("httperror:" + std::to_string(s["exception"]["status"].get<int>()) + ":" +
                          (s["exception"]["fault"].get<bool>() ? "server" : "sender"));
    }
  }
  return want;
}

// Every candidate key, whether a shape or one of its members, must return exactly the expected
// traits, including none where the data gives none. Only keys that hold traits are counted.
TEST_F(RegistrationTest, ShapeTraitsFollowTheDataInFilingOrder) {
  const auto want = ExpectedShapeTraits();
  // Every possible key of the catalog: shapes and their members.
  std::map<std::string, int> kinds;
  int keys = 0, traits = 0, shape_keys = 0;
  std::map<int, int> per_key;
  for (const auto& s : Model()["shapes"]) {
    std::vector<std::string> candidates{FQN(s["name"])};
    for (const auto& m : s["members"]) candidates.push_back(FQN(s["name"]) + "$" + Wire(m["name"]));
    for (const std::string& k : candidates) {
      const auto got = DescribeAll(k);
      auto it = want.find(k);
      EXPECT_EQ(got, it == want.end() ? std::vector<std::string>{} : it->second) << k;
      if (got.empty()) continue;
      ++keys;
      shape_keys += k.find('$') == std::string::npos;
      ++per_key[static_cast<int>(got.size())];
      traits += static_cast<int>(got.size());
      for (const auto& t : pelvarmodel::TraitsFor(k)) ++kinds[t->TraitName()];
    }
  }
  // Spread of traits per key: 178 keys hold one trait, 100 hold two and 2 hold three, so
  // 178+200+6=384 traits over 280 keys. The kinds add up to the same 384.
  EXPECT_EQ(traits, 384);
  EXPECT_EQ(keys, 280);
  EXPECT_EQ(shape_keys, 21);
  EXPECT_EQ(per_key, (std::map<int, int>{{1, 178}, {2, 100}, {3, 2}}));
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"doc", 78},
                                                {"httplabel", 55},
                                                {"required", 213},
                                                {"exception", 18},
                                                {"fault", 2},
                                                {"httperror", 18}}));
}

TEST_F(RegistrationTest, TraitExamples) {
  // A shape with no docs, labels, required members or exception data has no traits under its own
  // key.
  EXPECT_TRUE(pelvarmodel::TraitsFor(FQN("PermissionEntry")).empty());
  EXPECT_THAT(DescribeAll(FQN("UnpublishContentRequest") + "$contentId"),
              ElementsAre("httplabel:contentId:contentId", "required:contentId"));
  EXPECT_THAT(DescribeAll(FQN("InternalServerException")),
              ElementsAre("exception", "fault", "httperror:500:server"));
  EXPECT_THAT(DescribeAll(FQN("LimitExceededException")), ElementsAre("exception", "httperror:429:sender"));
  EXPECT_THAT(DescribeAll(FQN("QuotaData")), ElementsAre("doc::<p>///// DATA</p>"));
  EXPECT_THAT(DescribeAll(FQN("QuotaData") + "$quotaType"),
              ElementsAre("doc:quotaType:<p>The type of the quota including the timespan if applicable.</p>",
                          "required:quotaType"));
  EXPECT_THAT(DescribeAll(FQN("EventParameter") + "$mutableBefore"),
              ElementsAre("doc:mutableBefore:<p>Determines during which event states this event parameter "
                          "is mutable before (default: provision)</p>"));
  // The doc text is kept as written, including its inner newline, 143 characters in all.
  const auto ack = pelvarmodel::TraitsFor(FQN("GetGuardrailsStatusResponse") + "$acknowledgedAt");
  ASSERT_EQ(ack.size(), 1u);
  const std::string& text = dynamic_cast<const pelvarmodel::Doc&>(*ack[0]).Text;
  EXPECT_EQ(text.size(), 143u);
  EXPECT_EQ(text,
            "<p>When the policy relation between the user and the latest policy was created.\n"
            "Empty when the user has not acknowledged the latest policy.</p>");
  // These members carry only a label, with no required trait.
  for (const char* member : {"nextToken", "publicContent", "limit"}) {
    EXPECT_THAT(DescribeAll(FQN("ListContentsRequest") + "$" + member),
                ElementsAre(std::string("httplabel:") + member + ":" + member));
  }
  // Members shared by the two build records carry the same texts, but for two.
  for (const auto& s : Model()["shapes"]) {
    if (s["name"] != "InternalContentBuildData") continue;
    for (const auto& d : s["docs"]) {
      const std::string key = "$" + Wire(d["member"]);
      const auto other = pelvarmodel::TraitsFor(FQN("ContentBuildData") + key);
      if (other.empty()) continue;
      const bool same = dynamic_cast<const pelvarmodel::Doc&>(*other[0]).Text == d["text"];
      // Only isPinned and pruningState differ between the two records.
      EXPECT_EQ(same, key != "$isPinned" && key != "$pruningState") << key;
    }
  }
}

// For each of the 39 operations, the input is named after the operation plus "Request", and
// "Response" names the output when the data says there is one. Errors come in the data's order,
// 154 in all. Each endpoint answers 200 and has only label members. The operation's own key holds
// its doc, when it has one, followed by its "http" trait.
TEST_F(RegistrationTest, OperationsWithShapesAndEndpoints) {
  EXPECT_EQ(service_.Ops().size(), 39u);
  int errors = 0, docs = 0, http = 0;
  for (const auto& o : Model()["operations"]) {
    const std::string name = o["name"];
    SCOPED_TRACE(name);
    auto op = service_.Op(name);
    ASSERT_TRUE(op);
    ASSERT_NE(op->Input(), nullptr);
    EXPECT_EQ(op->Input()->Name(), name + "Request");
    if (o["output"].get<bool>()) {
      ASSERT_NE(op->Output(), nullptr);
      EXPECT_EQ(op->Output()->Name(), name + "Response");
    } else {
      EXPECT_EQ(op->Output(), nullptr);
    }
    std::vector<std::string> err_names;
    for (const auto& e : op->Errors()) err_names.push_back(e.Name());
    EXPECT_EQ(err_names, o["errors"].get<std::vector<std::string>>());
    errors += static_cast<int>(err_names.size());
    auto ep = op->HTTPEndpoint();
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->RequestVerb, o["verb"]);
    EXPECT_EQ(ep->URI, o["uri"]);
    EXPECT_EQ(ep->StaticResponseCode, 200);
    ASSERT_EQ(ep->LabelMembers.size(), o["labels"].size());
    for (std::size_t i = 0; i < ep->LabelMembers.size(); ++i) {
      EXPECT_EQ(ep->LabelMembers[i].Label, o["labels"][i][0]);
      EXPECT_EQ(ep->LabelMembers[i].Member, o["labels"][i][1]);
    }
    EXPECT_TRUE(ep->RequestHeaderMembers.empty());
    EXPECT_TRUE(ep->ResponseHeaderMembers.empty());
    EXPECT_TRUE(ep->RequestQueryStringMember.empty());
    EXPECT_TRUE(ep->ResponseCodeMember.empty());
    std::vector<std::string> want;
    if (o.contains("doc")) want.push_back("doc::" + o["doc"].get<std::string>());
    want.push_back("http:200:" + o["verb"].get<std::string>() + ":" + o["uri"].get<std::string>());
    EXPECT_EQ(DescribeAll(FQN(name)), want);
    docs += o.contains("doc");
    ++http;
  }
  EXPECT_EQ(errors, 154);
  EXPECT_EQ(docs, 18);
  EXPECT_EQ(http, 39);
  EXPECT_THAT(DescribeAll(FQN("GetContent")),
              ElementsAre("doc::<p>///// GET</p>", "http:200:GET:/contents/{contentId}"));
  EXPECT_THAT(DescribeAll(FQN("GetContentTemplate")),
              ElementsAre("http:200:GET:/content-templates/{contentTemplateId}"));
}

// Fills every label member of an input record with a value of its own.
void SetLabel(pelvarmodel::Record& r, const std::string& member, const std::string& value) {
  const pelvarmodel::Member* m = r.PelvarRecordType().Find(member);
  ASSERT_NE(m, nullptr) << member;
  // Text members go through set_text. PublicContent is a flag and Limit is an integer on six
  // request types, and any other member fails the assert.
  if (m->set_text) {
    m->set_text(r, value);
    return;
  }
  if (member == "PublicContent") {
    dynamic_cast<ListContentsRequest&>(r).PublicContent = true;
    return;
  }
  ASSERT_EQ(member, "Limit");
  // A dynamic_cast gives null for the other types, so only the record's own type has Limit set.
  if (auto* x = dynamic_cast<ListContentsRequest*>(&r)) x->Limit = 7;
  if (auto* x = dynamic_cast<ListQuotaHistoryRequest*>(&r)) x->Limit = 7;
  if (auto* x = dynamic_cast<ListContentRelationsRequest*>(&r)) x->Limit = 7;
  if (auto* x = dynamic_cast<ListContentAssetStaticUrlsRequest*>(&r)) x->Limit = 7;
  if (auto* x = dynamic_cast<ListContentBuildsRequest*>(&r)) x->Limit = 7;
  if (auto* x = dynamic_cast<ListContentAssetsRequest*>(&r)) x->Limit = 7;
}

// The value the matcher must read back: "true" for the flag, "7" for the limit, otherwise "v-" and
// the member name, as in "v-ContentId".
std::string SampleValue(const std::string& member) {
  if (member == "PublicContent") return "true";
  if (member == "Limit") return "7";
  return "v-" + member;
}

// Each operation's input gets every label filled in and its path rendered with an empty prefix.
// The path must match the operation's own matcher, with the sample values recovered, and no other
// operation using the same verb may match it.
TEST_F(RegistrationTest, PathsMatchTheirOwnOperationOnly) {
  const auto ops = Model()["operations"];
  for (const auto& o : ops) {
    const std::string name = o["name"];
    SCOPED_TRACE(name);
    auto op = service_.Op(name);
    ASSERT_TRUE(op);
    auto input = op->Input()->New();
    for (const auto& l : o["labels"]) SetLabel(*input, l[1], SampleValue(l[1]));
    auto path = op->HTTPEndpoint()->Path("", input);
    ASSERT_TRUE(path.has_value()) << path.error().message();
    const pelvarmodel::operation::RequestMatcher* matcher = op->HTTPEndpoint()->Matcher();
    ASSERT_NE(matcher, nullptr);
    const auto match = matcher->Match(o["verb"].get<std::string>(), *path);
    ASSERT_TRUE(match.matched) << *path;
    // Path labels come back in order, query labels by name.
    const std::string uri = o["uri"];
    // Everything from "?" on is the query, so only labels written before it count as path labels.
    const std::string path_part = uri.substr(0, uri.find('?'));
    std::size_t next = 0;
    for (const auto& l : o["labels"]) {
      const std::string label = l[0];
      const std::string want = SampleValue(l[1]);
      if (path_part.find("{" + label + "}") != std::string::npos) {
        ASSERT_LT(next, match.path_values.size());
        EXPECT_EQ(match.path_values[next++], want) << label;
      } else {
        ASSERT_TRUE(match.labels.has_value()) << label;
        EXPECT_THAT(match.labels->at(label), ElementsAre(want)) << label;
      }
    }
    // Every path value must belong to some label, with none left over.
    EXPECT_EQ(next, match.path_values.size());
    for (const auto& other : ops) {
      if (other["name"] == o["name"] || other["verb"] != o["verb"]) continue;
      auto other_op = service_.Op(other["name"].get<std::string>());
      EXPECT_FALSE(other_op->HTTPEndpoint()->Matcher()->Matches(o["verb"].get<std::string>(), *path))
          << *path << " also matches " << other["name"];
    }
  }
}

// Filing the shapes again writes nothing, keeps 153 shapes and appends no duplicate traits.
TEST_F(RegistrationTest, SecondRunChangesNothing) {
  ::testing::internal::CaptureStdout();
  RegisterShapes();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_EQ(assembly_.Shapes().size(), 153u);
  EXPECT_THAT(DescribeAll(FQN("UnpublishContentRequest") + "$contentId"),
              ElementsAre("httplabel:contentId:contentId", "required:contentId"));
}

// Without shapes, each of the 39 operations fails to find its input shape, writes one error line,
// and none is registered.
TEST(RegistrationOrder, OperationsBeforeShapesAllFail) {
  pelvarmodel::FreshRegistriesForTest fresh;
  pelvarmodel::InitRegistries();
  ::testing::internal::CaptureStdout();
  RegisterOperations();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(pelvarmodel::LookupService("ContentCatalog").Ops().empty());
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 39);
  EXPECT_THAT(out, ::testing::HasSubstr(
                       "error registering Operation \"GetContentTemplate\" for service \"ContentCatalog\": "
                       "Unable to find input shape \"GetContentTemplateRequest\" for Assembly "
                       "\"com.zorvane.vellora\""));
}

}  // namespace
}  // namespace vellora
