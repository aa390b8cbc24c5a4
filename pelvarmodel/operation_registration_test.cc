/*
 * Exercises operation registration through a Service: refusal of empty and duplicate names, a
 * failing option stopping registration, a full registration with traits and endpoint, and the
 * record's setters on their own. Each test reads captured standard output and the capturing
 * logger, so both the printed and the logged form of each failure are checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pelvarmodel/operation/http_endpoint.h"
#include "pelvarmodel/operation/operation.h"
#include "pelvarmodel/registry.h"
#include "pelvarmodel/service.h"
#include "pelvarmodel/test_logger.h"

namespace pelvarmodel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace op = operation;

// A record type with a fixed name and no members, used for every shape these tests register.
class Plain final : public Record {
 public:
  static constexpr std::string_view kTypeName = "vellora.Plain";
  const RecordType& PelvarRecordType() const override {
    static const RecordType type(kTypeName, {});
    return type;
  }
};

class RegistrationTest : public ::testing::Test {
 protected:
  // Declared first, so it is constructed before svc_ and log_ and destroyed after them.
  FreshRegistriesForTest fresh_;
  void SetUp() override {
    svc_ = LookupService("com.zorvane.vellora#ContentCatalog");
    Assembly a = svc_.Assembly("com.zorvane.vellora");
    // Registers, by bare name, the shapes the options resolve; "A" and AccessDeniedException serve
    // as error shapes.
    for (const char* name : {"GetContentRequest", "GetContentResponse", "ReviewData", "A",
                             "AccessDeniedException"}) {
      a.RegisterShapeV2(name, typeid(Plain), typeid(Plain), nullptr, {});
    }
  }

  // Runs fn with standard output captured and gives what it wrote.
  template <class F>
  std::string Stdout(F fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
  }

  // An operation record of the catalog's assembly, outside any registration.
  Operation Record() { return Operation("Probe", svc_.Assembly("com.zorvane.vellora")); }

  Service svc_;
  // log_.calls() is compared as one list of arguments per log call.
  ScopedCapturingLogger log_;
};

TEST_F(RegistrationTest, EmptyNameIsRefused) {
  // An empty name is refused, printing one line and logging the message and the service name as
  // separate arguments.
  const std::string out = Stdout([&] { svc_.RegisterOperationV2("com.zorvane.vellora", "", {}, {}); });
  EXPECT_EQ(out, "error: operation must have a name for service ContentCatalog\n");
  ASSERT_EQ(log_.calls().size(), 1u);
  EXPECT_THAT(log_.calls()[0], ElementsAre("operation must have a name for service", "ContentCatalog"));
  EXPECT_THAT(svc_.Ops(), IsEmpty());
}

TEST_F(RegistrationTest, DuplicateNameKeepsTheFirst) {
  svc_.RegisterOperationV2("com.zorvane.vellora", "GetContent", {}, {op::Input("GetContentRequest")});
  const std::string out = Stdout([&] {
    // The second registration differs in input and traits, so the checks below show that neither
    // reached the kept operation.
    svc_.RegisterOperationV2("com.zorvane.vellora", "GetContent", {std::make_shared<Doc>("", "x")},
                             {op::Input("ReviewData")});
  });
  EXPECT_EQ(out,
            "error: operation already registered with the name GetContent for service "
            "ContentCatalog\n");
  ASSERT_EQ(log_.calls().size(), 1u);
  EXPECT_THAT(log_.calls()[0], ElementsAre("operation already registered with the name", "GetContent",
                                           "for service", "ContentCatalog"));
  EXPECT_EQ(svc_.Op("GetContent")->Input()->Name(), "GetContentRequest");
  // Traits are empty because the first registration had none and the refused one filed none.
  EXPECT_THAT(TraitsFor("com.zorvane.vellora#GetContent"), IsEmpty());
}

TEST_F(RegistrationTest, FailingOptionStopsAndKeepsNothingButTheAssembly) {
  int later_calls = 0;
  op::Option later = [&](op::Operation&) {
    ++later_calls;
    return platform::Error();
  };
  const std::string out = Stdout([&] {
    // The registration's namespace, not the catalog's, qualifies the bare output name. NoSuchShape
    // is therefore looked up in the new namespace's assembly, while the qualified input still
    // resolves.
    svc_.RegisterOperationV2("com.zorvane.fresh", "GetContent", {std::make_shared<Doc>("", "x")},
                             {op::Input("com.zorvane.vellora#GetContentRequest"),
                              op::Output("NoSuchShape"), later});
  });
  // The printed message starts with "error registering" and the logged one with "unable to
  // register"; both end with the option's error.
  EXPECT_EQ(out,
            "error registering Operation \"GetContent\" for service \"ContentCatalog\": Unable to "
            "find output shape \"NoSuchShape\" for Assembly \"com.zorvane.fresh\"\n");
  ASSERT_EQ(log_.calls().size(), 1u);
  EXPECT_THAT(log_.calls()[0],
              ElementsAre("unable to register Operation \"GetContent\" for service "
                          "\"ContentCatalog\": Unable to find output shape \"NoSuchShape\" for "
                          "Assembly \"com.zorvane.fresh\""));
  // Options after the failing one are never called.
  EXPECT_EQ(later_calls, 0);
  EXPECT_FALSE(svc_.Op("GetContent").has_value());
  EXPECT_THAT(TraitsFor("com.zorvane.fresh#GetContent"), IsEmpty());
  EXPECT_EQ(svc_.Assemblies().size(), 2u);  // the new namespace's assembly stays
}

TEST_F(RegistrationTest, CatalogStyleRegistration) {
  // Designated initialisers must follow HTTPEndpoint's member order.
  auto endpoint = std::make_shared<const op::HTTPEndpoint>(op::HTTPEndpoint{
      .RequestVerb = "GET",
      .StaticResponseCode = 200,
      .LabelMembers = {{.Label = "contentId", .Member = "ContentId"}},
      .URI = "/contents/{contentId}",
  });
  auto doc = std::make_shared<Doc>("", "<p>Gets a content.</p>");
  auto http = std::make_shared<HTTP>("", 200, "GET", "/contents/{contentId}");
  const std::string out = Stdout([&] {
    svc_.RegisterOperationV2("com.zorvane.vellora", "GetContent", {doc, http},
                             {op::Input("GetContentRequest"), op::Output("GetContentResponse"),
                              op::Errors({"AccessDeniedException", "A"}), op::Endpoint(endpoint)});
  });
  EXPECT_EQ(out, "");
  EXPECT_THAT(log_.calls(), IsEmpty());
  auto got = svc_.Op("GetContent");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name(), "GetContent");
  EXPECT_EQ(got->Assembly().Name(), "com.zorvane.vellora");
  EXPECT_EQ(got->Input()->FullyQualifiedName(), "com.zorvane.vellora#GetContentRequest");
  EXPECT_EQ(got->Output()->Name(), "GetContentResponse");
  ASSERT_EQ(got->Errors().size(), 2u);
  EXPECT_EQ(got->Errors()[0].Name(), "AccessDeniedException");
  EXPECT_EQ(got->Errors()[1].Name(), "A");
  // The stored endpoint is the same shared object, compared by pointer.
  EXPECT_EQ(got->HTTPEndpoint(), endpoint);
  // The service is also found under its bare name.
  EXPECT_EQ(LookupService("ContentCatalog").Op("GetContent")->HTTPEndpoint(), endpoint);
  // Traits are filed under the qualified operation name, in the order given.
  EXPECT_THAT(TraitsFor("com.zorvane.vellora#GetContent"), ElementsAre(doc, http));
  EXPECT_EQ(svc_.Ops().size(), 1u);
}

TEST_F(RegistrationTest, QualifiedOperationNameIsFiledAsGiven) {
  auto http = std::make_shared<HTTP>("", 200, "GET", "/x");
  // A name that already contains '#' is not qualified again, so the operation and its traits are
  // filed under ns#Op.
  svc_.RegisterOperationV2("com.zorvane.vellora", "ns#Op", {http}, {});
  EXPECT_TRUE(svc_.Op("ns#Op").has_value());
  EXPECT_THAT(TraitsFor("ns#Op"), ElementsAre(http));
}

TEST_F(RegistrationTest, NoOptionsGiveAnEmptyOperation) {
  // With no options every setter is skipped, leaving input, output and endpoint null and no
  // errors.
  svc_.RegisterOperationV2("com.zorvane.vellora", "Bare", {}, {});
  auto got = svc_.Op("Bare");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Input(), nullptr);
  EXPECT_EQ(got->Output(), nullptr);
  EXPECT_THAT(got->Errors(), IsEmpty());
  EXPECT_EQ(got->HTTPEndpoint(), nullptr);
}

TEST_F(RegistrationTest, RegisterOperationLogsDeprecation) {
  // The old entry point still registers the operation and logs one deprecation message.
  svc_.RegisterOperation("com.zorvane.vellora", "Old", {});
  ASSERT_EQ(log_.calls().size(), 1u);
  EXPECT_THAT(log_.calls()[0],
              ElementsAre("RegisterOperation called for com.zorvane.vellora#Old; this is "
                          "deprecated. Please switch to RegisterOperationV2."));
  EXPECT_TRUE(svc_.Op("Old").has_value());
}

TEST_F(RegistrationTest, SetErrorsFailsAtTheFirstMissingNameAndKeepsTheOldList) {
  Operation rec = Record();
  // An empty Error tests false, so success is asserted with ASSERT_FALSE.
  ASSERT_FALSE(rec.SetErrors({"A"}));
  const platform::Error err = rec.SetErrors({"A", "B", "C"});
  // Resolution stops at B, the first missing name, so C is never reached and the list set earlier
  // survives.
  EXPECT_EQ(err.message(), R"(Unable to find input error shape "B" for Assembly "com.zorvane.vellora")");
  ASSERT_EQ(rec.Errors().size(), 1u);
  EXPECT_EQ(rec.Errors()[0].Name(), "A");
  // An empty list succeeds and clears the errors.
  EXPECT_FALSE(rec.SetErrors({}));
  EXPECT_THAT(rec.Errors(), IsEmpty());
}

TEST_F(RegistrationTest, SetInputResolvesBareAndQualifiedNames) {
  LookupService("Elsewhere").Assembly("com.zorvane.other")
      .RegisterShapeV2("X", typeid(Plain), typeid(Plain), nullptr, {});
  Operation rec = Record();
  // A bare name resolves in the record's assembly; a qualified one resolves in the named assembly,
  // here one belonging to another service.
  EXPECT_FALSE(rec.SetInput("ReviewData"));
  EXPECT_EQ(rec.Input()->FullyQualifiedName(), "com.zorvane.vellora#ReviewData");
  EXPECT_FALSE(rec.SetInput("com.zorvane.other#X"));
  EXPECT_EQ(rec.Input()->Assembly().Service().Name(), "Elsewhere");
  const platform::Error err = rec.SetInput("Missing");
  EXPECT_EQ(err.message(), R"(Unable to find input shape "Missing" for Assembly "com.zorvane.vellora")");
  // The error carries a stack trace naming the setter.
  EXPECT_THAT(err.StackTrace(), ::testing::HasSubstr("Operation::SetInput"));
  EXPECT_EQ(rec.Input()->Name(), "X");  // unchanged by the failure
}

TEST_F(RegistrationTest, SettersWithoutAssemblyNameAnEmptyOne) {
  // A default Assembly has an empty name, which appears as "" in the message.
  Operation rec("Probe", Assembly());
  EXPECT_EQ(rec.SetOutput("X").message(), R"(Unable to find output shape "X" for Assembly "")");
}

}  // namespace
}  // namespace pelvarmodel
