/*
 * Answers the compiler's effect-check calls with fixed results: stages come back as given, the
 * derived check list is empty and not null, and output references are accepted whatever the
 * arguments hold.
 */
#include "delivery/derive.h"

namespace morvak::delivery {

// Placeholders until effect checks are written.
Result<json::List<PlanStage>> Compiler::bindEffectChecks(json::List<PlanStage> stages, planExpansionBudget&) const {
  return stages;
}
Result<json::List<CheckSpec>> Compiler::deriveEffectChecks(const json::List<EffectProof>&, bool, std::string_view,
                                                           const PlanStage&) const {
  return json::List<CheckSpec>::Empty();
}
Status Compiler::validateOutputReferences(const std::map<std::string, PlanStage, std::less<>>&,
                                          const std::vector<std::string>&) const {
  return {};
}

}  // namespace morvak::delivery
