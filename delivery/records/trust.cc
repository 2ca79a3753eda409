/*
 * Derives the identities of signing keys and trust epochs and checks the records that carry them.
 * The identities nest: a key id is a digest over its public key, an epoch id is a digest over
 * scope, predecessor and key ids, and TrustBundle::validateRecord recomputes both. That method
 * judges one bundle alone; requireRotationOf compares two and relies on both having passed it. A
 * transition is checked for its own form and consistency, without looking up the bundles it names.
 */
#include "delivery/records/trust.h"

#include <algorithm>
#include <set>

#include "delivery/records/attest.h"
#include "delivery/records/digest.h"
#include "delivery/records/validate.h"
#include "platform/format.h"
#include "platform/sha256.h"

namespace morvak::delivery {
namespace {

// Marks a first epoch or transition, which has no predecessor. It is no SHA-256 digest, so it
// cannot be taken for a real identity, and the digest checks below have to step around it.
constexpr std::string_view kGenesis = "genesis";

// Returns null when the bundle has no such epoch. The pointer goes into the bundle's own list, so
// it lasts only as long as that list is left unchanged.
const TrustEpoch* findEpoch(const TrustBundleSpec& bundle, std::string_view epoch) {
  const auto found = std::ranges::find(bundle.epochs, epoch, &TrustEpoch::epoch);
  return found == bundle.epochs.end() ? nullptr : &*found;
}

bool holdsKey(const TrustEpoch& epoch, std::string_view keyId) {
  return std::ranges::find(epoch.keys, keyId, &TrustKey::keyId) != epoch.keys.end();
}

// Whether an epoch's status may go from before to after in one rotation.
bool movesForward(std::string_view before, std::string_view after) {
  // From revoked there is no way back. From active or retained, anything but active passes, so
  // active to active is refused as well: a rotation must replace the active epoch.
  if (before == "revoked") return after == "revoked";
  return after != "active";
}

}  // namespace

// The size is checked first so that only a full key is given an identity. The algorithm name is
// hashed with the key but the role is not, so one key has the same id in whatever role it serves.
Result<std::string> KeyIdentity(std::string_view publicKey) {
  if (publicKey.size() != kPublicKeyBytes) {
    return Failf("public key is %d bytes, want %d", publicKey.size(), kPublicKeyBytes);
  }
  return domainDigest(kKeyForm, {std::string(kSignatureAlgorithms[0]), HexEncode(publicKey)});
}

Result<std::string> EpochIdentity(std::string_view scope, std::string_view previousEpoch,
                                  const std::vector<std::string>& keyIds) {
  MORVAK_TRY(validateIdentifier("epoch scope", scope));
  if (previousEpoch != kGenesis) MORVAK_TRY(validateDigest("epoch previousEpoch", previousEpoch));
  if (keyIds.empty()) return Failf("an epoch identity requires at least one key");
  // The identity is over the key set, whatever order the caller holds it in.
  std::vector<std::string> sorted = keyIds;
  std::sort(sorted.begin(), sorted.end());
  // Once sorted, equal ids lie side by side, so comparing neighbours finds a repeat: b, a, b
  // becomes a, b, b and fails at i = 2. The index in a message is therefore the sorted position,
  // not the caller's.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    MORVAK_TRY(validateDigest(Sprintf("epoch keyIds[%d]", i), sorted[i]));
    if (i > 0 && sorted[i] == sorted[i - 1]) return Failf("epoch keyIds repeats %s", sorted[i]);
  }
  std::vector<std::string> fields;
  fields.reserve(sorted.size() + 2);
  fields.emplace_back(scope);
  fields.emplace_back(previousEpoch);
  for (auto& id : sorted) fields.push_back(std::move(id));
  return domainDigest(kEpochForm, fields);
}

Status validateTrustKeys(std::string_view label, const json::List<TrustKey>& keys) {
  if (keys.is_null()) return Failf("%s must be an explicit array", label);
  if (keys.empty() || keys.size() > kMaxTrustKeys) {
    return Failf("%s has %d keys, want 1..%d", label, keys.size(), kMaxTrustKeys);
  }
  // Views into keys, which outlives the set. A role may appear once, so an epoch and a role
  // together name at most one key.
  std::set<std::string_view> roles;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const TrustKey& key = keys[i];
    const std::string k = Sprintf("%s[%d]", label, i);
    MORVAK_TRY(validateDigest(k + ".keyId", key.keyId));
    MORVAK_TRY(validateSignerRole(k + ".role", key.role));
    if (!roles.insert(key.role).second) return Failf("%s repeats role %q within one epoch", label, key.role);
    if (!oneOf(key.algorithm, kSignatureAlgorithms)) {
      return refuseUnsupported(k + ".algorithm", key.algorithm, kSignatureAlgorithms);
    }
    MORVAK_ASSIGN_OR_RETURN(const std::string raw, decodeHexExactly(k + ".publicKey", key.publicKey, kPublicKeyBytes));
    MORVAK_ASSIGN_OR_RETURN(const std::string id, KeyIdentity(raw));
    // The id must be recomputed from the key bytes, since an epoch's identity covers only the ids:
    // without this check a public key could be swapped under an unchanged id.
    if (id != key.keyId) return Failf("%s.keyId does not identify its own public key", k);
  }
  const auto ordered = requireAscending(label, keys.size(),
                                       [&](std::size_t i) -> const std::string& { return keys[i].keyId; });
  if (ordered) return {};
  // Where the order first fails on two equal key ids, one public key was
  // given for two roles.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    // For ids a, b, b the loop stops at i = 2 and names both roles, which differ because repeated
    // roles were refused above. For b, a it breaks at once and the plain ordering error is
    // returned.
    if (keys[i - 1].keyId < keys[i].keyId) continue;
    if (keys[i - 1].keyId != keys[i].keyId) break;
    return Failf("%s[%d] (role %q) and [%d] (role %q) hold one public key, and each role needs a key of its own: %v",
                 label, i - 1, keys[i - 1].role, i, keys[i].role, ordered.error());
  }
  return ordered;
}

// Checks that draft is what one rotation of previous may produce: every old epoch kept with its
// keys, statuses only moved forward, and one new epoch that follows the old active one. Both
// bundles must already have passed validateRecord, which gives previous the single active epoch
// that followed is taken from.
Status requireRotationOf(const TrustBundle& previous, const TrustBundle& draft) {
  const TrustBundleSpec& was = previous.spec;
  const TrustBundleSpec& now = draft.spec;
  if (now.scope != was.scope) {
    return Failf("the draft is of scope %q, not of the scope %q of the bundle it follows", now.scope, was.scope);
  }
  const TrustEpoch* followed = nullptr;
  for (const TrustEpoch& before : was.epochs) {
    if (before.status == "active") followed = &before;
    const TrustEpoch* after = findEpoch(now, before.epoch);
    if (after == nullptr) {
      return Failf("the draft does not hold epoch %s of the bundle it follows: a rotation keeps every epoch",
                   before.epoch);
    }
    // The epoch's identity covers its key ids; a role is what can differ.
    if (after->keys != before.keys) {
      for (std::size_t i = 0; i < before.keys.size() && i < after->keys.size(); ++i) {
        if (after->keys[i] == before.keys[i]) continue;
        return Failf("epoch %s gives key %s the role %q in the draft and %q in the bundle it follows: a rotation "
                     "keeps every epoch's keys",
                     before.epoch, before.keys[i].keyId, after->keys[i].role, before.keys[i].role);
      }
    }
    if (!movesForward(before.status, after->status)) {
      return Failf("epoch %s is %s in the bundle it follows and %s in the draft: a status only moves forward, from "
                   "active to retained or revoked and from retained to revoked",
                   before.epoch, before.status, after->status);
    }
  }
  std::vector<const TrustEpoch*> added;
  for (const TrustEpoch& e : now.epochs) {
    if (findEpoch(was, e.epoch) == nullptr) added.push_back(&e);
  }
  // No epoch kept is active any more, so the one added is the active one.
  if (added.size() != 1) {
    return Failf("the draft adds %d epochs to the bundle it follows, want exactly one, the new active epoch",
                 added.size());
  }
  const TrustEpoch& active = *added[0];
  if (active.previousEpoch != followed->epoch) {
    return Failf("the draft's new epoch %s follows epoch %s, not the active epoch %s of the bundle it follows",
                 active.epoch, active.previousEpoch, followed->epoch);
  }
  // A key may sit in several epochs, so revoking one need not stop it. With key k in revoked A and
  // retained B, the draft is refused, unless the new active epoch holds k too, in which case k is
  // passed over.
  for (const TrustEpoch& revoked : now.epochs) {
    if (revoked.status != "revoked") continue;
    for (const TrustKey& key : revoked.keys) {
      if (holdsKey(active, key.keyId)) continue;
      for (const TrustEpoch& retained : now.epochs) {
        if (retained.status != "retained" || !holdsKey(retained, key.keyId)) continue;
        return Failf("key %s of revoked epoch %s still verifies through retained epoch %s: revoke every epoch that "
                     "holds a leaked key",
                     key.keyId, revoked.epoch, retained.epoch);
      }
    }
  }
  return {};
}

Status validateTrustTransitionReason(std::string_view reason) {
  return validateEnum("trust transition reason", reason, kTrustTransitionReasons);
}

Status TrustBundle::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateIdentifier("trust bundle scope", spec.scope));
  const auto& epochs = spec.epochs;
  if (epochs.is_null()) return Failf("trust bundle epochs must be an explicit array");
  if (epochs.empty() || epochs.size() > kMaxTrustEpochs) {
    return Failf("trust bundle has %d epochs, want 1..%d", epochs.size(), kMaxTrustEpochs);
  }
  std::size_t active = 0;
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    const TrustEpoch& e = epochs[i];
    const std::string l = Sprintf("trust bundle epochs[%d]", i);
    MORVAK_TRY(validateDigest(l + ".epoch", e.epoch));
    if (e.previousEpoch != kGenesis) MORVAK_TRY(validateDigest(l + ".previousEpoch", e.previousEpoch));
    MORVAK_TRY(validateEnum(l + ".status", e.status, kEpochStatuses));
    if (e.status == "active") ++active;
    MORVAK_TRY(validateTrustKeys(l + ".keys", e.keys));
    std::vector<std::string> ids;
    ids.reserve(e.keys.size());
    for (const auto& key : e.keys) ids.push_back(key.keyId);
    // validateTrustKeys has tied each id to its public key, so this digest fixes the epoch's whole
    // key material. Status and roles are left out of it: a status can change in a rotation under
    // the same epoch id, and requireRotationOf has to compare roles itself.
    MORVAK_ASSIGN_OR_RETURN(const std::string id, EpochIdentity(spec.scope, e.previousEpoch, ids));
    if (id != e.epoch) return Failf("%s.epoch does not derive from its own scope, previousEpoch, and key set", l);
  }
  if (active != 1) return Failf("trust bundle has %d active epochs, want exactly 1", active);
  return requireAscending("trust bundle epochs", epochs.size(),
                          [&](std::size_t i) -> const std::string& { return epochs[i].epoch; });
}

Status TrustTransition::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateIdentifier("trust transition scope", spec.scope));
  if (spec.previousTransition != kGenesis) {
    MORVAK_TRY(validateDigest("trust transition previousTransition", spec.previousTransition));
  }
  MORVAK_TRY(validateTrustTransitionReason(spec.reason));
  // A first transition must carry every marker of having no predecessor; a partial set, such as a
  // genesis epoch beside a real previous bundle, is refused.
  if (spec.reason == "genesis") {
    if (spec.previousTransition != kGenesis || spec.previousBundle.kind != "TrustBundle" ||
        spec.previousBundle.identity != "none" || spec.previousEpoch != kGenesis) {
      return Failf("a genesis trust transition must have no predecessor transition, bundle, or epoch");
    }
  } else {
    // Any other value was already checked as a digest above, so only the marker is left to refuse.
    if (spec.previousTransition == kGenesis) {
      return Failf("trust transition reason %q requires a predecessor transition", spec.reason);
    }
    MORVAK_TRY(
        validateRecordRef("trust transition previousBundle", spec.previousBundle.kind, spec.previousBundle.identity));
    if (spec.previousBundle.kind != "TrustBundle") {
      return Failf("trust transition previousBundle names a %s, not a TrustBundle", spec.previousBundle.kind);
    }
    MORVAK_TRY(validateDigest("trust transition previousEpoch", spec.previousEpoch));
  }
  MORVAK_TRY(validateRecordRef("trust transition newBundle", spec.newBundle.kind, spec.newBundle.identity));
  if (spec.newBundle.kind != "TrustBundle") {
    return Failf("trust transition newBundle names a %s, not a TrustBundle", spec.newBundle.kind);
  }
  MORVAK_TRY(validateDigest("trust transition newEpoch", spec.newEpoch));
  // For a genesis transition this cannot fire, as newEpoch has just been checked as a digest and
  // previousEpoch is the marker.
  if (spec.previousEpoch == spec.newEpoch) return Failf("trust transition previousEpoch and newEpoch must differ");
  if (spec.incident != "none") MORVAK_TRY(validateDigest("trust transition incident", spec.incident));
  return {};
}

MORVAK_JSON_INSTANTIATE(TrustKey, TrustEpoch, TrustBundleSpec, TrustBundle, TrustTransitionSpec, TrustTransition)

}  // namespace morvak::delivery
