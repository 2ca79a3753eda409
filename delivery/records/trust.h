// Trust bundles (the public keys of a scope per epoch and role) and trust
// transitions (the record of a change of epoch).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/json/jsonschema.h"
#include "delivery/records/digest.h"
#include "delivery/records/record.h"
#include "platform/error.h"

namespace morvak::delivery {

inline constexpr std::size_t kMaxTrustEpochs = 64;
inline constexpr std::size_t kMaxTrustKeys = 32;
// An Ed25519 public key's bytes.
inline constexpr std::size_t kPublicKeyBytes = 32;

// An epoch's status: exactly one epoch of a bundle is "active".
inline constexpr std::array<std::string_view, 3> kEpochStatuses = {"active", "retained", "revoked"};
// Why a trust transition changes the epoch.
inline constexpr std::array<std::string_view, 5> kTrustTransitionReasons = {
    "genesis", "scheduled-rotation", "signer-loss", "suspected-compromise", "scope-change"};

struct TrustKey {
  std::string keyId;
  std::string role;
  std::string algorithm;
  std::string publicKey;

  MORVAK_JSON(TrustKey, keyId, role, algorithm, publicKey)
};

struct TrustEpoch {
  std::string epoch;
  std::string previousEpoch;
  std::string status;
  json::List<TrustKey> keys;

  MORVAK_JSON(TrustEpoch, epoch, previousEpoch, status, keys)
};

struct TrustBundleSpec {
  std::string scope;
  json::List<TrustEpoch> epochs;

  MORVAK_JSON(TrustBundleSpec, scope, epochs)
};

struct TrustBundle final : RecordOf<TrustBundle> {
  static constexpr std::string_view kKind = "TrustBundle";
  std::string apiVersion;
  std::string kind;
  TrustBundleSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(TrustBundle)
};

struct TrustTransitionSpec {
  std::string scope;
  std::string previousTransition;
  RecordRef previousBundle;
  RecordRef newBundle;
  std::string previousEpoch;
  std::string newEpoch;
  std::string reason;
  std::string incident;

  MORVAK_JSON(TrustTransitionSpec, scope, previousTransition, previousBundle, newBundle, previousEpoch, newEpoch,
              reason, incident)
};

struct TrustTransition final : RecordOf<TrustTransition> {
  static constexpr std::string_view kKind = "TrustTransition";
  std::string apiVersion;
  std::string kind;
  TrustTransitionSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(TrustTransition)
};

// The forms the identities of a key and an epoch are taken over.
inline constexpr std::string_view kKeyFields[] = {
    "the key's `algorithm`, `ed25519`",
    "`publicKey`, its 64 lowercase hexadecimal characters",
};
inline constexpr DomainForm kKeyForm{kKeyTag, kKeyFields};
inline constexpr std::string_view kEpochFields[] = {
    "the bundle's `scope`",
    "`previousEpoch` (the word `genesis` too)",
    "the `keyId` of each key of the epoch, in ascending byte order, one field each",
};
inline constexpr DomainForm kEpochForm{kEpochTag, kEpochFields};

// The identity of an Ed25519 public key (32 raw bytes).
Result<std::string> KeyIdentity(std::string_view publicKey);
// The identity of an epoch: its scope, predecessor and key set.
Result<std::string> EpochIdentity(std::string_view scope, std::string_view previousEpoch,
                                  const std::vector<std::string>& keyIds);

Status validateTrustKeys(std::string_view label, const json::List<TrustKey>& keys);

// Whether draft is a rotation of previous, both valid bundles: the same
// scope; every epoch of previous, with the same keys, its status moved only
// forward (the active one to retained or revoked, a retained one to
// revoked, a revoked one kept); exactly one epoch more, the active one,
// following previous's active epoch; and no key of a revoked epoch standing
// in a retained epoch unless the new active epoch holds it, since that key
// would still verify in the retained epoch's name. Fails naming the first
// thing that differs.
Status requireRotationOf(const TrustBundle& previous, const TrustBundle& draft);
Status validateTrustTransitionReason(std::string_view reason);

MORVAK_JSON_EXTERN(TrustKey, TrustEpoch, TrustBundleSpec, TrustBundle, TrustTransitionSpec, TrustTransition)

}  // namespace morvak::delivery
