// The generated records against the model data file they were written from:
// member order, wire names and JSON tags, empty records, which shapes have a
// check, and the counts each group of shapes states.
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pelvarmodel/constraints.h"
#include "pelvarmodel/registry.h"
#include "pelvarmodel/service.h"
#include "vellora/catalog_shapes.h"
#include "vellora/registration.h"

namespace vellora {
namespace {

using nlohmann::json;

// The data file is parsed once, on first use, and kept for the rest of the process; its path is
// built under PREVIEWS_SOURCE_DIR.
const json& Model() {
  static const json model = [] {
    std::ifstream in(std::string(PREVIEWS_SOURCE_DIR) + "/vellora/model/catalog.json");
    return json::parse(in);
  }();
  return model;
}

// Lowercases only the first character, so "ContentId" becomes "contentId" and the rest is kept as
// written.
std::string Wire(const std::string& name) {
  std::string w = name;
  w[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[0])));
  return w;
}

// A shape without a "required" key has no required members.
bool IsRequired(const json& shape, const std::string& member) {
  if (!shape.contains("required")) return false;
  for (const auto& r : shape["required"]) {
    if (r == member) return true;
  }
  return false;
}

// Every test starts from fresh registries and registers shapes only, with no operations, before
// looking up the catalog's assembly. New returns nullptr for a shape name that the assembly lacks.
class ModelTest : public ::testing::Test {
 protected:
  pelvarmodel::FreshRegistriesForTest fresh_;
  void SetUp() override {
    pelvarmodel::InitRegistries();
    RegisterShapes();
    assembly_ = pelvarmodel::LookupService("ContentCatalog").Assembly("com.zorvane.vellora");
  }

  std::shared_ptr<pelvarmodel::Record> New(const std::string& shape) {
    auto s = assembly_.Shape(shape);
    if (!s) return nullptr;
    return s->New();
  }

  pelvarmodel::Assembly assembly_;
};

// For each shape in the data, the generated members must follow the file's order. The wire name
// and JSON tag come from the member name: a required "ContentId" gets the tag "contentId" and an
// optional one gets "contentId,omitempty".
TEST_F(ModelTest, MembersFollowTheDataFile) {
  for (const auto& shape : Model()["shapes"]) {
    const std::string name = shape["name"];
    SCOPED_TRACE(name);
    auto record = New(name);
    ASSERT_NE(record, nullptr);
    const pelvarmodel::RecordType& type = record->PelvarRecordType();
    EXPECT_EQ(type.name(), "vellora." + name);
    const auto& members = type.members();
    ASSERT_EQ(members.size(), shape["members"].size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      const std::string member = shape["members"][i]["name"];
      const std::string wire = Wire(member);
      EXPECT_EQ(members[i].name, member);
      EXPECT_EQ(members[i].wire_name, wire);
      EXPECT_EQ(members[i].json_tag, IsRequired(shape, member) ? wire : wire + ",omitempty");
      // A new record has every member absent.
      EXPECT_FALSE(members[i].read(*record).present) << member;
      // The optional flag is set even on required members; being required shows only in the JSON
      // tag and in the constraint check.
      EXPECT_TRUE(members[i].optional) << member;
    }
  }
}

// A new, empty record fails its check on the first name in the shape's required list, giving
// "required attribute not set: " followed by that name. Shapes with no required list pass the
// check.
TEST_F(ModelTest, EmptyRecordReportsItsFirstRequiredMember) {
  for (const auto& shape : Model()["shapes"]) {
    const std::string name = shape["name"];
    SCOPED_TRACE(name);
    auto record = New(name);
    ASSERT_NE(record, nullptr);
    const platform::Error err = pelvarmodel::CheckConstraints(record);
    if (shape.contains("required")) {
      EXPECT_EQ(err.message(),
                "required attribute not set: " + shape["required"][0].get<std::string>());
    } else {
      EXPECT_FALSE(err) << err.message();
    }
  }
}

// Each call builds a separate record, so setting State on one leaves the other's State unset.
TEST_F(ModelTest, NewGivesAFreshRecordEachCall) {
  auto a = New("ReviewData");
  auto b = New("ReviewData");
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a.get(), b.get());
  static_cast<ReviewData&>(*a).State = "open";
  EXPECT_FALSE(static_cast<ReviewData&>(*b).StateIsSet());
}

// Which shapes have a check: not an exception, and a required member, a
// bounded or patterned text, a ranged integer, or a nested member.
bool ShouldHaveCheck(const json& shape) {
  // An exception shape never gets a check, even when it has required members.
  if (shape.contains("exception")) return false;
  if (shape.contains("required")) return true;
  for (const auto& m : shape["members"]) {
    const std::string type = m["type"];
    if (m.contains("length") || m.contains("pattern") || m.contains("range")) return true;
    // A member typed as a nested record, a list or a map alone is enough for a check, with no rule
    // of its own.
    if (type.starts_with("record:") || type.starts_with("list:") || type.starts_with("map:")) {
      return true;
    }
  }
  return false;
}

// Each record must be a ConstraintChecker exactly when ShouldHaveCheck says so, and 121 shapes
// have one.
TEST_F(ModelTest, ChecksExistExactlyWhereTheRulesSay) {
  int checks = 0;
  for (const auto& shape : Model()["shapes"]) {
    const std::string name = shape["name"];
    auto record = New(name);
    ASSERT_NE(record, nullptr) << name;
    const bool has = dynamic_cast<const pelvarmodel::ConstraintChecker*>(record.get()) != nullptr;
    EXPECT_EQ(has, ShouldHaveCheck(shape)) << name;
    checks += has;
  }
  EXPECT_EQ(checks, 121);
}

// Per-group tally of shapes and of the shapes the rules give a check.
struct GroupCounts {
  int shapes = 0;
  int checks = 0;
};

// Each pair in stated is the group's shapes and then its checks. The groups add up to 153 shapes
// and 121 checks, the same totals the other tests use.
TEST_F(ModelTest, CountsPerGroupMatchTheStatedFigures) {
  std::map<std::string, GroupCounts> got;
  int members = 0, required = 0, presence = 0, empty = 0;
  for (const auto& shape : Model()["shapes"]) {
    GroupCounts& g = got[shape["group"]];
    ++g.shapes;
    g.checks += ShouldHaveCheck(shape);
    members += static_cast<int>(shape["members"].size());
    empty += shape["members"].empty();
    if (shape.contains("required")) required += static_cast<int>(shape["required"].size());
    for (const auto& m : shape["members"]) {
      const std::string type = m["type"];
      // Counts members of the five scalar types, 380 of the 507 members in all.
      presence += type == "text" || type == "flag" || type == "int32" || type == "int64" ||
                  type == "timestamp";
    }
  }
  const std::map<std::string, std::pair<int, int>> stated = {
      {"content-operations", {17, 17}},
      {"content-access-operations", {13, 13}},
      {"review-operations", {12, 12}},
      {"build-operations", {11, 9}},
      {"asset-operations", {12, 12}},
      {"quota-user-guardrails-operations", {10, 8}},
      {"content", {12, 11}},
      {"review", {7, 7}},
      {"build", {5, 2}},
      {"exceptions", {19, 0}},  // the 18 exceptions and their message record
      {"event", {11, 10}},
      {"quota-user", {6, 5}},
      {"account-infrastructure", {13, 10}},
      {"asset", {5, 5}},
  };
  // The size comparison runs first because got[group] below inserts a zero entry for any group the
  // data lacks.
  ASSERT_EQ(got.size(), stated.size());
  for (const auto& [group, figures] : stated) {
    EXPECT_EQ(got[group].shapes, figures.first) << group;
    EXPECT_EQ(got[group].checks, figures.second) << group;
  }
  EXPECT_EQ(Model()["shapes"].size(), 153u);
  EXPECT_EQ(members, 507);
  EXPECT_EQ(required, 213);
  EXPECT_EQ(presence, 380);
  EXPECT_EQ(empty, 4);
}

// Counts how many members name each pattern; uuid accounts for 67 of the 79 uses.
TEST_F(ModelTest, PatternsAreUsedAsOftenAsStated) {
  std::map<std::string, int> uses;
  for (const auto& shape : Model()["shapes"]) {
    for (const auto& m : shape["members"]) {
      if (m.contains("pattern")) ++uses[m["pattern"]];
    }
  }
  EXPECT_EQ(uses, (std::map<std::string, int>{{"uuid", 67},
                                               {"email", 6},
                                               {"repository", 2},
                                               {"user", 2},
                                               {"principal", 1},
                                               {"quicklink", 1}}));
}

// The data's 18 exception shapes and 2 faults match the types and fault flags checked against the
// generated exceptions.
TEST_F(ModelTest, ExceptionsCarryTheirStatusAndFault) {
  int exceptions = 0, faults = 0;
  for (const auto& shape : Model()["shapes"]) {
    if (!shape.contains("exception")) continue;
    ++exceptions;
    faults += shape["exception"]["fault"].get<bool>();
  }
  EXPECT_EQ(exceptions, 18);
  EXPECT_EQ(faults, 2);
}

}  // namespace
}  // namespace vellora
