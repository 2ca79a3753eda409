/*
 * Pins the signed text, the encoded bytes and the exact error messages of attestations. The tests
 * share one valid baseline, a controller attestation whose canonical JSON is also written out by
 * hand, and most of them run a table of cases that each spoil one or more inputs. messageOf turns
 * a result into its message, and an empty expected message stands for success. Several rows carry
 * more than one fault, so the message that comes back also fixes the order in which the checks
 * run.
 */
#include "delivery/records/attest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// The three digests use different digits so that two of them swapped in the signing input or the
// JSON would change the expected text. Each is 64 lowercase hexadecimal characters and not all
// zeros, which is what the digest checks demand.
const std::string kRecord(64, '1');
const std::string kEpoch(64, '2');
const std::string kKey(64, '3');
// 64 rounds of "ab" make 128 characters, the hexadecimal form of a 64-byte Ed25519 signature. It
// signs nothing: the "valid" case below accepts it, so validate() looks at a signature's form and
// does not verify it.
const std::string kSignature = [] {
  std::string s;
  for (int i = 0; i < 64; ++i) s += "ab";
  return s;
}();


// Returned by value, so a test can change its copy without touching the next case. The term is 3
// rather than the default 1, so an encoder or decoder that dropped it would be noticed. Changing
// any field here means changing kControllerBytes too.
Attestation controllerAttestation() {
  Attestation a;
  a.apiVersion = "morvak/v1alpha2";
  a.kind = "Attestation";
  a.spec.payload = {"DeliveryPlan", kRecord};
  a.spec.role = "controller";
  a.spec.epoch = kEpoch;
  a.spec.controllerTerm = 3;
  a.spec.keyId = kKey;
  a.spec.algorithm = "ed25519";
  a.spec.signature = kSignature;
  return a;
}

// The canonical bytes of controllerAttestation(), written out by hand.
const std::string kControllerBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"Attestation","spec":{"algorithm":"ed25519","controllerTerm":3,"epoch":")" +
    kEpoch + R"(","keyId":")" + kKey + R"(","payload":{"identity":")" + kRecord +
    R"(","kind":"DeliveryPlan"},"role":"controller","signature":")" + kSignature + R"("}})";

// Each number in the expected text is the byte length of the field after it: "morvak/v1alpha2" has
// 15 bytes, "DeliveryPlan" 12 and a digest 64. The term is a field like the others, so term 3
// appears as "1 3": one byte, then the digit.
TEST(AttestationSigningInput, KnownAnswers) {
  const std::string planner = "morvak.attestation.v2 15 morvak/v1alpha2 12 DeliveryPlan 64 " + kRecord +
                              " 7 planner 64 " + kEpoch + " 1 0 64 " + kKey + " 7 ed25519";
  const std::string controller = "morvak.attestation.v2 15 morvak/v1alpha2 12 DeliveryPlan 64 " + kRecord +
                                 " 10 controller 64 " + kEpoch + " 1 3 64 " + kKey + " 7 ed25519";
  const RecordRef plan{"DeliveryPlan", kRecord};
  EXPECT_EQ(AttestationSigningInput(plan, "planner", kEpoch, kKey).value(), planner);
  // For a planner, an explicit term 0 and no term at all must sign the same bytes; otherwise a
  // signature made one way would not verify the other way.
  EXPECT_EQ(AttestationSigningInput(plan, "planner", kEpoch, kKey, 0).value(), planner);
  EXPECT_EQ(AttestationSigningInput(plan, "controller", kEpoch, kKey, 3).value(), controller);
  // A controller without a term signs term 1.
  const std::string term1 = "morvak.attestation.v2 15 morvak/v1alpha2 12 DeliveryPlan 64 " + kRecord +
                            " 10 controller 64 " + kEpoch + " 1 1 64 " + kKey + " 7 ed25519";
  EXPECT_EQ(AttestationSigningInput(plan, "controller", kEpoch, kKey).value(), term1);
}

// Each row repairs the field the row before it was refused for and leaves the later ones bad. The
// messages therefore prove the order payload kind, payload identity, role, epoch, key id, term.
// Moving a check in AttestationSigningInput breaks a row even if every check is still made.
TEST(AttestationSigningInput, ChecksInOrder) {
  const std::string digest = " is not a full nonzero lowercase SHA-256 digest";
  struct Case {
    RecordRef payload;
    std::string role, epoch, key;
    std::optional<std::int64_t> term;
    std::string want;
  } cases[] = {
      {{"Nope", "x"}, "nobody", "x", "x", 5,
       "attestation payload.kind \"Nope\" is unsupported" + testsupport::kAcceptedRecordKinds},
      {{"DeliveryPlan", "x"}, "nobody", "x", "x", 5, "attestation payload.identity \"x\"" + digest},
      {{"DeliveryPlan", kRecord}, "nobody", "x", "x", 5,
       "attestation role \"nobody\" is not one of planner, controller, provider, observer, operator, checkpointer, "
       "trust-root, plan-signer, publisher, artifact-signer, backup-operator, restore-operator, recovery-operator, "
       "trust-transition"},
      {{"DeliveryPlan", kRecord}, "planner", "x", "x", 5, "attestation epoch \"x\"" + digest},
      // The key id is checked before the term here, unlike validate.
      {{"DeliveryPlan", kRecord}, "planner", kEpoch, "x", 5, "attestation keyId \"x\"" + digest},
      {{"DeliveryPlan", kRecord}, "planner", kEpoch, kKey, 5, "attestation role \"planner\" cannot carry controller term 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(AttestationSigningInput(c.payload, c.role, c.epoch, c.key, c.term)), c.want);
  }
}

// The decoded bytes may hold a NUL, so the expected strings for "00ff7a" are given with their
// length 3; without it they would end at the first zero byte. An invalid byte wins over an odd
// length: "abg" has three characters but is refused for the 'g' at offset 2, while "abc" is
// refused for its length.
TEST(DecodeHexAnyCase, CasesAndFaults) {
  struct Case {
    std::string name, text, want, fault;
  } cases[] = {
      {"lower", "00ff7a", std::string("\x00\xff\x7a", 3), ""},
      {"upper", "00FF7A", std::string("\x00\xff\x7a", 3), ""},
      {"mixed", "aB", "\xab", ""},
      {"empty", "", "", ""},
      {"odd", "abc", "", "odd length 3"},
      {"letter beyond f before an odd end", "abg", "", "invalid byte 'g' at offset 2"},
      {"blank", "ab cd", "", "invalid byte ' ' at offset 2"},
      {"line feed", "ab\n", "", "invalid byte '\\n' at offset 2"},
  };
  for (const auto& c : cases) {
    const auto got = decodeHexAnyCase(c.text);
    EXPECT_EQ(messageOf(got), c.fault) << c.name;
    // Only a successful decode has bytes to compare; a refused one is fully judged by its message
    // above.
    if (got) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// The terms come as a list in which empty means "not given": a controller then gets 1 and a
// planner 0. The upper bound 9007199254740991 is 2^53 - 1, the end of the range in which a double
// holds each integer exactly.
TEST(AttestationControllerTerm, DefaultsAndBounds) {
  EXPECT_EQ(attestationControllerTerm("controller", {}).value(), 1);
  EXPECT_EQ(attestationControllerTerm("controller", {9007199254740991}).value(), 9007199254740991);
  EXPECT_EQ(attestationControllerTerm("planner", {}).value(), 0);
  EXPECT_EQ(attestationControllerTerm("planner", {0}).value(), 0);
  const std::string two = "attestation accepts at most one controller term";
  // The count is checked before the values: 1 is a good term for a controller, yet {1, 1} is
  // refused for holding two.
  EXPECT_EQ(messageOf(attestationControllerTerm("controller", {1, 1})), two);
  EXPECT_EQ(messageOf(attestationControllerTerm("planner", {0, 0})), two);
  EXPECT_EQ(messageOf(attestationControllerTerm("controller", {0})),
            "attestation controllerTerm 0 is outside 1..9007199254740991");
  EXPECT_EQ(messageOf(attestationControllerTerm("controller", {9007199254740992})),
            "attestation controllerTerm 9007199254740992 is outside 1..9007199254740991");
  EXPECT_EQ(messageOf(attestationControllerTerm("planner", {1})),
            "attestation role \"planner\" cannot carry controller term 1");
  // Outside the controller role a negative term gets the "cannot carry" message, not the range
  // message, so the role decides which rule applies before the bounds are looked at.
  EXPECT_EQ(messageOf(attestationControllerTerm("observer", {-1})),
            "attestation role \"observer\" cannot carry controller term -1");
}

// Each case starts from the valid baseline and applies one mutation. Unlike the signing input's
// order, validate() reports a bad term before a bad key id, which the row with both faults pins.
TEST(AttestationValidate, RulesInOrder) {
  const std::string digest = " is not a full nonzero lowercase SHA-256 digest";
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing; one that captured a
    // variable would not convert to it.
    void (*mutate)(Attestation&);
    std::string want;
  } cases[] = {
      {"valid", [](Attestation&) {}, ""},
      {"writeback patch payload", [](Attestation& a) { a.spec.payload.kind = "WritebackPatch"; }, ""},
      {"planner term 0",
       [](Attestation& a) {
         // Role and term have to change together here: with the baseline's term 3 left in place a
         // planner would be refused.
         a.spec.role = "planner";
         a.spec.controllerTerm = 0;
       },
       ""},
      {"api version", [](Attestation& a) { a.apiVersion = "morvak/v1"; },
       "Attestation apiVersion \"morvak/v1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](Attestation& a) { a.kind = "Attest"; }, "record kind \"Attest\" is not \"Attestation\""},
      {"payload kind", [](Attestation& a) { a.spec.payload.kind = "Plan"; },
       "attestation payload.kind \"Plan\" is unsupported" + testsupport::kAcceptedRecordKinds},
      {"role", [](Attestation& a) { a.spec.role = "Controller"; },
       "attestation role \"Controller\" is not one of planner, controller, provider, observer, operator, "
       "checkpointer, trust-root, plan-signer, publisher, artifact-signer, backup-operator, restore-operator, "
       "recovery-operator, trust-transition"},
      {"epoch", [](Attestation& a) { a.spec.epoch = std::string(64, '0'); },
       "attestation epoch \"" + std::string(64, '0') + "\"" + digest},
      // The term is checked before the key id.
      {"controller term 0 before key",
       [](Attestation& a) {
         // Both the term and the key id are bad, so the expected term message shows which one is
         // checked first.
         a.spec.controllerTerm = 0;
         a.spec.keyId = "k";
       },
       "attestation controllerTerm 0 is outside 1..9007199254740991"},
      {"planner term 1",
       [](Attestation& a) {
         a.spec.role = "planner";
         a.spec.controllerTerm = 1;
       },
       "attestation role \"planner\" cannot carry controller term 1"},
      {"key", [](Attestation& a) { a.spec.keyId = "k"; }, "attestation keyId \"k\"" + digest},
      {"algorithm", [](Attestation& a) { a.spec.algorithm = "Ed25519"; },
       "attestation algorithm \"Ed25519\" is unsupported (accepted: ed25519)"},
      {"upper-case signature", [](Attestation& a) { a.spec.signature[5] = 'B'; },
       "attestation signature is not 64 lowercase hexadecimal bytes"},
      {"126 characters", [](Attestation& a) { a.spec.signature.resize(126); },
       "attestation signature is not 64 lowercase hexadecimal bytes"},
      {"130 characters", [](Attestation& a) { a.spec.signature += "ab"; },
       "attestation signature is not 64 lowercase hexadecimal bytes"},
      // 128 bytes still: a non-ASCII capital (U+00C9) is an upper-case letter too.
      {"non-ASCII capital", [](Attestation& a) { a.spec.signature.replace(10, 2, "\xc3\x89"); },
       "attestation signature is not 64 lowercase hexadecimal bytes"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one mutation from leaking into the next.
    Attestation a = controllerAttestation();
    c.mutate(a);
    EXPECT_EQ(messageOf(a.validate()), c.want) << c.name;
  }
  Attestation beyondF = controllerAttestation();
  // A small 'g' keeps the length at 128 and is no capital, so it passes the "lowercase hexadecimal
  // bytes" check and fails only when the text is decoded. Just the start of that message is
  // pinned.
  beyondF.spec.signature[7] = 'g';
  const std::string m = messageOf(beyondF.validate());
  EXPECT_TRUE(m.starts_with("attestation signature is not valid hexadecimal: ")) << m;
  // Its small letter (U+00E9), or a byte that is not UTF-8, is merely not hexadecimal.
  for (const std::string bad : {"\xc3\xa9", "\xff\xfe"}) {
    Attestation a = controllerAttestation();
    // Two characters give way to two bytes, so the length stays 128 and the length check cannot
    // hide the decoding error wanted here.
    a.spec.signature.replace(10, 2, bad);
    const std::string got = messageOf(a.validate());
    EXPECT_TRUE(got.starts_with("attestation signature is not valid hexadecimal: ")) << got;
  }
}

TEST(AttestationCodec, CanonicalBytesRoundTrip) {
  // Both directions are compared with the handwritten bytes rather than with each other, so an
  // encoder and a decoder that shared the same mistake would still fail.
  EXPECT_EQ(EncodeAttestation(controllerAttestation()).value(), kControllerBytes);
  EXPECT_EQ(DecodeAttestation(kControllerBytes).value(), controllerAttestation());

  // Encoding validates first: a bad record yields validate()'s message and no bytes.
  Attestation bad = controllerAttestation();
  bad.spec.algorithm = "rsa";
  EXPECT_EQ(messageOf(EncodeAttestation(bad)), "attestation algorithm \"rsa\" is unsupported (accepted: ed25519)");
}

// Decoding must accept exactly one spelling of a record. The size is checked first, with 1048577
// being one byte over the limit, and text that parses but differs from its canonical form is
// refused even though its meaning is the same.
TEST(AttestationCodec, DecodeRefusals) {
  std::string spaced = kControllerBytes;
  // Position 1 is just after the opening brace, where JSON permits white space, so the text still
  // parses and only the canonical comparison can refuse it.
  spaced.insert(1, " ");
  // Same semantics, members out of canonical order.
  std::string reordered = kControllerBytes;
  // Starts after the brace and swaps the first two members, leaving the rest untouched.
  reordered.replace(1, std::string(R"("apiVersion":"morvak/v1alpha2","kind":"Attestation",)").size(),
                    R"("kind":"Attestation","apiVersion":"morvak/v1alpha2",)");
  // Guards the case itself: if the replacement had changed nothing, the row would be decoding
  // valid bytes.
  ASSERT_NE(reordered, kControllerBytes);
  const std::string notCanonical = "attestation bytes are not the canonical form of their semantics";
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"empty", "", "attestation size 0 is outside 1..1048576 bytes"},
      {"too big", std::string(1048577, ' '), "attestation size 1048577 is outside 1..1048576 bytes"},
      {"trailing line feed", kControllerBytes + "\n", notCanonical},
      {"white space", spaced, notCanonical},
      {"member order", reordered, notCanonical},
      {"term 0", [] {
         std::string s = kControllerBytes;
         // The replaced text, "controllerTerm":3 with its quotes, is 18 characters long, and so is
         // its replacement. The result is still canonical, so the term rule is what refuses it.
         s.replace(s.find("\"controllerTerm\":3"), 18, "\"controllerTerm\":0");
         return s;
       }(),
       "attestation controllerTerm 0 is outside 1..9007199254740991"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(DecodeAttestation(c.data)), c.want) << c.name;

  // Without a spec the bytes fail while being read into the record. Only the prefix is compared,
  // so the wording of the underlying error may change.
  const std::string missing = messageOf(DecodeAttestation(R"({"apiVersion":"morvak/v1alpha2","kind":"Attestation"})"));
  EXPECT_TRUE(missing.starts_with("decoding attestation: ")) << missing;
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
