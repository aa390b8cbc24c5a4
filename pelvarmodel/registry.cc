/*
 * Keeps one process-wide Registries object behind a pointer slot that Reg() fills on first use, so
 * InitRegistries only forces that creation early. Create gives each new object the default
 * namespace host, the reserved namespace set and its sorted copy. FileTraits appends traits to the
 * shared lookup. FreshRegistriesForTest swaps the slot for a fresh object and puts the earlier one
 * back when it ends.
 */
#include "pelvarmodel/registry.h"

#include <algorithm>
#include <utility>

#include "pelvarmodel/registry_internal.h"

namespace pelvarmodel {

namespace {

constexpr const char* kSyntheticNamespaces[] = {
    "com.zorvane.pelvar.service",      "com.zorvane.pelvar.service.http",
    "com.zorvane.pelvar.service.jms",  "com.zorvane.pelvar.service.bsf",
    "com.zorvane.pelvar.client",       "com.zorvane.pelvar.availability",
    "com.zorvane.pelvar.validate",
};

constexpr const char* kDefaultNamespaceHost = "model.pelvar.example.com";

// Lives for the whole process on purpose: shapes and services refer to each
// other, and nothing may be torn down while static destructors run.
detail::Registries*& Slot() {
  static detail::Registries* registries = nullptr;
  return registries;
}

detail::Registries* Create() {
  auto* r = new detail::Registries();
  r->namespaceHost = kDefaultNamespaceHost;
  for (const char* ns : kSyntheticNamespaces) r->syntheticNamespaces.insert(ns);
  // SyntheticNamespaceKeys hands out this sorted vector by reference; it is built once here and
  // never updated.
  r->syntheticNamespaceKeys.assign(r->syntheticNamespaces.begin(), r->syntheticNamespaces.end());
  std::sort(r->syntheticNamespaceKeys.begin(), r->syntheticNamespaceKeys.end());
  return r;
}

}  // namespace

namespace detail {

Registries& Reg() {
  if (Slot() == nullptr) Slot() = Create();
  return *Slot();
}

void FileTraits(const std::string& key, const TraitList& traits) {
  auto& lookup = Reg().traitsLookup;
  for (const auto& t : traits) {
    // Null entries are skipped and the rest keep their order. Example: key "ns#ReviewData" with
    // target "state" files under "ns#ReviewData$state"; an empty target files under
    // "ns#ReviewData".
    if (t == nullptr) continue;
    const std::string target = t->TargetMember();
    lookup[target.empty() ? key : key + "$" + target].push_back(t);
  }
}

}  // namespace detail

void InitRegistries() { detail::Reg(); }

// The registries of a test stay alive and reachable once it is over:
// handles given out meanwhile may still point into them.
FreshRegistriesForTest::FreshRegistriesForTest() : before_(std::exchange(Slot(), Create())) {}

FreshRegistriesForTest::~FreshRegistriesForTest() {
  // A test's registries go into this never-freed list instead of being deleted, and std::exchange
  // puts the earlier slot back while handing over the test's object.
  static auto* retired = new std::vector<detail::Registries*>();
  retired->push_back(std::exchange(Slot(), before_));
}

std::optional<Shape> ShapeByType(std::type_index type) {
  const auto& m = detail::Reg().shapes;
  auto it = m.find(type);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::optional<Shape> ShapeByFQN(std::string_view fqn) {
  const auto& m = detail::Reg().shapesFQN;
  auto it = m.find(fqn);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::vector<std::shared_ptr<Trait>> TraitsFor(std::string_view key) {
  const auto& m = detail::Reg().traitsLookup;
  auto it = m.find(key);
  if (it == m.end()) return {};
  return it->second;
}

bool IsSyntheticNamespace(std::string_view ns) {
  return detail::Reg().syntheticNamespaces.contains(ns);
}

const std::vector<std::string>& SyntheticNamespaceKeys() {
  return detail::Reg().syntheticNamespaceKeys;
}

std::string NamespaceHost() { return detail::Reg().namespaceHost; }

void SetNamespaceHost(std::string host) { detail::Reg().namespaceHost = std::move(host); }

}  // namespace pelvarmodel
