#include "delivery/derive.h"

namespace morvak::delivery {

// Placeholders until the cycle rules are written.
Status Compiler::validateBootstrapCycles(const Catalog&) const { return {}; }
std::vector<std::vector<std::string>> stronglyConnectedComponents(const ComponentMap&,
                                                                  const json::List<DependencySpec>&) {
  return {};
}

}  // namespace morvak::delivery
