// Which components own a changed path, and the dependency records of two
// catalogs as one list.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/compiler/derive.h"
#include "delivery/declarations/catalog.h"
#include "delivery/records/prefix_index.h"

namespace morvak::delivery {

// Every owned prefix of the components of the maps given, over all of them
// together; read-only once built.
class componentOwnership {
 public:
  // Component ids owning path or a whole-segment prefix of it, ascending,
  // without repeats.
  std::vector<std::string> owners(std::string_view path) const;

  repositoryPrefixIndex index;
  std::map<std::string, std::set<std::string>, std::less<>> ownersByPrefix;
};

componentOwnership newComponentOwnership(const std::vector<const ComponentMap*>& maps);

// Base records then head records, each distinct record once (by canonical
// digest), sorted by id, from and to.
Result<json::List<DependencySpec>> dependencyUnion(const json::List<DependencySpec>& base,
                                                   const json::List<DependencySpec>& head);

}  // namespace morvak::delivery
