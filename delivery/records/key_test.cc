/*
 * Pins the exact text of the store keys and of the refusals that the key builders give. Successful
 * keys are compared as whole strings, so a change to the root, the segment order, the shard or the
 * zero padding fails here. Refusals are compared by message, and several inputs break two rules at
 * once to fix which rule is reported first. The last test exercises the joining and the root rule
 * on bare segments and keys.
 */
#include "delivery/records/key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;


// The identity begins with 76, which is the shard segment expected in the object and attestation
// keys below.
const std::string kID = "7610276e586b69b5d0df37bb5ce3d27f2df2cbfad23fa712e670d6d3d3139bc5";
const std::string kEpoch = "9c6ad6cbfaa7e46621c5ab1907e5494144f4ad2a923d23d925aa70c5c99f7ae2";

TEST(StoreKeys, KnownKeys) {
  EXPECT_EQ(ObjectKey({"DeliveryPlan", kID}).value(), "morvak/v1alpha2/objects/delivery-plan/76/" + kID);
  EXPECT_EQ(ObjectKey({"WritebackPatch", kID}).value(), "morvak/v1alpha2/objects/writeback-patch/76/" + kID);
  EXPECT_EQ(AttestationKey({"DeliveryPlan", kID}, "plan-signer", kEpoch).value(),
            "morvak/v1alpha2/attestations/delivery-plan/76/" + kID + "/plan-signer/" + kEpoch);
  EXPECT_EQ(TransitionSlotKey("prod", 7).value(), "morvak/v1alpha2/scopes/prod/transitions/0000000000000007");
  EXPECT_EQ(TransitionSlotKey("prod", 0).value(), "morvak/v1alpha2/scopes/prod/transitions/0000000000000000");
  // 2^53-1 has exactly 16 digits, so it fills the slot width with no padding.
  EXPECT_EQ(TransitionSlotKey("eu.prod-1", 9007199254740991).value(),
            "morvak/v1alpha2/scopes/eu.prod-1/transitions/9007199254740991");
  EXPECT_EQ(CheckpointKey("prod", 42).value(), "morvak/v1alpha2/scopes/prod/checkpoints/0000000000000042");
}

// Tries every ledger kind with every signer role. The length adds up as 16 for the root, 13 for
// "attestations/", 19 for "completion-receipt/", 3 for "76/", 65 for the identity and its slash,
// 18 for "recovery-operator/" and 64 for the epoch: 198.
TEST(StoreKeys, LongestAttestationKey) {
  std::size_t longest = 0;
  for (const auto& row : ledgerKinds()) {
    for (std::string_view role : signerRoles) {
      auto key = AttestationKey({std::string(row.kind), kID}, role, kEpoch);
      ASSERT_TRUE(key) << key.error().message();
      longest = std::max(longest, key->size());
    }
  }
  EXPECT_EQ(longest, 198u);
  EXPECT_EQ(AttestationKey({"CompletionReceipt", kID}, "recovery-operator", kEpoch)->size(), 198u);
}

TEST(StoreKeys, Refusals) {
  const std::string roles =
      "planner, controller, provider, observer, operator, checkpointer, trust-root, plan-signer, publisher, "
      "artifact-signer, backup-operator, restore-operator, recovery-operator, trust-transition";
  const std::string upper(64, 'A');
  const std::string notDigest = " is not a full nonzero lowercase SHA-256 digest";
  EXPECT_EQ(messageOf(ObjectKey({"Attestation", kID})),
            "object reference.kind \"Attestation\" is unsupported" + testsupport::kAcceptedRecordKinds);
  EXPECT_EQ(messageOf(ObjectKey({"DeliveryPlan", "ab"})), "object reference.identity \"ab\"" + notDigest);
  // Checked in order: payload, role, epoch.
  EXPECT_EQ(messageOf(AttestationKey({"Plan", kID}, "admin", upper)),
            "attestation payload.kind \"Plan\" is unsupported" + testsupport::kAcceptedRecordKinds);
  // The payload is valid now, so the role is reported although the epoch is still wrong.
  EXPECT_EQ(messageOf(AttestationKey({"DeliveryPlan", kID}, "admin", upper)),
            "attestation role \"admin\" is not one of " + roles);
  EXPECT_EQ(messageOf(AttestationKey({"DeliveryPlan", kID}, "planner", upper)),
            "attestation epoch \"" + upper + "\"" + notDigest);
  EXPECT_EQ(messageOf(TransitionSlotKey("prod", -1)), "transition generation -1 is outside the safe range");
  // Scope and generation are both wrong here, and the scope is the one reported.
  EXPECT_EQ(messageOf(TransitionSlotKey("Prod", -1)), "transition scope \"Prod\" is not a canonical identifier");
  EXPECT_EQ(messageOf(TransitionSlotKey("prod", 9007199254740992)),
            "transition generation 9007199254740992 is outside the safe range");
  // A slash inside a scope would add a segment to the key.
  EXPECT_EQ(messageOf(CheckpointKey("prod/x", 1)), "checkpoint scope \"prod/x\" is not a canonical identifier");
  EXPECT_EQ(messageOf(CheckpointKey("prod", -1)), "checkpoint generation -1 is outside the safe range");
}

TEST(BackendKey, RootAndRule) {
  EXPECT_EQ(backendKey({"objects", "x"}).value(), "morvak/v1alpha2/objects/x");
  // The message quotes the joined key, where the empty segment shows up as a double slash.
  EXPECT_EQ(messageOf(backendKey({"objects", "", "x"})),
            "backend key \"morvak/v1alpha2/objects//x\" contains an unsafe segment");
  EXPECT_EQ(messageOf(backendKey({"Objects"})), "backend key \"morvak/v1alpha2/Objects\" contains a non-portable character");
  EXPECT_TRUE(validateBackendKey("morvak/v1alpha2/a"));
  // Another version, the root without its slash, the root not at the front, and nothing at all.
  for (const std::string key : {"morvak/v1alpha1/a", "morvak/v1alpha2", "a/morvak/v1alpha2/a", ""}) {
    EXPECT_EQ(messageOf(validateBackendKey(key)), "backend key \"" + key + "\" is outside the \"morvak/v1alpha2\" root");
  }
  EXPECT_EQ(messageOf(validateBackendKey("morvak/v1alpha2/.morvak-tmp")),
            "backend key \"morvak/v1alpha2/.morvak-tmp\" contains a reserved segment");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
