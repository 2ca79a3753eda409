/*
 * Derives no coordinate proposals and no debt dispositions: both lists come back empty and
 * successful whatever the inputs, and plan stages pass through as they came.
 */
#include "delivery/derive.h"

namespace morvak::delivery {

// Placeholders until coordinate proposals and debt are written.
Result<json::List<CoordinateProposal>> Compiler::deriveCoordinates(const ImpactMap&, const ComponentMap&,
                                                                   const ComponentMap&,
                                                                   const json::List<PlanStage>&,
                                                                   const StateProjection&) const {
  return json::List<CoordinateProposal>::Empty();
}
Result<json::List<PlanStage>> Compiler::bindCoordinateInputs(json::List<PlanStage> stages,
                                                             const json::List<CoordinateProposal>&,
                                                             const ComponentMap&, planExpansionBudget&) const {
  // Stages keep their order and entries; the budget is left as it was, so a caller sees no
  // expansion charged by this step.
  return stages;
}
Result<json::List<DebtDisposition>> deriveDebt(const json::List<DebtItem>&, const DebtResolutionMap&) {
  return json::List<DebtDisposition>::Empty();
}

}  // namespace morvak::delivery
