/*
 * Checks Ed25519 signing and verification against published vectors, then against altered, wrongly
 * sized and non-point input. Most verifications go through Verified, which asks both the one-shot
 * function and a key set up once and expects the same answer, so each such case covers both paths.
 * The vectors are stored as hex and decoded by Hex at the point of use. The remaining tests hold
 * one key object over several messages and use it through copies.
 */
#include "platform/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

#include "platform/sha256.h"

namespace morvak {
namespace {
namespace MORVAK_TEST_UNIT {

std::string Hex(std::string_view hex) {
  auto bytes = HexDecode(hex);
  // A malformed constant is reported here and the test goes on with an empty string; ASSERT cannot
  // be used in a function that returns a value.
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or("");
}

// Ed25519Verify's answer, which a key set up once must give too.
bool Verified(const std::string& pub, const std::string& msg, const std::string& sig) {
  const bool once = Ed25519Verify(pub, msg, sig);
  const std::optional<Ed25519PublicKey> key = Ed25519PublicKey::FromRaw(pub);
  // Length alone decides whether a key is made, so a 32-byte key that is not a curve point still
  // gives one here and fails only in Verify.
  EXPECT_EQ(key.has_value(), pub.size() == 32) << pub.size();
  // Without a key the left side is false, which must match the one-shot answer for a key of the
  // wrong length.
  EXPECT_EQ(key && key->Verify(msg, sig), once);
  return once;
}

struct Rfc8032Case {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, TEST 1 and TEST 2.
const Rfc8032Case kRfc8032[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519Test, Rfc8032VectorsSignAndVerify) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.name);
    const std::string seed = Hex(c.seed), pub = Hex(c.public_key), msg = Hex(c.message), sig = Hex(c.signature);
    EXPECT_EQ(Ed25519PublicKeyFromSeed(seed), pub);
    EXPECT_EQ(Ed25519Sign(seed, msg), sig);
    EXPECT_TRUE(Verified(pub, msg, sig));
  }
}

TEST(Ed25519Test, SeedKeyDerivedOnceSignsEachMessageAsTheVectorsSay) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.name);
    const std::optional<Ed25519SeedKey> key = Ed25519SeedKey::FromSeed(Hex(c.seed));
    ASSERT_TRUE(key.has_value());
    const Ed25519SeedKey copy = *key;
    EXPECT_EQ(key->PublicKey(), Hex(c.public_key));
    EXPECT_EQ(key->Sign(Hex(c.message)), Hex(c.signature));
    // The same key again, and through a copy.
    EXPECT_EQ(copy.Sign(Hex(c.message)), Hex(c.signature));
  }
  // One byte either side of the 32 that a seed must have.
  EXPECT_FALSE(Ed25519SeedKey::FromSeed(std::string(31, '\x01')).has_value());
  EXPECT_FALSE(Ed25519SeedKey::FromSeed(std::string(33, '\x01')).has_value());
}

TEST(Ed25519Test, AnyAlteredInputFailsToVerify) {
  // The second vector is used because its message has one byte to alter; the first one's message
  // is empty.
  const auto& c = kRfc8032[1];
  const std::string pub = Hex(c.public_key), msg = Hex(c.message), sig = Hex(c.signature);
  std::string other_msg = msg;
  other_msg[0] ^= 0x01;
  std::string bad_r = sig;
  bad_r[0] ^= 0x01;
  std::string bad_s = sig;
  // A signature is 32 bytes of R followed by 32 of S, so index 0 alters R and index 40 alters S.
  bad_s[40] ^= 0x01;
  EXPECT_FALSE(Verified(pub, other_msg, sig));
  EXPECT_FALSE(Verified(pub, msg + "x", sig));
  EXPECT_FALSE(Verified(pub, msg, bad_r));
  EXPECT_FALSE(Verified(pub, msg, bad_s));
  // A valid key that did not make this signature, as opposed to a damaged one.
  EXPECT_FALSE(Verified(Hex(kRfc8032[0].public_key), msg, sig));
}

TEST(Ed25519Test, WrongLengthsGiveFalseOrNothing) {
  const auto& c = kRfc8032[0];
  const std::string seed = Hex(c.seed), pub = Hex(c.public_key), sig = Hex(c.signature);
  // Empty, one byte short and one byte long. Adding '\0' as a char appends a real zero byte,
  // giving 33.
  for (const std::string& key : {std::string(), pub.substr(0, 31), pub + '\0'}) {
    EXPECT_FALSE(Verified(key, "", sig)) << key.size();
  }
  for (const std::string& s : {std::string(), sig.substr(0, 63), sig + '\0'}) {
    EXPECT_FALSE(Verified(pub, "", s)) << s.size();
  }
  for (const std::string& s : {std::string(), seed.substr(0, 31), seed + '\0', seed + seed}) {
    EXPECT_EQ(Ed25519PublicKeyFromSeed(s), std::nullopt) << s.size();
    EXPECT_EQ(Ed25519Sign(s, "m"), std::nullopt) << s.size();
  }
}

TEST(Ed25519Test, KeyThatIsNotACurvePointGivesFalse) {
  // y = 2 has no x on edwards25519: (y^2-1)/(d*y^2+1) is not a square mod p.
  const std::string not_a_point = Hex("0200000000000000000000000000000000000000000000000000000000000000");
  // Emptied first, so that the check at the end sees only what the calls below leave behind.
  ERR_clear_error();
  EXPECT_FALSE(Verified(not_a_point, "", Hex(kRfc8032[0].signature)));
  // The signature has the right length, so it passes the size check and the refusal comes from the
  // library.
  EXPECT_FALSE(Verified(not_a_point, "message", std::string(64, '\0')));
  // A refusal leaves nothing behind on the OpenSSL error queue.
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(Ed25519Test, KeySetUpOnceVerifiesEachMessageAndThroughCopies) {
  const std::optional<Ed25519PublicKey> held = Ed25519PublicKey::FromRaw(Hex(kRfc8032[0].public_key));
  ASSERT_TRUE(held.has_value());
  const Ed25519PublicKey copy = *held;
  const std::string seed = Hex(kRfc8032[0].seed);
  // "one" comes back after "two" to show that a verification leaves no state in the key that would
  // change a later one.
  for (const std::string msg : {"", "one", "two", "one"}) {
    SCOPED_TRACE(msg);
    const std::string sig = Ed25519Sign(seed, msg).value();
    EXPECT_TRUE(held->Verify(msg, sig));
    EXPECT_TRUE(copy.Verify(msg, sig));
    EXPECT_FALSE(copy.Verify(msg + "x", sig));
  }
  // The other vector's signature is no signature of this key.
  EXPECT_FALSE(held->Verify(Hex(kRfc8032[1].message), Hex(kRfc8032[1].signature)));
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak
