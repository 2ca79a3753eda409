/*
 * Pins how keys and epochs get their identities, and which message each validator gives for
 * bundles and transitions that break one of its rules. Fixed seeds yield real Ed25519 keys, whose
 * ids and epochs are compared with constants worked out separately, so a change in the hashed form
 * shows up here. The table tests start each case from a freshly built valid record, change it, and
 * compare the whole message, with an empty string standing for a pass. Because messages are
 * compared exactly, the cases also fix which rule reports first when a change breaks several.
 */
#include "delivery/records/trust.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "platform/ed25519.h"
#include "platform/sha256.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// RFC 8032 test seeds, so the public keys are known values too.
constexpr char kPlannerSeed[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kTrustRootSeed[] = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr char kControllerSeed[] = "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7";

// Worked out apart from this code: the key and epoch tags over the fields
// written with their lengths, hashed with SHA-256.
constexpr char kPlannerKeyId[] = "38d864e0dd2cad51edf443fe9e9d15778aff87d52043f3b90e755a5491f7815b";
// The ids decide the order of keys within an epoch: 159a… (controller) comes before 2465…
// (trust-root), which comes before 38d8… (planner).
constexpr char kTrustRootKeyId[] = "2465ea7745276174d4413f7b8ff75cf2b3bd39c04b5b6c7f5c02d83de631777c";
constexpr char kControllerKeyId[] = "159aafd1dc0f62c1c53db2143b9bbd09208bfa34f59c694e07f465553116ab7e";
// prod, genesis, {planner, trust-root}.
constexpr char kRootEpoch[] = "2af687b4eb87056ee18b8c8cf4518e7cffff218dd2d14badeb093ec7111e67a8";
// prod, genesis, {planner}.
constexpr char kPlannerEpoch[] = "b7c5c42e20b9769cd646e223690307d3cd70e1032b889eef037312ad15c96a31";
// prod, kRootEpoch, {controller}.
constexpr char kControllerEpoch[] = "c250ea1d5822f8d9c221ac4ee94ae4e0d73fc7e732e8c8d065748618941a22f5";

// Digests of valid form, 64 lowercase hexadecimal characters, that belong to no key or epoch built
// here. They get past the checks on form, so a case that uses one reaches the later rules, such as
// the one that an epoch derives from its content.
const std::string kDigestA = "1111111111111111111111111111111111111111111111111111111111111111";
const std::string kDigestB = "2222222222222222222222222222222222222222222222222222222222222222";
const std::string kDigestC = "3333333333333333333333333333333333333333333333333333333333333333";
using testsupport::kZeros;

using testsupport::kNotDigest;
// The role message lists the accepted roles in this order, so adding, renaming or moving a role
// changes the text that the "role" case expects.
const std::string kRoles =
    "planner, controller, provider, observer, operator, checkpointer, trust-root, plan-signer, publisher, "
    "artifact-signer, backup-operator, restore-operator, recovery-operator, trust-transition";


// Returns the raw 32 bytes, the form KeyIdentity takes; a TrustKey holds the same key as
// hexadecimal text. If derivation fails, the test is marked failed and an empty string comes back,
// so the caller carries on.
std::string publicKeyOf(const char* seedHex) {
  auto seed = HexDecode(seedHex);
  auto key = Ed25519PublicKeyFromSeed(*seed);
  EXPECT_TRUE(key.has_value());
  return key.value_or(std::string());
}

// The key id is passed in as a constant and not computed with KeyIdentity. A bundle built from
// these keys therefore passes only if the validator's own derivation agrees with the separately
// worked out ids.
TrustKey seededKey(const char* role, const char* seedHex, const char* keyId) {
  return TrustKey{keyId, role, "ed25519", HexEncode(publicKeyOf(seedHex))};
}

// Where an epoch lists more than one of these keys, they must stand in ascending order of key id,
// not of role: controller, trust-root, planner.
TrustKey plannerKey() { return seededKey("planner", kPlannerSeed, kPlannerKeyId); }
TrustKey trustRootKey() { return seededKey("trust-root", kTrustRootSeed, kTrustRootKeyId); }
TrustKey controllerKey() { return seededKey("controller", kControllerSeed, kControllerKeyId); }

// An epoch whose identity is derived from its own content, for cases that
// need an epoch other than the three worked out above.
TrustEpoch derivedEpoch(const std::string& scope, const std::string& previous, const std::string& status,
                        std::vector<TrustKey> keys) {
  // The ids are copied out before the keys are moved into the epoch below. EpochIdentity gives the
  // same result for any order of ids, but the epoch keeps the keys as given, so callers must pass
  // them in ascending order of key id.
  std::vector<std::string> ids;
  for (const auto& k : keys) ids.push_back(k.keyId);
  auto id = EpochIdentity(scope, previous, ids);
  // The error is read only when there is one, since the message expression is evaluated with care
  // for a result that holds a value.
  EXPECT_TRUE(id.has_value()) << (id ? std::string() : id.error().message());
  return TrustEpoch{id.value_or(std::string()), previous, status, json::List<TrustKey>(std::move(keys))};
}

// Retained root epoch, then the active controller epoch that follows it.
TrustBundle validBundle() {
  TrustBundle b;
  b.apiVersion = "morvak/v1alpha2";
  b.kind = "TrustBundle";
  b.spec.scope = "prod";
  // Epochs are ordered by their digest, not by succession. Here the two agree, as 2af6… sorts
  // before c250…, and within the root epoch the trust-root key (2465…) comes before the planner
  // key (38d8…). Changing a key or the scope changes the digests and may call for another order.
  b.spec.epochs = json::List<TrustEpoch>{
      TrustEpoch{kRootEpoch, "genesis", "retained", json::List<TrustKey>{trustRootKey(), plannerKey()}},
      TrustEpoch{kControllerEpoch, kRootEpoch, "active", json::List<TrustKey>{controllerKey()}},
  };
  return b;
}

TEST(KeyIdentity, MatchesIndependentDigests) {
  // Checks the public key itself first, so that a wrong key id below can be told apart from a
  // wrong key derivation.
  EXPECT_EQ(HexEncode(publicKeyOf(kPlannerSeed)), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(KeyIdentity(publicKeyOf(kPlannerSeed)).value(), kPlannerKeyId);
  EXPECT_EQ(KeyIdentity(publicKeyOf(kTrustRootSeed)).value(), kTrustRootKeyId);
  EXPECT_EQ(KeyIdentity(publicKeyOf(kControllerSeed)).value(), kControllerKeyId);
}

// The lengths 31 and 33 sit on either side of the one accepted length, and the empty string is
// refused by the same rule. The content is not a real key, so length alone decides.
TEST(KeyIdentity, RefusesOtherLengths) {
  EXPECT_EQ(KeyIdentity(std::string(33, 'k')).error().message(), "public key is 33 bytes, want 32");
  EXPECT_EQ(KeyIdentity(std::string(31, 'k')).error().message(), "public key is 31 bytes, want 32");
  EXPECT_EQ(KeyIdentity("").error().message(), "public key is 0 bytes, want 32");
}

TEST(EpochIdentity, MatchesIndependentDigestsInAnyKeyOrder) {
  EXPECT_EQ(EpochIdentity("prod", "genesis", {kPlannerKeyId}).value(), kPlannerEpoch);
  // This line and the next pass one key set in two orders and expect one digest, which holds only
  // if the ids are sorted before they are hashed.
  EXPECT_EQ(EpochIdentity("prod", "genesis", {kPlannerKeyId, kTrustRootKeyId}).value(), kRootEpoch);
  EXPECT_EQ(EpochIdentity("prod", "genesis", {kTrustRootKeyId, kPlannerKeyId}).value(), kRootEpoch);
  // The predecessor's digest is itself hashed in, so a change to the root epoch's keys would
  // change the identity of the epoch that follows it.
  EXPECT_EQ(EpochIdentity("prod", kRootEpoch, {kControllerKeyId}).value(), kControllerEpoch);
  // An epoch belongs to its scope.
  EXPECT_NE(EpochIdentity("staging", "genesis", {kPlannerKeyId}).value(), kPlannerEpoch);
}

TEST(EpochIdentity, Refusals) {
  struct Case {
    std::string scope;
    std::string previous;
    std::vector<std::string> ids;
    std::string want;
  };
  // The rows show that "genesis" is the one word accepted in place of a predecessor digest, while
  // "none" is refused. In the last row the repeated id is reported as such, so a set with
  // duplicates is refused and not silently reduced.
  const std::vector<Case> cases = {
      {"Prod", "genesis", {kPlannerKeyId}, "epoch scope \"Prod\" is not a canonical identifier"},
      {"prod", "none", {kPlannerKeyId}, "epoch previousEpoch \"none\"" + kNotDigest},
      {"prod", "genesis", {}, "an epoch identity requires at least one key"},
      // Positions count in sorted order: digits sort before "z".
      {"prod", "genesis", {"zz", kPlannerKeyId}, "epoch keyIds[1] \"zz\"" + kNotDigest},
      {"prod",
       "genesis",
       {kPlannerKeyId, kTrustRootKeyId, kTrustRootKeyId},
       std::string("epoch keyIds repeats ") + kTrustRootKeyId},
  };
  for (const auto& c : cases) {
    auto got = EpochIdentity(c.scope, c.previous, c.ids);
    // Stops the test if an identity was produced, because the next line reads the error, which
    // exists only on failure.
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(TrustTransitionReason, FiveReasons) {
  for (auto r : {"genesis", "scheduled-rotation", "signer-loss", "suspected-compromise", "scope-change"}) {
    EXPECT_TRUE(validateTrustTransitionReason(r).has_value()) << r;
  }
  // "rotation" is the tail of an accepted reason, so this shows that the whole word must match.
  // The message lists the reasons in the order of kTrustTransitionReasons.
  EXPECT_EQ(messageOf(validateTrustTransitionReason("rotation")),
            "trust transition reason \"rotation\" is not one of genesis, scheduled-rotation, signer-loss, "
            "suspected-compromise, scope-change");
}

// One change to the valid bundle and the exact message it must lead to.
struct BundleCase {
  std::string name;
  std::function<void(TrustBundle&)> mutate;
  // Empty when the bundle passes.
  std::string want;
};

// Apart from the rows that pass, a row's message also tells the order of the checks. Swapping two
// keys, for example, leaves the epoch's identity intact, since it is taken over the sorted ids, so
// the order rule is the one to report.
TEST(TrustBundleValidate, Rules) {
  const std::string e0 = "trust bundle epochs[0]";
  const std::string e1 = "trust bundle epochs[1]";
  const std::vector<BundleCase> cases = {
      {"valid", [](TrustBundle&) {}, ""},
      {"apiVersion", [](TrustBundle& b) { b.apiVersion = "morvak/v1alpha1"; },
       "TrustBundle apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](TrustBundle& b) { b.kind = "TrustTransition"; },
       "record kind \"TrustTransition\" is not \"TrustBundle\""},
      {"scope", [](TrustBundle& b) { b.spec.scope = "Prod"; },
       "trust bundle scope \"Prod\" is not a canonical identifier"},
      {"epochs null", [](TrustBundle& b) { b.spec.epochs.SetNull(); }, "trust bundle epochs must be an explicit array"},
      {"epochs empty", [](TrustBundle& b) { b.spec.epochs = json::List<TrustEpoch>::Empty(); },
       "trust bundle has 0 epochs, want 1..64"},
      {"65 epochs",
       [](TrustBundle& b) {
         // Copied out first, because assign replaces the list that holds the original. 65 is one
         // above kMaxTrustEpochs; the copies would also break the strict order, and the expected
         // message shows that the count is judged before it.
         const TrustEpoch e = b.spec.epochs[0];
         b.spec.epochs.assign(65, e);
       },
       "trust bundle has 65 epochs, want 1..64"},
      {"epoch digest", [](TrustBundle& b) { b.spec.epochs[0].epoch = kZeros; },
       e0 + ".epoch \"" + kZeros + "\"" + kNotDigest},
      {"previousEpoch", [](TrustBundle& b) { b.spec.epochs[1].previousEpoch = "none"; },
       e1 + ".previousEpoch \"none\"" + kNotDigest},
      {"status", [](TrustBundle& b) { b.spec.epochs[0].status = "expired"; },
       e0 + ".status \"expired\" is not one of active, retained, revoked"},
      {"keys null", [](TrustBundle& b) { b.spec.epochs[1].keys.SetNull(); }, e1 + ".keys must be an explicit array"},
      {"keys empty", [](TrustBundle& b) { b.spec.epochs[1].keys = json::List<TrustKey>::Empty(); },
       e1 + ".keys has 0 keys, want 1..32"},
      {"33 keys",
       [](TrustBundle& b) {
         // One above kMaxTrustKeys. The copies share one role and one id, so the expected message
         // also shows that the count is judged before repeated roles and order.
         const TrustKey k = b.spec.epochs[1].keys[0];
         b.spec.epochs[1].keys.assign(33, k);
       },
       e1 + ".keys has 33 keys, want 1..32"},
      {"keyId", [](TrustBundle& b) { b.spec.epochs[0].keys[1].keyId = "ABC"; },
       e0 + ".keys[1].keyId \"ABC\"" + kNotDigest},
      {"role", [](TrustBundle& b) { b.spec.epochs[0].keys[0].role = "admin"; },
       e0 + ".keys[0].role \"admin\" is not one of " + kRoles},
      // Different key ids, one role.
      {"repeated role", [](TrustBundle& b) { b.spec.epochs[0].keys[0].role = "planner"; },
       e0 + ".keys repeats role \"planner\" within one epoch"},
      {"algorithm", [](TrustBundle& b) { b.spec.epochs[0].keys[0].algorithm = "ed448"; },
       e0 + ".keys[0].algorithm \"ed448\" is unsupported (accepted: ed25519)"},
      {"publicKey case",
       [](TrustBundle& b) {
         auto& k = b.spec.epochs[0].keys[0].publicKey;
         // Uppercase hexadecimal stands for the same bytes, so the key still matches its id and
         // only the lowercase rule can refuse it. The cast to unsigned char is needed because
         // toupper is undefined for negative values other than EOF.
         for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       e0 + ".keys[0].publicKey is not 32 lowercase hexadecimal bytes"},
      {"publicKey not hex", [](TrustBundle& b) { b.spec.epochs[0].keys[0].publicKey[0] = 'g'; },
       e0 + ".keys[0].publicKey is not valid hexadecimal: invalid byte 'g' at offset 0"},
      {"publicKey length", [](TrustBundle& b) { b.spec.epochs[0].keys[0].publicKey.pop_back(); },
       e0 + ".keys[0].publicKey is not 32 lowercase hexadecimal bytes"},
      {"keyId of another key", [](TrustBundle& b) { b.spec.epochs[0].keys[1].keyId = kControllerKeyId; },
       e0 + ".keys[1].keyId does not identify its own public key"},
      {"keys out of order", [](TrustBundle& b) { std::swap(b.spec.epochs[0].keys[0], b.spec.epochs[0].keys[1]); },
       e0 + ".keys is not in strictly ascending canonical order at 1"},
      {"one public key for two roles",
       [](TrustBundle& b) {
         // The copy keeps its key id, so it still identifies its public key, and the new role
         // avoids the repeated role rule. What remains is two equal ids, which are not strictly
         // ascending at 1; the message puts the cause in front of that.
         TrustKey again = b.spec.epochs[0].keys[0];
         again.role = "planner";
         b.spec.epochs[0].keys[1] = again;
       },
       e0 + ".keys[0] (role \"trust-root\") and [1] (role \"planner\") hold one public key, and each role needs a key "
            "of its own: " + e0 + ".keys is not in strictly ascending canonical order at 1"},
      {"epoch not derived", [](TrustBundle& b) { b.spec.epochs[1].epoch = kDigestA; },
       e1 + ".epoch does not derive from its own scope, previousEpoch, and key set"},
      {"other scope", [](TrustBundle& b) { b.spec.scope = "staging"; },
       e0 + ".epoch does not derive from its own scope, previousEpoch, and key set"},
      {"other previousEpoch", [](TrustBundle& b) { b.spec.epochs[1].previousEpoch = kDigestA; },
       e1 + ".epoch does not derive from its own scope, previousEpoch, and key set"},
      {"two active", [](TrustBundle& b) { b.spec.epochs[0].status = "active"; },
       "trust bundle has 2 active epochs, want exactly 1"},
      {"none active", [](TrustBundle& b) { b.spec.epochs[1].status = "revoked"; },
       "trust bundle has 0 active epochs, want exactly 1"},
      // The active count is judged only after every epoch passed.
      {"two active, later epoch broken",
       [](TrustBundle& b) {
         b.spec.epochs[0].status = "active";
         // This digest, 1111…, also sorts before the first epoch's 2af6…, so the bundle now breaks
         // three rules: derivation, epoch order and the active count. Derivation must be the one
         // reported.
         b.spec.epochs[1].epoch = kDigestA;
       },
       e1 + ".epoch does not derive from its own scope, previousEpoch, and key set"},
      {"epochs descending", [](TrustBundle& b) { std::swap(b.spec.epochs[0], b.spec.epochs[1]); },
       "trust bundle epochs is not in strictly ascending canonical order at 1"},
      {"same role in two epochs",
       [](TrustBundle& b) {
         // The planner key now stands in both epochs. That is allowed, as a role must be unique
         // only within its epoch.
         b.spec.epochs[1] = derivedEpoch("prod", kRootEpoch, "active", {controllerKey(), plannerKey()});
         // The derived digest can't be chosen, so this guards the case's premise: if it sorted
         // before the root epoch, the bundle would fail on order instead. A failed ASSERT leaves
         // only this lambda, and the loop goes on to validate the bundle.
         ASSERT_LT(b.spec.epochs[0].epoch, b.spec.epochs[1].epoch);
       },
       ""},
      {"unrelated previousEpoch",
       [](TrustBundle& b) {
         // The predecessor is a well-formed digest that names no epoch of the bundle. Validation
         // accepts it, so a valid bundle doesn't prove that its chain of epochs is complete.
         b.spec.epochs = json::List<TrustEpoch>{derivedEpoch("prod", kDigestA, "active", {plannerKey()})};
       },
       ""},
      {"one revoked epoch and one active", [](TrustBundle& b) { b.spec.epochs[0].status = "revoked"; }, ""},
  };
  for (const auto& c : cases) {
    TrustBundle b = validBundle();
    c.mutate(b);
    EXPECT_EQ(messageOf(b.validateRecord()), c.want) << c.name;
  }
}

// Contrasts the two treatments of order: the identity ignores it, while the stored list must keep
// it. Both are checked on the same swapped keys, so the epoch digest alone would not reveal the
// swap.
TEST(TrustBundleValidate, KeyOrderChangesNothingButOrder) {
  TrustBundle b = validBundle();
  auto& keys = b.spec.epochs[0].keys;
  std::swap(keys[0], keys[1]);
  EXPECT_EQ(EpochIdentity("prod", "genesis", {keys[0].keyId, keys[1].keyId}).value(), kRootEpoch);
  EXPECT_EQ(messageOf(validateTrustKeys("keys", keys)), "keys is not in strictly ascending canonical order at 1");
}

// The first transition of a scope: with the reason "genesis", the previous transition and epoch
// are the word "genesis" and the previous bundle's identity is "none". The rows below change these
// one at a time, and each change is refused.
TrustTransition genesisTransition() {
  TrustTransition t;
  t.apiVersion = "morvak/v1alpha2";
  t.kind = "TrustTransition";
  // The values are matched to the fields by position, in the order TrustTransitionSpec declares
  // them. Many neighbours are plain strings, so a swap would still compile.
  t.spec = TrustTransitionSpec{
      "prod",
      "genesis",
      RecordRef{"TrustBundle", "none"},
      RecordRef{"TrustBundle", kDigestB},
      "genesis",
      kPlannerEpoch,
      "genesis",
      "none",
  };
  return t;
}

// Replaces everything that marks the genesis form, since a rotation needs a real predecessor
// transition, bundle and epoch. The new bundle and the incident "none" are kept from the base; the
// two epochs must differ.
TrustTransition rotation() {
  TrustTransition t = genesisTransition();
  t.spec.previousTransition = kDigestA;
  t.spec.previousBundle = RecordRef{"TrustBundle", kDigestC};
  t.spec.previousEpoch = kRootEpoch;
  t.spec.newEpoch = kControllerEpoch;
  t.spec.reason = "scheduled-rotation";
  return t;
}

// The base is a function, so each case gets its own new record. The change receives both the spec
// and the whole transition, because apiVersion and kind lie outside the spec.
struct TransitionCase {
  std::string name;
  TrustTransition (*base)();
  std::function<void(TrustTransitionSpec&, TrustTransition&)> mutate;
  std::string want;
};

TEST(TrustTransitionValidate, Rules) {
  // One message covers every predecessor field of a genesis transition. The row with the bundle
  // kind "Admission" expects it too, so the genesis rule looks at the whole reference and reports
  // before the rule on the bundle's kind.
  const std::string genesisMessage = "a genesis trust transition must have no predecessor transition, bundle, or epoch";
  const std::vector<TransitionCase> cases = {
      {"genesis", genesisTransition, [](auto&, auto&) {}, ""},
      {"rotation", rotation, [](auto&, auto&) {}, ""},
      {"apiVersion", rotation, [](auto&, TrustTransition& t) { t.apiVersion = ""; },
       "TrustTransition apiVersion \"\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", rotation, [](auto&, TrustTransition& t) { t.kind = "TrustBundle"; },
       "record kind \"TrustBundle\" is not \"TrustTransition\""},
      {"scope", rotation, [](TrustTransitionSpec& s, auto&) { s.scope = "prod."; },
       "trust transition scope \"prod.\" is not a canonical identifier"},
      {"previousTransition", rotation, [](TrustTransitionSpec& s, auto&) { s.previousTransition = "none"; },
       "trust transition previousTransition \"none\"" + kNotDigest},
      {"reason", rotation, [](TrustTransitionSpec& s, auto&) { s.reason = "Genesis"; },
       "trust transition reason \"Genesis\" is not one of genesis, scheduled-rotation, signer-loss, "
       "suspected-compromise, scope-change"},
      {"genesis with bundle digest", genesisTransition,
       [](TrustTransitionSpec& s, auto&) { s.previousBundle.identity = kDigestC; }, genesisMessage},
      {"genesis with bundle of other kind", genesisTransition,
       [](TrustTransitionSpec& s, auto&) { s.previousBundle.kind = "Admission"; }, genesisMessage},
      {"genesis with transition", genesisTransition,
       [](TrustTransitionSpec& s, auto&) { s.previousTransition = kDigestA; }, genesisMessage},
      {"genesis with epoch", genesisTransition, [](TrustTransitionSpec& s, auto&) { s.previousEpoch = kRootEpoch; },
       genesisMessage},
      {"signer-loss without predecessor", rotation,
       [](TrustTransitionSpec& s, auto&) {
         // "genesis" passes the check on the form of previousTransition, unlike "none" in an
         // earlier row, so the refusal comes from comparing it with the reason.
         s.reason = "signer-loss";
         s.previousTransition = "genesis";
       },
       "trust transition reason \"signer-loss\" requires a predecessor transition"},
      {"previousBundle kind unknown", rotation,
       [](TrustTransitionSpec& s, auto&) { s.previousBundle.kind = "Attestation"; },
       "trust transition previousBundle.kind \"Attestation\" is unsupported" + testsupport::kAcceptedRecordKinds},
      {"previousBundle none", rotation, [](TrustTransitionSpec& s, auto&) { s.previousBundle.identity = "none"; },
       "trust transition previousBundle.identity \"none\"" + kNotDigest},
      {"previousBundle other kind", rotation,
       [](TrustTransitionSpec& s, auto&) { s.previousBundle.kind = "Admission"; },
       "trust transition previousBundle names a Admission, not a TrustBundle"},
      {"previousEpoch genesis", rotation, [](TrustTransitionSpec& s, auto&) { s.previousEpoch = "genesis"; },
       "trust transition previousEpoch \"genesis\"" + kNotDigest},
      {"newBundle kind unknown", genesisTransition,
       [](TrustTransitionSpec& s, auto&) { s.newBundle.kind = "trust-bundle"; },
       "trust transition newBundle.kind \"trust-bundle\" is unsupported" + testsupport::kAcceptedRecordKinds},
      {"newBundle zeros", genesisTransition, [](TrustTransitionSpec& s, auto&) { s.newBundle.identity = kZeros; },
       "trust transition newBundle.identity \"" + kZeros + "\"" + kNotDigest},
      {"newBundle other kind", rotation, [](TrustTransitionSpec& s, auto&) { s.newBundle.kind = "WritebackPatch"; },
       "trust transition newBundle names a WritebackPatch, not a TrustBundle"},
      {"newEpoch", genesisTransition, [](TrustTransitionSpec& s, auto&) { s.newEpoch = "genesis"; },
       "trust transition newEpoch \"genesis\"" + kNotDigest},
      {"same epochs", rotation, [](TrustTransitionSpec& s, auto&) { s.newEpoch = s.previousEpoch; },
       "trust transition previousEpoch and newEpoch must differ"},
      {"incident", rotation, [](TrustTransitionSpec& s, auto&) { s.incident = ""; },
       "trust transition incident \"\"" + kNotDigest},
      {"compromise without incident", rotation,
       [](TrustTransitionSpec& s, auto&) { s.reason = "suspected-compromise"; }, ""},
      {"incident digest", rotation,
       [](TrustTransitionSpec& s, auto&) {
         // Shows that the incident may hold a digest. With the row above, where a suspected
         // compromise passes with "none", it also shows that the reason doesn't force an incident
         // to be named.
         s.reason = "scope-change";
         s.incident = kDigestB;
       },
       ""},
  };
  for (const auto& c : cases) {
    TrustTransition t = c.base();
    // The first argument refers to the spec inside the second, so a change made through either one
    // is seen by validateRecord.
    c.mutate(t.spec, t);
    EXPECT_EQ(messageOf(t.validateRecord()), c.want) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
