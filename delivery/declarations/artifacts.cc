/*
 * Validates trusted artifact records and their provenance, and builds the registry that ties
 * executor digests to the records a policy anchors. The builders share one routine, which matches
 * resolved records to the policy's anchors by identity, has the verifier check each record's
 * attestations, and admits only pinned ones. VerifyExecutorPin then looks an executor up in the
 * finished registry. Refusals are returned as a status or result, and the first one ends the work,
 * so a caller never receives a partly filled registry.
 */
#include "delivery/declarations/artifacts.h"

#include <span>

#include "delivery/json/canonical.h"
#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// "sha256:" followed by a digest.
Status validateArtifactDigest(std::string_view label, std::string_view value) {
  // The whole value must be 71 bytes, 7 for the prefix and 64 for the digest. The digits
  // themselves are left to validateDigest, which is given only the part after the prefix.
  constexpr std::string_view kPrefix = "sha256:";
  if (value.size() != kPrefix.size() + 64 || !value.starts_with(kPrefix)) {
    return Failf("%s %q is not an immutable sha256: artifact digest", label, value);
  }
  return validateDigest(label, value.substr(kPrefix.size()));
}

Status validateSchemaVersion(std::string_view label, std::string_view value) {
  if (value != kSchemaVersion) return Failf("%s %q is not a supported schema version", label, value);
  return {};
}

// Takes the four values separately and stops at the first that fails, so the order of the calls
// decides which one is named when several are bad.
Status validateArtifactProvenance(std::string_view sourceCommit, std::string_view sourceRepository,
                                  std::string_view builder, std::string_view buildConfigDigest) {
  MORVAK_TRY(validateGitObject("trusted artifact provenance sourceCommit", sourceCommit));
  MORVAK_TRY(validateRepositoryName("trusted artifact provenance sourceRepository", sourceRepository));
  MORVAK_TRY(validateExecutorDigest("trusted artifact provenance builder", builder));
  return validateDigest("trusted artifact provenance buildConfigDigest", buildConfigDigest);
}

Status validateProvenance(const ArtifactProvenance& p) {
  return validateArtifactProvenance(p.sourceCommit, p.sourceRepository, p.builder, p.buildConfigDigest);
}

}  // namespace

// Accepts every status in kArtifactStatuses, so a record can be valid without being usable as an
// anchor. The demand for "pinned" is made in buildRegistry.
Status TrustedArtifact::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateArtifactReference("trusted artifact coordinate", spec.coordinate));
  MORVAK_TRY(validateArtifactDigest("trusted artifact digest", spec.digest));
  MORVAK_TRY(validateProvenance(spec.provenance));

  constexpr std::string_view kSchemas = "trusted artifact supportedSchemas";
  const auto& schemas = spec.supportedSchemas;
  // Null is told apart from an empty list, so that a list left out gets a different message from
  // one with no entries.
  if (schemas.is_null()) return Failf("%s must be an explicit array", kSchemas);
  // The count is checked before any entry is looked at.
  if (schemas.empty() || schemas.size() > kMaxSupportedSchemas) {
    return Failf("%s has %d entries, want 1..%d", kSchemas, schemas.size(), kMaxSupportedSchemas);
  }
  MORVAK_TRY(requireUnique(kSchemas, schemas, validateSchemaVersion));
  // Passing entries in a different order is a refusal, not something that gets sorted here. The
  // callback returns views into the record's own strings, which outlive the call.
  MORVAK_TRY(requireAscending(kSchemas, schemas.size(), [&](std::size_t i) -> std::string_view { return schemas[i]; }));

  return validateEnum("trusted artifact status", spec.status, kArtifactStatuses);
}

// Needs only the size, so a caller can refuse an oversized document before reading it.
// DecodeArtifactProvenance runs the same check on the bytes it is given.
Status CheckProvenanceSize(std::int64_t size) {
  return CheckDocumentSize("artifact provenance", size, kMaxProvenanceBytes);
}

// The size is checked before parsing, so an oversized document is never decoded. A returned value
// has also passed validateProvenance, not just the decoder.
Result<ArtifactProvenance> DecodeArtifactProvenance(std::string_view data) {
  MORVAK_TRY(CheckProvenanceSize(static_cast<std::int64_t>(data.size())));
  auto provenance = strictDecode<ArtifactProvenance>(data);
  if (!provenance) return Failf("decoding artifact provenance: %w", provenance.error());
  MORVAK_TRY(validateProvenance(*provenance));
  return provenance;
}

Status VerifyArtifactProvenance(const ArtifactProvenance& supplied, const TrustedArtifact& artifact) {
  // Checked before the comparison, so that malformed provenance is reported as such and not as a
  // mismatch with the artifact.
  if (auto valid = validateProvenance(supplied); !valid) {
    return Failf("supplied provenance is not admissible: %w", valid.error());
  }
  if (!(supplied == artifact.spec.provenance)) {
    return Failf("supplied provenance does not match the pinned artifact's provenance");
  }
  return {};
}

namespace {

// identities, when given, holds the proven identity of each artifact.
Result<TrustedArtifactRegistry> buildRegistry(const Verifier& verifier, const json::List<TrustedArtifact>& artifacts,
                                              const std::vector<std::string>* identities,
                                              const AttestationsByIdentity* attestations, const Policy& policy) {
  const json::List<RecordRef>& anchors = policy.spec.trustedArtifacts;
  if (artifacts.is_null() || attestations == nullptr) {
    return Failf("trusted artifact registry inputs must be explicit");
  }
  // Equal counts leave no room for a surplus record. With three anchors and three records, two
  // records of one identity would fill only two keys, so either an anchor is not found or two
  // anchors are the same and collide on their digest below.
  if (artifacts.size() != anchors.size()) {
    return Failf("trusted artifact registry needs exactly %d resolved records, got %d", anchors.size(),
                 artifacts.size());
  }
  // The loop below reads the identities by the index of the artifact, so a shorter list would be
  // read past its end.
  if (identities != nullptr && identities->size() != artifacts.size()) {
    return Failf("trusted artifact registry needs one identity for each of its %d records, got %d", artifacts.size(),
                 identities->size());
  }
  // Holds pointers into the artifacts list, which stays unchanged for the whole call. The registry
  // returned at the end contains copies and no such pointers.
  std::map<std::string, const TrustedArtifact*> byIdentity;
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    const TrustedArtifact& artifact = artifacts[i];
    // Supplied identities are taken as they are and not computed again, so the caller must pass
    // them in the order of the artifacts, each belonging to the record at its index.
    if (identities != nullptr) {
      byIdentity.insert_or_assign((*identities)[i], &artifact);
      continue;
    }
    MORVAK_ASSIGN_OR_RETURN(std::string identity, RecordIdentityOf(artifact));
    byIdentity.insert_or_assign(std::move(identity), &artifact);
  }

  TrustedArtifactRegistry registry;
  // The views refer to strings in the artifacts and the policy, both of which outlive this map. It
  // exists so that a digest anchored twice can be reported with both identities.
  std::map<std::string_view, std::string_view> anchoredBy;  // digest -> anchor identity
  for (const auto& anchor : anchors) {
    const std::string& identity = anchor.identity;
    auto found = byIdentity.find(identity);
    if (found == byIdentity.end()) return Failf("policy anchors trusted artifact %s, which was not resolved", identity);
    const TrustedArtifact& artifact = *found->second;

    // An identity without an entry is not refused here. The verifier gets an empty span and
    // decides, so its reason ends up in the message.
    auto held = attestations->find(identity);
    const std::span<const Attestation> given =
        held == attestations->end() ? std::span<const Attestation>() : std::span<const Attestation>(held->second);
    // The artifact's identity is the key it was found under.
    auto proven = verifier.VerifyIdentifiedRecord(RecordRef{std::string(TrustedArtifact::kKind), identity}, given);
    if (!proven) return Failf("anchored trusted artifact %s is not attested: %w", identity, proven.error());
    // Unreachable while the verifier answers the identity it encoded; kept so
    // a registry can never map a digest to a record it did not prove.
    if (*proven != identity) return Failf("resolved artifact identity %s does not match the anchor %s", *proven, identity);

    if (artifact.spec.status != "pinned") {
      return Failf("anchored trusted artifact %s has status %q, not pinned", identity, artifact.spec.status);
    }
    const std::string& digest = artifact.spec.digest;
    if (auto earlier = anchoredBy.find(digest); earlier != anchoredBy.end()) {
      return Failf("executor digest %s is anchored by both %s and %s", digest, earlier->second, identity);
    }
    anchoredBy.emplace(digest, identity);
    // The key is the digest as the record holds it, and VerifyExecutorPin searches with the entire
    // executor string, so both must include the "sha256:" prefix to meet.
    registry.emplace(digest, RecordRef{std::string(TrustedArtifact::kKind), identity});
  }
  return registry;
}

}  // namespace

Result<TrustedArtifactRegistry> BuildTrustedArtifactRegistry(const Verifier& verifier,
                                                             const json::List<TrustedArtifact>& artifacts,
                                                             const AttestationsByIdentity* attestations,
                                                             const Policy& policy) {
  // The null pointer makes the shared routine compute each record's identity itself, which can
  // fail and end the build.
  return buildRegistry(verifier, artifacts, nullptr, attestations, policy);
}

Result<TrustedArtifactRegistry> BuildIdentifiedTrustedArtifactRegistry(const Verifier& verifier,
                                                                       const json::List<TrustedArtifact>& artifacts,
                                                                       const std::vector<std::string>& identities,
                                                                       const AttestationsByIdentity* attestations,
                                                                       const Policy& policy) {
  return buildRegistry(verifier, artifacts, &identities, attestations, policy);
}

Result<RecordRef> VerifyExecutorPin(const TrustedArtifactRegistry& registry, std::string_view executor) {
  // A malformed reference is refused for its form before the lookup, so the message about a
  // missing anchor is reserved for well-formed executors.
  MORVAK_TRY(validateExecutorDigest("executor reference", executor));
  auto it = registry.find(std::string(executor));
  if (it == registry.end()) {
    return Failf("executor reference %s is not anchored by the active policy's trusted artifact registry", executor);
  }
  return it->second;
}

MORVAK_JSON_INSTANTIATE(ArtifactProvenance, TrustedArtifactSpec, TrustedArtifact)

}  // namespace morvak::delivery
