// Expectations that the generated member tests apply to every member: an
// absent member reads as its empty value and tests as not set, a present zero
// value tests as set and reads back.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace vellora::testing {

template <class R, class T, class G>
void ExpectScalarMember(std::string_view name, std::optional<T> R::*field,
                        bool (R::*is_set)() const, G (R::*get)() const, T sample) {
  SCOPED_TRACE(name);
  R record;
  EXPECT_FALSE((record.*is_set)());
  EXPECT_EQ((record.*get)(), T{});
  record.*field = sample;
  EXPECT_TRUE((record.*is_set)());
  EXPECT_EQ((record.*get)(), sample);
}

template <class Shape, class R, class I, class G>
void ExpectRecordMember(std::string_view name, std::shared_ptr<I> R::*field,
                        G (R::*get)() const) {
  SCOPED_TRACE(name);
  R record;
  EXPECT_EQ((record.*get)(), nullptr);
  auto value = std::make_shared<Shape>();
  record.*field = value;
  EXPECT_EQ((record.*get)().get(), value.get());
}

template <class R, class C, class G>
void ExpectContainerMember(std::string_view name, std::optional<C> R::*field,
                           G (R::*get)() const) {
  SCOPED_TRACE(name);
  R record;
  EXPECT_TRUE((record.*get)().empty());
  record.*field = C{};
  EXPECT_TRUE((record.*field).has_value());
  EXPECT_TRUE((record.*get)().empty());
}

}  // namespace vellora::testing
