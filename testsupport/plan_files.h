// A delivery plan's canonical bytes for the command-line tests.
#pragma once

#include <string>

#include "delivery/plan.h"
#include "delivery/record.h"

namespace morvak::testsupport {

// The canonical bytes of a valid plan whose subject has the given scope.
inline std::string PlanFileBytes(const std::string& scope) {
  delivery::Plan plan;
  plan.apiVersion = "morvak/v1alpha2";
  plan.kind = "DeliveryPlan";
  plan.spec.subject.scope = scope;
  auto encoded = delivery::EncodeRecord(&plan);
  return encoded ? encoded->bytes : std::string();
}

}  // namespace morvak::testsupport
