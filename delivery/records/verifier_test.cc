/*
 * Exercises the verifier against a bundle of four epochs: one active, two retained and one
 * revoked. The fixture builds the bundle and a trust transition anew for each test; the tests sign
 * attestations with numbered seeds, alter one thing at a time, and compare the full refusal text.
 * Because the texts differ by stage, they also pin the order of the checks: material held,
 * document valid, payload, key, revocation, signature, then required roles. The last tests cover
 * the lookup key format and the role registry without the fixture.
 */
#include "delivery/records/verifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testsupport/messages.h"
#include "testsupport/trust_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;


using namespace fixture;

// Seeds: active 1 (trust-root), 2 (trust-transition), 8 (controller), 9
// (observer); retained 3, 4; a second retained 5; revoked 6, 7.
struct VerifierTest : ::testing::Test {
  // Members are initialised in the order declared, so retained has to stand before active, which
  // uses its epoch, and the four epochs before verifier.
  TrustEpoch retained = epochOf("genesis", "retained", {keyFromSeed(3, "trust-root"), keyFromSeed(4, "trust-transition")});
  TrustEpoch retained2 = epochOf("genesis", "retained", {keyFromSeed(5, "trust-root")});
  TrustEpoch revoked = epochOf("genesis", "revoked", {keyFromSeed(6, "trust-root"), keyFromSeed(7, "trust-transition")});
  TrustEpoch active = epochOf(retained.epoch, "active",
                              {keyFromSeed(1, "trust-root"), keyFromSeed(2, "trust-transition"),
                               keyFromSeed(8, "controller"), keyFromSeed(9, "observer")});
  Verifier verifier = NewVerifier(bundleOf({retained, retained2, revoked, active})).value();
  TrustTransition record = genesisTransition();
};

TEST_F(VerifierTest, RecordProvenEndToEnd) {
  const std::vector<Attestation> both = {attest(kTransitionRef, "trust-root", active.epoch, 1),
                                         attest(kTransitionRef, "trust-transition", active.epoch, 2)};
  EXPECT_EQ(verifier.VerifyRecord(&record, both).value(), kTransitionId);

  // A verifying attestation of a role the kind does not require is accepted.
  std::vector<Attestation> extra = both;
  // Placed in front, the observer attestation is index 0 and is verified like the others; its role
  // is recorded and then simply not asked for.
  extra.insert(extra.begin(), attest(kTransitionRef, "observer", active.epoch, 9));
  EXPECT_EQ(verifier.VerifyRecord(&record, extra).value(), kTransitionId);

  // Retained epochs still verify.
  const std::vector<Attestation> old = {attest(kTransitionRef, "trust-transition", retained.epoch, 4),
                                        attest(kTransitionRef, "trust-root", retained.epoch, 3)};
  EXPECT_EQ(verifier.VerifyRecord(&record, old).value(), kTransitionId);

  // Once a later bundle revokes that epoch, the same attestations are refused.
  TrustEpoch nowRevoked = retained;
  // The copy keeps its epoch identity and keys, so the old attestations still find their entries
  // and the changed status alone causes the refusal.
  nowRevoked.status = "revoked";
  const Verifier later = NewVerifier(bundleOf({nowRevoked, retained2, revoked, active})).value();
  EXPECT_EQ(messageOf(later.VerifyRecord(&record, old)),
            "attestation 0: attestation epoch " + retained.epoch + " is revoked");
}

TEST_F(VerifierTest, RecordRefusals) {
  const Attestation root = attest(kTransitionRef, "trust-root", active.epoch, 1);
  const Attestation change = attest(kTransitionRef, "trust-transition", active.epoch, 2);
  Attestation flipped = change;
  // One hex digit is swapped for a different one, '0' for '1' or anything else for '0', so the
  // signature still decodes and the refusal comes from the signature check itself.
  flipped.spec.signature[10] = flipped.spec.signature[10] == '0' ? '1' : '0';
  // Seed 0x0a is in no epoch.
  const Attestation stranger = attest(kTransitionRef, "trust-root", active.epoch, 10);
  // The active trust-root key, naming the retained epoch.
  const Attestation wrongEpoch = attest(kTransitionRef, "trust-root", retained.epoch, 1);
  // The trust-root key id under the trust-transition role.
  const Attestation wrongRole =
      attest(kTransitionRef, "trust-transition", active.epoch, 1, keyFromSeed(1, "trust-root").keyId);
  const Attestation oldRevoked = attest(kTransitionRef, "trust-root", revoked.epoch, 6);
  // Its signer is unknown as well, so a key lookup made before the payload comparison would give a
  // different message.
  const Attestation otherRecord = attest({"TrustTransition", std::string(64, 'c')}, "trust-root", active.epoch, 10);

  const std::string noChange = "record TrustTransition/" + kTransitionId + " has no verified trust-transition attestation";
  struct Case {
    std::string name;
    std::vector<Attestation> attestations;
    std::string want;
  } cases[] = {
      {"none", {}, "record TrustTransition/" + kTransitionId + " has no verified trust-root attestation"},
      {"missing role", {root}, noChange},
      {"unknown key", {stranger, change},
       "attestation 0: attestation signer \"trust-root\" is unknown for epoch " + active.epoch},
      // Named as the key of the role it holds there.
      {"key under another role", {root, wrongRole},
       "attestation 1: attestation signer \"trust-transition\" is unknown for epoch " + active.epoch + ": key " +
           keyFromSeed(1, "trust-root").keyId + " is the epoch's trust-root key, not its trust-transition key"},
      {"wrong epoch", {wrongEpoch, change},
       "attestation 0: attestation signer \"trust-root\" is unknown for epoch " + retained.epoch},
      {"revoked epoch", {oldRevoked, change}, "attestation 0: attestation epoch " + revoked.epoch + " is revoked"},
      {"changed signature byte", {root, flipped},
       "attestation 1: attestation signature for TrustTransition/" + kTransitionId + " does not verify"},
      // The payload is compared before any key lookup.
      {"other record", {root, change, otherRecord},
       "attestation 2: attestation covers TrustTransition/" + std::string(64, 'c') + ", not TrustTransition/" +
           kTransitionId},
  };
  // VerifyRecord puts the index of the failing attestation in front, so the wanted texts also show
  // which one stopped the check.
  for (const auto& c : cases) EXPECT_EQ(messageOf(verifier.VerifyRecord(&record, c.attestations)), c.want) << c.name;

  TrustTransition broken = record;
  // The record no longer encodes, so the refusal comes from EncodeRecord and has no attestation
  // index; the two attestations are never looked at.
  broken.spec.newEpoch = "genesis";
  EXPECT_EQ(messageOf(verifier.VerifyRecord(&broken, std::vector<Attestation>{root, change})),
            "trust transition newEpoch \"genesis\" is not a full nonzero lowercase SHA-256 digest");
}

// A trust transition needs trust-root and trust-transition: either alone,
// one of them twice, or one beside a role the kind does not need is refused.
TEST_F(VerifierTest, EveryRequiredRoleMustAttest) {
  const Attestation root = attest(kTransitionRef, "trust-root", active.epoch, 1);
  // This attestation verifies by itself, but verified roles are kept in a set, so trust-root from
  // two epochs still counts as one role and trust-transition stays missing.
  const Attestation rootRetained = attest(kTransitionRef, "trust-root", retained.epoch, 3);
  const Attestation change = attest(kTransitionRef, "trust-transition", active.epoch, 2);
  const Attestation observer = attest(kTransitionRef, "observer", active.epoch, 9);
  const std::string noRoot = "record TrustTransition/" + kTransitionId + " has no verified trust-root attestation";
  const std::string noChange =
      "record TrustTransition/" + kTransitionId + " has no verified trust-transition attestation";
  struct Case {
    std::string name;
    std::vector<Attestation> attestations;
    std::string want;
  } cases[] = {
      {"trust-transition alone", {change}, noRoot},
      {"trust-root in two epochs", {root, rootRetained}, noChange},
      {"trust-root and an observer", {observer, root}, noChange},
      {"trust-transition and an observer", {change, observer}, noRoot},
      {"both, trust-transition first", {change, root}, ""},
  };
  // An empty want stands for success. The last case also shows that the order of attestations does
  // not matter, while the missing role named is the first one in registry order.
  for (const auto& c : cases) EXPECT_EQ(messageOf(verifier.VerifyRecord(&record, c.attestations)), c.want) << c.name;
}

TEST_F(VerifierTest, AttestationLimit) {
  const Attestation root = attest(kTransitionRef, "trust-root", active.epoch, 1);
  const Attestation change = attest(kTransitionRef, "trust-transition", active.epoch, 2);
  Attestation corrupt = root;
  corrupt.spec.signature[0] = corrupt.spec.signature[0] == '0' ? '1' : '0';

  // 2047 copies of root and one change make exactly 2048, the largest number accepted. Repeated
  // attestations are not refused; they use up the limit like different ones.
  std::vector<Attestation> full(kMaxRecordAttestations - 1, root);
  full.push_back(change);
  EXPECT_EQ(verifier.VerifyRecord(&record, full).value(), kTransitionId);

  // One more is refused before any of them is verified, the corrupt first one included.
  full.insert(full.begin(), corrupt);
  // Had any signature been checked first, the corrupt attestation at index 0 would have been
  // reported instead of the count.
  EXPECT_EQ(messageOf(verifier.VerifyRecord(&record, full)),
            "record TrustTransition carries 2049 attestations, limit 2048");
}

TEST_F(VerifierTest, ControllerTermIsSigned) {
  const RecordRef snapshot{"StateSnapshot", std::string(64, 'd')};
  // The final argument is the controller term, 3, which goes into the signed message.
  const Attestation signed3 = attest(snapshot, "controller", active.epoch, 8, 3);
  EXPECT_TRUE(verifier.VerifyAttestation(snapshot, signed3).has_value());
  Attestation claims4 = signed3;
  // Nothing but the term differs from the signed attestation, so the failure shows that the term
  // is covered by the signature.
  claims4.spec.controllerTerm = 4;
  EXPECT_EQ(messageOf(verifier.VerifyAttestation(snapshot, claims4)),
            "attestation signature for StateSnapshot/" + snapshot.identity + " does not verify");
  // The document is validated before anything else is looked at.
  Attestation planner = signed3;
  // The signature no longer fits either, but validate() runs earlier and reports the role.
  planner.spec.role = "planner";
  EXPECT_EQ(messageOf(verifier.VerifyAttestation(snapshot, planner)),
            "attestation role \"planner\" cannot carry controller term 3");
}

TEST(VerifierKeys, KeyThatIsNotACurvePoint) {
  // y = 2 has no x on the curve, so these bytes decode to no point.
  const std::string notAPoint = std::string(1, '\x02') + std::string(31, '\0');
  const TrustEpoch epoch = epochOf("genesis", "active", {keyOf(notAPoint, "trust-root")});
  const auto verifier = NewVerifier(bundleOf({epoch}));
  // The bundle is accepted even though its one key is unusable. This must be an ASSERT, since the
  // verifier is dereferenced below.
  ASSERT_TRUE(verifier.has_value()) << verifier.error().message();
  // The key id is derived from the unusable bytes so that the lookup finds their entry and the
  // check goes on as far as the signature.
  const Attestation a = attest(kTransitionRef, "trust-root", epoch.epoch, 1, KeyIdentity(notAPoint).value());
  EXPECT_EQ(messageOf(verifier->VerifyAttestation(kTransitionRef, a)),
            "attestation signature for TrustTransition/" + kTransitionId + " does not verify");
}

TEST_F(VerifierTest, SignersAndEpochs) {
  EXPECT_EQ(verifier.Scope(), "prod");
  EXPECT_EQ(verifier.ActiveEpoch(), active.epoch);
  EXPECT_TRUE(verifier.IsActiveSigner("trust-root", keyFromSeed(1, "").keyId));
  // Same key, other role: the lookup includes the role, so holding trust-root grants nothing under
  // trust-transition.
  EXPECT_FALSE(verifier.IsActiveSigner("trust-transition", keyFromSeed(1, "").keyId));
  EXPECT_FALSE(verifier.IsActiveSigner("trust-root", keyFromSeed(3, "").keyId));   // retained
  EXPECT_FALSE(verifier.IsActiveSigner("trust-root", keyFromSeed(10, "").keyId));  // unknown
  // Epoch identities are derived values whose order cannot be read off the fixture, so min and max
  // build the ascending list. The active and revoked epochs must not be in it.
  EXPECT_EQ(verifier.RetainedEpochs(), (std::vector<std::string>{std::min(retained.epoch, retained2.epoch),
                                                                 std::max(retained.epoch, retained2.epoch)}));

  const Verifier empty;
  EXPECT_EQ(empty.ActiveEpoch(), "");
  EXPECT_FALSE(empty.IsActiveSigner("trust-root", keyFromSeed(1, "").keyId));
  EXPECT_TRUE(empty.RetainedEpochs().empty());
  // A well-formed attestation is still refused, because the check for an empty key map comes
  // first.
  EXPECT_EQ(messageOf(empty.VerifyAttestation(kTransitionRef, attest(kTransitionRef, "trust-root", active.epoch, 1))),
            "verifier holds no trust material");
}

TEST_F(VerifierTest, BundleIsValidatedFirst) {
  // With active beside it the bundle now has two active epochs. NewVerifier must return the
  // validation error and not settle on one of them.
  TrustEpoch second = retained;
  second.status = "active";
  EXPECT_EQ(messageOf(NewVerifier(bundleOf({second, active}))), "trust bundle has 2 active epochs, want exactly 1");
}

TEST(TrustLookup, SplitsAtTheFirstTwoNulBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the first NUL; a plain literal turned into a string would
  // end at "e1".
  EXPECT_EQ(trustLookup("e1", "planner", "k1"), "e1\0planner\0k1"s);
  struct Case {
    std::string lookup, epoch, role, keyId;
  } cases[] = {
      {"e1\0planner\0k1"s, "e1", "planner", "k1"},
      {"\0\0"s, "", "", ""},
      // A third NUL stays in the key id part.
      {"e1\0planner\0k1\0x"s, "e1", "planner", "k1\0x"s},
      // Fewer than three parts give three empty texts.
      {"e1\0planner"s, "", "", ""},
      {"e1", "", "", ""},
      {"", "", "", ""},
  };
  // The second case has both separators with nothing around them, and its parts are empty just as
  // for a malformed lookup, so the result alone does not tell the two apart.
  for (const auto& c : cases) {
    const trustLookupParts p = splitTrustLookup(c.lookup);
    EXPECT_EQ(p.epoch, c.epoch);
    EXPECT_EQ(p.role, c.role);
    EXPECT_EQ(p.keyId, c.keyId);
  }
}

TEST(RequiredSignerRoles, RegistryOrder) {
  // Vectors compare element by element, so this pins the order as well as the roles. That order
  // decides which missing role a refusal names first.
  EXPECT_EQ(RequiredSignerRoles("TrustTransition"), (std::vector<std::string>{"trust-root", "trust-transition"}));
  EXPECT_EQ(RequiredSignerRoles("RecoveryRecord"),
            (std::vector<std::string>{"controller", "operator", "recovery-operator"}));
  // VerifyIdentifiedRecord turns this empty list into a refusal of the kind.
  EXPECT_TRUE(RequiredSignerRoles("Nope").empty());
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
