/*
 * Decides whether attestations, and the records they cover, are signed by keys of a trust bundle.
 * NewVerifier validates the bundle and flattens it into one ordered map, keyed by epoch, role and
 * key id joined with NUL bytes; the const methods then read that map, by exact find for a
 * signature and by scan for listings and refusal texts. VerifyRecord encodes the record for its
 * identity and hands over to VerifyIdentifiedRecord, which runs VerifyAttestation on the
 * attestations in order and compares the proven roles with those the kind requires. An epoch's
 * status is copied into the entries of its keys, so no separate epoch table is kept.
 */
#include "delivery/records/verifier.h"

#include <algorithm>
#include <set>

#include "platform/ed25519.h"
#include "platform/format.h"

namespace morvak::delivery {

// With the epoch first, the entries of one epoch are neighbours in the ordered map, sorted by role
// and then key id, which the scan in VerifyAttestation relies on. The NUL keeps "ab" and "c" apart
// from "a" and "bc".
std::string trustLookup(std::string_view epoch, std::string_view role, std::string_view keyID) {
  std::string key(epoch);
  key.push_back('\0');
  key += role;
  key.push_back('\0');
  key += keyID;
  return key;
}

trustLookupParts splitTrustLookup(std::string_view lookup) {
  const std::size_t first = lookup.find('\0');
  if (first == std::string_view::npos) return {};
  const std::size_t second = lookup.find('\0', first + 1);
  if (second == std::string_view::npos) return {};
  // For "e1", NUL, "planner", NUL, "k1", first is 2 and second is 10, so the role is the 10 - 2 -
  // 1 = 7 bytes from offset 3.
  return {std::string(lookup.substr(0, first)), std::string(lookup.substr(first + 1, second - first - 1)),
          std::string(lookup.substr(second + 1))};
}

Result<Verifier> NewVerifier(const TrustBundle& bundle) {
  // The next loop would keep the last of several active epochs, so validation, which refuses a
  // bundle with two, has to come first.
  MORVAK_TRY(bundle.validateRecord());
  Verifier v;
  v.scope_ = bundle.spec.scope;
  for (const TrustEpoch& epoch : bundle.spec.epochs) {
    if (epoch.status == "active") v.active_ = epoch.epoch;
  }
  for (const TrustEpoch& epoch : bundle.spec.epochs) {
    for (const TrustKey& key : epoch.keys) {
      MORVAK_ASSIGN_OR_RETURN(std::string raw, decodeHexExactly("trust key", key.publicKey, kPublicKeyBytes));
      // A key that cannot be set up is stored as nullopt and does not stop the build;
      // VerifyAttestation later refuses its signatures. This reads raw before raw is moved into
      // the entry.
      std::optional<Ed25519PublicKey> verifying = Ed25519PublicKey::FromRaw(raw);
      v.keys_[trustLookup(epoch.epoch, key.role, key.keyId)] =
          verifierKey{epoch.status, std::move(raw), std::move(verifying)};
    }
  }
  return v;
}

bool Verifier::IsActiveSigner(std::string_view role, std::string_view keyID) const {
  if (active_.empty()) return false;
  auto it = keys_.find(trustLookup(active_, role, keyID));
  return it != keys_.end() && it->second.status == "active";
}

Status Verifier::RequireActiveSigner(std::string_view role, std::string_view keyID, std::string_view label) const {
  if (IsActiveSigner(role, keyID)) return {};
  // In lookup order: by epoch, then role.
  std::string activeRoles, elsewhere;
  // Only a refusal gets here, so the walk over the whole map costs an accepted signer nothing.
  for (const auto& [lookup, key] : keys_) {
    const trustLookupParts held = splitTrustLookup(lookup);
    if (held.keyId != keyID) continue;
    if (held.epoch == active_) {
      // A key held as both controller and trust-root reads "controller and trust-root".
      activeRoles += (activeRoles.empty() ? "" : " and ") + held.role;
    } else {
      elsewhere += Sprintf("%sthe %s key of its %s epoch %s", elsewhere.empty() ? "" : ", ", held.role, key.status,
                           held.epoch);
    }
  }
  const std::string refused = Sprintf("key %s is not an active %s in the trust bundle", keyID, label);
  if (!activeRoles.empty()) return Failf("%s: it is the active epoch's %s key", refused, activeRoles);
  if (!elsewhere.empty()) return Failf("%s: it is %s", refused, elsewhere);
  return Failf("%s: no epoch of the trust bundle for scope %q holds it", refused, scope_);
}

std::vector<std::string> Verifier::RetainedEpochs() const {
  // An epoch turns up once for each of its keys; the set folds these into one and sorts them.
  std::set<std::string> epochs;
  for (const auto& [lookup, key] : keys_) {
    if (key.status == "revoked") continue;
    std::string epoch = splitTrustLookup(lookup).epoch;
    if (epoch != active_) epochs.insert(std::move(epoch));
  }
  return {epochs.begin(), epochs.end()};
}

std::vector<std::string> Verifier::RevokedEpochs() const {
  std::set<std::string> epochs;
  for (const auto& [lookup, key] : keys_) {
    if (key.status == "revoked") epochs.insert(splitTrustLookup(lookup).epoch);
  }
  return {epochs.begin(), epochs.end()};
}

Status Verifier::VerifyAttestation(const RecordRef& payload, const Attestation& a) const {
  if (keys_.empty()) return Failf("verifier holds no trust material");
  MORVAK_TRY(a.validate());
  const AttestationSpec& s = a.spec;
  if (s.payload != payload) {
    return Failf("attestation covers %s/%s, not %s/%s", s.payload.kind, s.payload.identity, payload.kind,
                 payload.identity);
  }
  auto it = keys_.find(trustLookup(s.epoch, s.role, s.keyId));
  if (it == keys_.end()) {
    // A key of the epoch signing in a role it does not hold is named as such.
    for (auto held = keys_.lower_bound(trustLookup(s.epoch, "", "")); held != keys_.end(); ++held) {
      const trustLookupParts parts = splitTrustLookup(held->first);
      // The scan starts at the smallest lookup the epoch can have, with role and key id empty, so
      // the first entry of another epoch ends it.
      if (parts.epoch != s.epoch) break;
      if (parts.keyId != s.keyId) continue;
      return Failf("attestation signer %q is unknown for epoch %s: key %s is the epoch's %s key, not its %s key",
                   s.role, s.epoch, s.keyId, parts.role, s.role);
    }
    return Failf("attestation signer %q is unknown for epoch %s", s.role, s.epoch);
  }
  if (it->second.status == "revoked") return Failf("attestation epoch %s is revoked", s.epoch);
  // The message is rebuilt from the fields the attestation claims, so changing its controller term
  // after signing makes the signature fail.
  MORVAK_ASSIGN_OR_RETURN(const std::string message,
                          AttestationSigningInput(payload, s.role, s.epoch, s.keyId, s.controllerTerm));
  MORVAK_ASSIGN_OR_RETURN(const std::string signature,
                          decodeHexExactly("attestation signature", s.signature, kSignatureBytes));
  // A key that is not a curve point, or one the library could not set up,
  // simply fails to verify.
  const std::optional<Ed25519PublicKey>& key = it->second.verifying;
  if (!key || !key->Verify(message, signature)) {
    return Failf("attestation signature for %s/%s does not verify", payload.kind, payload.identity);
  }
  return {};
}

Result<std::string> Verifier::VerifyRecord(const Record* record, std::span<const Attestation> attestations) const {
  MORVAK_ASSIGN_OR_RETURN(EncodedRecord encoded, EncodeRecord(record));
  // The record is dereferenced only after EncodeRecord has succeeded.
  return VerifyIdentifiedRecord(RecordRef{std::string(record->recordKind()), std::move(encoded.identity)}, attestations);
}

Result<std::string> Verifier::VerifyIdentifiedRecord(const RecordRef& ref,
                                                     std::span<const Attestation> attestations) const {
  const std::vector<std::string> required = RequiredSignerRoles(ref.kind);
  // Without this refusal an unknown kind would pass with no attestations, since the role loop
  // below would have nothing to check.
  if (required.empty()) return Failf("record kind %q declares no required signer role", ref.kind);
  // Bound the work before any signature is checked.
  if (attestations.size() > kMaxRecordAttestations) {
    return Failf("record %s carries %d attestations, limit %d", ref.kind, attestations.size(),
                 kMaxRecordAttestations);
  }
  std::set<std::string, std::less<>> verified;
  for (std::size_t i = 0; i < attestations.size(); ++i) {
    // The first failure ends the check, even when the other attestations would cover the required
    // roles.
    if (auto s = VerifyAttestation(ref, attestations[i]); !s) return Failf("attestation %d: %w", i, s.error());
    verified.insert(attestations[i].spec.role);
  }
  for (const std::string& role : required) {
    if (!verified.contains(role)) {
      return Failf("record %s/%s has no verified %s attestation", ref.kind, ref.identity, role);
    }
  }
  return ref.identity;
}

std::vector<std::string> RequiredSignerRoles(std::string_view kind) {
  const ledgerKind* row = findLedgerKind(kind);
  if (row == nullptr) return {};
  return {row->roles.begin(), row->roles.end()};
}

}  // namespace morvak::delivery
