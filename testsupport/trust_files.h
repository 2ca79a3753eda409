// Trust material on disk for the command-line tests: one real key per
// signer role (for morvak-key-signer), the --pubkey words that name them,
// attestations signed through the key signer, and a way to run the morvak
// program with a chosen environment. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/signer_custody.h"
#include "delivery/records/trust.h"
#include "platform/sha256.h"
#include "platform/subprocess.h"
#include "testsupport/morvak_program.h"
#include "testsupport/signer_keys.h"
#include "testsupport/temp_dir.h"

namespace morvak::testsupport {

// The trust key of a key on disk, under role.
inline delivery::TrustKey TrustKeyOf(const SignerKey& key, const std::string& role) {
  return delivery::TrustKey{*delivery::KeyIdentity(*HexDecode(key.publicKeyHex)), role, "ed25519", key.publicKeyHex};
}

// The 14 signer roles, in their fixed order.
inline const std::vector<std::string>& AllSignerRoles() {
  static const std::vector<std::string> roles = {
      "planner",      "controller", "provider",    "observer",  "operator",        "checkpointer",
      "trust-root",   "plan-signer", "publisher",  "artifact-signer", "backup-operator", "restore-operator",
      "recovery-operator", "trust-transition"};
  return roles;
}

// Worked out with a throwaway script from the seeded role keys (seed byte
// i+1 for the i-th role): the trust build draft of them all for scope
// "prod" and previous epoch "genesis" (3012 bytes), its epoch, and three of
// its key identities.
inline constexpr char kSeededDraftIdentity[] = "e27f1ea77b67a08f5fc454f330c029c406858b46a96143b8b9a6f12536e009e7";
inline constexpr char kSeededEpoch[] = "affd613a6ab5a2057313dfb0f6660dbfca051a5fcdde74e27f2efa90ff213020";
inline constexpr char kSeededTrustRootKeyId[] = "8b7649836deaf777924d934d3f39b969327d413c1949baa3cc6a5484ddaac828";
inline constexpr char kSeededPlannerKeyId[] = "357c3e08e645357e8f003fc94cb543be5507c0648f76b38b358e25c7c3072652";
inline constexpr char kSeededPlanSignerKeyId[] = "b8992b60100d0186993350b0903c145b41193ab79caa170bd0db81fdd16b3077";

// One key per signer role under dir/<prefix><role>. Seeded keys are those of
// the seeds 0x01 (planner) to 0x0e (trust-transition) in role order, so
// their identities can be worked out beforehand; unseeded keys are fresh.
class RoleKeys {
 public:
  RoleKeys(const TempDir& dir, bool seeded, const std::string& prefix = "") {
    const auto& roles = AllSignerRoles();
    for (std::size_t i = 0; i < roles.size(); ++i) {
      const std::string seed(32, static_cast<char>(i + 1));
      keys_.emplace(roles[i], seeded ? WriteSignerKey(dir, prefix + roles[i], seed)
                                     : WriteSignerKey(dir, prefix + roles[i]));
    }
  }
  const SignerKey& of(const std::string& role) const { return keys_.at(role); }

  // "--pubkey", "<role>=<public key file>" for each role in the given order
  // (all 14 in role order by default).
  std::vector<std::string> pubkeyWords(std::vector<std::string> roles = {}) const {
    if (roles.empty()) roles = AllSignerRoles();
    std::vector<std::string> words;
    for (const auto& role : roles) {
      words.push_back("--pubkey");
      words.push_back(role + "=" + keys_.at(role).publicKeyPath);
    }
    return words;
  }

 private:
  std::map<std::string, SignerKey> keys_;
};

// The words joined after one another.
inline std::vector<std::string> Words(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An attestation of payload for role by the key signer holding key, under
// epoch and keyId: the custody signer road, outside the program under test.
inline delivery::Attestation SignThrough(const SignerKey& key, const std::string& epoch, const std::string& keyId,
                                         const delivery::RecordRef& payload, const std::string& role) {
  auto signer = delivery::NewRoundTripSigner(epoch, keyId, key.signerPath);
  EXPECT_TRUE(signer.has_value()) << (signer ? "" : signer.error().message());
  if (!signer) return {};
  auto attestation = signer->Sign(payload, role);
  EXPECT_TRUE(attestation.has_value()) << (attestation ? "" : attestation.error().message());
  return attestation ? *attestation : delivery::Attestation{};
}


}  // namespace morvak::testsupport
