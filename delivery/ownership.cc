/*
 * Answers ownership, dependency and authority queries with empty or default values, whatever the
 * arguments. dependencyUnion reports success and returns the explicit empty list, which is
 * distinct from a default-constructed, null one.
 */
#include "delivery/ownership.h"

namespace morvak::delivery {

// Placeholders until ownership is written.
std::vector<std::string> componentOwnership::owners(std::string_view) const { return {}; }
componentOwnership newComponentOwnership(const std::vector<const ComponentMap*>&) { return {}; }
Result<json::List<DependencySpec>> dependencyUnion(const json::List<DependencySpec>&,
                                                   const json::List<DependencySpec>&) {
  return json::List<DependencySpec>::Empty();
}
AuthorityMatch Compiler::authorityForPath(std::string_view) const { return {}; }

}  // namespace morvak::delivery
