/*
 * Sums up what a plan touches, from its impact, stages and coordinate proposals. One pass over the
 * stages sorts effect resources into a list for each kind and turns each permission grant into an
 * entry of its own. Names are then sorted with repeats removed, so the result does not depend on
 * the order of the stages.
 */
#include "delivery/compiler/blast_radius.h"

#include <algorithm>
#include <string>
#include <vector>

#include "delivery/compiler/compile_util.h"
#include "delivery/compiler/derive.h"

namespace morvak::delivery {

BlastRadius deriveBlastRadius(const json::List<ComponentImpact>& impact, const json::List<PlanStage>& stages,
                              const json::List<CoordinateProposal>& proposals) {
  std::vector<std::string> components, creates, updates, replacements, destroys;
  components.reserve(impact.size());
  for (const ComponentImpact& entry : impact) components.push_back(entry.component);

  // Starts as an explicit empty list, so a plan without grants writes [] and not null.
  auto permissions = json::List<PermissionUse>::Empty();
  for (const PlanStage& stage : stages) {
    for (const EffectSpec& effect : stage.effects) {
      // The catalog admits only these four kinds; anything else counts nowhere.
      if (effect.kind == "create") {
        creates.push_back(effect.resource);
      } else if (effect.kind == "update") {
        updates.push_back(effect.resource);
      } else if (effect.kind == "replace") {
        replacements.push_back(effect.resource);
      } else if (effect.kind == "destroy") {
        destroys.push_back(effect.resource);
      }
    }
    for (const PermissionGrant& grant : stage.permissions) {
      // The stage is const, so a copy is sorted: {"write", "read"} becomes {"read", "write"}.
      std::vector<std::string> verbs(grant.verbs.begin(), grant.verbs.end());
      std::sort(verbs.begin(), verbs.end());
      permissions.push_back(PermissionUse{stage.id, grant.resourcePrefix, json::List<std::string>(std::move(verbs))});
    }
  }
  // A stage's grants have distinct prefixes, so (stage, prefix) orders fully.
  std::sort(permissions.begin(), permissions.end(), [](const PermissionUse& a, const PermissionUse& b) {
    if (a.stage != b.stage) return a.stage < b.stage;
    return a.resourcePrefix < b.resourcePrefix;
  });

  BlastRadius out;
  out.components = uniqueSorted(components);
  out.creates = uniqueSorted(creates);
  out.updates = uniqueSorted(updates);
  out.replacements = uniqueSorted(replacements);
  out.destroys = uniqueSorted(destroys);
  out.permissions = std::move(permissions);
  // Counts every stage, including those without effects or grants, just as allocations counts
  // every proposal.
  out.stages = static_cast<std::int64_t>(stages.size());
  out.allocations = static_cast<std::int64_t>(proposals.size());
  return out;
}

}  // namespace morvak::delivery
