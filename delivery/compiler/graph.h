// The catalog's dependency graph: its strongly connected components, which
// the bootstrap groups must each collapse one of.
#pragma once

#include <string>
#include <vector>

#include "delivery/compiler/derive.h"

namespace morvak::delivery {

// The strongly connected components of a catalog's dependency graph, in
// completion order.
std::vector<std::vector<std::string>> stronglyConnectedComponents(const ComponentMap& components,
                                                                  const json::List<DependencySpec>& dependencies);

}  // namespace morvak::delivery
