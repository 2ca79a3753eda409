// The blast radius of a plan: what its impact, stages and coordinate
// proposals reach, counted.
#pragma once


#include "delivery/compiler/derive.h"

namespace morvak::delivery {

// The counts of the plan's impact, stages and proposals.
BlastRadius deriveBlastRadius(const json::List<ComponentImpact>& impact, const json::List<PlanStage>& stages,
                              const json::List<CoordinateProposal>& proposals);

}  // namespace morvak::delivery
