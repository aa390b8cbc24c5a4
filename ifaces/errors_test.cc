/*
 * Checks that an error's kind and service code are still found after wrapping, that plain errors
 * have neither, and that a mock client is reached through the base interface with default call
 * options.
 */
#include "ifaces/errors.h"

#include <gtest/gtest.h>

#include "ifaces/mock_clients.h"

namespace ifaces {
namespace {

using platform::Error;

TEST(ErrorsTest, KindAndCodeSurviveWrapping) {
  // Even two wraps deep, the kind and the suffix-free code are found, and the message joins each
  // layer with ": ".
  Error err = Error::Wrap("outer", Error::Wrap("inner", NewKindError(kNoSuchEntityException, "gone")));
  EXPECT_TRUE(err.Is(kNoSuchEntityException));
  EXPECT_FALSE(err.Is(kInvalidInputException));
  EXPECT_EQ(ErrorCode(err), "NoSuchEntity");
  EXPECT_EQ(err.message(), "outer: inner: api error NoSuchEntity: gone");
}

TEST(ErrorsTest, APIErrorCarriesItsCode) {
  Error err = Error::Wrap("ctx", NewAPIError(kValidationError, "bad template"));
  EXPECT_EQ(ErrorCode(err), "ValidationError");
  EXPECT_NE(err.message().find("ValidationError: bad template"), std::string::npos);
  // NewAPIError gives a code but no kind, so kind tests are false.
  EXPECT_FALSE(err.Is(kNoSuchEntityException));
}

TEST(ErrorsTest, PlainErrorIsUnexpected) {
  Error err = Error::Wrap("ctx", Error::New("connection refused"));
  EXPECT_EQ(ErrorCode(err), std::nullopt);
  EXPECT_FALSE(err.Is(kNoSuchEntityException));
  EXPECT_FALSE(err.Is(kInvalidInputException));
}

TEST(MockClientsTest, DefaultOptionsReachTheFake) {
  MockIAMClient iam;
  // IsEmpty on the options argument checks that the defaulted list arrives empty when the caller
  // passes none.
  EXPECT_CALL(iam, GetPolicy(testing::_, testing::Field(&GetPolicyInput::PolicyQrn, "qrn:x"),
                             testing::IsEmpty()))
      .WillOnce(testing::Return(GetPolicyOutput{}));
  // Default arguments come from the static type, so calling through the IAMClient reference uses
  // the base declaration's default options.
  IAMClient& client = iam;
  EXPECT_TRUE(client.GetPolicy(Context::Background(), GetPolicyInput{"qrn:x"}).has_value());
}

}  // namespace
}  // namespace ifaces
