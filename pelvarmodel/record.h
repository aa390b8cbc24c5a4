// The record description that generated model records provide.
//
// The framework reaches a record's members by name at run time (the HTTP
// binding reads label, header and query members and writes header and map
// members; messages print a record's type name). There is no reflection
// library: every record describes itself once, in a static RecordType that
// lists its members in member order, each with its name ("ContentId"), its
// wire name ("contentId", the "pelvar" tag), its "json" tag, its kind and the
// type-erased getter and setters that Field() derives from a pointer to the
// data member.
//
// Contract for a generated record (component vellora, interface in
// velloraiface):
//
//   // velloraiface: the interface derives from pelvarmodel::Record.
//   class GetContentRequest : public pelvarmodel::Record {
//    public:
//     static constexpr std::string_view kTypeName = "velloraiface.GetContentRequest";
//     virtual std::string GetContentId() const = 0;
//     virtual bool ContentIdIsSet() const = 0;
//     virtual void TypeIsGetContentRequest() const = 0;
//   };
//
//   // vellora: the record implements the interface and, when it has a
//   // constraint check, pelvarmodel::ConstraintChecker (constraints.h).
//   class GetContentRequest final : public velloraiface::GetContentRequest,
//                                   public pelvarmodel::ConstraintChecker {
//    public:
//     static constexpr std::string_view kTypeName = "vellora.GetContentRequest";
//     const pelvarmodel::RecordType& PelvarRecordType() const override { return Type(); }
//     static const pelvarmodel::RecordType& Type() {
//       static const pelvarmodel::RecordType type(kTypeName, {
//           pelvarmodel::Field("ContentId", "contentId", "contentId",
//                              &GetContentRequest::content_id_),
//       });
//       return type;
//     }
//     platform::Error CheckPelvarConstraints() const override;
//     ...accessors...
//    private:
//     std::optional<std::string> content_id_;
//   };
//
// Rules: Record is a non-virtual base reached through exactly one path (so
// the framework can downcast with static_cast); every record and every
// interface declares its own kTypeName (it is what "%T" and "%s" of a type
// print: "vellora.X" for a record, "velloraiface.X" for an interface, a
// reference to a record adds "*"); PelvarRecordType() of a record gives the
// RecordType of its own class, built once (a function-local static is
// thread-safe and has no cross-file order problem). Member storage types that
// Field() understands:
//   - scalars: bool, int8..int64, uint8..uint64, float, double, std::string,
//     each plain or in std::optional (absent when empty);
//   - std::shared_ptr<R> with R a Record or a record interface (absent when null);
//   - std::vector<E> and std::optional<std::vector<E>> with E a scalar or a
//     std::shared_ptr<R>;
//   - std::map<std::string, V> and std::optional<std::map<...>> with V
//     std::string, std::vector<std::string> or std::shared_ptr<R>;
//   - any other type (a time stamp, say) is described as Kind::kOther; it
//     has no text form for the binding. For "%s" it prints its kTypeName.
//
// A RecordType is immutable after construction and may be read from any
// thread; the getters only read the record, the setters write it.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/gofmt/gofmt.h"

namespace pelvarmodel {

class RecordType;

// Base of every generated record and record interface.
class Record {
 public:
  virtual ~Record() = default;
  // The description of the record's own (most derived) class.
  virtual const RecordType& PelvarRecordType() const = 0;
};

// What a member holds once an optional or a reference around it is followed.
enum class Kind {
  kBool,
  kInt,    // a signed integer of any width
  kUint,   // an unsigned integer of any width
  kFloat,  // float or double
  kString,
  kRecord,         // a reference to a record
  kList,           // see Member::element_kind
  kStringMap,      // map from text to text
  kStringListMap,  // map from text to list of text
  kRecordMap,      // map from text to record references
  kOther,
};

// One scalar value read from a member.
using Scalar = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;
using StringMap = std::map<std::string, std::string>;
using StringListMap = std::map<std::string, std::vector<std::string>>;

// A member's value as Member::read gives it. Only the fields that fit the
// member's kind are set.
struct MemberValue {
  // False when an optional or a reference holds nothing.
  bool present = true;
  Scalar scalar;                        // kBool .. kString
  std::vector<Scalar> elements;         // kList of scalars
  std::vector<const Record*> records;   // kList of records (null for an empty element)
  const Record* record = nullptr;       // kRecord
  const StringMap* string_map = nullptr;            // kStringMap
  const StringListMap* string_list_map = nullptr;   // kStringListMap
};

// The description of one member.
struct Member {
  std::string name;       // "ContentId": the name the binding looks up
  std::string wire_name;  // "contentId": the "pelvar" tag
  std::string json_tag;   // "contentId,omitempty" or "contentId": the "json" tag
  std::string type_name;  // "%s" of the member's type: "*string", "*int32", "[]string"
  Kind kind = Kind::kOther;
  Kind element_kind = Kind::kOther;  // for kList: kBool..kString or kRecord
  bool optional = false;             // an optional or a reference: may be absent

  std::function<MemberValue(const Record&)> read;
  // Set only for members of type optional text: stores a new text.
  std::function<void(Record&, std::string)> set_text;
  // Set only for maps of text to text / to list of text: the map, created
  // empty in the member when absent.
  std::function<StringMap*(Record&)> mutable_string_map;
  std::function<StringListMap*(Record&)> mutable_string_list_map;
};

// The description of a record type: its "%T" name and its members in member
// order.
class RecordType {
 public:
  RecordType(std::string_view name, std::vector<Member> members)
      : name_(name), members_(std::move(members)) {}

  // "vellora.GetContentRequest"
  const std::string& name() const { return name_; }
  const std::vector<Member>& members() const { return members_; }
  // The member with that name, or nullptr.
  const Member* Find(std::string_view member_name) const {
    for (const Member& m : members_) {
      if (m.name == member_name) return &m;
    }
    return nullptr;
  }

 private:
  std::string name_;
  std::vector<Member> members_;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class V, class C, class A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
concept ScalarType = std::same_as<T, bool> || std::integral<T> ||
                     std::floating_point<T> || std::same_as<T, std::string>;

template <class T>
concept RecordRef = IsSharedPtr<T>::value && std::derived_from<typename T::element_type, Record>;

template <class T>
constexpr Kind ScalarKind() {
  if constexpr (std::same_as<T, bool>) {
    return Kind::kBool;
  } else if constexpr (std::signed_integral<T>) {
    return Kind::kInt;
  } else if constexpr (std::unsigned_integral<T>) {
    return Kind::kUint;
  } else if constexpr (std::floating_point<T>) {
    return Kind::kFloat;
  } else {
    return Kind::kString;
  }
}

template <ScalarType T>
Scalar ToScalar(const T& v) {
  if constexpr (std::same_as<T, bool>) {
    return v;
  } else if constexpr (std::signed_integral<T>) {
    return static_cast<std::int64_t>(v);
  } else if constexpr (std::unsigned_integral<T>) {
    return static_cast<std::uint64_t>(v);
  } else if constexpr (std::floating_point<T>) {
    return static_cast<double>(v);
  } else {
    return v;
  }
}

// The kind and reader of a value type V (after any optional around it).
template <class V>
constexpr Kind KindOf() {
  if constexpr (ScalarType<V>) {
    return ScalarKind<V>();
  } else if constexpr (RecordRef<V>) {
    return Kind::kRecord;
  } else if constexpr (IsVector<V>::value) {
    return Kind::kList;
  } else if constexpr (IsTextMap<V>::value) {
    using M = typename V::mapped_type;
    if constexpr (std::same_as<M, std::string>) {
      return Kind::kStringMap;
    } else if constexpr (std::same_as<M, std::vector<std::string>>) {
      return Kind::kStringListMap;
    } else if constexpr (RecordRef<M>) {
      return Kind::kRecordMap;
    } else {
      return Kind::kOther;
    }
  } else {
    return Kind::kOther;
  }
}

template <class V>
void ReadInto(const V& v, MemberValue& out) {
  if constexpr (ScalarType<V>) {
    out.scalar = ToScalar(v);
  } else if constexpr (RecordRef<V>) {
    out.present = v != nullptr;
    out.record = v.get();
  } else if constexpr (IsVector<V>::value) {
    using E = typename V::value_type;
    for (const E& e : v) {
      if constexpr (ScalarType<E>) {
        out.elements.push_back(ToScalar(e));
      } else if constexpr (RecordRef<E>) {
        out.records.push_back(e.get());
      }
    }
  } else if constexpr (KindOf<V>() == Kind::kStringMap) {
    out.string_map = &v;
  } else if constexpr (KindOf<V>() == Kind::kStringListMap) {
    out.string_list_map = &v;
  }
}

}  // namespace detail

// Describes the member `ptr` of record class R. name is the member name
// ("ContentId"), wire_name its wire name ("contentId"), json_tag the JSON key
// with its options ("contentId,omitempty").
template <class R, class T>
  requires std::derived_from<R, Record>
Member Field(std::string name, std::string wire_name, std::string json_tag, T R::*ptr) {
  Member m;
  m.name = std::move(name);
  m.wire_name = std::move(wire_name);
  m.json_tag = std::move(json_tag);
  m.type_name = platform::gofmt::TypeName<T>();
  auto self = [ptr](const Record& r) -> const T& { return static_cast<const R&>(r).*ptr; };
  auto mut = [ptr](Record& r) -> T& { return static_cast<R&>(r).*ptr; };
  if constexpr (detail::IsOptional<T>::value) {
    using V = typename T::value_type;
    m.kind = detail::KindOf<V>();
    m.optional = true;
    if constexpr (detail::IsVector<V>::value) {
      m.element_kind = detail::KindOf<typename V::value_type>();
    }
    m.read = [self](const Record& r) {
      MemberValue out;
      const T& v = self(r);
      out.present = v.has_value();
      if (v.has_value()) detail::ReadInto(*v, out);
      return out;
    };
    if constexpr (std::same_as<V, std::string>) {
      m.set_text = [mut](Record& r, std::string s) { mut(r) = std::move(s); };
    } else if constexpr (detail::KindOf<V>() == Kind::kStringMap) {
      m.mutable_string_map = [mut](Record& r) -> StringMap* {
        T& v = mut(r);
        if (!v.has_value()) v.emplace();
        return &*v;
      };
    } else if constexpr (detail::KindOf<V>() == Kind::kStringListMap) {
      m.mutable_string_list_map = [mut](Record& r) -> StringListMap* {
        T& v = mut(r);
        if (!v.has_value()) v.emplace();
        return &*v;
      };
    }
  } else {
    m.kind = detail::KindOf<T>();
    m.optional = detail::RecordRef<T>;
    if constexpr (detail::IsVector<T>::value) {
      m.element_kind = detail::KindOf<typename T::value_type>();
    }
    m.read = [self](const Record& r) {
      MemberValue out;
      detail::ReadInto(self(r), out);
      return out;
    };
    if constexpr (detail::KindOf<T>() == Kind::kStringMap) {
      m.mutable_string_map = [mut](Record& r) -> StringMap* { return &mut(r); };
    } else if constexpr (detail::KindOf<T>() == Kind::kStringListMap) {
      m.mutable_string_list_map = [mut](Record& r) -> StringListMap* { return &mut(r); };
    }
  }
  return m;
}

// A value handed to the framework's generic operations (the HTTP binding,
// CheckConstraints, ErrorMessage): nothing, a reference to a record, a
// record passed by value, or some other value known only by its type name.
// A null reference is the absent value. AnyValue does not own the record: the
// caller keeps it alive for the call.
class AnyValue {
 public:
  enum class Form { kAbsent, kRecordRef, kRecordValue, kOther };

  AnyValue() = default;
  AnyValue(std::nullptr_t) {}  // NOLINT: implicit by design
  template <class T>
    requires(std::derived_from<T, Record> && !std::is_const_v<T>)
  AnyValue(T* r)  // NOLINT
      : form_(r ? Form::kRecordRef : Form::kAbsent), record_(r), mutable_(r) {}
  template <class T>
    requires std::derived_from<T, Record>
  AnyValue(const T* r)  // NOLINT
      : form_(r ? Form::kRecordRef : Form::kAbsent), record_(r) {}
  template <class T>
    requires std::derived_from<std::remove_const_t<T>, Record>
  AnyValue(const std::shared_ptr<T>& r) : AnyValue(r.get()) {}  // NOLINT

  // A record passed by value: "%T" prints no "*", and it cannot be written.
  static AnyValue Value(const Record& r) {
    AnyValue v;
    v.form_ = Form::kRecordValue;
    v.record_ = &r;
    return v;
  }
  // A value that is no record, printed by "%T" as type_name ("int", "string").
  static AnyValue Other(std::string type_name) {
    AnyValue v;
    v.form_ = Form::kOther;
    v.other_type_ = std::move(type_name);
    return v;
  }
  // Any C++ value: a record by value, otherwise Other with its type name.
  template <class T>
  static AnyValue Of(const T& value) {
    if constexpr (std::derived_from<T, Record>) {
      return Value(value);
    } else {
      return Other(platform::gofmt::TypeName<T>());
    }
  }

  Form form() const { return form_; }
  bool absent() const { return form_ == Form::kAbsent; }
  // The record for kRecordRef and kRecordValue, else nullptr.
  const Record* record() const { return record_; }
  // The record when it was handed over as a non-const reference, else nullptr.
  Record* mutable_record() const { return mutable_; }
  // "%T": "<nil>", "*vellora.X", "vellora.X" or the other value's name.
  std::string TypeName() const;

 private:
  Form form_ = Form::kAbsent;
  const Record* record_ = nullptr;
  Record* mutable_ = nullptr;
  std::string other_type_;
};

}  // namespace pelvarmodel
