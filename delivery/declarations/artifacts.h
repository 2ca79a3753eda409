// Trusted artifacts: pinned, attested executor artifacts with the provenance
// of their build, the registry that maps an executor digest to the artifact
// that anchors it, and the lookup that pins a stage's executor.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/declarations/policy.h"
#include "delivery/json/jsonschema.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/verifier.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

inline constexpr std::size_t kMaxSupportedSchemas = 64;
// Provenance documents are 1 to this many bytes.
inline constexpr std::int64_t kMaxProvenanceBytes = 1048576;

// A trusted artifact's status.
inline constexpr std::array<std::string_view, 3> kArtifactStatuses = {"candidate", "pinned", "revoked"};

struct ArtifactProvenance {
  std::string sourceCommit;
  std::string sourceRepository;
  std::string builder;
  std::string buildConfigDigest;

  MORVAK_JSON(ArtifactProvenance, sourceCommit, sourceRepository, builder, buildConfigDigest)
};

struct TrustedArtifactSpec {
  std::string coordinate;
  std::string digest;
  ArtifactProvenance provenance;
  json::List<std::string> supportedSchemas;
  std::string status;

  MORVAK_JSON(TrustedArtifactSpec, coordinate, digest, provenance, supportedSchemas, status)
};

struct TrustedArtifact final : RecordOf<TrustedArtifact> {
  static constexpr std::string_view kKind = "TrustedArtifact";
  std::string apiVersion;
  std::string kind;
  TrustedArtifactSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(TrustedArtifact)
};

// Reads a provenance document (any layout the strict reader accepts).
Result<ArtifactProvenance> DecodeArtifactProvenance(std::string_view data);
// DecodeArtifactProvenance's size rule, given only a size: what it says of an input of that
// many bytes, so a file too large to read gets the same refusal.
Status CheckProvenanceSize(std::int64_t size);
// Compares a build's provenance with the artifact's pinned one; the artifact
// itself is not judged here.
Status VerifyArtifactProvenance(const ArtifactProvenance& supplied, const TrustedArtifact& artifact);

// Executor digest -> the pinned artifact that anchors it.
using TrustedArtifactRegistry = std::map<std::string, RecordRef>;

// Attestations of records, by record identity.
using AttestationsByIdentity = std::map<std::string, std::vector<Attestation>>;

// Proves every artifact the policy anchors, in the policy's order, with
// verifier and maps each pinned artifact's digest to it. The supplied
// artifacts must be exactly the anchored ones. A null artifact list or a null
// attestation map is refused; empty ones are not.
Result<TrustedArtifactRegistry> BuildTrustedArtifactRegistry(const Verifier& verifier,
                                                             const json::List<TrustedArtifact>& artifacts,
                                                             const AttestationsByIdentity* attestations,
                                                             const Policy& policy);
// The same, for artifacts whose identities the caller has just proven from
// their canonical bytes (identities[i] is that of artifacts[i]), so none is
// encoded again.
Result<TrustedArtifactRegistry> BuildIdentifiedTrustedArtifactRegistry(const Verifier& verifier,
                                                                       const json::List<TrustedArtifact>& artifacts,
                                                                       const std::vector<std::string>& identities,
                                                                       const AttestationsByIdentity* attestations,
                                                                       const Policy& policy);

// The artifact that anchors executor, or a refusal.
Result<RecordRef> VerifyExecutorPin(const TrustedArtifactRegistry& registry, std::string_view executor);

MORVAK_JSON_EXTERN(ArtifactProvenance, TrustedArtifactSpec, TrustedArtifact)

}  // namespace morvak::delivery
