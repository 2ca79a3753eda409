// The policy activation step of the derivation: the proposed policy bound to
// the policy snapshot's output.
#pragma once

#include <optional>
#include <string_view>

#include "delivery/compiler/derive.h"
#include "platform/error.h"

namespace morvak::delivery {

// The policy snapshot's output when the plan changes the policy.
Result<std::optional<OutputSlotRef>> bindProposedPolicy(bool policyChange, std::string_view snapshotComponent,
                                                        std::string_view snapshotStage,
                                                        std::string_view snapshotOutput,
                                                        const json::List<PlanStage>& stages);

}  // namespace morvak::delivery
