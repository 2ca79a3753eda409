#include "delivery/derive.h"

namespace morvak::delivery {

// Placeholders until the policy checks are written.
Status Compiler::validateCatalogPolicy(const Catalog&) const { return {}; }
Status Compiler::validateStagePolicy(std::string_view, const StageSpec&, const ActionPolicy&) const { return {}; }

}  // namespace morvak::delivery
