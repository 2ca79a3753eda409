/*
 * Pins the encoded form and the rules of the seven run records. One test fixes bytes and identity
 * for a valid fixture of each type, and another shows that decoding applies the same rules as
 * validation. The rest are tables in which a row alters a valid record and names the exact message
 * expected, or an empty one if the record still passes. Rows with two faults at once fix the order
 * of the checks, so moving a line in a validateRecord can fail a test although each single rule
 * still holds.
 */
#include "delivery/ledger/runs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "delivery/records/record.h"
#include "testsupport/messages.h"
#include "testsupport/record_rules.h"
#include "testsupport/run_records_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using fixture::ascendingRefs;
using fixture::digestOf;
using testsupport::expectRoundTrip;
using testsupport::expectRules;
using testsupport::messageOf;

// Canonical bytes and identities below were worked out with a throwaway
// python3 script (json.dumps with sorted keys and compact separators, then
// hashlib.sha256), the ticket's inputDigest likewise over {"inputs": [...]}.
const std::string kDeliveryRunBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"DeliveryRun","spec":{"admission":"a1a1a1a1a1a1a1a1a1a1a1a1a1)"
    R"(a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1","plan":"b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2)"
    R"(b2b2b2b2b2b2","scope":"prod","source":"1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c","stages":["api/buil)"
    R"(d","api/deploy","web/build"]}})";
// Belongs to the bytes above it: a change to the fixture or to the canonical form alters both, and
// the two must be worked out again together.
const std::string kDeliveryRunId = "8f7944a6a15030bfa4a0cad69ff8f98e68122e579c4b149ee3031337a23696c9";
// The pieces are cut at a fixed width, even inside a word, and the compiler joins neighbouring
// literals: "controll" and "erTerm" give controllerTerm. Members stand in sorted order and not in
// that of the struct, so action leads although run is declared first. Members without a value are
// written out as null, as with the secret of the image input, while the token input carries a
// secret reference and an empty value.
const std::string kStageTicketBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"StageTicket","spec":{"action":"deploy","attempt":2,"controll)"
    R"(erTerm":"e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5","credentialClass":"deploy)"
    R"(er","effectEnvelope":"2828282828282828282828282828282828282828282828282828282828282828","executor":")"
    R"(sha256:a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7","executorArtifact":{"identi)"
    R"(ty":"f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6","kind":"TrustedArtifact"},"fe)"
    R"(nce":2,"inputDigest":"188eebba6c26349b3c080f146f1e6a0eb1751658d9d6c04e4b0ed2ae108b5eec","inputs":[{")"
    R"(items":null,"name":"image","secret":null,"type":"digest","value":"sha256:a7a7a7a7a7a7a7a7a7a7a7a7a7a)"
    R"(7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7"},{"items":null,"name":"token","secret":{"path":"ci/deploy-tok)"
    R"(en","provider":"vault"},"type":"secret-ref","value":""}],"operation":"d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4)"
    R"(d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4","permissions":[{"resourcePrefix":"kubernetes/prod/api","verbs":[)"
    R"("apply","get"]}],"plan":"b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2","predicat)"
    R"(es":[{"identity":"1717171717171717171717171717171717171717171717171717171717171717","kind":"Delivery)"
    R"(Check"}],"provider":"kubernetes","run":"c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3)"
    R"(c3c3","sourceTree":"2f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c","stage":"api/deploy","timeoutSeconds":)"
    R"(900}})";
const std::string kStageTicketId = "f83dd75928f5eeba9c7a1dac836e54d6374a5111d44015a8754368240effcaf9";
// Run, stage, provider and attempt number match the ticket above, but the ticket digest here is
// not kStageTicketId and the inputDigest differs as well. Such a receipt is still valid, because a
// record's rules do not compare it with other records.
const std::string kAttemptReceiptBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"AttemptReceipt","spec":{"attempt":2,"evidence":[{"identity":)"
    R"("5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b","kind":"Observation"}],"external")"
    R"(:[{"id":"prod/api/rollout-7","system":"kubernetes"}],"inputDigest":"4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a)"
    R"(4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a","outcome":"changed","outputs":[{"items":null,"name":"revision","se)"
    R"(cret":null,"type":"string","value":"r42"}],"provider":"kubernetes","reason":"rollout completed","run)"
    R"(":"c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3","stage":"api/deploy","ticket":")"
    R"(3939393939393939393939393939393939393939393939393939393939393939"}})";
const std::string kAttemptReceiptId = "9415c3be12cc8161c623cb12151ddf77070ee705910ab93a9d9b093c731af04f";
// References are objects with identity before kind, again in sorted order. The attempt named here
// is a made-up digest, not the identity of the receipt above; its form and kind are all that
// validation looks at.
const std::string kStageResultBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"StageResult","spec":{"attempts":[{"identity":"6c6c6c6c6c6c6c)"
    R"(6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c","kind":"AttemptReceipt"}],"inputDigest":"4a4a4a4)"
    R"(a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a","observations":[{"identity":"5b5b5b5b5b5b)"
    R"(5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b","kind":"Observation"}],"outcome":"changed","ou)"
    R"(tputs":[{"items":null,"name":"revision","secret":null,"type":"string","value":"r42"}],"plan":"b2b2b2)"
    R"(b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2","run":"c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c)"
    R"(3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3","stage":"api/deploy"}})";
const std::string kStageResultId = "139ef64bc5e5e8c5456d796c4acce4bb7a0abab29536ffdf522d1f13b0ac515c";
// The only one of the seven whose spec holds no list. It ties a run, plan, stage and input digest
// to the identity of one result.
const std::string kStageAcceptanceBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"StageAcceptance","spec":{"inputDigest":"4a4a4a4a4a4a4a4a4a4a)"
    R"(4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a","plan":"b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2)"
    R"(b2b2b2b2b2b2b2b2b2","result":"7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d","run)"
    R"(":"c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3","stage":"api/deploy"}})";
const std::string kStageAcceptanceId = "6a1d50255adc049aef6fa9da60904c728759e682b72ff59e41284abde8327dbb";
// One reference in each of the three lists. Manifests stands between acceptances and observations
// because members are sorted by name, although the struct declares it last.
const std::string kCompletionReceiptBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"CompletionReceipt","spec":{"acceptances":[{"identity":"8e8e8)"
    R"(e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e","kind":"StageAcceptance"}],"manifests":)"
    R"([{"identity":"9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f","kind":"ReleaseManif)"
    R"(est"}],"observations":[{"identity":"5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b)"
    R"(","kind":"Observation"}],"plan":"b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2",")"
    R"(run":"c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3"}})";
const std::string kCompletionReceiptId = "a941ba612b16269a8dc10a2785530ccc0cdb7850e999780ffbd9e191e7487c05";
// Both artifacts come from the stage api/build, so the outputs decide their order: image before
// sbom. Several rows further down alter the second entry and rely on this order.
const std::string kReleaseManifestBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"ReleaseManifest","spec":{"admission":"a1a1a1a1a1a1a1a1a1a1a1)"
    R"(a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1","artifacts":[{"digest":"sha256:a7a7a7a7a7a7a7a7a7a7a7a7a)"
    R"(7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7","kind":"oci-image","slot":{"output":"image","stage":"api/bu)"
    R"(ild"}},{"digest":"sha256:b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8","kind":"s)"
    R"(pdx","slot":{"output":"sbom","stage":"api/build"}}],"component":"api","coordinate":"1.4.0","evidence)"
    R"(":[{"identity":"5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b","kind":"Observatio)"
    R"(n"},{"identity":"8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e","kind":"StageAcce)"
    R"(ptance"}],"plan":"b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2","sourceTree":"2f)"
    R"(2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c"}})";
const std::string kReleaseManifestId = "574f1ea8a1a3d37ba94a6b4435909294510bcd0940f9dd5ff1ee574a42e8352f";
// The ticket bytes once more, with the letters of inputDigest in upper case and nothing else
// changed. As hexadecimal the value is the same, so the record can be refused only if the digest
// is compared as text.
const std::string kUpperDigestTicketBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"StageTicket","spec":{"action":"deploy","attempt":2,"controll)"
    R"(erTerm":"e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5","credentialClass":"deploy)"
    R"(er","effectEnvelope":"2828282828282828282828282828282828282828282828282828282828282828","executor":")"
    R"(sha256:a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7","executorArtifact":{"identi)"
    R"(ty":"f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6","kind":"TrustedArtifact"},"fe)"
    R"(nce":2,"inputDigest":"188EEBBA6C26349B3C080F146F1E6A0EB1751658D9D6C04E4B0ED2AE108B5EEC","inputs":[{")"
    R"(items":null,"name":"image","secret":null,"type":"digest","value":"sha256:a7a7a7a7a7a7a7a7a7a7a7a7a7a)"
    R"(7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7"},{"items":null,"name":"token","secret":{"path":"ci/deploy-tok)"
    R"(en","provider":"vault"},"type":"secret-ref","value":""}],"operation":"d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4)"
    R"(d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4","permissions":[{"resourcePrefix":"kubernetes/prod/api","verbs":[)"
    R"("apply","get"]}],"plan":"b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2","predicat)"
    R"(es":[{"identity":"1717171717171717171717171717171717171717171717171717171717171717","kind":"Delivery)"
    R"(Check"}],"provider":"kubernetes","run":"c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3)"
    R"(c3c3","sourceTree":"2f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c","stage":"api/deploy","timeoutSeconds":)"
    R"(900}})";
// The run bytes with null in place of the stages. The JSON is well formed, which leaves the
// refusal to the rule that the list must be explicit.
const std::string kNullStagesRunBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"DeliveryRun","spec":{"admission":"a1a1a1a1a1a1a1a1a1a1a1a1a1)"
    R"(a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1","plan":"b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2)"
    R"(b2b2b2b2b2b2","scope":"prod","source":"1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c","stages":null}})";

// Keeps the messages below readable where a quoted value is a constant or is computed and cannot
// be typed inside the literal.
const std::string q = "\"";
using testsupport::kZeros;
// The digest of an empty input list.
const std::string kEmptyInputsDigest = "62b512d8c76bbed3048fc81bd94bd2aeaab2de4d3b36edbed2f3d3dd8ff3e33e";


// A failure here with passing rule tests points to the codec or to a fixture, not to the rules.
// Each call carries a label, the record, its bytes and its identity; the label tells the seven
// apart in the output.
TEST(RunRecords, RoundTripThroughTheCodec) {
  expectRoundTrip("run", fixture::deliveryRunFixture(), kDeliveryRunBytes, kDeliveryRunId);
  expectRoundTrip("ticket", fixture::stageTicketFixture(), kStageTicketBytes, kStageTicketId);
  expectRoundTrip("receipt", fixture::attemptReceiptFixture(), kAttemptReceiptBytes, kAttemptReceiptId);
  expectRoundTrip("result", fixture::stageResultFixture(), kStageResultBytes, kStageResultId);
  expectRoundTrip("acceptance", fixture::stageAcceptanceFixture(), kStageAcceptanceBytes, kStageAcceptanceId);
  expectRoundTrip("completion", fixture::completionReceiptFixture(), kCompletionReceiptBytes, kCompletionReceiptId);
  expectRoundTrip("manifest", fixture::releaseManifestFixture(), kReleaseManifestBytes, kReleaseManifestId);
}

// Calls DecodeRecord on raw bytes without naming a type, so the record type has to come from the
// kind inside them. The messages show that the rules of that type ran on decode and not only on
// encode.
TEST(RunRecords, DecodingRunsTheRules) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // The last row adds one space to valid bytes. That is still the same JSON value, but it is
  // refused, since otherwise different bytes could stand for one record while identities are
  // digests of bytes.
  const std::vector<Case> cases = {
      {"upper-case input digest", kUpperDigestTicketBytes,
       "stage ticket inputDigest 188EEBBA6C26349B3C080F146F1E6A0EB1751658D9D6C04E4B0ED2AE108B5EEC does not digest "
       "its resolved inputs"},
      {"null stages", kNullStagesRunBytes, "delivery run stages must be an explicit array"},
      {"not canonical", kDeliveryRunBytes + " ", "DeliveryRun bytes are not the canonical form of their semantics"},
  };
  // Compares the whole message, so nothing may be put in front of the rule's own text on the way
  // out of the decoder.
  for (const auto& c : cases) EXPECT_EQ(messageOf(DecodeRecord(c.bytes)), c.want) << c.name;
}

// i in decimal, zero-padded to width.
std::string padded(int i, std::size_t width) {
  // The width must be at least the number of digits, because the subtraction below is unsigned and
  // would wrap round. The callers keep to that: width 5 for numbers up to 8192 and width 3 for
  // numbers up to 256. For example, 7 at width 3 becomes 007.
  std::string digits = std::to_string(i);
  return std::string(width - digits.size(), '0') + digits;
}

// n distinct stage references in ascending order.
json::List<std::string> manyStages(int n) {
  // Starts from an explicit empty list, as a default-constructed one is null and would be refused
  // for that reason.
  json::List<std::string> out = json::List<std::string>::Empty();
  // The padding keeps text order equal to number order. Without it c/s10 would sort before c/s2,
  // and the list would break the order rule it is meant to satisfy. Two stages give c/s00000 and
  // c/s00001.
  for (int i = 0; i < n; ++i) out.push_back("c/s" + padded(i, 5));
  return out;
}

// Covers the one record whose list is counted after its elements are checked. The rows with
// repeats, bad elements and too many stages together fix the sequence null, element or repeat,
// count, order.
TEST(RunRecords, DeliveryRunRules) {
  using R = DeliveryRun;
  // Each row starts again from the valid fixture, so changes do not add up. In the source row a
  // well-formed SHA-256 digest is refused because the field wants a Git object ID, which shows
  // that the two forms are not interchangeable. The pair of 8192 and 8193 stages marks both sides
  // of the limit.
  expectRules<R>(fixture::deliveryRunFixture(), {
      {"valid", [](R&) {}, ""},
      {"no stages", [](R& r) { r.spec.stages = json::List<std::string>::Empty(); }, ""},
      {"apiVersion", [](R& r) { r.apiVersion = "morvak/v1alpha1"; },
       "DeliveryRun apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](R& r) { r.kind = "StageTicket"; }, "record kind \"StageTicket\" is not \"DeliveryRun\""},
      {"envelope first",
       [](R& r) {
         // Two faults: a kind that differs from the right one only in the case of one letter, and
         // an empty scope. The message names the kind, so the envelope is judged before the spec,
         // and the comparison heeds case.
         r.kind = "Deliveryrun";
         r.spec.scope = "";
       },
       "record kind \"Deliveryrun\" is not \"DeliveryRun\""},
      {"scope", [](R& r) { r.spec.scope = "Prod"; }, "delivery run scope \"Prod\" is not a canonical identifier"},
      {"admission none", [](R& r) { r.spec.admission = "none"; },
       "delivery run admission \"none\" is not a full nonzero lowercase SHA-256 digest"},
      {"plan zeros", [](R& r) { r.spec.plan = kZeros; },
       "delivery run plan " + q + kZeros + q + " is not a full nonzero lowercase SHA-256 digest"},
      {"source", [](R& r) { r.spec.source = digestOf("ab"); },
       "delivery run source " + q + digestOf("ab") + q + " is not a full nonzero lowercase Git object ID"},
      {"stages null", [](R& r) { r.spec.stages.SetNull(); }, "delivery run stages must be an explicit array"},
      {"stage without slash", [](R& r) { r.spec.stages = {"api/build", "api"}; },
       "delivery run stages[1] \"api\" is not <component>/<stage>"},
      {"stage component", [](R& r) { r.spec.stages = {"API/build"}; },
       "delivery run stages[0] component \"API\" is not a canonical identifier"},
      // The repeat is found at its second occurrence, before the later bad
      // element and before the order rule.
      {"repeat before a bad element", [](R& r) { r.spec.stages = {"web/build", "web/build", "nope"}; },
       "delivery run stages repeats \"web/build\""},
      {"repeat before order", [](R& r) { r.spec.stages = {"web/build", "api/build", "web/build"}; },
       "delivery run stages repeats \"web/build\""},
      {"descending", [](R& r) { r.spec.stages = {"web/build", "api/build"}; },
       "delivery run stages is not in strictly ascending canonical order at 1"},
      {"8192 stages", [](R& r) { r.spec.stages = manyStages(8192); }, ""},
      {"8193 stages", [](R& r) { r.spec.stages = manyStages(8193); }, "delivery run has 8193 stages, limit 8192"},
      // The count comes after the elements but before the order.
      {"8193 stages, last bad",
       [](R& r) {
         // One stage too many, and the last of them malformed. The element at index 8192 is
         // reported, not the length.
         r.spec.stages = manyStages(8193);
         r.spec.stages.back() = "bad";
       },
       "delivery run stages[8192] \"bad\" is not <component>/<stage>"},
      {"8193 stages, descending",
       [](R& r) {
         // a/last is well formed but sorts before the c/ entries in front of it. The list is now
         // both too long and out of order, and the length is what gets reported.
         r.spec.stages = manyStages(8193);
         r.spec.stages.back() = "a/last";
       },
       "delivery run has 8193 stages, limit 8192"},
  });
}

// The longest table, in the order of the checks in StageTicket::validateRecord. Besides the single
// fields it covers the two relations inside a ticket: attempt equals fence, and inputDigest is the
// digest of the inputs. Rows that change the inputs in a valid way must therefore bring a new
// digest along, while rows that damage the inputs need not, because the inputs are judged first.
TEST(RunRecords, StageTicketRules) {
  using R = StageTicket;
  // The same digest text as in kUpperDigestTicketBytes, used here on a record built in memory, so
  // the rule is seen to hold without the decoder as well.
  const std::string upper = "188EEBBA6C26349B3C080F146F1E6A0EB1751658D9D6C04E4B0ED2AE108B5EEC";
  // The doubled word in "stage ticket stage stage" is intended: the label of the field is followed
  // by the name of the faulty half of the component/stage pair. The 256 and 257 predicates, and
  // the timeouts 0, 1, 86400 and 86401, sit on either side of their limits. The predicates row
  // with a Genesis and an Observation passes because that list accepts records of different kinds.
  expectRules<R>(fixture::stageTicketFixture(), {
      {"valid", [](R&) {}, ""},
      {"apiVersion", [](R& r) { r.apiVersion = ""; },
       "StageTicket apiVersion \"\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](R& r) { r.kind = "DeliveryRun"; }, "record kind \"DeliveryRun\" is not \"StageTicket\""},
      {"run", [](R& r) { r.spec.run = "none"; },
       "stage ticket run \"none\" is not a full nonzero lowercase SHA-256 digest"},
      {"plan", [](R& r) { r.spec.plan = ""; }, "stage ticket plan \"\" is not a full nonzero lowercase SHA-256 digest"},
      {"stage", [](R& r) { r.spec.stage = "api/Deploy"; },
       "stage ticket stage stage \"Deploy\" is not a canonical identifier"},
      {"operation", [](R& r) { r.spec.operation = "x"; },
       "stage ticket operation \"x\" is not a full nonzero lowercase SHA-256 digest"},
      {"controllerTerm integer text", [](R& r) { r.spec.controllerTerm = "1"; },
       "stage ticket controllerTerm \"1\" is not a full nonzero lowercase SHA-256 digest"},
      {"attempt 0 before the fence comparison",
       [](R& r) {
         // Zero breaks the range rule and also differs from the fence. The range is reported, so
         // the comparison is reached only with two valid numbers.
         r.spec.attempt = 0;
         r.spec.fence = 3;
       },
       "stage ticket attempt 0 is outside 1..9007199254740991"},
      {"attempt above the safe range",
       [](R& r) {
         // Both are set to the same value, so they satisfy the equality rule and only the range
         // can refuse them. The value is 2 to the power 53, one above the largest integer up to
         // which a double represents each integer exactly.
         r.spec.attempt = 9007199254740992;
         r.spec.fence = 9007199254740992;
       },
       "stage ticket attempt 9007199254740992 is outside 1..9007199254740991"},
      {"fence 0", [](R& r) { r.spec.fence = 0; }, "stage ticket fence 0 is outside 1..9007199254740991"},
      {"fence differs", [](R& r) { r.spec.fence = 3; }, "stage ticket attempt 2 does not equal fence 3"},
      {"fence differs before action",
       [](R& r) {
         // The fixture's attempt is 2, so fence 3 is in range but unequal. The empty action would
         // be refused as well, had the comparison not come first.
         r.spec.fence = 3;
         r.spec.action = "";
       },
       "stage ticket attempt 2 does not equal fence 3"},
      {"action", [](R& r) { r.spec.action = "Deploy"; }, "stage ticket action \"Deploy\" is not a canonical identifier"},
      {"provider", [](R& r) { r.spec.provider = ""; }, "stage ticket provider \"\" is not a canonical identifier"},
      {"executor bare", [](R& r) { r.spec.executor = digestOf("a7"); },
       "stage ticket executor " + q + digestOf("a7") + q + " is not an immutable SHA-256 digest"},
      {"executorArtifact unregistered", [](R& r) { r.spec.executorArtifact.kind = "Artifact"; },
       "stage ticket executorArtifact.kind \"Artifact\" is unsupported" + testsupport::kAcceptedRecordKinds},
      {"executorArtifact identity", [](R& r) { r.spec.executorArtifact.identity = kZeros; },
       "stage ticket executorArtifact.identity " + q + kZeros + q +
           " is not a full nonzero lowercase SHA-256 digest"},
      {"executorArtifact a plan", [](R& r) { r.spec.executorArtifact.kind = "DeliveryPlan"; },
       "stage ticket executorArtifact names a DeliveryPlan, not a TrustedArtifact"},
      {"credentialClass", [](R& r) { r.spec.credentialClass = "deploy er"; },
       "stage ticket credentialClass \"deploy er\" is not a canonical identifier"},
      {"sourceTree", [](R& r) { r.spec.sourceTree = "HEAD"; },
       "stage ticket sourceTree \"HEAD\" is not a full nonzero lowercase Git object ID"},
      {"inputs null", [](R& r) { r.spec.inputs.SetNull(); }, "stage ticket inputs must be an explicit array"},
      {"inputs descending", [](R& r) { std::swap(r.spec.inputs[0], r.spec.inputs[1]); },
       "stage ticket inputs is not in strictly ascending canonical order at 1"},
      {"inputs bad literal", [](R& r) { r.spec.inputs[0].value = "sha256:abc"; },
       "stage ticket inputs[0].value is not a valid digest literal"},
      {"no inputs",
       [&](R& r) {
         // An empty input list is allowed, but it has a digest of its own. The next row leaves the
         // inputs alone and sets this same digest, which is then refused.
         r.spec.inputs = json::List<TypedValue>::Empty();
         r.spec.inputDigest = kEmptyInputsDigest;
       },
       ""},
      {"inputDigest of other inputs", [&](R& r) { r.spec.inputDigest = kEmptyInputsDigest; },
       "stage ticket inputDigest " + kEmptyInputsDigest + " does not digest its resolved inputs"},
      {"inputDigest upper case", [&](R& r) { r.spec.inputDigest = upper; },
       "stage ticket inputDigest " + upper + " does not digest its resolved inputs"},
      {"inputDigest none", [](R& r) { r.spec.inputDigest = "none"; },
       "stage ticket inputDigest none does not digest its resolved inputs"},
      {"inputDigest before timeout",
       [](R& r) {
         // Two faults again, and the digest wins. The digest is printed without quotes, so an
         // empty one leaves two spaces in a row in the expected message.
         r.spec.inputDigest = "";
         r.spec.timeoutSeconds = 0;
       },
       "stage ticket inputDigest  does not digest its resolved inputs"},
      {"permissions null", [](R& r) { r.spec.permissions.SetNull(); },
       "stage ticket permissions must be an explicit array"},
      {"permissions unsafe", [](R& r) { r.spec.permissions[0].resourcePrefix = "kubernetes/../api"; },
       "stage ticket permissions[0].resourcePrefix \"kubernetes/../api\" contains an unsafe segment"},
      {"effectEnvelope", [](R& r) { r.spec.effectEnvelope = digestOf("2G"); },
       "stage ticket effectEnvelope " + q + digestOf("2G") + q + " is not a full nonzero lowercase SHA-256 digest"},
      {"predicates of any kind", [](R& r) { r.spec.predicates = {{"Genesis", digestOf("01")}, {"Observation", digestOf("01")}}; },
       ""},
      {"predicates null", [](R& r) { r.spec.predicates.SetNull(); }, "stage ticket predicates must be an explicit array"},
      {"predicates unregistered", [](R& r) { r.spec.predicates[0].kind = "Attestation"; },
       "stage ticket predicates[0].kind \"Attestation\" is unsupported" + testsupport::kAcceptedRecordKinds},
      {"predicates descending", [](R& r) { r.spec.predicates.push_back({"Admission", digestOf("01")}); },
       "stage ticket predicates is not in strictly ascending canonical order at 1"},
      {"256 predicates", [](R& r) { r.spec.predicates = ascendingRefs("Observation", 256); }, ""},
      {"257 predicates", [](R& r) { r.spec.predicates = ascendingRefs("Observation", 257); },
       "stage ticket predicates has 257 references, limit 256"},
      {"timeout 1", [](R& r) { r.spec.timeoutSeconds = 1; }, ""},
      {"timeout 86400", [](R& r) { r.spec.timeoutSeconds = 86400; }, ""},
      {"timeout 0", [](R& r) { r.spec.timeoutSeconds = 0; }, "stage ticket timeoutSeconds 0 is outside 1..86400"},
      {"timeout -1", [](R& r) { r.spec.timeoutSeconds = -1; }, "stage ticket timeoutSeconds -1 is outside 1..86400"},
      {"timeout 86401", [](R& r) { r.spec.timeoutSeconds = 86401; },
       "stage ticket timeoutSeconds 86401 is outside 1..86400"},
  });
}

// A receipt may report any of the eight attempt outcomes, including those that leave the stage
// unfinished, so retryable passes here and is refused in the table for stage results. The evidence
// rows show that count, form and order are judged before the kind of the references.
TEST(RunRecords, AttemptReceiptRules) {
  using R = AttemptReceipt;
  // The second of the ticket's inputs, a secret reference. It is valid in a ticket, so the refusal
  // in an output comes from the place and not from the value.
  TypedValue secret = fixture::ticketInputs()[1];
  // Sorts after revision, the output already in the fixture, so that the appended entry keeps the
  // list ascending. The secret is then the only thing wrong with it.
  secret.name = "zz";
  // The outcome row spells out the accepted values in the order of kAttemptOutcomes, so adding or
  // moving an outcome there means changing this text too. The reason row with a newline shows that
  // even a trailing control character is refused.
  expectRules<R>(fixture::attemptReceiptFixture(), {
      {"valid", [](R&) {}, ""},
      {"retryable", [](R& r) { r.spec.outcome = "retryable"; }, ""},
      {"empty lists",
       [](R& r) {
         // All three lists are emptied together, while the rows that set outputs or external to
         // null are refused. An attempt that produced nothing therefore writes empty arrays and
         // does not leave them null.
         r.spec.outputs = json::List<TypedValue>::Empty();
         r.spec.external = json::List<ExternalID>::Empty();
         r.spec.evidence = json::List<RecordRef>::Empty();
       },
       ""},
      {"kind", [](R& r) { r.kind = "StageResult"; }, "record kind \"StageResult\" is not \"AttemptReceipt\""},
      {"ticket", [](R& r) { r.spec.ticket = ""; },
       "attempt receipt ticket \"\" is not a full nonzero lowercase SHA-256 digest"},
      {"run", [](R& r) { r.spec.run = kZeros; },
       "attempt receipt run " + q + kZeros + q + " is not a full nonzero lowercase SHA-256 digest"},
      {"stage", [](R& r) { r.spec.stage = "deploy"; }, "attempt receipt stage \"deploy\" is not <component>/<stage>"},
      {"attempt", [](R& r) { r.spec.attempt = -1; }, "attempt receipt attempt -1 is outside 1..9007199254740991"},
      {"provider", [](R& r) { r.spec.provider = "k8s_"; }, "attempt receipt provider \"k8s_\" is not a canonical identifier"},
      {"inputDigest", [](R& r) { r.spec.inputDigest = "none"; },
       "attempt receipt inputDigest \"none\" is not a full nonzero lowercase SHA-256 digest"},
      {"outcome", [](R& r) { r.spec.outcome = "done"; },
       "attempt receipt outcome \"done\" is not one of no-op, changed, repaired, skipped, retryable, blocked, refused, "
       "unknown"},
      {"outputs null", [](R& r) { r.spec.outputs.SetNull(); }, "attempt receipt outputs must be an explicit array"},
      {"outputs secret", [&](R& r) { r.spec.outputs.push_back(secret); },
       "attempt receipt outputs[1] may not carry a secret reference"},
      {"external null", [](R& r) { r.spec.external.SetNull(); }, "attempt receipt external must be an explicit array"},
      {"external 257",
       [](R& r) {
         r.spec.external = json::List<ExternalID>::Empty();
         // The numbers run from 000 to 256, which makes 257 entries, one above the limit. They are
         // padded so that the entries are distinct and ascending, leaving only the count at fault.
         for (int i = 0; i < 257; ++i) r.spec.external.push_back({"ci", "run-" + padded(i, 3)});
       },
       "attempt receipt external has 257 entries, limit 256"},
      {"evidence kind", [](R& r) { r.spec.evidence[0].kind = "StageResult"; },
       "attempt receipt evidence[0].kind \"StageResult\" is not one of Observation"},
      // The count and each reference come before the kind.
      {"evidence 257 of another kind", [](R& r) { r.spec.evidence = ascendingRefs("StageResult", 257); },
       "attempt receipt evidence has 257 references, limit 256"},
      {"evidence descending before kind",
       [](R& r) { r.spec.evidence = {{"StageResult", digestOf("02")}, {"StageResult", digestOf("01")}}; },
       "attempt receipt evidence is not in strictly ascending canonical order at 1"},
      {"reason empty", [](R& r) { r.spec.reason = ""; }, "attempt receipt reason is empty or too long"},
      {"reason control", [](R& r) { r.spec.reason = "done\n"; },
       "attempt receipt reason contains a control or bidi formatting character"},
  });
}

// Beyond the fields themselves, this table is about two rules: a result needs at least one
// observation whatever its outcome, and a skipped stage publishes no outputs. The fixture has one
// output and one observation, so a row for either rule has to clear the lists that the other rule
// would object to.
TEST(RunRecords, StageResultRules) {
  using R = StageResult;
  // Keeps its own name here, since the row that uses it replaces the whole list and there is no
  // neighbour whose order matters.
  TypedValue secret = fixture::ticketInputs()[1];
  // An empty list of attempts passes, whereas a null one is refused, and so is one holding an
  // Observation. The kinds are tested per list: an Observation is wrong among the attempts, and an
  // AttemptReceipt is wrong among the observations.
  expectRules<R>(fixture::stageResultFixture(), {
      {"valid", [](R&) {}, ""},
      {"no attempts", [](R& r) { r.spec.attempts = json::List<RecordRef>::Empty(); }, ""},
      {"skipped without outputs",
       [](R& r) {
         // The outputs have to be cleared along with the change of outcome, or the fixture's one
         // output would have the record refused.
         r.spec.outcome = "skipped";
         r.spec.outputs = json::List<TypedValue>::Empty();
       },
       ""},
      {"kind", [](R& r) { r.kind = "StageAcceptance"; }, "record kind \"StageAcceptance\" is not \"StageResult\""},
      {"run", [](R& r) { r.spec.run = "c3"; }, "stage result run \"c3\" is not a full nonzero lowercase SHA-256 digest"},
      {"plan", [](R& r) { r.spec.plan = "none"; },
       "stage result plan \"none\" is not a full nonzero lowercase SHA-256 digest"},
      {"stage", [](R& r) { r.spec.stage = "/deploy"; },
       "stage result stage component \"\" is not a canonical identifier"},
      {"inputDigest", [](R& r) { r.spec.inputDigest = ""; },
       "stage result inputDigest \"\" is not a full nonzero lowercase SHA-256 digest"},
      {"outcome retryable", [](R& r) { r.spec.outcome = "retryable"; },
       "stage result outcome \"retryable\" is not one of no-op, changed, repaired, skipped"},
      {"outputs secret", [&](R& r) { r.spec.outputs = {secret}; },
       "stage result outputs[0] may not carry a secret reference"},
      {"outputs null", [](R& r) { r.spec.outputs.SetNull(); }, "stage result outputs must be an explicit array"},
      {"attempts null", [](R& r) { r.spec.attempts.SetNull(); }, "stage result attempts must be an explicit array"},
      {"attempts kind", [](R& r) { r.spec.attempts[0].kind = "Observation"; },
       "stage result attempts[0].kind \"Observation\" is not one of AttemptReceipt"},
      {"attempts 257", [](R& r) { r.spec.attempts = ascendingRefs("AttemptReceipt", 257); },
       "stage result attempts has 257 references, limit 256"},
      {"observations null", [](R& r) { r.spec.observations.SetNull(); },
       "stage result observations must be an explicit array"},
      {"observations kind", [](R& r) { r.spec.observations[0].kind = "AttemptReceipt"; },
       "stage result observations[0].kind \"AttemptReceipt\" is not one of Observation"},
      {"no observations", [](R& r) { r.spec.observations = json::List<RecordRef>::Empty(); },
       "stage result \"api/deploy\" accepts outcome \"changed\" with no independent observation"},
      {"skipped without observations",
       [](R& r) {
         // With the outputs cleared, the missing observation is the only fault left. The refusal
         // shows that skipping a stage has to be observed like any other outcome.
         r.spec.outcome = "skipped";
         r.spec.outputs = json::List<TypedValue>::Empty();
         r.spec.observations = json::List<RecordRef>::Empty();
       },
       "stage result \"api/deploy\" accepts outcome \"skipped\" with no independent observation"},
      // Missing observations are reported before skipped outputs.
      {"skipped with outputs and no observations",
       [](R& r) {
         // The fixture's output is left in place, so both closing rules are broken at once.
         r.spec.outcome = "skipped";
         r.spec.observations = json::List<RecordRef>::Empty();
       },
       "stage result \"api/deploy\" accepts outcome \"skipped\" with no independent observation"},
      {"skipped with outputs", [](R& r) { r.spec.outcome = "skipped"; },
       "skipped stage result \"api/deploy\" cannot publish outputs"},
  });
}

// Each field is a digest or a stage reference, and none is compared with another. The row
// api/deploy/x shows how a reference is split: at the first slash, which gives the component api
// and the stage deploy/x, and the second slash then makes the stage half invalid.
TEST(RunRecords, StageAcceptanceRules) {
  using R = StageAcceptance;
  // The table has no row for an unknown result, because a well-formed digest is all that is asked
  // of it; finding the result itself is not part of validation.
  expectRules<R>(fixture::stageAcceptanceFixture(), {
      {"valid", [](R&) {}, ""},
      {"apiVersion", [](R& r) { r.apiVersion = "v1"; },
       "StageAcceptance apiVersion \"v1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"run", [](R& r) { r.spec.run = "none"; },
       "stage acceptance run \"none\" is not a full nonzero lowercase SHA-256 digest"},
      {"plan", [](R& r) { r.spec.plan = kZeros; },
       "stage acceptance plan " + q + kZeros + q + " is not a full nonzero lowercase SHA-256 digest"},
      {"stage", [](R& r) { r.spec.stage = "api/deploy/x"; },
       "stage acceptance stage stage \"deploy/x\" is not a canonical identifier"},
      {"inputDigest", [](R& r) { r.spec.inputDigest = "x"; },
       "stage acceptance inputDigest \"x\" is not a full nonzero lowercase SHA-256 digest"},
      {"result", [](R& r) { r.spec.result = ""; },
       "stage acceptance result \"\" is not a full nonzero lowercase SHA-256 digest"},
      {"run before result",
       [](R& r) {
         // The last field of the record is spoiled before the first, yet run is reported, since
         // the order of the checks counts and not that of the assignments.
         r.spec.result = "";
         r.spec.run = "";
       },
       "stage acceptance run \"\" is not a full nonzero lowercase SHA-256 digest"},
  });
}

// The three lists have different ceilings: 8192 acceptances, the same limit as the stages of a
// run, 256 observations and 1024 manifests. Only the manifests may be empty; the other two share
// one message, so that text does not tell which of them was missing.
TEST(RunRecords, CompletionReceiptRules) {
  using R = CompletionReceipt;
  // Each list is given a StageResult in turn, a registered kind that none of the three accepts.
  // That keeps the refusal with the list's own rule and away from the one for unknown kinds, whose
  // message would say unsupported.
  expectRules<R>(fixture::completionReceiptFixture(), {
      {"valid", [](R&) {}, ""},
      {"no manifests", [](R& r) { r.spec.manifests = json::List<RecordRef>::Empty(); }, ""},
      {"kind", [](R& r) { r.kind = "ReleaseManifest"; },
       "record kind \"ReleaseManifest\" is not \"CompletionReceipt\""},
      {"run", [](R& r) { r.spec.run = ""; },
       "completion receipt run \"\" is not a full nonzero lowercase SHA-256 digest"},
      {"plan", [](R& r) { r.spec.plan = "none"; },
       "completion receipt plan \"none\" is not a full nonzero lowercase SHA-256 digest"},
      {"acceptances null", [](R& r) { r.spec.acceptances.SetNull(); },
       "completion receipt acceptances must be an explicit array"},
      {"acceptances kind", [](R& r) { r.spec.acceptances[0].kind = "StageResult"; },
       "completion receipt acceptances[0].kind \"StageResult\" is not one of StageAcceptance"},
      {"8192 acceptances", [](R& r) { r.spec.acceptances = ascendingRefs("StageAcceptance", 8192); }, ""},
      {"8193 acceptances", [](R& r) { r.spec.acceptances = ascendingRefs("StageAcceptance", 8193); },
       "completion receipt acceptances has 8193 references, limit 8192"},
      {"observations kind", [](R& r) { r.spec.observations[0].kind = "StageResult"; },
       "completion receipt observations[0].kind \"StageResult\" is not one of Observation"},
      {"observations 257", [](R& r) { r.spec.observations = ascendingRefs("Observation", 257); },
       "completion receipt observations has 257 references, limit 256"},
      {"manifests null", [](R& r) { r.spec.manifests.SetNull(); },
       "completion receipt manifests must be an explicit array"},
      {"manifests kind", [](R& r) { r.spec.manifests[0].kind = "StageResult"; },
       "completion receipt manifests[0].kind \"StageResult\" is not one of ReleaseManifest"},
      {"1025 manifests", [](R& r) { r.spec.manifests = ascendingRefs("ReleaseManifest", 1025); },
       "completion receipt manifests has 1025 references, limit 1024"},
      {"no acceptances", [](R& r) { r.spec.acceptances = json::List<RecordRef>::Empty(); },
       "completion receipt requires accepted terminal results and fresh observations"},
      {"no observations", [](R& r) { r.spec.observations = json::List<RecordRef>::Empty(); },
       "completion receipt requires accepted terminal results and fresh observations"},
      // Every list rule comes before the emptiness rule.
      {"no acceptances and a bad manifest",
       [](R& r) {
         // Without acceptances the record is already invalid, but the wrong kind in the manifests,
         // the last of the three lists, is reported first.
         r.spec.acceptances = json::List<RecordRef>::Empty();
         r.spec.manifests[0].kind = "Observation";
       },
       "completion receipt manifests[0].kind \"Observation\" is not one of ReleaseManifest"},
  });
}

// Checks the manifest's own fields and, through it, the artifact list with its real label. Rows
// that alter artifacts[1] work on the sbom entry, the second of two outputs of one stage. Renaming
// that output to image gives two equal keys, which are reported as an order fault at 1 because
// this list has no separate message for repeats.
TEST(RunRecords, ReleaseManifestRules) {
  using R = ReleaseManifest;
  // A valid digest that lacks only the sha256: prefix, so the prefix alone decides that row.
  const std::string bare = digestOf("a7");
  // The three digest rows cover a missing prefix, upper-case letters and all zeros. They expect
  // the same message, which names the entry but does not print the value. Empty artifacts and
  // empty evidence also share one message, since both are tested in one condition.
  expectRules<R>(fixture::releaseManifestFixture(), {
      {"valid", [](R&) {}, ""},
      // The order key puts a NUL between stage and output, so "api/build"
      // sorts before "api/build-x" whatever the outputs.
      {"NUL between stage and output",
       [](R& r) {
         // With the separator, the first difference is NUL against a hyphen and the list ascends.
         // If stage and output were simply joined, z would meet the hyphen, and z is the larger of
         // the two, so the same list would be refused.
         r.spec.artifacts = {ArtifactID{{"api/build", "zip"}, "zip", "sha256:" + digestOf("01")},
                             ArtifactID{{"api/build-x", "image"}, "oci", "sha256:" + digestOf("02")}};
       },
       ""},
      {"kind", [](R& r) { r.kind = "CompletionReceipt"; },
       "record kind \"CompletionReceipt\" is not \"ReleaseManifest\""},
      {"component", [](R& r) { r.spec.component = "Api"; },
       "release manifest component \"Api\" is not a canonical identifier"},
      {"coordinate", [](R& r) { r.spec.coordinate = " 1.4.0"; },
       "release manifest coordinate \" 1.4.0\" is not a canonical coordinate"},
      {"admission", [](R& r) { r.spec.admission = "none"; },
       "release manifest admission \"none\" is not a full nonzero lowercase SHA-256 digest"},
      {"plan", [](R& r) { r.spec.plan = ""; },
       "release manifest plan \"\" is not a full nonzero lowercase SHA-256 digest"},
      {"sourceTree", [](R& r) { r.spec.sourceTree = fixture::kRunTree + "0"; },
       "release manifest sourceTree " + q + fixture::kRunTree + "0" + q +
           " is not a full nonzero lowercase Git object ID"},
      {"artifacts null", [](R& r) { r.spec.artifacts.SetNull(); },
       "release manifest artifacts must be an explicit array"},
      {"slot stage", [](R& r) { r.spec.artifacts[1].slot.stage = "build"; },
       "release manifest artifacts[1].slot.stage \"build\" is not <component>/<stage>"},
      {"slot output", [](R& r) { r.spec.artifacts[0].slot.output = "Image"; },
       "release manifest artifacts[0].slot.output \"Image\" is not a canonical identifier"},
      {"artifact kind", [](R& r) { r.spec.artifacts[0].kind = "OCI"; },
       "release manifest artifacts[0].kind \"OCI\" is not a canonical identifier"},
      {"digest bare", [&](R& r) { r.spec.artifacts[0].digest = bare; },
       "release manifest artifacts[0].digest is not a canonical sha256: artifact digest"},
      {"digest upper case", [](R& r) { r.spec.artifacts[1].digest = "sha256:" + digestOf("B8"); },
       "release manifest artifacts[1].digest is not a canonical sha256: artifact digest"},
      {"digest zeros", [](R& r) { r.spec.artifacts[1].digest = "sha256:" + kZeros; },
       "release manifest artifacts[1].digest is not a canonical sha256: artifact digest"},
      {"one output twice", [](R& r) { r.spec.artifacts[1].slot.output = "image"; },
       "release manifest artifacts is not in strictly ascending canonical order at 1"},
      {"descending", [](R& r) { std::swap(r.spec.artifacts[0], r.spec.artifacts[1]); },
       "release manifest artifacts is not in strictly ascending canonical order at 1"},
      {"evidence null", [](R& r) { r.spec.evidence.SetNull(); }, "release manifest evidence must be an explicit array"},
      {"evidence kind", [](R& r) { r.spec.evidence[1].kind = "StageResult"; },
       "release manifest evidence[1].kind \"StageResult\" is not one of Observation, StageAcceptance"},
      {"evidence 257", [](R& r) { r.spec.evidence = ascendingRefs("Observation", 257); },
       "release manifest evidence has 257 references, limit 256"},
      {"no artifacts", [](R& r) { r.spec.artifacts = json::List<ArtifactID>::Empty(); },
       "release manifest \"api\" binds no artifact digest or no evidence"},
      {"no evidence", [](R& r) { r.spec.evidence = json::List<RecordRef>::Empty(); },
       "release manifest \"api\" binds no artifact digest or no evidence"},
      {"no artifacts and bad evidence",
       [](R& r) {
         // Both faults concern a list, but the kind of the evidence is judged before the rule that
         // neither list may be empty.
         r.spec.artifacts = json::List<ArtifactID>::Empty();
         r.spec.evidence[0].kind = "Admission";
       },
       "release manifest evidence[0].kind \"Admission\" is not one of Observation, StageAcceptance"},
  });
}

// Calls validateArtifactIDs directly, because a manifest refuses an empty artifact list and so
// could not show that the function itself accepts one.
TEST(RunRecords, ArtifactListBounds) {
  auto many = [](int n) {
    json::List<ArtifactID> out = json::List<ArtifactID>::Empty();
    // Outputs run from o000 upwards under one stage. The padding makes the keys ascend, so the
    // lists built here are free of order faults.
    for (int i = 0; i < n; ++i) {
      // Bad digests: the count is tested before any element.
      out.push_back(ArtifactID{{"api/build", "o" + padded(i, 3)}, "file", "x"});
    }
    return out;
  };
  struct Case {
    std::string name;
    json::List<ArtifactID> list;
    std::string want;
  };
  // Starts from the same generator and repairs the digests. They are all equal, which is allowed
  // because the order key is made of stage and output only.
  json::List<ArtifactID> fine = many(256);
  for (auto& a : fine) a.digest = "sha256:" + digestOf("c4");
  // A default-constructed list is null and differs from Empty(), as the first two rows show. The
  // last two rows differ by one entry: at 257 the count is reported, while at 256 the count passes
  // and the first entry's digest is reported instead.
  const std::vector<Case> cases = {
      {"null", json::List<ArtifactID>(), "list must be an explicit array"},
      {"empty", json::List<ArtifactID>::Empty(), ""},
      {"256", fine, ""},
      {"257", many(257), "list has 257 artifacts, limit 256"},
      {"256 bad", many(256), "list[0].digest is not a canonical sha256: artifact digest"},
  };
  // The label passed in becomes the start of each message, so plain "list" stands where the
  // manifest's rows have "release manifest artifacts".
  for (const auto& c : cases) EXPECT_EQ(messageOf(validateArtifactIDs("list", c.list)), c.want) << c.name;
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
