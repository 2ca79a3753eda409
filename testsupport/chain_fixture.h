// A scope's chain of generations as tests commit it: each generation a
// snapshot, one delivery run as its child (none at generation 0), the
// transition naming the generation before, a controller attestation of the
// transition and one of the snapshot, signed in-process. Deterministic, so
// every process that builds it gets the same bytes. Header-only and free of
// GoogleTest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "delivery/ledger/runs.h"
#include "delivery/ledger/slots.h"
#include "delivery/ledger/state_chain.h"
#include "delivery/ledger/store.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "platform/context.h"
#include "platform/error.h"
#include "testsupport/state_chain_fixture.h"
#include "testsupport/trust_fixture.h"

namespace morvak::delivery::fixture {

struct ChainGeneration {
  StateSnapshot snapshot;
  std::string snapshotId;
  std::vector<DeliveryRun> children;
  StateTransition transition;
  std::string transitionId;
  std::vector<Attestation> attestations;  // of the transition
  std::vector<Attestation> snapshotAttestations;

  std::vector<const Record*> childRecords() const {
    std::vector<const Record*> out;
    for (const DeliveryRun& c : children) out.push_back(&c);
    return out;
  }
};

// Who signs a chain: the controller key of seed `seed` in `epoch`.
struct ChainSigning {
  std::string epoch;
  char seed = 0;
};

// The signing of SeedTrust's active epoch.
inline ChainSigning activeSigning(const SeedTrust& trust) {
  return {trust.active.epoch, SeedTrust::activeSeed("controller")};
}

// The delivery run generation g (above 0) consists of.
inline DeliveryRun chainRun(const std::string& scope, std::int64_t g) {
  DeliveryRun r;
  r.apiVersion = "morvak/v1alpha2";
  r.kind = std::string(DeliveryRun::kKind);
  const std::string digits = std::to_string(g);
  r.spec = {scope, std::string(64 - digits.size(), 'a') + digits, kChainPlan, kChainSource, {"api/build"}};
  return r;
}

// Takes the identities again after a test changed a generation's snapshot,
// children or transition: the transition names the snapshot and the
// children, and the attestations (none for an empty epoch) cover what the
// generation now holds.
inline void reseal(ChainGeneration& out, const ChainSigning& signing) {
  out.snapshotId = RecordIdentityOf(out.snapshot).value();
  out.transition.spec.snapshot = out.snapshotId;
  out.transition.spec.records = json::List<RecordRef>::Empty();
  for (const DeliveryRun& c : out.children) {
    out.transition.spec.records.push_back({std::string(DeliveryRun::kKind), RecordIdentityOf(c).value()});
  }
  out.transitionId = RecordIdentityOf(out.transition).value();
  out.attestations.clear();
  out.snapshotAttestations.clear();
  if (signing.epoch.empty()) return;
  out.attestations.push_back(
      attest({std::string(StateTransition::kKind), out.transitionId}, "controller", signing.epoch, signing.seed, 1));
  out.snapshotAttestations.push_back(
      attest({std::string(StateSnapshot::kKind), out.snapshotId}, "controller", signing.epoch, signing.seed, 1));
}

// Generation g of scope after the transition parent ("genesis" at 0).
inline ChainGeneration chainGeneration(const std::string& scope, std::int64_t g, const std::string& parent,
                                       const ChainSigning& signing) {
  ChainGeneration out;
  out.snapshot = g == 0 ? genesisSnapshot() : laterSnapshot();
  out.snapshot.spec.scope = scope;
  out.snapshot.spec.generation = g;
  out.snapshot.spec.parent = parent;
  out.transition = g == 0 ? genesisStateTransition() : admissionTransition();
  out.transition.spec.scope = scope;
  out.transition.spec.generation = g;
  out.transition.spec.parent = parent;
  if (g > 0) out.children.push_back(chainRun(scope, g));
  reseal(out, signing);
  return out;
}

// Generations 0..n-1, each the child of the one before. An empty epoch
// leaves every record unattested.
inline std::vector<ChainGeneration> chainOf(const std::string& scope, int n, const ChainSigning& signing) {
  std::vector<ChainGeneration> out;
  std::string parent = "genesis";
  for (int g = 0; g < n; ++g) {
    out.push_back(chainGeneration(scope, g, parent, signing));
    parent = out.back().transitionId;
  }
  return out;
}

// Generations 0..n-1 as chainOf makes them, each snapshot (the genesis one
// too) carrying `items` debt items whose descriptions are `bytes` long: a
// chain of large records, within every bound for items up to 4,096 and
// bytes up to the longest human text.
inline std::vector<ChainGeneration> largeChainOf(const std::string& scope, int n, int items, std::size_t bytes,
                                                 const ChainSigning& signing) {
  std::vector<ChainGeneration> out;
  std::string parent = "genesis";
  for (int g = 0; g < n; ++g) {
    ChainGeneration gen = chainGeneration(scope, g, parent, signing);
    gen.snapshot.spec.debt = json::List<DebtItem>::Empty();
    for (int i = 0; i < items; ++i) {
      const std::string digits = std::to_string(i);
      // Ascending ids; each description of its own generation and item.
      std::string description = "item " + digits + " of generation " + std::to_string(g) + " ";
      while (description.size() < bytes) description += "awaits its rebuild ";
      description.resize(bytes);
      if (description.back() == ' ') description.back() = '.';
      gen.snapshot.spec.debt.push_back({"d" + std::string(5 - digits.size(), '0') + digits, "api", "source",
                                        std::move(description)});
    }
    reseal(gen, signing);
    out.push_back(std::move(gen));
    parent = out.back().transitionId;
  }
  return out;
}

// Stores the snapshot's attestations, then commits the generation.
inline Result<SlotOutcome> commitGeneration(const Store& store, const ChainGeneration& g,
                                            const Context& ctx = Context()) {
  for (const Attestation& a : g.snapshotAttestations) {
    MORVAK_ASSIGN_OR_RETURN(const SlotOutcome put, store.PutAttestation(ctx, a));
    MORVAK_TRY(put.Refused());
  }
  const std::vector<const Record*> children = g.childRecords();
  return CommitTransition(store, ctx, g.transition, g.snapshot, children, g.attestations);
}

}  // namespace morvak::delivery::fixture
