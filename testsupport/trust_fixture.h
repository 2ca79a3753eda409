// Trust material for tests: Ed25519 keys from fixed seeds, the epochs and
// bundles that hold them (one with an active, a retained and a revoked
// epoch), attestations signed in-process and a Signer that makes them, and
// one genesis trust transition to prove. Header-only and free of GoogleTest,
// so the fuzz targets, built without the test libraries, use it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "platform/ed25519.h"
#include "platform/format.h"
#include "platform/sha256.h"

namespace morvak::delivery::fixture {

// Every epoch and bundle built here belongs to this scope.
inline const std::string kScope = "prod";

// The 32-byte seed whose every byte is b.
inline std::string seed(char b) { return std::string(32, b); }

inline TrustKey keyOf(const std::string& rawPublic, std::string role) {
  return TrustKey{KeyIdentity(rawPublic).value(), std::move(role), "ed25519", HexEncode(rawPublic)};
}
inline TrustKey keyFromSeed(char b, std::string role) {
  return keyOf(Ed25519PublicKeyFromSeed(seed(b)).value(), std::move(role));
}

// An epoch of the keys, in key id order, whose identity derives from them.
inline TrustEpoch epochOf(std::string previous, std::string status, std::vector<TrustKey> keys) {
  std::sort(keys.begin(), keys.end(), [](const TrustKey& a, const TrustKey& b) { return a.keyId < b.keyId; });
  std::vector<std::string> ids;
  for (const auto& k : keys) ids.push_back(k.keyId);
  return TrustEpoch{EpochIdentity(kScope, previous, ids).value(), std::move(previous), std::move(status),
                    json::List<TrustKey>(std::move(keys))};
}

// A bundle of the epochs, in epoch identity order.
inline TrustBundle bundleOf(std::vector<TrustEpoch> epochs) {
  std::sort(epochs.begin(), epochs.end(), [](const TrustEpoch& a, const TrustEpoch& b) { return a.epoch < b.epoch; });
  TrustBundle b;
  b.apiVersion = "morvak/v1alpha2";
  b.kind = "TrustBundle";
  b.spec.scope = kScope;
  b.spec.epochs = json::List<TrustEpoch>(std::move(epochs));
  return b;
}

// Signs the signing input with the key of seed b, naming keyId.
inline Attestation attest(const RecordRef& payload, const std::string& role, const std::string& epoch, char b,
                          const std::string& keyId, std::int64_t term = 0) {
  Attestation a;
  a.apiVersion = "morvak/v1alpha2";
  a.kind = "Attestation";
  a.spec = {payload, role, epoch, term, keyId, "ed25519", ""};
  const std::string input = AttestationSigningInput(payload, role, epoch, keyId, term).value();
  a.spec.signature = HexEncode(Ed25519Sign(seed(b), input).value());
  return a;
}
// The same, naming the key id of seed b.
inline Attestation attest(const RecordRef& payload, const std::string& role, const std::string& epoch, char b,
                          std::int64_t term = 0) {
  return attest(payload, role, epoch, b, keyFromSeed(b, role).keyId, term);
}

// The term an attestation of the role carries by default.
inline std::int64_t defaultTerm(std::string_view role) { return role == "controller" ? 1 : 0; }

// A Signer that signs in-process, as the custody signer program does but
// without starting one: the attestations of an epoch, each role signed with
// the key of the seed that seedOf gives for it, naming that key; controller
// attestations carry term, the others 0. Counts what it is asked.
class SeedSigner final : public Signer {
 public:
  using SeedOf = std::function<char(std::string_view role)>;

  // One key, of seed b, for every role, like a custody program holding one
  // key.
  SeedSigner(std::string epoch, char b, std::int64_t term = 1)
      : SeedSigner(std::move(epoch), [b](std::string_view) { return b; }, term) {}
  SeedSigner(std::string epoch, SeedOf seedOf, std::int64_t term = 1)
      : epoch_(std::move(epoch)), seedOf_(std::move(seedOf)), term_(term) {}

  std::string Epoch() const override {
    ++epochCalls_;
    return epoch_;
  }
  Result<Attestation> Sign(const RecordRef& payload, std::string_view role) override {
    ++signCalls_;
    const char b = seedOf_(role);
    MORVAK_ASSIGN_OR_RETURN(const seedKey* key, keyOf(b));
    const std::string& keyId = key->keyId;
    const std::int64_t term = role == "controller" ? term_ : 0;
    Attestation a;
    a.apiVersion = "morvak/v1alpha2";
    a.kind = "Attestation";
    a.spec = {payload, std::string(role), epoch_, term, keyId, "ed25519", ""};
    MORVAK_ASSIGN_OR_RETURN(const std::string input, AttestationSigningInput(payload, role, epoch_, keyId, term));
    const std::optional<std::string> signature = key->key.Sign(input);
    if (!signature) return Failf("signing with the key of seed %d failed", static_cast<int>(b));
    a.spec.signature = HexEncode(*signature);
    return a;
  }

  int epochCalls() const { return epochCalls_; }
  int signCalls() const { return signCalls_; }

 private:
  struct seedKey {
    Ed25519SeedKey key;
    std::string keyId;
  };

  // Each seed's key is derived once, on its first signature.
  Result<const seedKey*> keyOf(char b) {
    if (const auto it = keys_.find(b); it != keys_.end()) return &it->second;
    std::optional<Ed25519SeedKey> key = Ed25519SeedKey::FromSeed(seed(b));
    if (!key) return Failf("no Ed25519 key for seed %d", static_cast<int>(b));
    MORVAK_ASSIGN_OR_RETURN(std::string keyId, KeyIdentity(key->PublicKey()));
    return &keys_.try_emplace(b, seedKey{*std::move(key), std::move(keyId)}).first->second;
  }

  std::string epoch_;
  SeedOf seedOf_;
  std::map<char, seedKey> keys_;
  std::int64_t term_;
  mutable int epochCalls_ = 0;
  int signCalls_ = 0;
};

// The index of a signer role, or -1.
inline int roleIndex(std::string_view role) {
  for (std::size_t i = 0; i < signerRoles.size(); ++i) {
    if (signerRoles[i] == role) return static_cast<int>(i);
  }
  return -1;
}

// Trust material for the given roles (at least one): an active epoch with a
// key for each role (seed 1 + the role's index) and for the observer; a
// retained epoch, which still verifies, with the same roles (seed 15 + the
// index); a revoked one holding the first role (seed 29); and the bundle of
// all three. Kept to the roles needed, so bundles stay small and fast.
struct SeedTrust {
  explicit SeedTrust(const std::vector<std::string>& roles) {
    std::vector<TrustKey> activeKeys;
    std::vector<TrustKey> retainedKeys;
    bool observer = false;
    for (const std::string& role : roles) {
      activeKeys.push_back(keyFromSeed(activeSeed(role), role));
      retainedKeys.push_back(keyFromSeed(retainedSeed(role), role));
      observer = observer || role == "observer";
    }
    if (!observer) activeKeys.push_back(keyFromSeed(activeSeed("observer"), "observer"));
    revoked = epochOf("genesis", "revoked", {keyFromSeed(kRevokedSeed, roles.front())});
    retained = epochOf("genesis", "retained", std::move(retainedKeys));
    active = epochOf(retained.epoch, "active", std::move(activeKeys));
    bundle = bundleOf({revoked, retained, active});
  }

  static char activeSeed(std::string_view role) { return static_cast<char>(1 + roleIndex(role)); }
  static char retainedSeed(std::string_view role) { return static_cast<char>(15 + roleIndex(role)); }
  static constexpr char kRevokedSeed = 29;

  // Signers of the active and of the retained epoch, each role with its key.
  SeedSigner activeSigner(std::int64_t term = 1) const { return SeedSigner(active.epoch, &activeSeed, term); }
  SeedSigner retainedSigner(std::int64_t term = 1) const { return SeedSigner(retained.epoch, &retainedSeed, term); }

  TrustEpoch revoked;
  TrustEpoch retained;
  TrustEpoch active;
  TrustBundle bundle;
};

// A genesis trust transition; its canonical bytes, written out by hand, are
// {"apiVersion":"morvak/v1alpha2","kind":"TrustTransition","spec":{"incident":"none",
// "newBundle":{"identity":"a..a","kind":"TrustBundle"},"newEpoch":"b..b",
// "previousBundle":{"identity":"none","kind":"TrustBundle"},"previousEpoch":"genesis",
// "previousTransition":"genesis","reason":"genesis","scope":"prod"}} and their SHA-256 is kTransitionId.
inline TrustTransition genesisTransition() {
  TrustTransition t;
  t.apiVersion = "morvak/v1alpha2";
  t.kind = "TrustTransition";
  t.spec = {kScope,  "genesis", {"TrustBundle", "none"}, {"TrustBundle", std::string(64, 'a')}, "genesis",
            std::string(64, 'b'), "genesis", "none"};
  return t;
}
inline const std::string kTransitionId = "bd9c4369c39b77dd5711a38f41f1afa59dfe17aa34ad98dbfda60ec7a6910f39";
inline const RecordRef kTransitionRef{"TrustTransition", kTransitionId};

}  // namespace morvak::delivery::fixture
