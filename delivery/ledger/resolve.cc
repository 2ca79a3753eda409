/*
 * Builds the registry of trusted artifacts that a policy anchors. Each anchored record is read
 * from the store, its attestations are fetched for the signer roles of the artifact kind, and the
 * builder gets both along with the policy. The first failure ends the resolve, so no partial
 * registry comes back.
 */
#include "delivery/ledger/resolve.h"

#include <string>
#include <utility>
#include <vector>

#include "delivery/backend/backend.h"
#include "delivery/ledger/store_internal.h"
#include "platform/format.h"

namespace morvak::delivery {
Result<TrustedArtifactRegistry> ResolveTrustedArtifactRegistry(const Store& store, const Context& ctx,
                                                               const Policy& policy, const Verifier& trust) {
  const json::List<RecordRef>& anchors = policy.spec.trustedArtifacts;
  json::List<TrustedArtifact> artifacts = json::List<TrustedArtifact>::Empty();
  AttestationsByIdentity attestations;
  artifacts.reserve(anchors.size());
  // Each record read is proven to be of its anchor's identity.
  std::vector<std::string> identities;
  identities.reserve(anchors.size());
  const std::vector<std::string> roles = RequiredSignerRoles(TrustedArtifact::kKind);
  for (const RecordRef& anchor : anchors) {
    Result<std::unique_ptr<Record>> record = store.GetRecord(ctx, anchor.kind, anchor.identity);
    if (!record) {
      // Only absence is reworded to name the anchor; other store errors pass through unchanged.
      if (backend::IsAbsent(record.error())) {
        return Failf("policy anchors trusted artifact %s, which was never published", anchor.identity);
      }
      return Fail(std::move(record).error());
    }
    auto* artifact = dynamic_cast<TrustedArtifact*>(record->get());
    // The kind read comes from the anchor, so the record may be of another type.
    if (artifact == nullptr) return Failf("policy anchors a %s as a trusted artifact", (*record)->recordKind());
    // Pushed together with its identity, so index i means the same anchor in both lists.
    artifacts.push_back(std::move(*artifact));
    identities.push_back(anchor.identity);
    MORVAK_ASSIGN_OR_RETURN(std::vector<Attestation> held,
                            fetchAttestations(store, ctx, anchor.kind, anchor.identity, roles, trust));
    // A repeated identity would replace its entry here, yet add a second element to both lists.
    attestations.insert_or_assign(anchor.identity, std::move(held));
  }
  return BuildIdentifiedTrustedArtifactRegistry(trust, artifacts, identities, &attestations, policy);
}

}  // namespace morvak::delivery
