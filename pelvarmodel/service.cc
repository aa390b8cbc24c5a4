/*
 * Implements the service model as handles over shared state. LookupService finds or creates a
 * Service in the global registry, and Service::Assembly creates one Assembly per namespace on
 * demand. RegisterShapeV2 files each shape in its assembly and in the global maps, under both
 * types and under its qualified name. RegisterOperationV2 builds an Operation and runs its
 * options, whose SetInput, SetOutput and SetErrors resolve shape names back through the assembly's
 * service. SplitFQN parses both the "ns#Shape" and the URL forms of qualified names, and
 * QualifiedName and Service::ShapeFromFQN rely on it.
 */
#include "pelvarmodel/service.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>

#include "pelvarmodel/minlog/minlog.h"
#include "pelvarmodel/registry.h"
#include "pelvarmodel/registry_internal.h"
#include "platform/gofmt/gofmt.h"

namespace pelvarmodel {

using platform::gofmt::Quote;

// An assembly's state holds its service handle, and the service's Shared holds the assembly
// handles, so the two keep each other alive through shared pointers.
struct Assembly::State {
  pelvarmodel::Service service;
  std::string name;
  std::map<std::string, pelvarmodel::Shape, std::less<>> shapes;
};

struct Service::Shared {
  std::string name;
  std::string ns;
  std::map<std::string, pelvarmodel::Assembly, std::less<>> assemblies;
  std::map<std::string, pelvarmodel::Operation, std::less<>> operations;
};

namespace {

// Registration failures always reach standard output, whether or not a
// framework logger is installed.
void PrintLine(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// The qualified name under which a name registered in an assembly is filed.
std::string QualifiedName(const std::string& asm_name, const std::string& name) {
  // A plain name gains the assembly prefix ("ReviewData" in "ns" gives "ns#ReviewData"). A name
  // that SplitFQN already splits, such as "other#X", is filed as given.
  if (SplitFQN(name).asmName.empty()) return asm_name + "#" + name;
  return name;
}

}  // namespace

// ---- Shape

Shape::Shape(std::string name, pelvarmodel::Assembly assembly, std::type_index typ,
             std::type_index iface, Constructor constructor)
    : name_(std::move(name)),
      assembly_(std::move(assembly)),
      typ_(typ),
      iface_(iface),
      constructor_(std::move(constructor)) {}

std::string Shape::FullyQualifiedName() const { return assembly_.Name() + "#" + name_; }

std::shared_ptr<Record> Shape::New() const {
  // An empty std::function stands for a shape that cannot make records.
  if (!constructor_) return nullptr;
  return constructor_();
}

// ---- Assembly

std::string Assembly::Name() const { return state_ ? state_->name : std::string(); }

pelvarmodel::Service Assembly::Service() const {
  return state_ ? state_->service : pelvarmodel::Service();
}

std::optional<pelvarmodel::Shape> Assembly::Shape(std::string_view name) const {
  if (!state_) return std::nullopt;
  auto it = state_->shapes.find(name);
  if (it == state_->shapes.end()) return std::nullopt;
  return it->second;
}

std::vector<pelvarmodel::Shape> Assembly::Shapes() const {
  std::vector<pelvarmodel::Shape> out;
  if (!state_) return out;
  for (const auto& [name, shape] : state_->shapes) out.push_back(shape);
  return out;
}

std::optional<pelvarmodel::Shape> Assembly::ShapeFromFQN(std::string_view fqn) const {
  if (!state_) return std::nullopt;
  const std::size_t hash = fqn.rfind('#');
  const std::size_t colon = fqn.rfind(':');
  const bool qualified =
      (hash != std::string_view::npos && hash > 0) || (colon != std::string_view::npos && colon > 0);
  if (qualified) return state_->service.ShapeFromFQN(fqn);
  return Shape(fqn);
}

void Assembly::RegisterShapeV2(const std::string& name, std::type_index structType,
                               std::type_index interfaceType, Constructor constructor,
                               const TraitList& traits) const {
  if (!state_) return;
  // The duplicate check covers only this assembly's names. The global maps use insert_or_assign,
  // so a type or qualified name filed again from elsewhere replaces the earlier shape.
  if (state_->shapes.contains(name)) {
    minlog::Error({fmt::format("Shape already registered with the name {}", Quote(name))});
    return;
  }
  const std::string fqn = QualifiedName(state_->name, name);
  const pelvarmodel::Shape shape(name, *this, structType, interfaceType, std::move(constructor));
  auto& reg = detail::Reg();
  state_->shapes.insert_or_assign(name, shape);
  reg.shapes.insert_or_assign(structType, shape);
  reg.shapes.insert_or_assign(interfaceType, shape);
  reg.shapesFQN.insert_or_assign(fqn, shape);
  detail::FileTraits(fqn, traits);
}

void Assembly::RegisterShape(const std::string& name, std::type_index structType,
                             std::type_index interfaceType, Constructor constructor) const {
  minlog::Error({fmt::format(
      "RegisterShape called for {}#{}; this is deprecated. Please switch to RegisterShapeV2.",
      Name(), name)});
  RegisterShapeV2(name, structType, interfaceType, std::move(constructor), {});
}

// ---- Service

std::string Service::Name() const { return shared_ ? shared_->name : std::string(); }

std::string Service::Namespace() const { return shared_ ? shared_->ns : std::string(); }

pelvarmodel::Assembly Service::Assembly(std::string_view ns) const {
  if (!shared_) return {};
  auto it = shared_->assemblies.find(ns);
  if (it != shared_->assemblies.end()) return it->second;
  // The new state points back at this service, so Assembly::Service and shape lookups through the
  // assembly reach the same maps.
  auto state = std::make_shared<pelvarmodel::Assembly::State>();
  state->service = *this;
  state->name = std::string(ns);
  pelvarmodel::Assembly created(std::move(state));
  shared_->assemblies.emplace(std::string(ns), created);
  return created;
}

std::vector<pelvarmodel::Assembly> Service::Assemblies() const {
  std::vector<pelvarmodel::Assembly> out;
  if (!shared_) return out;
  for (const auto& [name, a] : shared_->assemblies) out.push_back(a);
  return out;
}

std::optional<pelvarmodel::Shape> Service::ShapeFromFQN(std::string_view fqn) const {
  if (!shared_) return std::nullopt;
  const SplitName split = SplitFQN(fqn);
  // Without an assembly part (no usable "#" and no URL form), nothing is found, not even a global
  // shape.
  if (split.asmName.empty()) return std::nullopt;
  auto it = shared_->assemblies.find(split.asmName);
  // When the assembly belongs to this service, only that assembly is searched: a miss there does
  // not fall back to the global map.
  if (it != shared_->assemblies.end()) return it->second.Shape(split.shapeName);
  // A namespace that is no assembly of this service: any service may have
  // filed the shape under its qualified name.
  return ShapeByFQN(fqn);
}

void Service::RegisterOperationV2(const std::string& ns, const std::string& name,
                                  const TraitList& traits,
                                  const std::vector<operation::Option>& options) const {
  if (!shared_) return;
  const std::string& svc = shared_->name;
  // Each failure is reported twice, to the framework log and as one flushed line on standard
  // output, and the operation is not filed.
  if (name.empty()) {
    minlog::Error({"operation must have a name for service", svc});
    PrintLine("error: operation must have a name for service " + svc);
    return;
  }
  if (shared_->operations.contains(name)) {
    minlog::Error({"operation already registered with the name", name, "for service", svc});
    PrintLine("error: operation already registered with the name " + name + " for service " + svc);
    return;
  }
  // The assembly is created here if needed, and it stays even when an option below fails.
  pelvarmodel::Assembly assembly = Assembly(ns);
  pelvarmodel::Operation op(name, assembly);
  for (const operation::Option& option : options) {
    // Empty options are skipped. The first failing option stops registration, and whatever earlier
    // options set on op is discarded with it.
    if (!option) continue;
    const platform::Error err = option(op);
    if (!err) continue;
    minlog::Error({fmt::format("unable to register Operation {} for service {}: {}", Quote(name),
                               Quote(svc), err.message())});
    PrintLine(fmt::format("error registering Operation {} for service {}: {}", Quote(name),
                          Quote(svc), err.message()));
    return;
  }
  shared_->operations.emplace(name, op);
  // Operation traits go under the same key form as shape traits, for example "ns#GetContent".
  detail::FileTraits(QualifiedName(assembly.Name(), name), traits);
}

void Service::RegisterOperation(const std::string& ns, const std::string& name,
                                const std::vector<operation::Option>& options) const {
  minlog::Error({fmt::format(
      "RegisterOperation called for {}#{}; this is deprecated. Please switch to "
      "RegisterOperationV2.",
      ns, name)});
  RegisterOperationV2(ns, name, {}, options);
}

std::optional<pelvarmodel::Operation> Service::Op(std::string_view name) const {
  if (!shared_) return std::nullopt;
  auto it = shared_->operations.find(name);
  if (it == shared_->operations.end()) return std::nullopt;
  return it->second;
}

std::vector<pelvarmodel::Operation> Service::Ops() const {
  std::vector<pelvarmodel::Operation> out;
  if (!shared_) return out;
  for (const auto& [name, op] : shared_->operations) out.push_back(op);
  return out;
}

// ---- Operation

std::optional<pelvarmodel::Shape> Operation::shapeFromName(const std::string& name) const {
  // A name without "#" is taken as a shape of this operation's assembly: "ReviewData" in "ns"
  // becomes "ns#ReviewData", resolved through the owning service.
  const std::string fqn =
      name.find('#') == std::string::npos ? assembly_.Name() + "#" + name : name;
  return assembly_.Service().ShapeFromFQN(fqn);
}

void Operation::SetEndpoint(std::shared_ptr<const operation::HTTPEndpoint> endpoint) {
  endpoint_ = std::move(endpoint);
}

platform::Error Operation::SetInput(const std::string& shape_name) {
  auto shape = shapeFromName(shape_name);
  if (!shape) {
    return platform::Error::Traced(fmt::format("Unable to find input shape {} for Assembly {}",
                                               Quote(shape_name), Quote(assembly_.Name())));
  }
  // The shape is held through a shared pointer to const so that copies of the operation point at
  // one object.
  input_ = std::make_shared<const pelvarmodel::Shape>(*std::move(shape));
  return {};
}

platform::Error Operation::SetOutput(const std::string& shape_name) {
  auto shape = shapeFromName(shape_name);
  if (!shape) {
    return platform::Error::Traced(fmt::format("Unable to find output shape {} for Assembly {}",
                                               Quote(shape_name), Quote(assembly_.Name())));
  }
  output_ = std::make_shared<const pelvarmodel::Shape>(*std::move(shape));
  return {};
}

platform::Error Operation::SetErrors(const std::vector<std::string>& errShapes) {
  std::vector<pelvarmodel::Shape> found;
  // All or nothing: errs_ is replaced only when every name resolves, so a missing name leaves the
  // previous list in place.
  for (const std::string& name : errShapes) {
    auto shape = shapeFromName(name);
    if (!shape) {
      return platform::Error::Traced(
          fmt::format("Unable to find input error shape {} for Assembly {}", Quote(name),
                      Quote(assembly_.Name())));
    }
    found.push_back(*std::move(shape));
  }
  errs_ = std::move(found);
  return {};
}

// ---- Lookups

Service LookupService(std::string_view name) {
  // Splits at the first "#", unlike SplitFQN, and "#Name" or "ns#" stays whole as the short name.
  // The namespace only takes effect when the service is created: a later "other#Name" returns the
  // existing Name with its first namespace.
  std::string_view ns;
  std::string_view short_name = name;
  const std::size_t hash = name.find('#');
  if (hash != std::string_view::npos && hash > 0 && hash + 1 < name.size()) {
    ns = name.substr(0, hash);
    short_name = name.substr(hash + 1);
  }
  auto& services = detail::Reg().services;
  auto it = services.find(short_name);
  if (it != services.end()) return it->second;
  auto shared = std::make_shared<Service::Shared>();
  shared->name = std::string(short_name);
  shared->ns = std::string(ns);
  Service created(std::move(shared));
  services.emplace(std::string(short_name), created);
  return created;
}

SplitName SplitFQN(std::string_view fqn) {
  const std::size_t hash = fqn.rfind('#');
  // Example: "a#b#Shape" splits at the last "#" into {"a#b", "Shape"}. A "#" at the start or end
  // falls through to the URL form.
  if (hash != std::string_view::npos && hash > 0 && hash + 1 < fqn.size()) {
    return {std::string(fqn.substr(0, hash)), std::string(fqn.substr(hash + 1))};
  }
  // The separator is built from the current host on each call, so SetNamespaceHost changes which
  // names split.
  const std::string sep = ":http://" + NamespaceHost() + "/pelvar/";
  const std::size_t at = fqn.find(sep);
  if (at != std::string_view::npos && fqn.find(sep, at + sep.size()) == std::string_view::npos) {
    std::string_view ns = fqn.substr(at + sep.size());
    if (!ns.empty() && ns.back() == '/') ns.remove_suffix(1);
    return {std::string(ns), std::string(fqn.substr(0, at))};
  }
  return {"", std::string(fqn)};
}

}  // namespace pelvarmodel
