#include "delivery/records/limits.h"

#include <string_view>

#include "platform/format.h"

namespace morvak::delivery {

Status CheckDocumentSize(const char* what, std::int64_t size, std::int64_t max) {
  if (size < 1 || size > max) return Failf("%s size %d is outside 1..%d bytes", what, size, max);
  return {};
}

Status CheckDocumentBound(const char* what, std::int64_t size, std::int64_t max) {
  if (size < 1 || size > max) return Failf("%s is empty or exceeds %d bytes", what, max);
  return {};
}

Status validateLimits(const Limits& limits) {
  struct Row {
    std::string_view name;
    std::int64_t value;
    std::int64_t ceiling;
  };
  const Row rows[] = {
      {"maxChanges", limits.maxChanges, kHardLimits.maxChanges},
      {"maxComponents", limits.maxComponents, kHardLimits.maxComponents},
      {"maxDependencies", limits.maxDependencies, kHardLimits.maxDependencies},
      {"maxStages", limits.maxStages, kHardLimits.maxStages},
      {"maxDepth", limits.maxDepth, kHardLimits.maxDepth},
      {"maxFanOut", limits.maxFanOut, kHardLimits.maxFanOut},
      {"maxInputs", limits.maxInputs, kHardLimits.maxInputs},
      {"maxOutputs", limits.maxOutputs, kHardLimits.maxOutputs},
      {"maxEffects", limits.maxEffects, kHardLimits.maxEffects},
      {"maxChecks", limits.maxChecks, kHardLimits.maxChecks},
      {"maxLocks", limits.maxLocks, kHardLimits.maxLocks},
      {"maxDebt", limits.maxDebt, kHardLimits.maxDebt},
      {"maxWriteback", limits.maxWriteback, kHardLimits.maxWriteback},
      {"maxPlanBytes", limits.maxPlanBytes, kHardLimits.maxPlanBytes},
      {"maxViewBytes", limits.maxViewBytes, kHardLimits.maxViewBytes},
      {"maxBootstrapSize", limits.maxBootstrapSize, kHardLimits.maxBootstrapSize},
  };
  for (const Row& row : rows) {
    if (row.value < 1 || row.value > row.ceiling) {
      return Failf("delivery policy %s %d is outside 1..%d", row.name, row.value, row.ceiling);
    }
  }
  return {};
}

MORVAK_JSON_INSTANTIATE(Limits)

}  // namespace morvak::delivery
