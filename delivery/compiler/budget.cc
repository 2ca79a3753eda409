/*
 * Charges impact reasons against the remaining allowance and words the refusals; a refused charge
 * leaves the allowance unchanged.
 */
#include "delivery/compiler/budget.h"

namespace morvak::delivery {

Status planExpansionBudget::consumeReason(std::string_view reason) {
  // "path:a" is 8 bytes with its quotes, so it costs 24.
  const std::int64_t cost = canonicalJSONStringSize(reason) + 16;
  if (cost > remaining_) return Failf("delivery plan impact expansion exceeds %d-byte work budget", limit_);
  remaining_ -= cost;
  return {};
}

Status planExpansionBudget::refuse(std::string_view label) const {
  return Failf("delivery plan expansion for %s exceeds %d-byte work budget", label, limit_);
}

}  // namespace morvak::delivery
