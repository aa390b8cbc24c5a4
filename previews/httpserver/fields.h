// The fields of a request or an answer head.
//
// Field names compare without regard to ASCII case, as HTTP has it; a name
// may come more than once. Fields are kept by name (case folded), those of
// one name in the order they were added, so an answer's head lists them in
// that order. Not synchronized: one thread at a time.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace previews {

// Orders field names with ASCII case folded.
struct FieldNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

class Fields {
 public:
  using Map = std::multimap<std::string, std::string, FieldNameLess>;
  using const_iterator = Map::const_iterator;

  // Adds a field after any others of its name.
  void Add(std::string name, std::string value);
  // Replaces every field of `name` with this one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);

  bool Has(std::string_view name) const;
  std::size_t Count(std::string_view name) const;
  // The first value of `name`, or an empty text when there is none; valid
  // until the fields change.
  const std::string& Get(std::string_view name) const;

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

}  // namespace previews
