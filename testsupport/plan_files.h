// A delivery plan's canonical bytes for the command-line tests.
#pragma once

#include <string>

#include "delivery/plan.h"
#include "delivery/record.h"
#include "testsupport/plan_record_fixture.h"

namespace morvak::testsupport {

// The canonical bytes of the rich plan fixture (two stages, a writeback
// patch) with its subject moved to scope; empty when the plan's rules
// refuse it, which the tests then report.
inline std::string PlanFileBytes(const std::string& scope) {
  delivery::Plan plan = delivery::fixture::richPlan();
  plan.spec.subject.scope = scope;
  auto encoded = delivery::EncodeRecord(&plan);
  return encoded ? encoded->bytes : std::string();
}

}  // namespace morvak::testsupport
