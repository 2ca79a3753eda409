// The convergent primitives under the record store, shared by the store
// and the transition slots: every write and read of the ledger goes through
// them, over any backend.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "delivery/backend/backend.h"
#include "delivery/ledger/store.h"
#include "delivery/records/attest.h"
#include "delivery/records/verifier.h"
#include "platform/context.h"
#include "platform/error.h"

namespace morvak::delivery {

// The one value key holds: every version byte-equal, no delete marker (that
// is "corrupt" whatever divergence is). Differing versions fail with the
// given divergence kind, "corrupt" or "conflict". The backend's failures
// pass unchanged.
Result<std::string> readConvergentBytes(backend::Backend& backend, const Context& ctx, std::string_view key,
                                        backend::Kind divergence);

// Makes key resolve to value: appends unless it already does, then reads
// back. identity names the value in the outcome. A divergent key, found
// before or made by this append, is reported in the outcome's Conflict.
Result<SlotOutcome> appendConvergent(backend::Backend& backend, const Context& ctx, std::string_view key,
                                     std::string_view identity, std::string_view value);

// The digest a slot key holds; anything else stored there is "corrupt".
Result<std::string> readSlot(backend::Backend& backend, const Context& ctx, std::string_view key);

// value when it is a full nonzero lowercase SHA-256 digest, else
// "an unreadable occupant".
std::string occupantIdentity(std::string_view value);

// One stored attestation of the record per role, in role order: the
// trust's active epoch's, else the first retained epoch's (ascending) that
// holds one; revoked epochs are never read. "no %s attestation for %s/%s"
// when no epoch holds one; any other read failure unchanged. Nothing is
// verified here.
Result<std::vector<Attestation>> fetchAttestations(const Store& store, const Context& ctx, std::string_view kind,
                                                   std::string_view identity, const std::vector<std::string>& roles,
                                                   const Verifier& trust);

}  // namespace morvak::delivery
