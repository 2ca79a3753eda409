#include "delivery/derive.h"

namespace morvak::delivery {

// Placeholder until the blast radius is written.
BlastRadius deriveBlastRadius(const json::List<ComponentImpact>&, const json::List<PlanStage>&,
                              const json::List<CoordinateProposal>&) {
  return BlastRadius{};
}

}  // namespace morvak::delivery
