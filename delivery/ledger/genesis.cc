#include "delivery/ledger/genesis.h"

#include <string>

#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// A valid reference to a record of exactly the wanted kind.
Status validateRefOfKind(std::string_view label, const RecordRef& ref, std::string_view wanted,
                         std::string_view wrongKind) {
  MORVAK_TRY(validateRecordRef(label, ref.kind, ref.identity));
  if (ref.kind != wanted) return Failf("%s must be %s", wrongKind, wanted);
  return {};
}

Status validateRefOfKind(std::string_view label, const RecordRef& ref, std::string_view wanted) {
  return validateRefOfKind(label, ref, wanted, label);
}

constexpr std::int64_t kMaxGenesisRefs = kHardLimits.maxComponents;

}  // namespace

Status GenesisCandidate::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateIdentifier("genesis scope", spec.scope));
  MORVAK_TRY(validateRefOfKind("genesis catalog", spec.catalog, "RepositoryCatalog"));
  MORVAK_TRY(validateRefOfKind("genesis policy", spec.policy, "DeliveryPolicy"));
  MORVAK_TRY(validateGitObject("genesis source", spec.source));
  MORVAK_TRY(validateRefOfKind("genesis trustBundle", spec.trustBundle, "TrustBundle", "genesis trust bundle"));

  const auto& artifacts = spec.artifacts;
  if (artifacts.is_null()) return Failf("genesis artifacts must be an explicit array");
  // The count comes before any reference is looked at.
  if (static_cast<std::int64_t>(artifacts.size()) > kMaxGenesisRefs) {
    return Failf("genesis has %d artifacts, limit %d", artifacts.size(), kMaxGenesisRefs);
  }
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    MORVAK_TRY(validateRefOfKind(Sprintf("genesis artifacts[%d]", i), artifacts[i], "TrustedArtifact"));
  }
  MORVAK_TRY(validateRecordRefs("genesis artifacts", artifacts, kMaxGenesisRefs));

  if (spec.observations.is_null()) return Failf("genesis observations must be an explicit array");
  MORVAK_TRY(validateRecordRefs("genesis observations", spec.observations, kMaxGenesisRefs));
  if (spec.cursors.is_null()) return Failf("genesis cursors must be an explicit array");
  if (spec.debt.is_null()) return Failf("genesis debt must be an explicit array");
  return {};
}

Status Genesis::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateIdentifier("genesis scope", spec.scope));
  MORVAK_TRY(validateRefOfKind("genesis candidate", spec.candidate, "GenesisCandidate"));
  MORVAK_TRY(validateRefOfKind("genesis transition", spec.transition, "StateTransition"));
  return validateRefOfKind("genesis checkpoint", spec.checkpoint, "Checkpoint");
}

MORVAK_JSON_INSTANTIATE(GenesisCandidateSpec, GenesisCandidate, GenesisSpec, Genesis)

}  // namespace morvak::delivery
