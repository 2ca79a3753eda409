// The world an advisory check is made in, for the tests of artifact
// resolution, compile-and-check and the check verbs: pinned artifacts for
// the compiler policy's executors, that policy anchoring them, a reviewed
// change whose prior state is the projection of a stored snapshot, and the
// publishing of artifacts with their attestations into a store.
// Header-only and free of GoogleTest.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "delivery/compiler/plan.h"
#include "delivery/declarations/artifacts.h"
#include "delivery/declarations/policy.h"
#include "delivery/ledger/state_chain.h"
#include "delivery/ledger/store.h"
#include "delivery/records/attest.h"
#include "platform/context.h"
#include "platform/format.h"
#include "testsupport/compiler_fixture.h"
#include "testsupport/plan_stage_fixture.h"

namespace morvak::delivery::fixture {

// An artifact of the executor digest, with a provenance told apart by tag.
inline TrustedArtifact executorArtifact(std::string digest, std::string status = "pinned", char tag = '1') {
  TrustedArtifact a;
  a.apiVersion = "morvak/v1alpha2";
  a.kind = "TrustedArtifact";
  a.spec.coordinate = "registry.example.com/morvak/runner";
  a.spec.digest = std::move(digest);
  a.spec.provenance = {std::string(40, tag), "acme/runner", "sha256:" + std::string(64, 'c'), std::string(64, tag)};
  a.spec.supportedSchemas = {"morvak/v1alpha2"};
  a.spec.status = std::move(status);
  return a;
}

// The two pinned artifacts of the compiler policy's executors.
inline std::vector<TrustedArtifact> executorArtifacts() {
  return {executorArtifact(kBuildExecutor), executorArtifact(kDeployExecutor)};
}

inline RecordRef refOf(const TrustedArtifact& a) { return RefTo(a).value(); }

// The compiler policy anchoring exactly the artifacts, in ascending identity
// order as the policy's rules want them.
inline Policy anchoringPolicy(const std::vector<TrustedArtifact>& artifacts) {
  Policy p = compilerPolicy();
  std::vector<RecordRef> refs;
  for (const TrustedArtifact& a : artifacts) refs.push_back(refOf(a));
  std::sort(refs.begin(), refs.end(), [](const RecordRef& x, const RecordRef& y) { return x.identity < y.identity; });
  p.spec.trustedArtifacts = json::List<RecordRef>(std::move(refs));
  return p;
}

// Files a record through the store, or the reason it did not converge.
inline Status putRecord(const Store& store, const Record& record) {
  PutRecordResult put = store.PutRecord(Context(), &record);
  if (!put.outcome) return Fail(put.outcome.error());
  return put.outcome->Refused();
}

inline Status putAttestation(const Store& store, const Attestation& attestation) {
  Result<SlotOutcome> outcome = store.PutAttestation(Context(), attestation);
  if (!outcome) return Fail(outcome.error());
  return outcome->Refused();
}

// Files the artifact and, signed by signer, its publisher and
// artifact-signer attestations.
inline Status publishArtifact(const Store& store, const TrustedArtifact& artifact, Signer& signer) {
  MORVAK_TRY(putRecord(store, artifact));
  for (const char* role : {"publisher", "artifact-signer"}) {
    MORVAK_ASSIGN_OR_RETURN(const Attestation a, signer.Sign(refOf(artifact), role));
    MORVAK_TRY(putAttestation(store, a));
  }
  return {};
}

// The reviewed change of the compiler fixture under policy, its prior
// coordinates in the ascending order a snapshot keeps them, so that the
// prior state is exactly a stored snapshot's projection.
inline CompileInput roadChange(const Policy& policy) {
  CompileInput in = reviewedChange(PolicyIdentity(policy).value());
  in.spec.prior.spec.coordinates = {{"api", "1.0.0"}, {"web", "3"}};
  return in;
}

// The snapshot that projects to the input's prior state at its transition.
inline StateSnapshot priorSnapshot(const CompileInput& in) {
  const StateProjectionSpec& p = in.spec.prior.spec;
  StateSnapshot s;
  s.apiVersion = "morvak/v1alpha2";
  s.kind = "StateSnapshot";
  s.spec.scope = p.scope;
  s.spec.generation = p.generation;
  s.spec.parent = std::string(64, '9');
  s.spec.admittedSource = p.admittedSource;
  s.spec.settledSource = p.settledSource;
  s.spec.activePolicy = p.activePolicy;
  s.spec.policyBarrier = p.policyBarrier;
  s.spec.coordinates = p.coordinates;
  s.spec.debt = p.debt;
  s.spec.openSlots = json::List<ArtifactSlot>::Empty();
  s.spec.bindings = json::List<ReleaseBinding>::Empty();
  return s;
}

// The change with a minor bump of api that build takes as its coordinate:
// its plan carries a writeback patch. The policy must be writebackPolicy's.
inline Policy writebackPolicy(Policy policy) {
  for (auto& a : policy.spec.actions) {
    if (a.id != "build") continue;
    a.outputs.push_back({"image", "digest", "provider", "artifact", true, true, false, 0, 0, 0});
    a.inputs.push_back({"version", "semver", "coordinate", "coordinate", true, true, false, 0, 0, 0});
  }
  return policy;
}
inline CompileInput writebackChange(const Policy& policy) {
  CompileInput in = roadChange(policy);
  for (Catalog* c : {&in.spec.base, &in.spec.head}) {
    for (auto& component : c->spec.components) {
      if (component.id == "api") component.bump = "minor";
    }
  }
  in.spec.changes = {change("services/api/a")};
  return in;
}

// The change under a pending policy barrier: its plan is not admission-ready.
inline CompileInput blockedChange(const Policy& policy) {
  CompileInput in = roadChange(policy);
  in.spec.prior.spec.policyBarrier = std::string(64, '7');
  return in;
}

// The change with a head catalog the compiler refuses (a component that
// owns no path), its subject and prior state still valid.
inline CompileInput refusedChange(const Policy& policy) {
  CompileInput in = roadChange(policy);
  in.spec.head.spec.components[0].owns = json::List<std::string>::Empty();
  return in;
}

}  // namespace morvak::delivery::fixture
