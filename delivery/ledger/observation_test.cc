/*
 * Pins the observation rules, the canonical bytes and the exact error texts of the draft and
 * answer codecs. The expected bytes are written out as literals and the same records are built as
 * values, so encoders are compared with text they did not produce and decoders with records they
 * did not build. Refusals run from tables in which each case changes a valid fixture and states
 * the full message it expects, an empty message standing for success. Cases with two faults fix
 * which check comes first, and padded cases sit exactly at the size limit and one byte past it.
 */
#include "delivery/ledger/observation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delivery/records/record.h"
#include "testsupport/check_fixture.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;
using testsupport::replaced;

// Bytes, identity and answer below were worked out with a throwaway python3
// script (json.dumps with sorted keys and compact separators, then
// hashlib.sha256), from the values of the fixtures written out by hand.
const std::string kObservationBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"Observation","spec":{"check":"commit-status",)"
    R"("evidence":"9999999999999999999999999999999999999999999999999999999999999999","freshness":"live-read",)"
    R"("observedAt":"2026-12-16T08:30:00Z","observer":"forgejo","resource":"repo:acme/app",)"
    R"("value":{"items":null,"name":"state","secret":null,"type":"string","value":"success"}}})";
using fixture::kObservationId;
// The payload identity is spelled out here, while attestation() takes it from kObservationId;
// WritesCanonicalBytes compares the two forms, so a change to the observation fixture has to be
// carried into this literal too.
const std::string kAttestationBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"Attestation","spec":{"algorithm":"ed25519","controllerTerm":0,)"
    R"("epoch":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",)"
    R"("keyId":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
    R"("payload":{"identity":"d5b3889de3b11ba35ee27c60a3a60fc19fea0f5e3cbd87fddfaf157e6d19c358","kind":"Observation"},)"
    R"("role":"observer","signature":")" +
    [] {
      // Sixty-four times "ab" is 128 hex digits, the length of a 64-byte Ed25519 signature.
      std::string s;
      for (int i = 0; i < 64; ++i) s += "ab";
      return s;
    }() +
    R"("}})";
// Canonical JSON sorts members by name, so attestation comes first and protocol last, unlike the
// declaration order of ObserverAnswer. The two records go in unchanged because they are already
// canonical.
const std::string kAnswerBytes = R"({"attestation":)" + kAttestationBytes + R"(,"kind":"ObserverAnswer","observation":)" +
                                 kObservationBytes + R"(,"protocol":"morvak.provider/v1alpha2"})";
// The length of kAnswerBytes.
constexpr std::size_t kAnswerSize = 976;

Observation observation() { return fixture::observationFixture(); }

// The attestation of kAttestationBytes: well formed, its signature not a
// real one (neither codec checks signatures).
Attestation attestation() {
  Attestation a;
  a.apiVersion = "morvak/v1alpha2";
  a.kind = "Attestation";
  // Filled by position: the payload's kind and identity, then role, epoch, controller term, key
  // id, algorithm and a signature left empty for the loop below. The 'e' and 'f' runs match the
  // epoch and keyId of kAttestationBytes.
  a.spec = {{"Observation", kObservationId}, "observer", std::string(64, 'e'), 0, std::string(64, 'f'), "ed25519", ""};
  for (int i = 0; i < 64; ++i) a.spec.signature += "ab";
  return a;
}

// Most cases break one member of a valid observation, so the expected message can come from one
// rule only; the last two break a pair of members to show which is judged first.
TEST(Observation, Rules) {
  const std::string notId = " is not a canonical identifier";
  const std::string notSecond = " is not an exact RFC 3339 UTC second";
  struct Case {
    std::string name;
    std::function<void(Observation&)> edit;
    std::string want;
  };
  // A leap second written as :60 passes, while a fraction or a numeric offset is refused although
  // RFC 3339 itself allows both. The case without Z ends in an extra 0, so it has the same 20
  // characters as a valid time and a length check alone would not catch it.
  const std::vector<Case> cases = {
      {"valid", [](Observation&) {}, ""},
      {"immutable", [](Observation& o) { o.spec.freshness = "immutable"; }, ""},
      {"leap second", [](Observation& o) { o.spec.observedAt = "2016-12-31T23:59:60Z"; }, ""},
      {"apiVersion", [](Observation& o) { o.apiVersion = "morvak/v1alpha1"; },
       "Observation apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](Observation& o) { o.kind = "Attestation"; }, "record kind \"Attestation\" is not \"Observation\""},
      {"observer", [](Observation& o) { o.spec.observer = "Forgejo"; }, "observation observer \"Forgejo\"" + notId},
      {"resource", [](Observation& o) { o.spec.resource = "repo acme"; },
       "observation resource \"repo acme\" is not a bounded resource identifier"},
      {"resource unsafe segment", [](Observation& o) { o.spec.resource = "repo:acme/../app"; },
       "observation resource \"repo:acme/../app\" contains an unsafe segment"},
      {"check", [](Observation& o) { o.spec.check = ""; }, "observation check \"\"" + notId},
      {"secret value",
       [](Observation& o) { o.spec.value = {"token", "secret-ref", "", {}, SecretRef{"vault", "ci/token"}}; },
       "observation value may not carry a secret reference"},
      {"value literal", [](Observation& o) { o.spec.value.type = "integer"; },
       "observation value.value is not a valid integer literal"},
      {"freshness", [](Observation& o) { o.spec.freshness = "cached"; },
       "observation freshness \"cached\" is not one of immutable, live-read"},
      {"observedAt offset", [](Observation& o) { o.spec.observedAt = "2026-12-16T08:30:00+00:00"; },
       "observation observedAt \"2026-12-16T08:30:00+00:00\"" + notSecond},
      {"observedAt fraction", [](Observation& o) { o.spec.observedAt = "2026-12-16T08:30:00.5Z"; },
       "observation observedAt \"2026-12-16T08:30:00.5Z\"" + notSecond},
      {"observedAt without Z", [](Observation& o) { o.spec.observedAt = "2026-12-16T08:30:000"; },
       "observation observedAt \"2026-12-16T08:30:000\"" + notSecond},
      {"evidence", [](Observation& o) { o.spec.evidence = std::string(64, '0'); },
       "observation evidence \"" + std::string(64, '0') + "\" is not a full nonzero lowercase SHA-256 digest"},
      // Members are judged in declaration order, not name order.
      {"observer before check",
       [](Observation& o) {
         // In name order check would be judged before observer and the message would quote "X";
         // expecting "Y" proves the declaration order.
         o.spec.check = "X";
         o.spec.observer = "Y";
       },
       "observation observer \"Y\"" + notId},
      {"freshness before evidence",
       [](Observation& o) {
         // Evidence sorts before freshness by name but is declared after it, so the freshness
         // message must win.
         o.spec.evidence = "e";
         o.spec.freshness = "f";
       },
       "observation freshness \"f\" is not one of immutable, live-read"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, so one edit cannot leak into the next.
    Observation o = observation();
    c.edit(o);
    EXPECT_EQ(messageOf(o.validateRecord()), c.want) << c.name;
    // The record codec runs the same rules.
    EXPECT_EQ(messageOf(EncodeRecord(&o)), c.want) << c.name;
  }
}

// Encoding is compared with the literal bytes, and decoding starts from that literal rather than
// from the encoder's output, so an error made alike in both directions cannot cancel out.
TEST(Observation, CanonicalRoundTrip) {
  const Observation o = observation();
  auto encoded = EncodeRecord(&o);
  ASSERT_TRUE(encoded) << messageOf(encoded);
  EXPECT_EQ(encoded->bytes, kObservationBytes);
  EXPECT_EQ(encoded->identity, kObservationId);
  auto decoded = DecodeRecord(kObservationBytes);
  ASSERT_TRUE(decoded) << messageOf(decoded);
  EXPECT_EQ(decoded->identity, kObservationId);
  const Observation* back = recordAs<Observation>(*decoded);
  // Asserted rather than expected, because the next line dereferences the pointer.
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(*back == o);
}

TEST(DecodeObservationDraft, Cases) {
  // The same record with line breaks, indentation and members neither in canonical nor in
  // declaration order; it must decode equal to the fixture, since the draft reader does not ask
  // for canonical bytes.
  const std::string laidOut =
      "{\n  \"kind\": \"Observation\",\n  \"spec\": {\n    \"value\": {\"type\": \"string\", \"name\": \"state\", "
      "\"value\": \"success\", \"items\": null, \"secret\": null},\n    \"observer\": \"forgejo\",\n    \"resource\": "
      "\"repo:acme/app\",\n    \"check\": \"commit-status\",\n    \"freshness\": \"live-read\",\n    \"observedAt\": "
      "\"2026-12-16T08:30:00Z\",\n    \"evidence\": \"" +
      std::string(64, '9') + "\"\n  },\n  \"apiVersion\": \"morvak/v1alpha2\"\n}\n";
  // One message covers both ends of the range: zero bytes and 1048577 bytes are refused in the
  // same words.
  const std::string tooLarge = "observation draft is empty or exceeds 1048576 bytes";
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // The padded cases add trailing spaces, which the strict reader accepts but the size rule
  // counts: filled to 1048576 bytes the draft decodes, and with one more space it is refused
  // though its JSON is unchanged. Reader failures carry the "decoding observation:" prefix; broken
  // record rules come back without it.
  const std::vector<Case> cases = {
      {"canonical", kObservationBytes, ""},
      {"laid out, members in another order", laidOut, ""},
      {"largest", kObservationBytes + std::string(1048576 - kObservationBytes.size(), ' '), ""},
      {"empty", "", tooLarge},
      {"one byte over", kObservationBytes + std::string(1048577 - kObservationBytes.size(), ' '), tooLarge},
      {"extra member", replaced(kObservationBytes, R"("check":)", R"("extra":1,"check":)"),
       "decoding observation: unknown JSON field \"extra\" at $.spec"},
      {"missing member", replaced(kObservationBytes, R"("check":"commit-status",)", ""),
       "decoding observation: missing JSON field \"check\" at $.spec"},
      {"rule broken", replaced(kObservationBytes, "live-read", "stale"),
       "observation freshness \"stale\" is not one of immutable, live-read"},
      {"another kind", replaced(kObservationBytes, R"("kind":"Observation")", R"("kind":"DeliveryCheck")"),
       "record kind \"DeliveryCheck\" is not \"Observation\""},
  };
  for (const auto& c : cases) {
    auto got = DecodeObservationDraft(c.data);
    EXPECT_EQ(messageOf(got), c.want) << c.name;
    // The test on got keeps a case that failed unexpectedly from being dereferenced; the line
    // above has already reported it.
    if (c.want.empty() && got) {
      EXPECT_TRUE(*got == observation()) << c.name;
    }
  }
}

TEST(EncodeObserverAnswer, WritesCanonicalBytes) {
  auto got = EncodeObserverAnswer(observation(), attestation());
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_EQ(*got, kAnswerBytes);
  // Ties kAnswerSize to the real length, which the size cases below use to work out their padding.
  EXPECT_EQ(got->size(), kAnswerSize);
}

TEST(EncodeObserverAnswer, Refusals) {
  // The value grows the answer byte for byte (a plain ASCII text).
  auto withValueOf = [](std::size_t answerSize) {
    Observation o = observation();
    // Fills the answer to an exact length: for 1048576 it adds 1048576 - 976 = 1047600 characters.
    // The subtraction is unsigned, so answerSize must not be below kAnswerSize.
    o.spec.value.value = "success" + std::string(answerSize - kAnswerSize, 'x');
    return o;
  };
  Attestation badAttestation = attestation();
  badAttestation.spec.algorithm = "rsa";
  Observation badObservation = observation();
  // Used together with the bad attestation in one case, where the observation's message must be
  // the one returned.
  badObservation.spec.check = "";
  struct Case {
    std::string name;
    Observation observation;
    Attestation attestation;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"largest", withValueOf(1048576), attestation(), ""},
      {"one byte over", withValueOf(1048577), attestation(),
       "observer answer exceeds its semantic record bound: canonical JSON exceeds 1048576 bytes"},
      {"observation first", badObservation, badAttestation, "observation check \"\" is not a canonical identifier"},
      {"attestation", observation(), badAttestation,
       "attestation algorithm \"rsa\" is unsupported (accepted: ed25519)"},
  };
  for (const auto& c : cases) {
    auto got = EncodeObserverAnswer(c.observation, c.attestation);
    EXPECT_EQ(messageOf(got), c.want) << c.name;
    // Only the "largest" case is meant to succeed, so any answer produced here must be exactly at
    // the limit.
    if (got) {
      EXPECT_EQ(got->size(), 1048576u) << c.name;
    }
  }
}

TEST(DecodeObserverAnswer, Cases) {
  const std::string outside = " is outside 1..1048576 bytes";
  // The same answer laid out by hand, members in declaration order.
  const std::string laidOut = "{\n  \"protocol\": \"morvak.provider/v1alpha2\",\n  \"kind\": \"ObserverAnswer\",\n"
                              "  \"observation\": " +
                              kObservationBytes + ",\n  \"attestation\": " + kAttestationBytes + "\n}\n";
  // What the decoder should return for signsAnother: an attestation whose payload names a
  // different record than the observation beside it. It is accepted, because the decoder checks
  // each document by itself.
  Attestation other = attestation();
  other.spec.payload = {"DeliveryPlan", std::string(64, '1')};
  // The search text starts with the identity, so it matches the attestation's payload and not the
  // observation's own kind member.
  const std::string signsAnother =
      replaced(kAnswerBytes, kObservationId + R"(","kind":"Observation")", std::string(64, '1') + R"(","kind":"DeliveryPlan")");
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // Faults are paired where order matters: a wrong protocol hides a wrong kind, and a broken
  // observation hides a broken attestation. The size cases pad with spaces as the draft cases do,
  // 1048576 - 976 of them for the largest answer, but the refusal here states the actual size.
  const std::vector<Case> cases = {
      {"canonical", kAnswerBytes, ""},
      {"laid out", laidOut, ""},
      {"largest", kAnswerBytes + std::string(1048576 - kAnswerSize, ' '), ""},
      {"attestation of another record", signsAnother, ""},
      {"empty", "", "observer answer size 0" + outside},
      {"one byte over", kAnswerBytes + std::string(1048577 - kAnswerSize, ' '), "observer answer size 1048577" + outside},
      {"extra member", replaced(kAnswerBytes, R"("kind":"ObserverAnswer")", R"("kind":"ObserverAnswer","extra":true)"),
       "decoding observer answer: unknown JSON field \"extra\" at $"},
      {"no attestation", R"({"kind":"ObserverAnswer","observation":)" + kObservationBytes +
                             R"(,"protocol":"morvak.provider/v1alpha2"})",
       "decoding observer answer: missing JSON field \"attestation\" at $"},
      {"protocol before kind",
       replaced(replaced(kAnswerBytes, "morvak.provider/v1alpha2", "morvak.provider/v1alpha1"),
                R"("kind":"ObserverAnswer")", R"("kind":"Observation")"),
       "observer answer speaks \"morvak.provider/v1alpha1\", this build speaks morvak.provider/v1alpha2"},
      {"kind", replaced(kAnswerBytes, R"("kind":"ObserverAnswer")", R"("kind":"Observation")"),
       "observer answer kind \"Observation\" is unsupported (accepted: ObserverAnswer)"},
      {"observation before attestation",
       replaced(replaced(kAnswerBytes, "live-read", "stale"), R"("algorithm":"ed25519")", R"("algorithm":"rsa")"),
       "observation freshness \"stale\" is not one of immutable, live-read"},
      {"attestation", replaced(kAnswerBytes, R"("algorithm":"ed25519")", R"("algorithm":"rsa")"),
       "attestation algorithm \"rsa\" is unsupported (accepted: ed25519)"},
  };
  for (const auto& c : cases) {
    auto got = DecodeObserverAnswer(c.data);
    EXPECT_EQ(messageOf(got), c.want) << c.name;
    if (c.want.empty() && got) {
      EXPECT_EQ(got->protocol, "morvak.provider/v1alpha2") << c.name;
      EXPECT_EQ(got->kind, "ObserverAnswer") << c.name;
      EXPECT_TRUE(got->observation == observation()) << c.name;
      // The expected attestation is chosen by the case's name, so renaming that case in the table
      // means changing the string here as well.
      EXPECT_TRUE(got->attestation == (c.name == "attestation of another record" ? other : attestation())) << c.name;
    }
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
