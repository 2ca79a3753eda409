// The order planned stages run in, by their dependencies (the stages
// themselves come from Compiler::deriveStages, stages.cc).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "delivery/compiler/derive.h"
#include "platform/error.h"

namespace morvak::delivery {

// Stage references in execution order, and the longest chain's depth.
struct StageOrder {
  std::vector<std::string> order;
  std::int64_t depth = 0;
};
Result<StageOrder> topologicalStages(const std::map<std::string, PlanStage, std::less<>>& stages,
                                     std::int64_t maxFanOut);

}  // namespace morvak::delivery
