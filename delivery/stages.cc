/*
 * Both functions ignore their arguments and succeed with a value-initialized result, so a caller
 * gets no error from them whatever the subject, maps or stages passed in.
 */
#include "delivery/derive.h"

namespace morvak::delivery {

// Placeholders until stage derivation is written.
Result<DerivedStages> Compiler::deriveStages(const Subject&, const ImpactMap&, const ComponentMap&,
                                             const ComponentMap&, const RetirementMap&,
                                             const json::List<DependencySpec>&, planExpansionBudget&) const {
  return DerivedStages{};
}
Result<StageOrder> topologicalStages(const std::map<std::string, PlanStage, std::less<>>&, std::int64_t) {
  return StageOrder{};
}

}  // namespace morvak::delivery
