/*
 * Keeps the fields of a message head in a multimap whose order compares names byte by byte with
 * ASCII case folded, so lookups ignore case while each field keeps its own spelling. Set is Remove
 * then Add, and Add puts a field after those of an equal name.
 */
#include "previews/httpserver/fields.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace previews {

// A common prefix puts the shorter name first: "Content-Typ" sorts before "content-type". The cast
// to unsigned char keeps bytes above 127 from reaching tolower as negative values.
bool FieldNameLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int x = std::tolower(static_cast<unsigned char>(a[i]));
    const int y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

void Fields::Add(std::string name, std::string value) {
  // A multimap emplace inserts after the elements with an equivalent key, which keeps repeated
  // names in the order they were added.
  map_.emplace(std::move(name), std::move(value));
}

void Fields::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Fields::Remove(std::string_view name) {
  auto [first, last] = map_.equal_range(name);
  map_.erase(first, last);
}

bool Fields::Has(std::string_view name) const { return map_.find(name) != map_.end(); }

std::size_t Fields::Count(std::string_view name) const { return map_.count(name); }

const std::string& Fields::Get(std::string_view name) const {
  // It is static so that the reference returned for a missing name stays valid after the call.
  static const std::string kNone;
  auto it = map_.find(name);
  return it == map_.end() ? kNone : it->second;
}

}  // namespace previews
