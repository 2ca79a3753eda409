// The real-key custody signer program and the key files the tests make for it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "delivery/records/signer_custody.h"
#include "delivery/records/verifier.h"
#include "platform/sha256.h"
#include "platform/subprocess.h"
#include "testsupport/messages.h"
#include "testsupport/signer_keys.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "testsupport/trust_fixture.h"

namespace morvak::testsupport {
namespace {
namespace MORVAK_TEST_UNIT {

// Runs the signer program as a child process and holds its exit status, output and error text to
// exact expected values. One test signs published vectors, both directly and through the script
// made for the key; another carries signatures through the custody signer to the verifier; the
// last feeds the program bad arguments, key files and inputs. Key files live in a temporary
// directory that each test owns, so they must be written before a child starts. A child that
// cannot be run fails the test without stopping it, and the caller then compares a default result.
ProcessResult runProgram(const std::string& program, std::vector<std::string> args, std::string input) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.stdin_data = std::move(input);
  auto result = RunProcess(spec);
  EXPECT_TRUE(result.has_value()) << messageOf(result);
  return result ? *result : ProcessResult{};
}

// RFC 8032, section 7.1, TEST 1 and TEST 2: secret key, public key, message
// and signature.
struct Rfc8032Case {
  const char* name;
  const char* secret;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// Ed25519 signatures are deterministic, so the output can be compared whole with the published
// signature instead of merely being verified.
TEST(KeySigner, SignsRfc8032Vectors) {
  const Rfc8032Case cases[] = {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The fixed secret replaces a fresh key, so the derived public key is known too. The
    // dereference relies on the table holding valid hexadecimal.
    const SignerKey key = WriteSignerKey(dir, c.name, *HexDecode(c.secret));
    EXPECT_EQ(key.publicKeyHex, c.publicKey) << c.name;
    EXPECT_EQ(ReadFileOrDie(key.publicKeyPath), std::string(c.publicKey) + "\n") << c.name;
    // Through the script the verbs would name, and through the program itself.
    for (const auto& [program, args] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {key.signerPath, {}}, {KeySignerPath(), {key.privateKeyPath}}}) {
      // TEST 1 has an empty message, so its input is a lone line feed: the program strips it,
      // decodes zero digits and signs zero bytes. TEST 2 sends "72" and a line feed, which decodes
      // to the single byte 0x72.
      const ProcessResult r = runProgram(program, args, std::string(c.message) + "\n");
      EXPECT_EQ(r.exit_status, 0) << c.name << " " << program << ": " << r.err;
      EXPECT_EQ(r.out, std::string(c.signature) + "\n") << c.name << " " << program;
      EXPECT_EQ(r.err, "") << c.name << " " << program;
    }
  }
}

// The road every signing verb takes: the custody signer protocol, then the
// verifier over a bundle holding the key's public half.
TEST(KeySigner, SignsAttestationsThatVerify) {
  TempDir dir;
  const SignerKey key = WriteSignerKey(dir, "planner");
  // A second fresh key, whose public half never enters the bundle below.
  const SignerKey other = WriteSignerKey(dir, "other");
  // Equal keys would let the "another key" row verify, so nothing after this would mean anything.
  ASSERT_NE(key.publicKeyHex, other.publicKeyHex) << "fresh keys repeat";

  const auto raw = *HexDecode(key.publicKeyHex);
  const delivery::TrustKey trustKey = delivery::fixture::keyOf(raw, "planner");
  const delivery::TrustEpoch epoch = delivery::fixture::epochOf("genesis", "active", {trustKey});
  const auto verifier = delivery::NewVerifier(delivery::fixture::bundleOf({epoch}));
  ASSERT_TRUE(verifier.has_value()) << messageOf(verifier);

  const delivery::RecordRef payload{"RepositoryCatalog", std::string(64, 'c')};
  for (const auto& [name, signerPath, verifies] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"own key", key.signerPath, true}, {"another key", other.signerPath, false}}) {
    // Both rows claim the same epoch and key id; only the program that signs differs. The second
    // row therefore yields an attestation naming the planner key but signed by the other one.
    auto signer = delivery::NewRoundTripSigner(epoch.epoch, trustKey.keyId, signerPath);
    ASSERT_TRUE(signer.has_value()) << name << ": " << messageOf(signer);
    const auto attestation = signer->Sign(payload, "planner");
    // Signing has to succeed in the wrong-key row as well, since the mismatch is expected to
    // surface at verification and not here.
    ASSERT_TRUE(attestation.has_value()) << name << ": " << messageOf(attestation);
    const std::string got = messageOf(verifier->VerifyAttestation(payload, *attestation));
    EXPECT_EQ(got, verifies ? "" : "attestation signature for RepositoryCatalog/" + payload.identity + " does not verify")
        << name;
  }
}

// Each row breaks one thing and keeps the rest valid. The program checks its argument count, then
// the key, then the input, so rows about arguments or keys send the well-formed "00" line and rows
// about input name a good key.
TEST(KeySigner, Refusals) {
  TempDir dir;
  const SignerKey key = WriteSignerKey(dir, "k");
  dir.File("not-pem", "just text\n");
  // A private key of another algorithm, in the same PEM form.
  {
    // This key parses as a PEM private key, so it gets past the check that stops "not-pem" and is
    // refused by the algorithm check instead.
    EVP_PKEY* x = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    ASSERT_NE(x, nullptr);
    std::FILE* f = std::fopen(dir.at("x25519.pem").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Written with no cipher, so reading it back needs no passphrase.
    ASSERT_EQ(PEM_write_PrivateKey(f, x, nullptr, nullptr, 0, nullptr, nullptr), 1);
    // Closing flushes the buffered PEM text, which the child must find complete.
    std::fclose(f);
    EVP_PKEY_free(x);
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // In the "second line" row only the last line feed is stripped, leaving "ab", a line feed and
  // "cd": five characters, refused for odd length. "AB" has an even length and fails on its
  // digits.
  const Case cases[] = {
      {"no key file named", {}, "00\n", "key signer: usage: morvak-key-signer KEYFILE\n"},
      {"two arguments", {key.privateKeyPath, "x"}, "00\n", "key signer: usage: morvak-key-signer KEYFILE\n"},
      {"missing key file", {dir.at("absent.pem")}, "00\n",
       "key signer: cannot open key file " + dir.at("absent.pem") + ": No such file or directory\n"},
      {"not PEM", {dir.at("not-pem")}, "00\n", "key signer: " + dir.at("not-pem") + " holds no PEM private key\n"},
      {"public key file", {key.publicKeyPath}, "00\n",
       "key signer: " + key.publicKeyPath + " holds no PEM private key\n"},
      {"X25519 key", {dir.at("x25519.pem")}, "00\n",
       "key signer: " + dir.at("x25519.pem") + " does not hold an Ed25519 private key\n"},
      {"no line feed", {key.privateKeyPath}, "00", "key signer: input does not end with one line feed\n"},
      {"empty input", {key.privateKeyPath}, "", "key signer: input does not end with one line feed\n"},
      {"upper-case hex", {key.privateKeyPath}, "AB\n", "key signer: input is not one line of lowercase hexadecimal\n"},
      {"odd digits", {key.privateKeyPath}, "abc\n", "key signer: input is not one line of lowercase hexadecimal\n"},
      {"second line", {key.privateKeyPath}, "ab\ncd\n",
       "key signer: input is not one line of lowercase hexadecimal\n"},
  };
  for (const auto& c : cases) {
    // The program is run directly because its own argument list is under test. Rows refused before
    // the input is read make the child exit with its standard input unread, and the run must still
    // return a result.
    const ProcessResult r = runProgram(KeySignerPath(), c.args, c.input);
    EXPECT_EQ(r.exit_status, 2) << c.name;
    // A refusal must leave standard output empty, so a caller cannot take part of it for a
    // signature.
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
