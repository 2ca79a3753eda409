// A scope's generation slots: slot g holds only the identity of the one
// StateTransition that happened at generation g. A commit stores the
// transition's snapshot, children, attestations and record first, each as a
// convergent append, and only then fills the slot, so a filled slot always
// names what is already stored.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "delivery/ledger/state_chain.h"
#include "delivery/ledger/store.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "platform/context.h"
#include "platform/error.h"

namespace morvak::delivery {

// Stores snapshot, children (exactly the records transition.spec.records
// names), the transition's attestations and the transition, then appends
// the transition's identity to its generation slot. The outcome is the
// slot's: a slot that already named another transition is divergent
// afterwards and reported in Refused(), with no error. A divergent object
// or attestation key met on the way is the error. The first failure ends
// the commit and leaves what was written stored; running the same commit
// again converges on it. Neither parent, scope, generation, roles nor the
// slot's previous occupant are checked here.
Result<SlotOutcome> CommitTransition(const Store& store, const Context& ctx, const StateTransition& transition,
                                     const StateSnapshot& snapshot, std::span<const Record* const> children,
                                     std::span<const Attestation> attestations);

// The transition slot (scope, generation) names, proven to belong to it. An
// empty slot and a slot whose transition record is not stored both fail
// "absent", a divergent slot "conflict", anything else damaged "corrupt".
Result<StateTransition> ReadTransitionSlot(const Store& store, const Context& ctx, std::string_view scope,
                                           std::int64_t generation);

// A transition read from its slot with its identity, which the slot holds
// and the read has proven against the record's bytes.
struct SlotTransition {
  StateTransition transition;
  std::string identity;
};

// ReadTransitionSlot with the identity too, so a caller need not encode the
// record again to learn it. The same failures.
Result<SlotTransition> ReadIdentifiedTransitionSlot(const Store& store, const Context& ctx, std::string_view scope,
                                                    std::int64_t generation);

}  // namespace morvak::delivery
