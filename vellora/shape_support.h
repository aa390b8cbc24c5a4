// Small helpers shared by the generated catalog code: empty values for absent
// lists and maps, and the rows from which the shape registration is made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <typeinfo>

#include "pelvarmodel/record.h"

namespace vellora::internal {

// The stored container, or an empty one for an absent member.
template <class T>
const T& ValueOrEmpty(const std::optional<T>& v) {
  static const T empty;
  return v ? *v : empty;
}

enum class TraitKind : std::uint8_t { kDoc, kHTTPLabel, kRequired, kException, kFault, kHTTPError };

// One trait of a shape; only the fields of its kind are used.
struct TraitRow {
  TraitKind kind;
  const char* target;        // the member's wire name, or "" for the shape
  const char* text;          // Doc text
  std::int64_t status;       // HTTPError status
  bool sender_fault;         // HTTPError
};

struct ShapeRow {
  const char* name;
  const std::type_info* record_type;
  const std::type_info* interface_type;
  std::shared_ptr<pelvarmodel::Record> (*make)();
  int first_trait;  // index of its traits in the trait table
  int trait_count;
};

// Looks up the service, takes the assembly of the namespace and registers
// every shape with fresh trait records, in row order.
void RegisterShapeRows(std::string_view service, std::string_view ns,
                       std::span<const ShapeRow> shapes, std::span<const TraitRow> traits);

}  // namespace vellora::internal
