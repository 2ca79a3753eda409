/*
 * Tests the custody signer from two sides. Several cases run a real test signer program, steered
 * by variables in its environment, and check its signatures against a signing input spelled out
 * here by hand. Others put a lambda in place of the process, to see the exact request or to choose
 * the result. The last test takes signatures from the program to a Verifier, so that signing and
 * proving are seen to agree on the same record.
 */
#include "delivery/records/signer_custody.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/records/verifier.h"
#include "platform/ed25519.h"
#include "platform/sha256.h"
#include "testsupport/processes.h"
#include "testsupport/scoped_env.h"
#include "testsupport/testdata.h"
#include "testsupport/trust_fixture.h"

// POSIX has the program declare this itself. It stands outside the namespaces because inside them
// the name would mean a different variable.
extern char** environ;

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::ScopedEnv;

// RFC 8032, section 7.1, TEST 1.
const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Any nonzero lowercase digest will do for these, since the signer checks their form alone; the
// key id need not belong to the public key above.
const std::string kEpoch = "ee00000000000000000000000000000000000000000000000000000000000001";
const std::string kKeyId = "ab00000000000000000000000000000000000000000000000000000000000002";
const std::string kPlanId = "cd00000000000000000000000000000000000000000000000000000000000003";
const RecordRef kPlan{"DeliveryPlan", kPlanId};

// The signing input written out field by field.
std::string signingInput(const std::string& role, const std::string& term) {
  // Each field after the first is preceded by its length in bytes: morvak/v1alpha2 is 15 and
  // DeliveryPlan 12. For planner with term 0 the middle reads "7 planner", then the epoch, then "1
  // 0". Building this apart from AttestationSigningInput lets a change in that function show up as
  // a failed signature.
  return "morvak.attestation.v2 15 morvak/v1alpha2 12 DeliveryPlan 64 " + kPlanId + " " +
         std::to_string(role.size()) + " " + role + " 64 " + kEpoch + " " + std::to_string(term.size()) + " " +
         term + " 64 " + kKeyId + " 7 ed25519";
}

std::vector<std::string> signerEnv(const std::string& mode) {
  std::vector<std::string> env = {"MORVAK_TEST_SIGNER_SEED=" + kSeedHex};
  if (!mode.empty()) env.push_back("MORVAK_TEST_SIGNER_MODE=" + mode);
  return env;
}

RoundTripSigner testSigner(const std::string& mode, const std::string& cmd = testsupport::TestSignerPath()) {
  auto s = NewRoundTripSigner(kEpoch, kKeyId, cmd);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s->WithEnv(signerEnv(mode));
}

bool verifies(const Attestation& a, const std::string& message) {
  const auto sig = HexDecode(a.spec.signature);
  return sig && Ed25519Verify(*HexDecode(kPublicHex), message, *sig);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(RoundTripSigner, SignsThroughTheCustodyProgram) {
  // Upper case and surrounding white space are accepted; the attestation
  // always carries lower case.
  for (const std::string mode : {"", "upper", "padded"}) {
    SCOPED_TRACE("mode " + mode);
    auto signer = testSigner(mode);
    EXPECT_EQ(signer.Epoch(), kEpoch);
    auto a = signer.Sign(kPlan, "planner");
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->apiVersion, "morvak/v1alpha2");
    EXPECT_EQ(a->kind, "Attestation");
    EXPECT_EQ(a->spec.payload, kPlan);
    EXPECT_EQ(a->spec.role, "planner");
    EXPECT_EQ(a->spec.epoch, kEpoch);
    EXPECT_EQ(a->spec.keyId, kKeyId);
    EXPECT_EQ(a->spec.controllerTerm, 0);
    EXPECT_EQ(a->spec.algorithm, "ed25519");
    // 64 signature bytes as two digits each. This is checked before the scan below, which would
    // also pass on an empty string.
    ASSERT_EQ(a->spec.signature.size(), 128u);
    EXPECT_TRUE(std::none_of(a->spec.signature.begin(), a->spec.signature.end(),
                             [](char c) { return c >= 'A' && c <= 'F'; }));
    EXPECT_TRUE(verifies(*a, signingInput("planner", "0")));
    EXPECT_TRUE(EncodeAttestation(*a).has_value());
  }
}

TEST(RoundTripSigner, ControllerAttestationsCarryTermOne) {
  auto signer = testSigner("");
  auto controller = signer.Sign(kPlan, "controller");
  ASSERT_TRUE(controller.has_value()) << controller.error().message();
  EXPECT_EQ(controller->spec.controllerTerm, 1);
  EXPECT_TRUE(verifies(*controller, signingInput("controller", "1")));
  // The same signature must fail over term 0; otherwise the term could be a field that the
  // signature does not cover.
  EXPECT_FALSE(verifies(*controller, signingInput("controller", "0")));

  // One signer serves both roles, so the term has to be chosen anew in each call rather than kept
  // from the last.
  auto observer = signer.Sign(kPlan, "observer");
  ASSERT_TRUE(observer.has_value()) << observer.error().message();
  EXPECT_EQ(observer->spec.controllerTerm, 0);
  EXPECT_TRUE(verifies(*observer, signingInput("observer", "0")));
}

TEST(RoundTripSigner, BareNameIsFoundInPath) {
  const std::string path = testsupport::TestSignerPath();
  const std::string dir = path.substr(0, path.rfind('/'));
  ScopedEnv scoped;
  scoped.Set("PATH", dir);
  // The signer's own environment holds no PATH, since testSigner passes only its seed. The name
  // must thus be looked up in the PATH of this process, set just above.
  auto a = testSigner("", path.substr(path.rfind('/') + 1)).Sign(kPlan, "planner");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_TRUE(verifies(*a, signingInput("planner", "0")));
}

TEST(RoundTripSigner, CustodyProgramFailures) {
  // What bigerr writes: byte i is pattern[i % 37], as many bytes as asked.
  const std::string pattern = "0123456789abcdefghijklmnopqrstuvwxyz\n";
  std::string bigerr;
  // Ends up exactly at the 64 KiB limit: 1771 full rounds of 37 bytes make 65527, and the last
  // round stops after 012345678.
  for (int i = 0; i < 65536; ++i) bigerr += pattern[i % 37];

  struct Case {
    std::string mode;
    std::string want;
    std::vector<std::string> env = {};
  };
  const auto over = [](const std::string& stream) {
    return "custody subprocess: " + stream + " of \"" + testsupport::TestSignerPath() +
           "\" is longer than 65536 bytes; the program was ended";
  };
  // The first two bigerr rows mark the limit: 65536 bytes pass and are quoted whole, one more ends
  // the program. Empty output decodes to zero bytes, so it fails on length and not as hexadecimal.
  // In the trailing row the line feed at offset 128 is not trimmed, which means something other
  // than white space follows it.
  const std::vector<Case> cases = {
      {"fail", "custody subprocess: subprocess exited 3: test signer: refusing to sign\n"},
      {"bigerr", "custody subprocess: subprocess exited 3: " + bigerr, {"MORVAK_TEST_SIGNER_ERR_BYTES=65536"}},
      {"bigerr", over("standard error"), {"MORVAK_TEST_SIGNER_ERR_BYTES=65537"}},
      {"bigerr", over("standard error")},
      // Would write for ever.
      {"errflood", over("standard error")},
      {"signal", "custody subprocess: subprocess exited -1, killed by signal 9 (SIGKILL): "},
      {"flood", over("standard output")},
      {"noread", "custody subprocess: subprocess exited 4: test signer: closed standard input unread\n"},
      {"short", "custody subprocess returned 63-byte signature, want 64"},
      {"long", "custody subprocess returned 65-byte signature, want 64"},
      {"empty", "custody subprocess returned 0-byte signature, want 64"},
      {"odd", "custody subprocess returned non-hex signature: odd length 127"},
      {"nonhex", "custody subprocess returned non-hex signature: invalid byte 'g' at offset 127"},
      {"trailing", "custody subprocess returned non-hex signature: invalid byte '\\n' at offset 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + c.mode + (c.env.empty() ? "" : " " + c.env[0]));
    std::vector<std::string> env = signerEnv(c.mode);
    env.insert(env.end(), c.env.begin(), c.env.end());
    // The second WithEnv discards what testSigner set, hence env repeats the seed and mode.
    auto a = testSigner(c.mode).WithEnv(env).Sign(kPlan, "planner");
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message(), c.want);
  }

  // The exit is wrapped, not flattened.
  auto failed = testSigner("fail").Sign(kPlan, "planner");
  ASSERT_FALSE(failed.has_value());
  // The chain has exactly two links: Sign's prefix around the exit error made in run, which
  // carries no cause of its own.
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "subprocess exited 3: test signer: refusing to sign\n");
  EXPECT_EQ(failed.error().cause()->cause(), nullptr);

}

TEST(RoundTripSigner, SignalIsNamedInTheMessage) {
  struct Case {
    int sig;
    std::string want;
  };
  // Linux numbers; 40 is a real-time signal, which has no name.
  const std::vector<Case> cases = {
      {9, "killed by signal 9 (SIGKILL)"},
      {15, "killed by signal 15 (SIGTERM)"},
      {1, "killed by signal 1 (SIGHUP)"},
      {40, "killed by signal 40"},
  };
  auto base = NewRoundTripSigner(kEpoch, kKeyId, "custody-signer", {});
  ASSERT_TRUE(base.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // No process is started: the runner reports the status of -1 and the signal number that run
    // reads, so a signal can be tested without sending it. The error text boom must still close
    // the message.
    auto signer = base->WithRunner([&](const ProcessSpec&) -> Result<ProcessResult> {
      return ProcessResult{-1, "", "boom\n", c.sig};
    });
    auto a = signer.Sign(kPlan, "planner");
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message(), "custody subprocess: subprocess exited -1, " + c.want + ": boom\n");
  }
}

TEST(RoundTripSigner, ProgramWhoseChildHoldsThePipeIsNotWaitedFor) {
  // The lingering child keeps standard output open a minute past the bound.
  const auto start = std::chrono::steady_clock::now();
  // The signature must be returned although the pipe has not reached its end. Waiting for end of
  // file would last as long as the child keeps its copy of the pipe open.
  auto a = testSigner("linger").Sign(kPlan, "planner");
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kWaitLimit);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_TRUE(verifies(*a, signingInput("planner", "0")));
}

TEST(RoundTripSigner, ProgramThatCannotStartIsWrapped) {
  // One name is a path and the other is searched for in PATH, and both failures must name the
  // command. Comparing with the cause's own text keeps the test free of the system's wording.
  for (const std::string cmd : {"/nonexistent/morvak-signer", "morvak-no-such-signer-program"}) {
    SCOPED_TRACE(cmd);
    auto a = testSigner("", cmd).Sign(kPlan, "planner");
    ASSERT_FALSE(a.has_value());
    ASSERT_NE(a.error().cause(), nullptr);
    EXPECT_EQ(a.error().message(), "custody subprocess: " + a.error().cause()->message());
    EXPECT_NE(a.error().cause()->message().find(cmd), std::string::npos);
  }
}

TEST(RoundTripSigner, ProtocolAsTheRunnerSeesIt) {
  std::vector<ProcessSpec> seen;
  // The byte 5a has a letter in its hexadecimal form, so turning it to upper case makes text that
  // differs from what the attestation must hold.
  const std::string sig(64, '\x5a');
  std::string upper = HexEncode(sig);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto base = NewRoundTripSigner(kEpoch, kKeyId, "custody-signer", {"--role", "planner"});
  ASSERT_TRUE(base.has_value());
  auto signer = base->WithRunner([&](const ProcessSpec& spec) -> Result<ProcessResult> {
    // A copy is kept, since the spec belongs to run and is gone after the call.
    seen.push_back(spec);
    // U+00A0 and U+0085 are white space too.
    return ProcessResult{0, "\xc2\xa0\r\n" + upper + "\xc2\x85\n", "ignored"};
  });

  auto a = signer.Sign(kPlan, "planner");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->spec.signature, HexEncode(sig));
  // WithEnv copies the runner too, so this request lands in seen as well. Its argument is an empty
  // list, which is still a list.
  auto restricted = signer.WithEnv({}).Sign(kPlan, "planner");
  ASSERT_TRUE(restricted.has_value()) << restricted.error().message();

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].program, "custody-signer");
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"--role", "planner"}));
  EXPECT_EQ(seen[0].stdin_data, HexEncode(signingInput("planner", "0")) + "\n");
  EXPECT_EQ(seen[0].stdout_limit, std::optional<std::size_t>(65536));
  EXPECT_EQ(seen[0].stderr_limit, std::optional<std::size_t>(65536));
  // No value means inherit, while an empty list means no variables at all; the two must not be
  // confused.
  EXPECT_FALSE(seen[0].env.has_value());
  ASSERT_TRUE(seen[1].env.has_value());
  EXPECT_TRUE(seen[1].env->empty());
}

TEST(RoundTripSigner, RunnerFailureIsWrapped) {
  auto base = NewRoundTripSigner(kEpoch, kKeyId, "custody-signer", {});
  ASSERT_TRUE(base.has_value());
  // The runner's error passes through run unchanged, so the prefix appears once.
  auto signer = base->WithRunner(
      [](const ProcessSpec&) -> Result<ProcessResult> { return Fail(Error("reading the child's standard output: broken")); });
  auto a = signer.Sign(kPlan, "planner");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "custody subprocess: reading the child's standard output: broken");
}

TEST(RoundTripSigner, RefusedSigningInputStartsNothing) {
  // Counts starts of the program; it has to stay 0 because Sign builds the signing input before it
  // calls run.
  int started = 0;
  auto base = NewRoundTripSigner(kEpoch, kKeyId, "custody-signer", {});
  ASSERT_TRUE(base.has_value());
  auto signer = base->WithRunner([&](const ProcessSpec&) -> Result<ProcessResult> {
    ++started;
    return ProcessResult{};
  });

  auto badRole = signer.Sign(kPlan, "admin");
  ASSERT_FALSE(badRole.has_value());
  EXPECT_EQ(badRole.error().message(),
            "attestation role \"admin\" is not one of planner, controller, provider, observer, operator, "
            "checkpointer, trust-root, plan-signer, publisher, artifact-signer, backup-operator, "
            "restore-operator, recovery-operator, trust-transition");

  const RecordRef badRef{"DeliveryPlan", "CD"};
  auto badPayload = signer.Sign(badRef, "planner");
  ASSERT_FALSE(badPayload.has_value());
  // Asking the function directly gives the expected text, and shows that Sign hands this error on
  // without the custody subprocess prefix.
  auto direct = AttestationSigningInput(badRef, "planner", kEpoch, kKeyId, 0);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(badPayload.error().message(), direct.error().message());
  EXPECT_EQ(started, 0);
}

TEST(RoundTripSigner, Construction) {
  struct Case {
    std::string epoch, keyId, cmd, want;
  };
  const std::string bad = " is not a full nonzero lowercase SHA-256 digest";
  // The first row is wrong in all three values and the second in two, so the messages also fix the
  // order of the checks: epoch, key id, command.
  const std::vector<Case> cases = {
      {"EE", "xx", "", "signer epoch \"EE\"" + bad},
      {kEpoch, "xx", "", "signer keyId \"xx\"" + bad},
      {kEpoch, kKeyId, "", "custody command must not be empty"},
  };
  for (const auto& c : cases) {
    auto s = NewRoundTripSigner(c.epoch, c.keyId, c.cmd);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.want);
  }

  RoundTripSigner zero;
  auto a = zero.Sign(kPlan, "planner");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "RoundTripSigner was not constructed through NewRoundTripSigner");
}

TEST(RoundTripSigner, Environment) {
  const std::string cmd = testsupport::TestSignerPath();

  // Present: exactly these entries, nothing of this process.
  auto exact = testSigner("", cmd).WithEnv({"MORVAK_TEST_SIGNER_MODE=echo-env", "MORVAK_CUSTODY_MARK=present"});
  // run is called directly because the answer is not a signature. The program receives x as 78 and
  // a line feed.
  auto out = exact.run("x");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "MORVAK_TEST_SIGNER_MODE=echo-env\nMORVAK_CUSTODY_MARK=present");

  ScopedEnv scoped;
  scoped.Set("MORVAK_TEST_SIGNER_SEED", kSeedHex);
  scoped.Set("MORVAK_TEST_SIGNER_MODE", "echo-env");
  scoped.Set("MORVAK_CUSTODY_MARK", "inherited");

  // Absent: the whole environment of this process.
  auto inherit = NewRoundTripSigner(kEpoch, kKeyId, cmd);
  ASSERT_TRUE(inherit.has_value());
  out = inherit->run("x");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::vector<std::string> mine;
  // environ ends with a null pointer. Entries are compared in order, so the program has to receive
  // them in the same sequence and without additions.
  for (char** e = environ; *e != nullptr; ++e) mine.push_back(*e);
  EXPECT_EQ(lines(*out), mine);

  // Present and empty: the seed and mode set here never reach the program.
  auto a = inherit->WithEnv({}).Sign(kPlan, "planner");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(),
            "custody subprocess: subprocess exited 2: test signer: no seed: set MORVAK_TEST_SIGNER_SEED or pass "
            "--seed-file\n");
}

// A custody signer for the key of seed b in epoch: the real test signer
// program, told its seed through its own environment and nothing else.
RoundTripSigner custodySigner(const std::string& epoch, char b) {
  // The role is left empty because a key id does not depend on it.
  auto s = NewRoundTripSigner(epoch, fixture::keyFromSeed(b, "").keyId, testsupport::TestSignerPath());
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s->WithEnv({"MORVAK_TEST_SIGNER_SEED=" + HexEncode(fixture::seed(b))});
}

// Takes the signer by value, as Sign is not const and callers pass temporaries. On failure it
// records the error and returns an empty attestation, so the test carries on.
Attestation signedBy(RoundTripSigner signer, const RecordRef& payload, const std::string& role) {
  auto a = signer.Sign(payload, role);
  EXPECT_TRUE(a.has_value()) << a.error().message();
  return a.value_or(Attestation{});
}

// Seeds: 0x31 holds trust-root and 0x32 trust-transition in the active
// epoch; 0x33 is in no epoch.
TEST(CustodyProof, TrustTransitionAttestedByTheCustodyProgram) {
  const TrustEpoch epoch = fixture::epochOf(
      "genesis", "active", {fixture::keyFromSeed(0x31, "trust-root"), fixture::keyFromSeed(0x32, "trust-transition")});
  const Verifier verifier = NewVerifier(fixture::bundleOf({epoch})).value();
  const TrustTransition record = fixture::genesisTransition();
  const RecordRef ref = fixture::kTransitionRef;
  const std::string& id = fixture::kTransitionId;

  const Attestation root = signedBy(custodySigner(epoch.epoch, 0x31), ref, "trust-root");
  const Attestation change = signedBy(custodySigner(epoch.epoch, 0x32), ref, "trust-transition");
  const std::vector<Attestation> both = {root, change};
  auto proven = verifier.VerifyRecord(&record, both);
  ASSERT_TRUE(proven.has_value()) << proven.error().message();
  EXPECT_EQ(*proven, id);

  const Attestation stranger = signedBy(custodySigner(epoch.epoch, 0x33), ref, "trust-root");
  Attestation flipped = change;
  // Digit 7 is the low half of byte 3. Swapping it for another hexadecimal digit keeps the text
  // decodable, so the refusal has to come from the signature check.
  flipped.spec.signature[7] = flipped.spec.signature[7] == '0' ? '1' : '0';
  // One byte of the record changed: newEpoch ends in c; its identity was
  // worked out by hand from the canonical bytes.
  TrustTransition changed = record;
  changed.spec.newEpoch.back() = 'c';
  const std::string changedId = "73fe1b0152f722af8a3c189f463661cfcc5fd9d503d740f06a2cead62b34de64";
  // The same signature, its payload rewritten to name the changed record.
  Attestation repointed = change;
  repointed.spec.payload.identity = changedId;

  struct Case {
    std::string name;
    const TrustTransition* record;
    std::vector<Attestation> attestations;
    std::string want;
  };
  // The number in a message is the position of the refused attestation, so flipped, placed second,
  // is attestation 1. A changed record is refused because the payload names another identity; once
  // the payload is repointed, the signature no longer fits, since the payload was signed.
  const std::vector<Case> cases = {
      {"missing trust-transition", &record, {root},
       "record TrustTransition/" + id + " has no verified trust-transition attestation"},
      {"missing trust-root", &record, {change}, "record TrustTransition/" + id + " has no verified trust-root attestation"},
      {"unknown key", &record, {stranger, change},
       "attestation 0: attestation signer \"trust-root\" is unknown for epoch " + epoch.epoch},
      {"changed signature byte", &record, {root, flipped},
       "attestation 1: attestation signature for TrustTransition/" + id + " does not verify"},
      {"changed record byte", &changed, both,
       "attestation 0: attestation covers TrustTransition/" + id + ", not TrustTransition/" + changedId},
      {"signature moved to the changed record", &changed, {repointed},
       "attestation 0: attestation signature for TrustTransition/" + changedId + " does not verify"},
  };
  for (const auto& c : cases) {
    auto got = verifier.VerifyRecord(c.record, c.attestations);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }

  // A later bundle revokes the epoch: the same attestations no longer prove
  // anything.
  TrustEpoch revoked = epoch;
  // Status is not part of an epoch's identity, so the id stays the same after this.
  revoked.status = "revoked";
  // Exactly one epoch in a bundle must be active, so revoking the old one calls for a successor,
  // and it names the old epoch as its predecessor.
  const TrustEpoch next = fixture::epochOf(epoch.epoch, "active", {fixture::keyFromSeed(0x34, "trust-root")});
  const Verifier later = NewVerifier(fixture::bundleOf({revoked, next})).value();
  auto refused = later.VerifyRecord(&record, both);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "attestation 0: attestation epoch " + epoch.epoch + " is revoked");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
