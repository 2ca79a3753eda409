#include "testsupport/trust_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/records/verifier.h"
#include "testsupport/messages.h"

namespace morvak::delivery::fixture {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// What the in-process signer makes proves under the three-epoch bundle as
// the custody signer's attestations do: the active and the retained epoch
// verify for every role, each naming its role's key of that epoch.
TEST(SeedSigner, SignsWhatTheBundleProves) {
  const std::vector<std::string> roles = {"controller", "planner"};
  const SeedTrust trust(roles);
  const Verifier verifier = NewVerifier(trust.bundle).value();
  EXPECT_EQ(verifier.ActiveEpoch(), trust.active.epoch);
  EXPECT_EQ(verifier.RetainedEpochs(), std::vector<std::string>{trust.retained.epoch});
  SeedSigner active = trust.activeSigner(4);
  SeedSigner retained = trust.retainedSigner();
  EXPECT_EQ(active.Epoch(), trust.active.epoch);
  EXPECT_EQ(retained.Epoch(), trust.retained.epoch);
  for (const std::string& role : roles) {
    for (SeedSigner* signer : {&active, &retained}) {
      const std::string name = role + " in " + signer->Epoch();
      Result<Attestation> a = signer->Sign(kTransitionRef, role);
      ASSERT_TRUE(a) << name << ": " << messageOf(a);
      EXPECT_EQ(messageOf(verifier.VerifyAttestation(kTransitionRef, *a)), "") << name;
      EXPECT_EQ(a->spec.role, role) << name;
      EXPECT_EQ(a->spec.controllerTerm, role == "controller" ? (signer == &active ? 4 : 1) : 0) << name;
      const char seed = signer == &active ? SeedTrust::activeSeed(role) : SeedTrust::retainedSeed(role);
      EXPECT_EQ(a->spec.keyId, keyFromSeed(seed, role).keyId) << name;
      EXPECT_EQ(verifier.IsActiveSigner(role, a->spec.keyId), signer == &active) << name;
    }
  }
  EXPECT_EQ(active.signCalls(), 2);

  // The revoked epoch's key signs, and the verifier refuses the epoch.
  SeedSigner revoked(trust.revoked.epoch, SeedTrust::kRevokedSeed);
  Result<Attestation> old = revoked.Sign(kTransitionRef, "controller");
  ASSERT_TRUE(old) << messageOf(old);
  EXPECT_EQ(messageOf(verifier.VerifyAttestation(kTransitionRef, *old)),
            "attestation epoch " + trust.revoked.epoch + " is revoked");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery::fixture
