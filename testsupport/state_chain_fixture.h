// State-chain records for tests: a generation-0 snapshot and transition as a
// scope's genesis writes them, a generation-1 admission step with a snapshot
// that fills every list, and a checkpoint. Each passes its record rules.
// Header-only and free of GoogleTest, so the fuzz seeds use it too.
#pragma once

#include <cstddef>
#include <string>

#include "delivery/ledger/state_chain.h"

namespace morvak::delivery::fixture {

inline const std::string kChainScope = "prod";
inline const std::string kChainSource(40, '1');      // admitted and settled source
inline const std::string kChainPolicy(64, '2');      // active policy
inline const std::string kChainParent(64, '3');      // the generation-0 transition, for generation 1
inline const std::string kChainSnapshot(64, '4');    // a resulting snapshot
inline const std::string kChainAdmission(64, '5');   // an admission record
inline const std::string kChainPlan(64, '6');        // a delivery plan record
inline const std::string kChainManifest(64, '7');    // a release manifest record
inline const std::string kChainDigest(64, '8');      // a chain digest

// A nonzero digest that grows with n, so a run of them ascends.
inline std::string digestOf(std::size_t n) {
  std::string out(64, '0');
  for (std::size_t i = 64; n > 0; n /= 16) out[--i] = "0123456789abcdef"[n % 16];
  return out;
}

inline StateSnapshot genesisSnapshot() {
  StateSnapshot s;
  s.apiVersion = "morvak/v1alpha2";
  s.kind = "StateSnapshot";
  s.spec.scope = kChainScope;
  s.spec.generation = 0;
  s.spec.parent = "genesis";
  s.spec.admittedSource = kChainSource;
  s.spec.settledSource = kChainSource;
  s.spec.activePolicy = kChainPolicy;
  s.spec.policyBarrier = "none";
  s.spec.coordinates = json::List<CoordinateCursor>::Empty();
  s.spec.debt = json::List<DebtItem>::Empty();
  s.spec.openSlots = json::List<ArtifactSlot>::Empty();
  s.spec.bindings = json::List<ReleaseBinding>::Empty();
  return s;
}

// Generation 1, two of each list element in their ascending order.
inline StateSnapshot laterSnapshot() {
  StateSnapshot s = genesisSnapshot();
  s.spec.generation = 1;
  s.spec.parent = kChainParent;
  s.spec.policyBarrier = kChainDigest;
  s.spec.coordinates = {{"api", "1.4.0"}, {"web", "2.0.1"}};
  s.spec.debt = {{"d1", "api", "postcondition", "smoke test pending"}, {"d2", "web", "source", "rebase needed"}};
  s.spec.openSlots = {{"api", "1.4.0", kChainAdmission, {"api/build", "image"}},
                      {"api", "1.4.0", kChainAdmission, {"api/build", "sbom"}}};
  s.spec.bindings = {{"api", "1.3.9", kChainManifest}, {"web", "2.0.1", kChainManifest}};
  return s;
}

inline StateTransition genesisStateTransition() {
  StateTransition t;
  t.apiVersion = "morvak/v1alpha2";
  t.kind = "StateTransition";
  t.spec.scope = kChainScope;
  t.spec.generation = 0;
  t.spec.parent = "genesis";
  t.spec.operation = "genesis";
  t.spec.commutative = false;
  t.spec.records = json::List<RecordRef>::Empty();
  t.spec.snapshot = kChainSnapshot;
  t.spec.admittedSource = kChainSource;
  t.spec.settledSource = kChainSource;
  t.spec.activePolicy = kChainPolicy;
  return t;
}

// Generation 1: a commutative admission of one plan.
inline StateTransition admissionTransition() {
  StateTransition t = genesisStateTransition();
  t.spec.generation = 1;
  t.spec.parent = kChainParent;
  t.spec.operation = "admission";
  t.spec.commutative = true;
  t.spec.records = {{"Admission", kChainAdmission}, {"DeliveryPlan", kChainPlan}};
  return t;
}

inline Checkpoint chainCheckpoint() {
  Checkpoint c;
  c.apiVersion = "morvak/v1alpha2";
  c.kind = "Checkpoint";
  c.spec = {kChainScope, 1, kChainParent, kChainSnapshot, kChainDigest};
  return c;
}

}  // namespace morvak::delivery::fixture
