// The framework's process-wide registries and its start-up step.
//
// InitRegistries() creates the registries of services, shapes (by record
// type, by interface type and by qualified name) and traits, and the set of
// reserved synthetic namespaces. main calls it first thing, before any model
// registers; nothing depends on the order of static constructors across
// files. A registry reached before the call is created on that first use, so
// a forgotten call cannot crash; a second call does nothing.
//
// Threading: no lock. Registration runs on the start-up thread only; readers
// come afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "pelvarmodel/service.h"
#include "pelvarmodel/trait.h"

namespace pelvarmodel {

namespace detail {
struct Registries;
}

void InitRegistries();

// The shape filed under a record type or an interface type.
std::optional<Shape> ShapeByType(std::type_index type);
// The shape filed under a qualified name ("com.zorvane.vellora#ReviewData").
std::optional<Shape> ShapeByFQN(std::string_view fqn);
// The traits filed under a qualified name or a member key
// ("com.zorvane.vellora#ReviewData$state"), in filing order.
std::vector<std::shared_ptr<Trait>> TraitsFor(std::string_view key);

bool IsSyntheticNamespace(std::string_view ns);
// The reserved namespaces, sorted ascending by byte value.
const std::vector<std::string>& SyntheticNamespaceKeys();

// The host in the URL form of qualified names: "Shape:http://<host>/pelvar/ns".
std::string NamespaceHost();
// Changes the host; call before any model registers.
void SetNamespaceHost(std::string host);

// While it lives, every registry starts afresh (tests); then those before
// it are back. Made and ended while no other thread looks a name up.
class FreshRegistriesForTest {
 public:
  FreshRegistriesForTest();
  ~FreshRegistriesForTest();
  FreshRegistriesForTest(const FreshRegistriesForTest&) = delete;
  FreshRegistriesForTest& operator=(const FreshRegistriesForTest&) = delete;

 private:
  detail::Registries* before_;
};

}  // namespace pelvarmodel
