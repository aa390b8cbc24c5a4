/*
 * Tests the generic constraint check and exception text against hand-written records shaped like
 * generated ones, along with AnyValue type names and RecordType member lookup. Owner requires its
 * Id, Holder delegates to the owner it holds, AccessDeniedException supplies a message, and
 * UnprocessableEntityException implements neither interface. The cases show that a pointer's type
 * name gains a "*" prefix while a value's does not, and that a null pointer of any form counts as
 * absent.
 */
#include "pelvarmodel/constraints.h"

#include <gtest/gtest.h>

namespace pelvarmodel {
namespace {

// A shape with a required member and a nested member, checked the way the
// generated records check themselves.
class OwnerIface : public Record {
 public:
  // Names the declared type of Holder's owner member; the member description reports this name,
  // not the concrete Owner's name.
  static constexpr std::string_view kTypeName = "velloraiface.Owner";
};

// A set id passes even when it is the empty string; only an unset one fails.
class Owner final : public OwnerIface, public ConstraintChecker {
 public:
  static constexpr std::string_view kTypeName = "vellora.Owner";
  const RecordType& PelvarRecordType() const override {
    static const RecordType type(kTypeName, {Field("Id", "id", "id", &Owner::id)});
    return type;
  }
  platform::Error CheckPelvarConstraints() const override {
    if (!id) return platform::Error::New("required attribute not set: Id");
    return {};
  }
  std::optional<std::string> id;
};

// Its check returns the nested owner's result unchanged, and a null owner passes.
class Holder final : public Record, public ConstraintChecker {
 public:
  static constexpr std::string_view kTypeName = "vellora.Holder";
  const RecordType& PelvarRecordType() const override {
    static const RecordType type(kTypeName, {Field("Owner", "owner", "owner,omitempty", &Holder::owner)});
    return type;
  }
  platform::Error CheckPelvarConstraints() const override { return CheckConstraints(owner); }
  std::shared_ptr<OwnerIface> owner;
};

// An unset message gives an empty text, so ErrorMessage still appends ": " after the type name.
class AccessDeniedException final : public Record, public MessageGetter {
 public:
  static constexpr std::string_view kTypeName = "vellora.AccessDeniedException";
  const RecordType& PelvarRecordType() const override {
    static const RecordType type(kTypeName, {Field("Message", "message", "message,omitempty",
                                                   &AccessDeniedException::message)});
    return type;
  }
  std::string GetMessage() const override { return message.value_or(""); }
  // Wrapping *this by value keeps the "*" prefix out of the message.
  std::string Error() const { return ErrorMessage(AnyValue::Value(*this)); }
  std::optional<std::string> message;
};

// Implements neither ConstraintChecker nor MessageGetter, so it is never checked and its message
// is the bare type name.
class UnprocessableEntityException final : public Record {
 public:
  static constexpr std::string_view kTypeName = "vellora.UnprocessableEntityException";
  const RecordType& PelvarRecordType() const override {
    static const RecordType type(kTypeName, {});
    return type;
  }
};

// Every form of nothing (an empty AnyValue, a null shared_ptr, a null raw pointer), a non-record
// value and a record without a check all yield no error.
TEST(CheckConstraintsTest, AbsentAndUncheckedValuesPass) {
  EXPECT_FALSE(CheckConstraints(AnyValue()));
  EXPECT_FALSE(CheckConstraints(std::shared_ptr<OwnerIface>()));
  EXPECT_FALSE(CheckConstraints(static_cast<const Owner*>(nullptr)));
  EXPECT_FALSE(CheckConstraints(AnyValue::Of(std::string("text"))));
  UnprocessableEntityException unchecked;
  EXPECT_FALSE(CheckConstraints(&unchecked));
}

// The check behaves the same whether the record is passed through a pointer or through a value
// wrapper.
TEST(CheckConstraintsTest, RunsTheRecordsOwnCheck) {
  Owner owner;
  EXPECT_EQ(CheckConstraints(&owner).message(), "required attribute not set: Id");
  EXPECT_EQ(CheckConstraints(AnyValue::Value(owner)).message(), "required attribute not set: Id");
  owner.id = "";
  EXPECT_FALSE(CheckConstraints(&owner));
}

// With no owner the holder passes; once an unset owner is attached, the owner's own message comes
// back unchanged.
TEST(CheckConstraintsTest, NestedFailureIsReturnedUnchanged) {
  Holder holder;
  EXPECT_FALSE(CheckConstraints(&holder));
  holder.owner = std::make_shared<Owner>();
  EXPECT_EQ(CheckConstraints(&holder).message(), "required attribute not set: Id");
}

// The int case shows that a non-record value still gets its type name, with no message part.
TEST(ErrorMessageTest, Table) {
  AccessDeniedException denied;
  denied.message = "denied";
  AccessDeniedException silent;
  UnprocessableEntityException unprocessable;
  struct Case {
    AnyValue value;
    std::string want;
  } cases[] = {
      {AnyValue(), "nil"},
      {static_cast<const AccessDeniedException*>(nullptr), "nil"},
      {std::shared_ptr<AccessDeniedException>(), "nil"},
      {AnyValue::Value(denied), "vellora.AccessDeniedException: denied"},
      {&denied, "*vellora.AccessDeniedException: denied"},
      {AnyValue::Value(silent), "vellora.AccessDeniedException: "},
      {AnyValue::Value(unprocessable), "vellora.UnprocessableEntityException"},
      {AnyValue::Of(42), "int32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorMessage(c.value), c.want);
  }
  EXPECT_EQ(denied.Error(), "vellora.AccessDeniedException: denied");
}

// Only a pointer to a non-const record exposes a mutable record; a const pointer or a value does
// not, even though their names match.
TEST(AnyValueTest, TypeNames) {
  Owner owner;
  const Owner& cref = owner;
  EXPECT_EQ(AnyValue().TypeName(), "<nil>");
  EXPECT_EQ(AnyValue(&owner).TypeName(), "*vellora.Owner");
  EXPECT_EQ(AnyValue(&cref).TypeName(), "*vellora.Owner");
  EXPECT_EQ(AnyValue::Value(owner).TypeName(), "vellora.Owner");
  EXPECT_EQ(AnyValue::Of(owner).TypeName(), "vellora.Owner");
  EXPECT_EQ(AnyValue::Of(std::vector<std::string>{}).TypeName(), "[]string");
  EXPECT_NE(AnyValue(&owner).mutable_record(), nullptr);
  EXPECT_EQ(AnyValue(&cref).mutable_record(), nullptr);
  EXPECT_EQ(AnyValue::Value(owner).mutable_record(), nullptr);
}

// The owner member is optional and typed by its declared interface, and the optional string member
// can be set from text.
TEST(RecordTypeTest, DescribesMembers) {
  const Member* m = Holder().PelvarRecordType().Find("Owner");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->wire_name, "owner");
  EXPECT_EQ(m->json_tag, "owner,omitempty");
  EXPECT_EQ(m->type_name, "velloraiface.Owner");
  EXPECT_EQ(m->kind, Kind::kRecord);
  EXPECT_TRUE(m->optional);
  EXPECT_EQ(Holder().PelvarRecordType().Find("owner"), nullptr);  // found by member name only
  const Member* id = Owner().PelvarRecordType().Find("Id");
  EXPECT_EQ(id->type_name, "*string");
  EXPECT_TRUE(static_cast<bool>(id->set_text));
}

}  // namespace
}  // namespace pelvarmodel
