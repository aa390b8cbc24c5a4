// The catalog exceptions: error texts, identities, fault flags and statuses.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pelvarmodel/constraints.h"
#include "vellora/catalog_shapes.h"

namespace vellora {
namespace {

using pelvarmodel::AnyValue;

// Error() is the qualified type name, a colon and a space, then the message, so an unset message
// still leaves the trailing ": ". ErrorMessage adds a leading "*" when given a pointer but not
// when given a value held in AnyValue.
TEST(Exceptions, ErrorTextIsTypeNameAndMessage) {
  ResourceNotFoundException e;
  EXPECT_EQ(e.Error(), "vellora.ResourceNotFoundException: ");
  e.Message = "no such content";
  EXPECT_EQ(e.Error(), "vellora.ResourceNotFoundException: no such content");
  EXPECT_EQ(pelvarmodel::ErrorMessage(&e), "*vellora.ResourceNotFoundException: no such content");

  LimitExceededException limit;
  limit.Code = "L1";
  limit.Message = "too many";
  EXPECT_EQ(limit.Error(), "vellora.LimitExceededException: too many");
  EXPECT_EQ(limit.GetCode(), "L1");
  EXPECT_TRUE(limit.CodeIsSet());

  AccessDeniedException denied;
  denied.Message = "denied";
  EXPECT_EQ(pelvarmodel::ErrorMessage(AnyValue::Value(denied)), "vellora.AccessDeniedException: denied");
}

// UnprocessableEntityException carries a shared message record instead of text. Its Error() is
// therefore the bare type name whether or not the record is set, and the exception is not a
// MessageGetter, unlike ConflictException.
TEST(Exceptions, UnprocessableEntityHasNoTextMessage) {
  UnprocessableEntityException e;
  EXPECT_EQ(e.Error(), "vellora.UnprocessableEntityException");
  auto message = std::make_shared<UnprocessableEntityMessage>();
  message->Param = "title";
  e.Message = message;
  EXPECT_EQ(e.Error(), "vellora.UnprocessableEntityException");
  // GetMessage returns the very object that was assigned, compared by address.
  EXPECT_EQ(e.GetMessage().get(), message.get());
  const pelvarmodel::Record& unprocessable = e;
  EXPECT_EQ(dynamic_cast<const pelvarmodel::MessageGetter*>(&unprocessable), nullptr);
  const ConflictException conflict;
  const pelvarmodel::Record& as_record = conflict;
  EXPECT_NE(dynamic_cast<const pelvarmodel::MessageGetter*>(&as_record), nullptr);
}

// Is matches only another exception of the same concrete type reached through a pointer, and the
// messages play no part. It is false for ResourceInUseException, which shares the 409 status, for
// a value held in AnyValue, for nullptr and for unrelated values. A pointer through the interface
// type still matches.
TEST(Exceptions, IsMatchesAReferenceOfTheSameType) {
  ConflictException e;
  e.Message = "one";
  ConflictException other;
  other.Message = "another";
  ResourceInUseException in_use;  // the same status, another type
  EXPECT_TRUE(e.Is(&other));
  EXPECT_TRUE(e.Is(&e));
  EXPECT_FALSE(e.Is(&in_use));
  EXPECT_FALSE(e.Is(AnyValue::Value(other)));  // held by value
  EXPECT_FALSE(e.Is(nullptr));
  EXPECT_FALSE(e.Is(AnyValue::Other("string")));
  const velloraiface::ConflictException& through_interface = other;
  EXPECT_TRUE(e.Is(&through_interface));
}

// Checks one exception type's status and fault flag, streaming kTypeName into every failure, and
// that an exception is never a ConstraintChecker.
template <class E>
void ExpectStatus(std::int64_t status, bool fault) {
  E e;
  EXPECT_EQ(e.HTTPResponseCode(), status) << E::kTypeName;
  EXPECT_EQ(e.IsFault(), fault) << E::kTypeName;
  const pelvarmodel::Record& as_record = e;
  EXPECT_EQ(dynamic_cast<const pelvarmodel::ConstraintChecker*>(&as_record), nullptr) << E::kTypeName;
}

// Only InternalServerException (500) and NotImplementedException (501) are faults. Statuses are
// shared: five types give 400, and 403, 409, 422 and 429 each have two types.
TEST(Exceptions, StatusAndFault) {
  ExpectStatus<AccessDeniedException>(403, false);
  ExpectStatus<ConcurrentExecutionException>(425, false);
  ExpectStatus<ConflictException>(409, false);
  ExpectStatus<ConsistencyCheckException>(400, false);
  ExpectStatus<ContentTooLargeException>(413, false);
  ExpectStatus<InternalServerException>(500, true);
  ExpectStatus<InvalidBuildStateException>(400, false);
  ExpectStatus<InvalidContentStateException>(400, false);
  ExpectStatus<InvalidParameterException>(400, false);
  ExpectStatus<LimitExceededException>(429, false);
  ExpectStatus<NotAuthorizedException>(403, false);
  ExpectStatus<NotImplementedException>(501, true);
  ExpectStatus<QuotaExceededException>(422, false);
  ExpectStatus<ResourceInUseException>(409, false);
  ExpectStatus<ResourceNotFoundException>(404, false);
  ExpectStatus<TooManyRequestsException>(429, false);
  ExpectStatus<UnprocessableEntityException>(422, false);
  ExpectStatus<ValidationException>(400, false);
}

// A fresh exception behind the interface pointer reports its message unset and gives empty text.
// Its status, fault flag and Error() text still come from the concrete type.
TEST(Exceptions, UsableThroughTheirInterface) {
  std::shared_ptr<velloraiface::InternalServerException> e = std::make_shared<InternalServerException>();
  EXPECT_FALSE(e->MessageIsSet());
  EXPECT_EQ(e->GetMessage(), "");
  EXPECT_TRUE(e->IsFault());
  EXPECT_EQ(e->HTTPResponseCode(), 500);
  EXPECT_EQ(e->Error(), "vellora.InternalServerException: ");
}

}  // namespace
}  // namespace vellora
