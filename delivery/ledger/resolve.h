// The trusted artifact registry of a policy, resolved from the store: every
// artifact the policy anchors, read with the attestations its kind requires
// and proven under the caller's trust.
#pragma once

#include "delivery/declarations/artifacts.h"
#include "delivery/declarations/policy.h"
#include "delivery/ledger/store.h"
#include "delivery/records/verifier.h"
#include "platform/context.h"
#include "platform/error.h"

namespace morvak::delivery {

// Reads each anchor of policy.spec.trustedArtifacts in list order and, per
// role its kind requires, the attestation of trust's active epoch, else of
// the first retained epoch (ascending) that holds one; revoked epochs are
// never asked. Only once every anchor and attestation has been read are
// they proven (BuildTrustedArtifactRegistry, whose failure is returned
// unchanged), so a missing record anywhere in the list is reported before
// an earlier anchor's proof fails. A policy without anchors gives an empty
// registry and reads nothing. The store's writer rule plays no part.
// Failures: "policy anchors trusted artifact %s, which was never published",
// "policy anchors a %s as a trusted artifact", "no %s attestation for
// %s/%s"; any other storage failure unchanged.
Result<TrustedArtifactRegistry> ResolveTrustedArtifactRegistry(const Store& store, const Context& ctx,
                                                               const Policy& policy, const Verifier& trust);

}  // namespace morvak::delivery
