// Modelled services, their assemblies, shapes and operations.
//
// A Service is known by its short name and holds one Assembly per namespace
// and its operations by name. Service and Assembly are handles: copies share
// the same maps, so an assembly created or an operation registered through
// any copy is seen through all of them. A default-constructed handle is the
// absent service or assembly; the operations documented as accepting one give
// their empty result on it.
//
// Start-up order (see registry.h): InitRegistries(), then per model
//
//   pelvarmodel::Service svc = pelvarmodel::LookupService("com.zorvane.vellora#ContentCatalog");
//   pelvarmodel::Assembly asm_ = svc.Assembly("com.zorvane.vellora");
//   asm_.RegisterShapeV2("ReviewData", typeid(vellora::ReviewData),
//                        typeid(velloraiface::ReviewData),
//                        [] { return std::make_shared<vellora::ReviewData>(); }, traits);
//   ...
//   svc.RegisterOperationV2("com.zorvane.vellora", "GetContent", op_traits, options);
//
// Threading: there is no lock. Registration runs on the start-up thread
// before any other thread exists; afterwards the model is only read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "pelvarmodel/operation/operation.h"
#include "pelvarmodel/record.h"
#include "pelvarmodel/trait.h"
#include "platform/error.h"

namespace pelvarmodel {

class Assembly;
class Operation;
class Service;
class Shape;

// Gives a new record of a shape with every member absent.
using Constructor = std::function<std::shared_ptr<Record>()>;

// The shapes of one namespace within a service.
class Assembly {
 public:
  Assembly() = default;  // the absent assembly
  explicit operator bool() const { return state_ != nullptr; }
  bool operator==(const Assembly& o) const { return state_ == o.state_; }

  // "" for an absent assembly.
  std::string Name() const;
  // The owning service; absent for an absent assembly.
  pelvarmodel::Service Service() const;
  std::optional<pelvarmodel::Shape> Shape(std::string_view name) const;
  // Copies of all its shapes, in no particular order.
  std::vector<pelvarmodel::Shape> Shapes() const;
  // A qualified or URL-form name goes through the service; anything else is
  // looked up in this assembly as it stands.
  std::optional<pelvarmodel::Shape> ShapeFromFQN(std::string_view fqn) const;

  // Files a shape under name (in this assembly), under both types and under
  // its qualified name, and files its traits. A name already held is logged
  // and ignored. Needs a present assembly (does nothing on an absent one).
  void RegisterShapeV2(const std::string& name, std::type_index structType,
                       std::type_index interfaceType, Constructor constructor,
                       const TraitList& traits) const;
  // Deprecated form without traits; logs a deprecation line first.
  void RegisterShape(const std::string& name, std::type_index structType,
                     std::type_index interfaceType, Constructor constructor) const;

 private:
  friend class Service;
  struct State;
  explicit Assembly(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A registered data type. Copied by value into every map that files it.
class Shape {
 public:
  Shape(std::string name, pelvarmodel::Assembly assembly, std::type_index typ,
        std::type_index iface, Constructor constructor);

  pelvarmodel::Assembly Assembly() const { return assembly_; }
  const std::string& Name() const { return name_; }
  // The record type and the interface type of its values.
  std::type_index Type() const { return typ_; }
  std::type_index InterfaceType() const { return iface_; }
  // The assembly's name, "#" and the shape's name.
  std::string FullyQualifiedName() const;
  // A fresh record from the constructor (nullptr when there is none).
  std::shared_ptr<Record> New() const;

 private:
  std::string name_;
  pelvarmodel::Assembly assembly_;
  std::type_index typ_;
  std::type_index iface_;
  Constructor constructor_;
};

// A registered service. Name and namespace never change after creation.
class Service {
 public:
  Service() = default;  // the absent service
  explicit operator bool() const { return shared_ != nullptr; }
  bool operator==(const Service& o) const { return shared_ == o.shared_; }

  std::string Name() const;
  std::string Namespace() const;
  // The assembly for the namespace, created when there is none (any text is
  // a namespace). Absent for an absent service.
  pelvarmodel::Assembly Assembly(std::string_view ns) const;
  std::vector<pelvarmodel::Assembly> Assemblies() const;
  std::optional<pelvarmodel::Shape> ShapeFromFQN(std::string_view fqn) const;

  // Registers an operation: applies options in order and files it only when
  // all succeed. Failures are logged and written as one line on standard
  // output; nothing is returned. Needs a present service.
  void RegisterOperationV2(const std::string& ns, const std::string& name, const TraitList& traits,
                           const std::vector<operation::Option>& options) const;
  // Deprecated form without traits; logs a deprecation line first.
  void RegisterOperation(const std::string& ns, const std::string& name,
                         const std::vector<operation::Option>& options) const;
  std::optional<pelvarmodel::Operation> Op(std::string_view name) const;
  std::vector<pelvarmodel::Operation> Ops() const;

 private:
  friend Service LookupService(std::string_view name);
  friend class Assembly;
  struct Shared;
  Service(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

// A registered operation. Copies share the shape copies and the endpoint.
class Operation final : public operation::Operation {
 public:
  Operation(std::string name, pelvarmodel::Assembly assembly)
      : name_(std::move(name)), assembly_(std::move(assembly)) {}

  const std::string& Name() const { return name_; }
  pelvarmodel::Assembly Assembly() const { return assembly_; }
  std::shared_ptr<const pelvarmodel::Shape> Input() const { return input_; }
  std::shared_ptr<const pelvarmodel::Shape> Output() const { return output_; }
  const std::vector<pelvarmodel::Shape>& Errors() const { return errs_; }
  std::shared_ptr<const operation::HTTPEndpoint> HTTPEndpoint() const { return endpoint_; }

  void SetEndpoint(std::shared_ptr<const operation::HTTPEndpoint> endpoint) override;
  platform::Error SetErrors(const std::vector<std::string>& errShapes) override;
  platform::Error SetInput(const std::string& shape_name) override;
  platform::Error SetOutput(const std::string& shape_name) override;

 private:
  std::optional<pelvarmodel::Shape> shapeFromName(const std::string& name) const;

  std::string name_;
  pelvarmodel::Assembly assembly_;
  std::shared_ptr<const pelvarmodel::Shape> input_;
  std::shared_ptr<const pelvarmodel::Shape> output_;
  std::vector<pelvarmodel::Shape> errs_;
  std::shared_ptr<const operation::HTTPEndpoint> endpoint_;
};

// The service of that short name, created when there is none. "ns#Name"
// (a "#" after the first and before the last character) gives the short
// name Name and, for a new service, the namespace ns. Never absent.
Service LookupService(std::string_view name);

struct SplitName {
  std::string asmName;
  std::string shapeName;
};
// Splits "ns#Shape" at its last "#", or the URL form
// "Shape:http://<namespace host>/pelvar/ns[/]"; otherwise {"", fqn}.
SplitName SplitFQN(std::string_view fqn);

}  // namespace pelvarmodel
