/*
 * Turns the static shape and trait tables into registrations on one service's namespace assembly.
 * For each shape row, it builds trait objects from that row's slice of the trait table, then
 * registers the shape's name, record and interface types, factory and traits.
 */
#include "vellora/shape_support.h"

#include <string>
#include <typeindex>

#include "pelvarmodel/service.h"
#include "pelvarmodel/trait.h"

namespace vellora::internal {
namespace {

std::shared_ptr<pelvarmodel::Trait> makeTrait(const TraitRow& row) {
  switch (row.kind) {
    case TraitKind::kDoc:
      return std::make_shared<pelvarmodel::Doc>(row.target, row.text);
    case TraitKind::kHTTPLabel:
      return std::make_shared<pelvarmodel::HTTPLabel>(row.target, row.target);
    case TraitKind::kRequired:
      return std::make_shared<pelvarmodel::Required>(row.target);
    case TraitKind::kException:
      return std::make_shared<pelvarmodel::Exception>(row.target);
    case TraitKind::kFault:
      return std::make_shared<pelvarmodel::Fault>(row.target);
    case TraitKind::kHTTPError:
      return std::make_shared<pelvarmodel::HTTPError>(row.target, row.status, row.sender_fault);
  }
  // Reached only when kind holds a value outside the enumerators; the resulting null pointer still
  // goes into the shape's trait list.
  return nullptr;
}

}  // namespace

void RegisterShapeRows(std::string_view service, std::string_view ns,
                       std::span<const ShapeRow> shapes, std::span<const TraitRow> traits) {
  // The assembly is looked up once and shared by every shape row.
  const pelvarmodel::Assembly assembly = pelvarmodel::LookupService(service).Assembly(ns);
  for (const ShapeRow& shape : shapes) {
    pelvarmodel::TraitList list;
    list.reserve(static_cast<std::size_t>(shape.trait_count));
    // The slice must lie inside traits. For example, first_trait 4 and trait_count 2 take rows 4
    // and 5, so shapes may share or skip rows.
    for (const TraitRow& row : traits.subspan(shape.first_trait, shape.trait_count)) {
      list.push_back(makeTrait(row));
    }
    assembly.RegisterShapeV2(shape.name, std::type_index(*shape.record_type),
                             std::type_index(*shape.interface_type), shape.make, list);
  }
}

}  // namespace vellora::internal
