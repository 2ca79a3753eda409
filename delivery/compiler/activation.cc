/*
 * Finds the one output that a policy-changing plan binds as its new policy. It scans the outputs
 * of all stages, counts those with the policy-snapshot role and remembers the one with the wanted
 * stage and name. A plan that leaves the policy alone gets an empty optional without a scan, which
 * is a success and not a refusal.
 */
#include "delivery/compiler/activation.h"

#include <string>

#include "delivery/compiler/derive.h"
#include "platform/format.h"

namespace morvak::delivery {

Result<std::optional<OutputSlotRef>> bindProposedPolicy(bool policyChange, std::string_view snapshotComponent,
                                                        std::string_view snapshotStage,
                                                        std::string_view snapshotOutput,
                                                        const json::List<PlanStage>& stages) {
  if (!policyChange) return std::optional<OutputSlotRef>();
  // Builds the form used by PlanStage ids: "c" and "s" give "c/s".
  std::string wanted;
  wanted.append(snapshotComponent).append("/").append(snapshotStage);
  // Every policy-snapshot output counts, so a second one refuses the plan
  // even when the wanted one is among them.
  std::int64_t count = 0;
  std::optional<OutputSlotRef> slot;
  for (const PlanStage& stage : stages) {
    for (const FieldPolicy& output : stage.outputs) {
      if (output.role != "policy-snapshot") continue;
      ++count;
      if (stage.id == wanted && output.name == snapshotOutput) slot = OutputSlotRef{stage.id, output.name};
    }
  }
  // One snapshot under another stage or name leaves slot empty and is refused too.
  if (count == 1 && slot) return slot;
  return Failf("policy-changing plan selects %d policy-snapshot outputs; want exactly %s/%s", count, wanted,
               snapshotOutput);
}

}  // namespace morvak::delivery
