// The one constraint-check engine behind every catalog record's
// CheckPelvarConstraints.
//
// Each record with constraints has a generated table of rules, already in the
// order the check visits them: its required members (in the order its
// Required traits give), then length bounds, patterns and ranges of its
// members in member order, then its record, list and map members in member
// order. Run walks the table and reports the first violation as a plain
// error carrying only its text; a record with no violation gives no error.
//
//   static constexpr check::Rule kRules[] = {
//       {check::Step::kRequired, "ContentId", &check::View<&GetContentRequest::ContentId>},
//       {check::Step::kPattern, "ContentId", &check::View<&GetContentRequest::ContentId>,
//        0, 0, "^[a-f0-9]{8}-...$"},
//   };
//   return check::Run(*this, kRules);
//
// Run keeps no state (each call compiles its own patterns), so any number of
// threads may check records that nobody changes meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelvarmodel/record.h"
#include "platform/error.h"

namespace vellora::check {

enum class Step : std::uint8_t { kRequired, kLength, kPattern, kRange, kNested };

// What the engine needs to know of one member's current value.
struct MemberView {
  bool present = false;
  const std::string* text = nullptr;      // a present text member
  std::optional<std::int64_t> integer;    // a present integer member
  const pelvarmodel::Record* record = nullptr;         // a record member
  std::vector<const pelvarmodel::Record*> elements;    // list elements; null for text or none
  std::vector<std::pair<const std::string*, const pelvarmodel::Record*>> entries;  // map entries
};

using Viewer = MemberView (*)(const pelvarmodel::Record&);

struct Rule {
  Step step;
  std::string_view member;  // the member name, as messages print it
  Viewer view;
  std::int64_t min = 0;     // length or range bounds, both inclusive
  std::int64_t max = 0;
  std::string_view pattern = {};
};

platform::Error Run(const pelvarmodel::Record& record, std::span<const Rule> rules);

namespace detail {

template <class T>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using Class = C;
};

inline void Fill(const std::string& v, MemberView& out) { out.text = &v; }
inline void Fill(bool, MemberView&) {}
template <class I>
  requires std::is_integral_v<I>
void Fill(I v, MemberView& out) {
  out.integer = static_cast<std::int64_t>(v);
}
template <class T>
  requires(!std::is_integral_v<T> && !std::derived_from<T, pelvarmodel::Record>)
void Fill(const T&, MemberView&) {}  // time stamps: nothing to check
template <class R>
void Fill(const std::shared_ptr<R>& v, MemberView& out) {
  out.record = v.get();
}
template <class E>
void Fill(const std::vector<E>& list, MemberView& out) {
  out.elements.reserve(list.size());
  for (const E& e : list) {
    if constexpr (std::is_same_v<E, std::string>) {
      out.elements.push_back(nullptr);
    } else {
      out.elements.push_back(e.get());
    }
  }
}
template <class V>
void Fill(const std::map<std::string, V>& map, MemberView& out) {
  out.entries.reserve(map.size());
  for (const auto& [key, value] : map) {
    if constexpr (std::is_same_v<V, std::string>) {
      out.entries.emplace_back(&key, nullptr);
    } else {
      out.entries.emplace_back(&key, value.get());
    }
  }
}

template <class T>
MemberView ViewOf(const std::optional<T>& v) {
  MemberView out;
  out.present = v.has_value();
  if (v) Fill(*v, out);
  return out;
}
template <class R>
MemberView ViewOf(const std::shared_ptr<R>& v) {
  MemberView out;
  out.present = v != nullptr;
  Fill(v, out);
  return out;
}

}  // namespace detail

// The viewer of the data member Ptr of a record class.
template <auto Ptr>
MemberView View(const pelvarmodel::Record& record) {
  using Class = typename detail::MemberPointer<decltype(Ptr)>::Class;
  return detail::ViewOf(static_cast<const Class&>(record).*Ptr);
}

}  // namespace vellora::check
