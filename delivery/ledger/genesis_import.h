// Starting a delivery scope: an attested genesis candidate and the records
// it names are proven against one another before anything is written, then
// stored, and the scope's generation 0 is attested as controller and
// committed, with a checkpoint record of that head. Nothing is rolled back:
// every write is a convergent append, so a failed import runs again, and
// one that failed after its commit (at the checkpoint) runs again to its
// end: a generation 0 holding exactly the transition it commits, with this
// candidate stored and that transition's controller attestation proven by
// this import's trust, does not stop it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "delivery/declarations/artifacts.h"
#include "delivery/declarations/catalog.h"
#include "delivery/declarations/policy.h"
#include "delivery/ledger/genesis.h"
#include "delivery/ledger/observation.h"
#include "delivery/ledger/state_chain.h"
#include "delivery/ledger/store.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "delivery/records/verifier.h"
#include "platform/context.h"
#include "platform/error.h"

namespace morvak::delivery {

// What one import starts from, filled by the caller and only read here.
struct GenesisImport {
  GenesisCandidate Candidate;
  delivery::Policy Policy;            // the DeliveryPolicy the candidate names
  delivery::TrustBundle TrustBundle;  // the bundle the candidate names
  // Built by the caller from TrustBundle (never compared with it here): it
  // proves the candidate's attestations and the minted ones and becomes the
  // store's writer rule.
  delivery::Verifier Verifier;
  // Attests the genesis snapshot and transition as controller, in the
  // verifier's active epoch; not owned.
  delivery::Signer* Signer = nullptr;
  std::vector<Observation> Observations;
  std::vector<TrustedArtifact> Artifacts;
};

// Refuses a genesis no plan could build on, before anything is read or
// written: a policy whose record identity is not its content identity
// (validateGenesisPolicy), and cursors or debt the genesis snapshot's rules
// refuse ("identifying genesis snapshot: %w"). ImportGenesis makes these
// checks after the supplied records are proven and before its first write;
// a caller may make them before it opens a store.
Status CheckGenesisBuildable(const GenesisCandidate& candidate, const delivery::Policy& policy);

// Whether the first plan check of the scope this candidate starts can
// compile at all: the change every scope can take first, an empty one on the
// genesis state (base and head catalog, no changed file, every projection
// file as its cursor renders it, the source commit as base and reviewed
// head), compiled under policy by the compiler itself. Its refusal is the
// compiler's, unchanged, so no rule a compile holds a prior state, a policy
// or a catalog to is left for the first plan check to find. The genesis
// state is the one ImportGenesis builds: CheckGenesisBuildable first.
Status CheckGenesisCompiles(const GenesisCandidate& candidate, const Catalog& catalog, const delivery::Policy& policy);

// The least maxPlanBytes and maxViewBytes that leave the scope room for a
// change of one file: the sizes of the empty change's plan and view (as
// CheckGenesisCompiles compiles it, with the policy's two byte limits at
// their ceilings) under the longest subject the rules allow, the plan's
// with one changed-file entry of the longest path added. Fails as that
// compile does. They leave room, too, for the change that raises them: a
// change of one file of the longest path below the policy's first
// authority prefix, compiled in the same way (its stages, their executors
// anchored by stand-ins of an artifact identity's length, and its policy
// snapshot included), of each change shape; where it compiles, each value
// is at least what its largest plan and view take, and the plan's at least
// the work budget its compile needs. Where it does not (no authority
// prefix, or no stage that may change the policy), the room is the first.
struct GenesisRoom {
  std::int64_t planBytes = 0;
  std::int64_t viewBytes = 0;
};
Result<GenesisRoom> LeastGenesisRoom(const GenesisCandidate& candidate, const Catalog& catalog,
                                     const delivery::Policy& policy);

// Every rule `genesis plan` holds a candidate and the catalog and policy it
// names to, in its order, so that `genesis attest` and `genesis import`
// hold them to the same before any signer runs: the two records are the ones
// the candidate names; the policy in canonical order (validateGenesisPolicy);
// the cursors fit the catalog ("the cursors do not fit the catalog: %w");
// the debt in order ("the debt does not fit the genesis snapshot: %w"); the
// catalog a base catalog of the policy ("the catalog does not fit the
// policy: %w"); CheckGenesisBuildable; one executor a provider
// (ProviderExecutors); CheckGenesisCompiles and LeastGenesisRoom ("the
// genesis cannot be built on: %w"); and both byte limits at least that
// room ("<limit> <value> leaves no room for a change of one file: at least
// <room>"). The scope against a trust bundle is validateCandidateScope's.
Status CheckGenesisCandidate(const GenesisCandidate& candidate, const Catalog& catalog,
                             const delivery::Policy& policy);

// The genesis state this candidate gives, with the two controller
// attestations of its snapshot and transition, made and proven.
struct PreparedGenesis {
  StateSnapshot snapshot;
  std::string snapshotId;
  StateTransition transition;
  std::string transitionId;
  Attestation snapshotAttestation;
  Attestation transitionAttestation;
};

// Every check of ImportGenesis that needs no store, with its failures and
// in its order, the generation-0 slot's left out: the verifier's scope, the
// candidate's attestations and required roles, the supplied records against
// the candidate's references, CheckGenesisBuildable, and the signer's epoch
// against the verifier's (CheckSignerBinding). ImportGenesis makes them
// again; a caller makes them before it opens or creates a store, so a
// refused import leaves none behind.
Status CheckGenesisInputs(std::span<const Attestation> attestations, const GenesisImport& in);

// The genesis state of inputs CheckGenesisInputs passed, with both
// controller signatures made and proven ("attesting genesis snapshot: %w",
// "the genesis snapshot attestation does not verify: %w", and the same of
// the transition). ImportGenesis asks for them before its first write; a
// caller asks before it creates a store, so a signer that fails leaves none.
Result<PreparedGenesis> SignGenesis(const GenesisImport& in);

// The generation-0 slot of the candidate's scope as ImportGenesis reads it
// first: empty, or holding what this very import commits. A caller checks
// it before SignGenesis when it has a store already, so that no signature is
// asked for a scope that is taken.
Status CheckGenesisSlot(const Context& ctx, const Store& store, const GenesisImport& in);

// True when both lists hold the same references equally often, in any order.
bool recordRefsMatch(std::span<const RecordRef> a, std::span<const RecordRef> b);

// Imports in.Candidate as generation 0 of its scope through store (its own
// writer rule, if any, is replaced by in.Verifier's). A generation 0 that
// this very import did not commit refuses the import; a vacant one (its
// version directory made, no version linked in) is empty to it. Every check
// of the supplied records and attestations, and both controller signatures,
// come before the first write; a later failure leaves what was written.
// Storage failures keep their kind. The result names the candidate,
// transition and checkpoint as they were stored; it is neither validated nor
// stored.
Result<Genesis> ImportGenesis(const Context& ctx, const Store& store, std::span<const Attestation> attestations,
                              const GenesisImport& in);

// ImportGenesis of inputs CheckGenesisInputs passed, with what
// SignGenesis(in) gave: the slot is read again, and nothing else is checked
// or signed before the writes.
Result<Genesis> ImportPreparedGenesis(const Context& ctx, const Store& store, std::span<const Attestation> attestations,
                                      const GenesisImport& in, const PreparedGenesis& prepared);

}  // namespace morvak::delivery
