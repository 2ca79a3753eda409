/*
 * Turns the artifacts that a policy anchors into a trusted registry. Each anchor, in policy order,
 * is loaded from the store as a record, moved into a list, and given one attestation per required
 * signer role, filed under the anchor's identity. The list, the attestations, the verifier and the
 * policy then go together to BuildTrustedArtifactRegistry. The first failure ends the whole
 * resolution, so no partial registry is returned.
 */
#include "delivery/resolve.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "delivery/backend/backend.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// One attestation per role, in role order. The retained epochs are listed
// only when an active attestation is missing.
Result<std::vector<Attestation>> fetchAttestations(const Store& store, const Context& ctx, std::string_view kind,
                                                   std::string_view identity, const std::vector<std::string>& roles,
                                                   const Verifier& trust) {
  std::vector<Attestation> held;
  held.reserve(roles.size());
  std::optional<std::vector<std::string>> retained;
  for (const std::string& role : roles) {
    Result<Attestation> got = store.GetAttestation(ctx, kind, identity, role, trust.ActiveEpoch());
    if (!got && backend::IsAbsent(got.error())) {
      // Filled at most once per call, on the first role that lacks an active attestation, and
      // reused for later roles.
      if (!retained) retained = trust.RetainedEpochs();
      for (const std::string& epoch : *retained) {
        got = store.GetAttestation(ctx, kind, identity, role, epoch);
        // Only absence moves on to the next epoch. Another error stops the search, so a store
        // failure is not reported as a missing attestation.
        if (got || !backend::IsAbsent(got.error())) break;
      }
    }
    if (!got) {
      if (backend::IsAbsent(got.error())) return Failf("no %s attestation for %s/%s", role, kind, identity);
      return Fail(std::move(got).error());
    }
    held.push_back(*std::move(got));
  }
  return held;
}

}  // namespace

Result<TrustedArtifactRegistry> ResolveTrustedArtifactRegistry(const Store& store, const Context& ctx,
                                                               const Policy& policy, const Verifier& trust) {
  const json::List<RecordRef>& anchors = policy.spec.trustedArtifacts;
  json::List<TrustedArtifact> artifacts = json::List<TrustedArtifact>::Empty();
  AttestationsByIdentity attestations;
  artifacts.reserve(anchors.size());
  const std::vector<std::string> roles = RequiredSignerRoles(TrustedArtifact::kKind);
  for (const RecordRef& anchor : anchors) {
    Result<std::unique_ptr<Record>> record = store.GetRecord(ctx, anchor.kind, anchor.identity);
    if (!record) {
      if (backend::IsAbsent(record.error())) {
        return Failf("policy anchors trusted artifact %s, which was never published", anchor.identity);
      }
      return Fail(std::move(record).error());
    }
    // The record's dynamic type decides here, whatever anchor.kind says. The pointer borrows from
    // record, which stays the owner.
    auto* artifact = dynamic_cast<TrustedArtifact*>(record->get());
    if (artifact == nullptr) return Failf("policy anchors a %s as a trusted artifact", (*record)->recordKind());
    artifacts.push_back(std::move(*artifact));
    MORVAK_ASSIGN_OR_RETURN(std::vector<Attestation> held,
                            fetchAttestations(store, ctx, anchor.kind, anchor.identity, roles, trust));
    // An identity anchored twice keeps only its later set here, while artifacts holds both
    // entries.
    attestations.insert_or_assign(anchor.identity, std::move(held));
  }
  return BuildTrustedArtifactRegistry(trust, artifacts, &attestations, policy);
}

}  // namespace morvak::delivery
