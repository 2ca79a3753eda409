/*
 * Writes one generation of a scope's chain and reads it back. The commit path encodes the
 * transition to learn its identity, then puts the snapshot, the children, the attestations and the
 * transition in that order, and appends the identity to the slot last; a failed step returns at
 * once, so the slot append is reached only after the others succeeded. The read path runs the
 * other way, from slot key to occupant to record, and ends by comparing the record's own claim
 * with the slot asked for. Nothing is kept between calls except what the store holds.
 */
#include "delivery/ledger/slots.h"

#include <string>
#include <utility>
#include <vector>

#include "delivery/backend/backend.h"
#include "delivery/ledger/store_internal.h"
#include "delivery/records/key.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// A write that found or made its key divergent fails the commit.
Status settled(const Result<SlotOutcome>& outcome) {
  // The put itself may fail, or it may succeed with an outcome that reports a refusal; both become
  // the same failed Status.
  if (!outcome) return Fail(outcome.error());
  return outcome->Refused();
}

// Kind and identity must both match. A template because one caller passes a json::List and the
// other a std::vector.
template <class Refs>
bool names(const Refs& refs, const RecordRef& ref) {
  for (const RecordRef& r : refs) {
    if (r.kind == ref.kind && r.identity == ref.identity) return true;
  }
  return false;
}

// Every child is stored before either membership test, so a refused commit
// still leaves each child durable for the rerun.
Status persistChildren(const Store& store, const Context& ctx, const json::List<RecordRef>& refs,
                       std::span<const Record* const> children) {
  std::vector<RecordRef> stored;
  stored.reserve(children.size());
  for (const Record* child : children) {
    PutRecordResult put = store.PutRecord(ctx, child);
    MORVAK_TRY(settled(put.outcome));
    stored.push_back({std::move(put.kind), std::move(put.identity)});
  }
  // The two loops together demand the same set on both sides, not the same count: a child given
  // twice passes if it is referenced once.
  for (const RecordRef& ref : refs) {
    if (!names(stored, ref)) {
      return Failf("referenced child %s/%s was not supplied for durable storage", ref.kind, ref.identity);
    }
  }
  for (const RecordRef& s : stored) {
    if (!names(refs, s)) {
      return Failf("child %s/%s is not referenced by the record being committed", s.kind, s.identity);
    }
  }
  return {};
}

Status persistAttestations(const Store& store, const Context& ctx, std::string_view kind, std::string_view identity,
                           std::span<const Attestation> attestations) {
  for (const Attestation& a : attestations) {
    const RecordRef& payload = a.spec.payload;
    // Tested before the put, so a mismatched attestation is not written, though those ahead of it
    // in the span already are.
    if (payload.kind != kind || payload.identity != identity) {
      return Failf("attestation covers %s/%s, not %s/%s", payload.kind, payload.identity, kind, identity);
    }
    MORVAK_TRY(settled(store.PutAttestation(ctx, a)));
  }
  return {};
}

}  // namespace

Result<SlotOutcome> CommitTransition(const Store& store, const Context& ctx, const StateTransition& transition,
                                     const StateSnapshot& snapshot, std::span<const Record* const> children,
                                     std::span<const Attestation> attestations) {
  // Encoding comes before the first write, so a transition that cannot be encoded leaves the store
  // untouched.
  MORVAK_ASSIGN_OR_RETURN(const EncodedRecord encoded, EncodeRecord(&transition));
  const std::string& identity = encoded.identity;

  PutRecordResult snap = store.PutRecord(ctx, &snapshot);
  MORVAK_TRY(settled(snap.outcome));
  const StateTransitionSpec& spec = transition.spec;
  // The identity compared here comes from the put, so a snapshot that does not match has already
  // been stored.
  if (spec.snapshot != snap.identity) {
    return Failf("transition names snapshot %s but was given %s", spec.snapshot, snap.identity);
  }
  MORVAK_TRY(persistChildren(store, ctx, spec.records, children));
  MORVAK_TRY(persistAttestations(store, ctx, transition.recordKind(), identity, attestations));
  MORVAK_TRY(settled(store.PutRecord(ctx, &transition).outcome));

  // Only now may the slot name the transition: everything it leads to is
  // stored.
  MORVAK_ASSIGN_OR_RETURN(const std::string key, TransitionSlotKey(spec.scope, spec.generation));
  // Not passed through settled(), unlike the puts above: a divergent slot goes back to the caller
  // as an outcome.
  return appendConvergent(store.backend(), ctx, key, identity, identity);
}

Result<SlotTransition> ReadIdentifiedTransitionSlot(const Store& store, const Context& ctx, std::string_view scope,
                                                    std::int64_t generation) {
  MORVAK_ASSIGN_OR_RETURN(const std::string key, TransitionSlotKey(scope, generation));
  MORVAK_ASSIGN_OR_RETURN(std::string occupant, readSlot(store.backend(), ctx, key));
  MORVAK_ASSIGN_OR_RETURN(std::unique_ptr<Record> record,
                          store.GetRecord(ctx, StateTransition::kKind, occupant));
  // GetRecord has proven the kind, and that the record's identity is the
  // occupant.
  SlotTransition out{std::move(static_cast<StateTransition&>(*record)), std::move(occupant)};
  const StateTransitionSpec& spec = out.transition.spec;
  // Catches a genuine transition filed under the wrong slot, such as generation 1's identity
  // appended to slot 2.
  if (spec.scope != scope || spec.generation != generation) {
    return Fail(backend::Errorf("get", key, backend::Kind::kCorrupt, "transition claims %s/%d", spec.scope,
                                spec.generation));
  }
  return out;
}

Result<StateTransition> ReadTransitionSlot(const Store& store, const Context& ctx, std::string_view scope,
                                           std::int64_t generation) {
  MORVAK_ASSIGN_OR_RETURN(SlotTransition slot, ReadIdentifiedTransitionSlot(store, ctx, scope, generation));
  return std::move(slot.transition);
}

}  // namespace morvak::delivery
