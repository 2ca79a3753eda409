#include "delivery/derive.h"

namespace morvak::delivery {

// Placeholder until policy activation is written.
Result<std::optional<OutputSlotRef>> bindProposedPolicy(bool, std::string_view, std::string_view, std::string_view,
                                                        const json::List<PlanStage>&) {
  return std::optional<OutputSlotRef>();
}

}  // namespace morvak::delivery
