#include "platform/error.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct ApiDetail {
  std::string code;
};

TEST(ErrorTest, EmptyMeansNoError) {
  Error e;
  EXPECT_TRUE(e.empty());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(e.Is("x"));
  EXPECT_EQ(e.Find<ApiDetail>(), nullptr);
}

TEST(ErrorTest, WrapKeepsCauseKindAndDetail) {
  Error root = Error::WithKind("not-found", "no such file").WithDetail(ApiDetail{"NoSuchEntity"});
  Error wrapped = Error::Wrap("error watching contentspec.yaml", root);
  Error outer = Error::Wrapped("outer (error watching contentspec.yaml: no such file)", wrapped);
  EXPECT_EQ(wrapped.message(), "error watching contentspec.yaml: no such file");
  EXPECT_TRUE(outer.Is("not-found"));
  EXPECT_FALSE(outer.Is("other"));
  ASSERT_NE(outer.Find<ApiDetail>(), nullptr);
  EXPECT_EQ(outer.Find<ApiDetail>()->code, "NoSuchEntity");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), wrapped.message());
}

}  // namespace
}  // namespace platform
