// The Verifier: a validated trust bundle indexed for proving attestations
// and records.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "platform/ed25519.h"
#include "platform/error.h"

namespace morvak::delivery {

// One trusted key: the status of its epoch and the raw public key, set up
// once for every signature it checks (nothing when the library could not).
struct verifierKey {
  std::string status;
  std::string publicKey;  // 32 bytes
  std::optional<Ed25519PublicKey> verifying;
};

// A plain value, never changed once NewVerifier built it. It never compares
// scopes: an attestation reaches a scope through its epoch, whose identity
// derives from the scope; callers that must match a scope compare Scope().
class Verifier {
 public:
  // The empty verifier holds no trust material and refuses everything.
  Verifier() = default;

  const std::string& Scope() const { return scope_; }
  const std::string& ActiveEpoch() const { return active_; }
  bool IsActiveSigner(std::string_view role, std::string_view keyID) const;
  // IsActiveSigner, or why not, naming the key: "key %s is not an active %s
  // in the trust bundle" (keyID, then label, the role as the caller's words
  // name it), followed by what the bundle holds under keyID: the roles it
  // has in the active epoch, else the role and status of every other epoch
  // that holds it, else that no epoch of the bundle (its scope named) does.
  Status RequireActiveSigner(std::string_view role, std::string_view keyID, std::string_view label) const;
  // The epochs that still verify besides the active one, ascending.
  std::vector<std::string> RetainedEpochs() const;
  // The epochs the bundle revokes, ascending.
  std::vector<std::string> RevokedEpochs() const;

  Status VerifyAttestation(const RecordRef& payload, const Attestation& attestation) const;
  // The record's identity once every role its kind requires has a verifying
  // attestation and every attestation given verifies.
  Result<std::string> VerifyRecord(const Record* record, std::span<const Attestation> attestations) const;
  // VerifyRecord of the record of ref, whose identity the caller has just
  // taken from the record's canonical bytes, so it is not encoded again.
  Result<std::string> VerifyIdentifiedRecord(const RecordRef& ref, std::span<const Attestation> attestations) const;

 private:
  friend Result<Verifier> NewVerifier(const TrustBundle& bundle);

  std::string scope_;
  std::string active_;
  std::map<std::string, verifierKey> keys_;
};

Result<Verifier> NewVerifier(const TrustBundle& bundle);

// The roles the kind registry requires for the kind, in registry order;
// empty for an unknown kind.
std::vector<std::string> RequiredSignerRoles(std::string_view kind);

// A record carries at most this many attestations.
inline constexpr std::size_t kMaxRecordAttestations = 2048;

// epoch NUL role NUL keyId.
std::string trustLookup(std::string_view epoch, std::string_view role, std::string_view keyID);

struct trustLookupParts {
  std::string epoch;
  std::string role;
  std::string keyId;
};

// Splits at the first two NUL bytes; all three parts are empty when the key
// has fewer than two.
trustLookupParts splitTrustLookup(std::string_view lookup);

}  // namespace morvak::delivery
