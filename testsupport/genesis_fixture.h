// One scope's genesis as tests import it: trust with planner, plan-signer
// and controller keys (the seeded keys of trust_fixture.h, which are also
// the seeded role keys the real-key custody signer holds), the policy, two
// observations and two trusted artifacts, the candidate naming them all and
// its planner and plan-signer attestations, signed in-process.
// Deterministic, so every process that builds it gets the same bytes.
// Header-only and free of GoogleTest.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "delivery/declarations/artifacts.h"
#include "delivery/declarations/policy.h"
#include "delivery/ledger/genesis.h"
#include "delivery/ledger/genesis_import.h"
#include "delivery/ledger/observation.h"
#include "delivery/ledger/state_chain.h"
#include "delivery/records/attest.h"
#include "delivery/records/digest.h"
#include "delivery/records/record.h"
#include "delivery/records/verifier.h"
#include "testsupport/check_fixture.h"
#include "testsupport/policy_fixture.h"
#include "testsupport/seeds.h"
#include "testsupport/trust_fixture.h"

namespace morvak::delivery::fixture {

inline const std::string kGenesisSource = "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c";

struct GenesisWorld {
  SeedTrust trust{{"planner", "plan-signer", "controller"}};
  Verifier verifier = NewVerifier(trust.bundle).value();
  // In canonical order: a genesis names the policy's record identity, which
  // must be the content identity every compile names.
  Policy policy = canonicalPolicy(policyFixture());
  std::vector<Observation> observations;
  std::vector<TrustedArtifact> artifacts;
  GenesisCandidate candidate;
  std::string candidateId;
  std::vector<Attestation> attestations;  // planner, then plan-signer

  GenesisWorld() {
    Observation second = observationFixture();
    second.spec.evidence = std::string(64, '8');
    observations = {observationFixture(), second};
    TrustedArtifact other = seedArtifact("pinned");
    other.spec.coordinate = "registry.example.com/morvak/builder";
    artifacts = {seedArtifact("pinned"), other};

    candidate.apiVersion = "morvak/v1alpha2";
    candidate.kind = std::string(GenesisCandidate::kKind);
    GenesisCandidateSpec& c = candidate.spec;
    c.scope = kScope;
    c.catalog = {"RepositoryCatalog", std::string(64, '1')};
    c.policy = RefTo(policy).value();
    c.source = kGenesisSource;
    c.trustBundle = RefTo(trust.bundle).value();
    c.artifacts = ascending(artifacts);
    c.observations = ascending(observations);
    c.cursors = {CoordinateCursor{"api", "1.4.0"}, CoordinateCursor{"web", "2.0.1"}};
    c.debt = {DebtItem{"d1", "api", "source", "pending review"}};
    reseal();
  }

  // Takes the candidate's identity again after a test changed it, and signs
  // the planner and plan-signer attestations over it in the active epoch.
  void reseal() {
    candidateId = RecordIdentityOf(candidate).value_or("");
    attestations = {attestAs("planner"), attestAs("plan-signer")};
  }

  RecordRef candidateRef() const { return {std::string(GenesisCandidate::kKind), candidateId}; }

  // An attestation of the candidate by the active key of role.
  Attestation attestAs(const std::string& role) const {
    return attest(candidateRef(), role, trust.active.epoch, SeedTrust::activeSeed(role), defaultTerm(role));
  }

  // What importing the candidate must store, member by member: the genesis
  // state, the transition to it, the checkpoint of that head.
  StateSnapshot expectedSnapshot() const {
    const GenesisCandidateSpec& c = candidate.spec;
    StateSnapshot s;
    s.apiVersion = "morvak/v1alpha2";
    s.kind = "StateSnapshot";
    s.spec = {c.scope,   0,       "genesis", c.source, c.source, c.policy.identity, "none",
              c.cursors, c.debt,  json::List<ArtifactSlot>::Empty(), json::List<ReleaseBinding>::Empty()};
    return s;
  }
  StateTransition expectedTransition() const {
    const GenesisCandidateSpec& c = candidate.spec;
    StateTransition t;
    t.apiVersion = "morvak/v1alpha2";
    t.kind = "StateTransition";
    t.spec = {c.scope, 0, "genesis", "genesis", false, json::List<RecordRef>::Empty(),
              RecordIdentityOf(expectedSnapshot()).value_or(""), c.source, c.source, c.policy.identity};
    return t;
  }
  Checkpoint expectedCheckpoint() const {
    const StateTransition t = expectedTransition();
    const std::string transitionId = RecordIdentityOf(t).value_or("");
    Checkpoint k;
    k.apiVersion = "morvak/v1alpha2";
    k.kind = "Checkpoint";
    k.spec = {t.spec.scope, 0, transitionId, t.spec.snapshot,
              ChainDigest("genesis", t.spec.scope, 0, transitionId).value_or("")};
    return k;
  }

  // The import's input, signing with signer.
  GenesisImport input(Signer* signer) const {
    GenesisImport in;
    in.Candidate = candidate;
    in.Policy = policy;
    in.TrustBundle = trust.bundle;
    in.Verifier = verifier;
    in.Signer = signer;
    in.Observations = observations;
    in.Artifacts = artifacts;
    return in;
  }

  template <class T>
  static json::List<RecordRef> ascending(const std::vector<T>& records) {
    std::vector<RecordRef> refs;
    for (const T& r : records) refs.push_back(RefTo(r).value());
    std::sort(refs.begin(), refs.end(), [](const RecordRef& a, const RecordRef& b) {
      return a.kind != b.kind ? a.kind < b.kind : a.identity < b.identity;
    });
    return json::List<RecordRef>(std::move(refs));
  }
};

}  // namespace morvak::delivery::fixture
