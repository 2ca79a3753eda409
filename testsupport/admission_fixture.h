// Admission, settlement and recovery records for tests: an effectful
// admission through a merge commit and a no-effect one, an applied and a
// recovered settlement, and a recovery record of each verb in the shape that
// verb requires. Each passes its record rules; the identities they name come
// from the state-chain fixture. Header-only and free of GoogleTest, so the
// fuzz seeds use it too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "delivery/ledger/admission.h"
#include "testsupport/state_chain_fixture.h"

namespace morvak::delivery::fixture {

inline const std::string kAdmitPriorState(64, '9');   // the prior state of a step
inline const std::string kAdmitBase(40, 'a');         // merge base commit
inline const std::string kAdmitHead(40, 'b');         // reviewed head commit
inline const std::string kAdmitResult(40, 'c');       // merge result commit
inline const std::string kAdmitTree(40, 'd');         // merge result tree
inline const std::string kAdmitCompletion(64, 'a');   // a completion receipt record
inline const std::string kAdmitObservation(64, 'b');  // an observation record
inline const std::string kAdmitRecovery(64, 'c');     // a recovery record
inline const std::string kAdmitSuccessor(64, 'd');    // a successor scope's state
inline const std::string kAdmitIncident(64, 'e');     // an incident

// Generation 1's admission of the chain's plan: a merge commit that moves two
// components.
inline Admission effectfulAdmission() {
  Admission a;
  a.apiVersion = "morvak/v1alpha2";
  a.kind = "Admission";
  a.spec.scope = kChainScope;
  a.spec.plan = kChainPlan;
  a.spec.priorState = kAdmitPriorState;
  a.spec.merge = {"acme/shop", "main",      42,         "merge-commit", kAdmitBase, kAdmitHead,
                  kAdmitResult, kAdmitTree, kChainPlan, "alice",        "bob"};
  a.spec.allocations = {{"api", "semver", "1.3.9", "1.4.0"}, {"web", "counter", "7", "8"}};
  a.spec.snapshot = kChainSnapshot;
  a.spec.effectful = true;
  a.spec.policyChange = true;
  return a;
}

// A fast-forward of the reviewed head that allocates nothing.
inline Admission noEffectAdmission() {
  Admission a = effectfulAdmission();
  a.spec.merge.strategy = "fast-forward";
  a.spec.merge.resultCommit = kAdmitHead;
  a.spec.allocations = json::List<CoordinateAllocation>::Empty();
  a.spec.effectful = false;
  a.spec.policyChange = false;
  return a;
}

// The chain's admission applied: a completion, one manifest, one observation,
// one debt item left, a policy activated.
inline Settlement appliedSettlement() {
  Settlement s;
  s.apiVersion = "morvak/v1alpha2";
  s.kind = "Settlement";
  s.spec.scope = kChainScope;
  s.spec.admission = kChainAdmission;
  s.spec.outcome = "applied";
  s.spec.completion = kAdmitCompletion;
  s.spec.recovery = "none";
  s.spec.manifests = {{"ReleaseManifest", kChainManifest}};
  s.spec.observations = {{"Observation", kAdmitObservation}};
  s.spec.snapshot = kChainSnapshot;
  s.spec.settledSource = kChainSource;
  s.spec.activatesPolicy = kChainPolicy;
  s.spec.debt = {{"d1", "api", "postcondition", "smoke test pending"}};
  return s;
}

// The chain's admission closed by a recovery record, with empty lists.
inline Settlement recoveredSettlement() {
  Settlement s = appliedSettlement();
  s.spec.outcome = "recovered";
  s.spec.completion = "none";
  s.spec.recovery = kAdmitRecovery;
  s.spec.manifests = json::List<RecordRef>::Empty();
  s.spec.observations = json::List<RecordRef>::Empty();
  s.spec.activatesPolicy = "none";
  s.spec.debt = json::List<DebtItem>::Empty();
  return s;
}

// The five recovery verbs.
inline std::vector<std::string> recoveryVerbs() {
  return {"acknowledge-source", "refuse-effects", "import-effects", "settle-partial", "supersede"};
}

// A recovery record by the verb in that verb's shape; the other members stay
// those of a plain acknowledgement, one observation included.
inline RecoveryRecord recoveryRecord(std::string_view verb) {
  RecoveryRecord r;
  r.apiVersion = "morvak/v1alpha2";
  r.kind = "RecoveryRecord";
  r.spec.scope = kChainScope;
  r.spec.verb = std::string(verb);
  r.spec.priorState = kAdmitPriorState;
  r.spec.admission = "none";
  r.spec.reason = "";
  r.spec.incident = "none";
  r.spec.operator_ = "carol";
  r.spec.source = kChainSource;
  r.spec.observations = {{"Observation", kAdmitObservation}};
  r.spec.manifests = json::List<RecordRef>::Empty();
  r.spec.successor = "none";
  r.spec.debt = json::List<DebtItem>::Empty();
  if (verb == "refuse-effects") {
    r.spec.admission = kChainAdmission;
    r.spec.reason = "backend-loss";
    r.spec.debt = {{"d1", "api", "postcondition", "effects refused"}};
  } else if (verb == "import-effects") {
    r.spec.admission = kChainAdmission;
    r.spec.reason = "other";
    r.spec.incident = kAdmitIncident;
    r.spec.manifests = {{"ReleaseManifest", kChainManifest}};
  } else if (verb == "settle-partial") {
    r.spec.admission = kChainAdmission;
    r.spec.reason = "signer-loss";
    r.spec.observations = json::List<RecordRef>::Empty();
  } else if (verb == "supersede") {
    r.spec.reason = "scope-freeze";
    r.spec.successor = kAdmitSuccessor;
  }
  return r;
}

}  // namespace morvak::delivery::fixture
