// An observation and advisory checks shared by the records' tests and the
// fuzz seeds: a commit-status observation, a check of every stored status
// over the compiler fixture's reviewed change, and the input it was built
// from. Header-only and free of GoogleTest.
#pragma once

#include <string>
#include <utility>

#include "delivery/ledger/check.h"
#include "delivery/ledger/observation.h"
#include "testsupport/compiler_fixture.h"

namespace morvak::delivery::fixture {

// A live read of a commit status through the Forgejo observer.
// The identity of observationFixture(), worked out by hand from its
// canonical bytes.
inline const std::string kObservationId = "d5b3889de3b11ba35ee27c60a3a60fc19fea0f5e3cbd87fddfaf157e6d19c358";

inline Observation observationFixture() {
  Observation o;
  o.apiVersion = "morvak/v1alpha2";
  o.kind = "Observation";
  o.spec.observer = "forgejo";
  o.spec.resource = "repo:acme/app";
  o.spec.check = "commit-status";
  o.spec.value = {"state", "string", "success", {}, std::nullopt};
  o.spec.freshness = "live-read";
  o.spec.observedAt = "2026-12-16T08:30:00Z";
  o.spec.evidence = std::string(64, '9');
  return o;
}

// The policy identity the check fixture's prior state names.
inline const std::string kCheckPolicy(64, '6');

// A check of the given status over the reviewed change fixture; a refused
// one names no plan, a writeback-required one carries a writeback identity.
inline DeliveryCheck checkFixture(std::string status = "final") {
  const CompileInput in = reviewedChange(kCheckPolicy);
  DeliveryCheck c;
  c.apiVersion = "morvak/v1alpha2";
  c.kind = "DeliveryCheck";
  DeliveryCheckSpec& s = c.spec;
  s.planRef = {"DeliveryPlan", status == "refused" ? "none" : std::string(64, '1')};
  s.subject = in.spec.subject;
  s.engine = kEngine;
  s.schema = "morvak/v1alpha2";
  s.policyRef = {"DeliveryPolicy", kCheckPolicy};
  s.stateGeneration = in.spec.prior.spec.generation;
  s.transition = in.spec.prior.spec.transition;
  s.snapshot = std::string(64, '5');
  s.activePolicy = kCheckPolicy;
  s.writebackIdentity = status == "writeback-required" ? std::string(64, '8') : "none";
  s.observationRefs = json::List<RecordRef>::Empty();
  s.status = std::move(status);
  return c;
}

}  // namespace morvak::delivery::fixture
