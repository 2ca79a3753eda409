// Trust material for tests: Ed25519 keys from fixed seeds, the epochs and
// bundles that hold them, attestations signed in-process, and one genesis
// trust transition to prove. Header-only and free of GoogleTest, so the fuzz
// targets, built without the test libraries, use it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "delivery/attest.h"
#include "delivery/record.h"
#include "delivery/trust.h"
#include "platform/ed25519.h"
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
