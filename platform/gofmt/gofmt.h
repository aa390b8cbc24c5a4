// Printing helpers for the system's message formats.
//
// Messages throughout the system use three placeholders whose printing rules
// are stricter than fmt's: "%q" (a text quoted with backslash escapes, with
// Unicode printability deciding which characters stand as they are), "%v" of
// a double-precision number (the shortest form that reads back, switching to
// an exponent outside 1e-4..1e6) and "%T" (a value's type name qualified by
// its component). These functions produce exactly those forms so that callers
// can build a message with fmt::format("... {} ...", gofmt::Quote(s)).
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/utf8.h"

namespace platform::gofmt {

// "%q": s in double quotes. '"' and '\\' get a backslash; printable
// characters (letters, marks, numbers, punctuation, symbols, the ASCII space)
// stand as they are; \a \b \t \n \v \f \r for 7..13; other characters below
// 32 and 127 as \xNN; other non-printable characters as \uNNNN (\UNNNNNNNN
// above U+FFFF); a byte that is not part of valid UTF-8 as \xNN. Hex digits
// are lower case.
std::string Quote(std::string_view s);

// True when the code point prints as itself inside Quote.
bool IsPrint(char32_t r);

// Decodes one UTF-8 sequence at the start of s, as utf8::Decode does: an
// invalid or truncated sequence (overlong forms and surrogates included)
// gives {U+FFFD, 1}; an empty s gives {U+FFFD, 0}.
using DecodedRune = utf8::Decoded;
DecodedRune DecodeRune(std::string_view s);

// The number of characters of s: code points of its UTF-8 form, each byte
// that is not part of a valid sequence counting as one.
std::size_t RuneCount(std::string_view s);

// "%v" of a double: the shortest decimal form that reads back as the same
// number; plain digits when the decimal exponent lies in -4..5, otherwise
// d[.ddd]e±XX with at least two exponent digits ("6e+09",
// "5.368709121e+09"). NaN, +Inf and -Inf print as "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);
// The same for a single-precision number (shortest form for float).
std::string FormatFloat32(float v);

// "%T" of an absent value.
inline constexpr std::string_view kNilTypeName = "<nil>";

// "%T" / "%s of a type" names of the C++ types that stand for the system's
// value types: bool, int8..int64 and uint8..uint64 (each fixed width by its
// own name), float32 (float), float64 (double), string,
// []E for vectors, map[K]V for maps, *T for optional values and for
// references to records. A type that declares
//   static constexpr std::string_view kTypeName = "component.Name";
// prints that name; a reference (std::shared_ptr) to an abstract type with a
// kTypeName is an interface value and prints without the "*". An optional
// list or map prints as the list or map itself. Other types print as "?".
template <class T>
std::string TypeName();

namespace detail {
template <class T>
struct TypeNameOf {
  static std::string Get() {
    if constexpr (requires { T::kTypeName; }) {
      return std::string(T::kTypeName);
    } else {
      return "?";
    }
  }
};
template <>
struct TypeNameOf<bool> {
  static std::string Get() { return "bool"; }
};
template <>
struct TypeNameOf<std::int8_t> {
  static std::string Get() { return "int8"; }
};
template <>
struct TypeNameOf<std::int16_t> {
  static std::string Get() { return "int16"; }
};
template <>
struct TypeNameOf<std::int32_t> {
  static std::string Get() { return "int32"; }
};
template <>
struct TypeNameOf<std::int64_t> {
  static std::string Get() { return "int64"; }
};
template <>
struct TypeNameOf<std::uint8_t> {
  static std::string Get() { return "uint8"; }
};
template <>
struct TypeNameOf<std::uint16_t> {
  static std::string Get() { return "uint16"; }
};
template <>
struct TypeNameOf<std::uint32_t> {
  static std::string Get() { return "uint32"; }
};
template <>
struct TypeNameOf<std::uint64_t> {
  static std::string Get() { return "uint64"; }
};
template <>
struct TypeNameOf<float> {
  static std::string Get() { return "float32"; }
};
template <>
struct TypeNameOf<double> {
  static std::string Get() { return "float64"; }
};
template <>
struct TypeNameOf<std::string> {
  static std::string Get() { return "string"; }
};
template <class E, class A>
struct TypeNameOf<std::vector<E, A>> {
  static std::string Get() { return "[]" + TypeName<E>(); }
};
template <class K, class V, class C, class A>
struct TypeNameOf<std::map<K, V, C, A>> {
  static std::string Get() { return "map[" + TypeName<K>() + "]" + TypeName<V>(); }
};
template <class K, class V, class H, class E, class A>
struct TypeNameOf<std::unordered_map<K, V, H, E, A>> {
  static std::string Get() { return "map[" + TypeName<K>() + "]" + TypeName<V>(); }
};
template <class T>
struct TypeNameOf<std::optional<T>> {
  static std::string Get() {
    using U = std::remove_cv_t<T>;
    if constexpr (requires { typename U::value_type; } &&
                  !std::same_as<U, std::string>) {
      return TypeName<U>();  // optional list or map: the container itself
    } else {
      return "*" + TypeName<U>();
    }
  }
};
template <class T>
struct TypeNameOf<std::shared_ptr<T>> {
  static std::string Get() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_abstract_v<U>) {
      return TypeName<U>();
    } else {
      return "*" + TypeName<U>();
    }
  }
};
template <class T>
struct TypeNameOf<T*> {
  static std::string Get() { return "*" + TypeName<std::remove_cv_t<T>>(); }
};
}  // namespace detail

template <class T>
std::string TypeName() {
  return detail::TypeNameOf<std::remove_cvref_t<T>>::Get();
}

}  // namespace platform::gofmt
