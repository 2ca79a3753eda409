/*
 * Builds the backend keys under which records, attestations, transitions and checkpoints are
 * stored. Each public builder validates its parts first, then hands them to backendKey, which
 * joins them below the common root and checks the finished key. Changing a segment or its order
 * would make existing entries unreachable.
 */
#include "delivery/records/key.h"

#include "delivery/backend/backend.h"
#include "delivery/records/attest.h"
#include "delivery/records/digest.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// validateRecordRef has accepted the kind and a 64-character identity.
std::string_view slugOf(const RecordRef& ref) { return findLedgerKind(ref.kind)->slug; }
// The first two characters of the identity form a level of their own: "7610..." goes under "76".
std::string_view shardOf(const RecordRef& ref) { return std::string_view(ref.identity).substr(0, 2); }

// The labels come whole: a walk builds a slot key every generation, and
// only a refusal needs them.
Result<std::string> scopeKey(std::string_view scope, std::int64_t generation, std::string_view scopeLabel,
                             std::string_view generationLabel, std::string_view segment) {
  MORVAK_TRY(validateIdentifier(scopeLabel, scope));
  MORVAK_TRY(validateGeneration(generationLabel, generation));
  // Must follow the range check. Generation 7 becomes "0000000000000007", so keys of one scope
  // sort by generation.
  const std::string digits = generationDigits(generation);
  return backendKey({kScopesSegment, scope, segment, digits});
}

}  // namespace

Result<std::string> ObjectKey(const RecordRef& ref) {
  MORVAK_TRY(validateRecordRef("object reference", ref.kind, ref.identity));
  return backendKey({"objects", slugOf(ref), shardOf(ref), ref.identity});
}

// Neither the key id nor the signature is part of the key, so attestations of one payload by the
// same role in the same epoch share a single key.
Result<std::string> AttestationKey(const RecordRef& payload, std::string_view role, std::string_view epoch) {
  MORVAK_TRY(validateRecordRef("attestation payload", payload.kind, payload.identity));
  MORVAK_TRY(validateSignerRole("attestation role", role));
  MORVAK_TRY(validateDigest("attestation epoch", epoch));
  return backendKey({"attestations", slugOf(payload), shardOf(payload), payload.identity, role, epoch});
}

Result<std::string> TransitionSlotKey(std::string_view scope, std::int64_t generation) {
  return scopeKey(scope, generation, "transition scope", "transition generation", kTransitionsSegment);
}

Result<std::string> CheckpointKey(std::string_view scope, std::int64_t generation) {
  return scopeKey(scope, generation, "checkpoint scope", "checkpoint generation", kCheckpointsSegment);
}

Result<std::string> backendKey(const std::vector<std::string_view>& segments) {
  // The root already ends in its separator, so the first segment is added without a slash.
  std::string key(kKeyRoot);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) key.push_back('/');
    key += segments[i];
  }
  MORVAK_TRY(validateBackendKey(key));
  return key;
}

Status validateBackendKey(std::string_view key) {
  if (!key.starts_with(kKeyRoot)) {
    // The message shows the root without its final character, the separator.
    return Failf("backend key %q is outside the %q root", key, kKeyRoot.substr(0, kKeyRoot.size() - 1));
  }
  return backend::ValidateKey(key);
}

}  // namespace morvak::delivery
