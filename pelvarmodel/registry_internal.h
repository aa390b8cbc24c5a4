// The registries' storage, shared by the framework's own files only.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "pelvarmodel/service.h"
#include "pelvarmodel/trait.h"

namespace pelvarmodel::detail {

struct Registries {
  std::map<std::string, Service, std::less<>> services;
  std::unordered_map<std::type_index, Shape> shapes;
  std::map<std::string, Shape, std::less<>> shapesFQN;
  std::map<std::string, TraitList, std::less<>> traitsLookup;
  std::set<std::string, std::less<>> syntheticNamespaces;
  std::vector<std::string> syntheticNamespaceKeys;
  std::string namespaceHost;
};

// The registries, created on first use when InitRegistries has not run.
Registries& Reg();

// Appends each trait to the list under key, or under key "$" member for a
// trait with a target member.
void FileTraits(const std::string& key, const TraitList& traits);

}  // namespace pelvarmodel::detail
