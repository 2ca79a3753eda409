/*
 * Tests the rules of a stored check, its canonical bytes and identity, and its assembly by
 * buildCheck. The fixture supplies a valid check, from which the rule cases change a field or two
 * and expect the exact first error. The buildCheck cases assemble the same check from its parts
 * and compare it with the identities the round trip uses, so a change in field names, order or
 * format breaks both.
 */
#include "delivery/ledger/check.h"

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

// The stored statuses are a constant set, known before anything runs.
static_assert(isTerminalCheckStatus("final") && isTerminalCheckStatus("blocked") &&
              isTerminalCheckStatus("refused") && isTerminalCheckStatus("writeback-required"));
// The live statuses and the empty string are not storable, so validateRecord must refuse them.
static_assert(!isTerminalCheckStatus("stale") && !isTerminalCheckStatus("invalidated") && !isTerminalCheckStatus(""));

// Bytes and identities below were worked out with a throwaway python3 script
// (json.dumps with sorted keys and compact separators, then hashlib.sha256),
// from the fixture's values written out by hand.
const std::string kFinalBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"DeliveryCheck","spec":{)"
    R"("activePolicy":"6666666666666666666666666666666666666666666666666666666666666666",)"
    R"("engine":"abababababababababababababababababababababababababababababababab","observationRefs":[],)"
    R"("planRef":{"identity":"1111111111111111111111111111111111111111111111111111111111111111","kind":"DeliveryPlan"},)"
    R"("policyRef":{"identity":"6666666666666666666666666666666666666666666666666666666666666666","kind":"DeliveryPolicy"},)"
    R"("schema":"morvak/v1alpha2","snapshot":"5555555555555555555555555555555555555555555555555555555555555555",)"
    R"("stateGeneration":3,"status":"final","subject":{"baseCommit":"1111111111111111111111111111111111111111",)"
    R"("baseTree":"3333333333333333333333333333333333333333","headCommit":"2222222222222222222222222222222222222222",)"
    R"("headTree":"4444444444444444444444444444444444444444","protectedRef":"main","pullRequest":7,)"
    R"("repository":"acme/app","resultTree":"4444444444444444444444444444444444444444","scope":"prod"},)"
    R"("transition":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","writebackIdentity":"none"}})";
// Shared by the round trip and the buildCheck cases, so the fixture's check and the one assembled
// from parts must have the same canonical bytes.
const std::string kFinalId = "959fd57b67600da3dedf88d5be25b58204588ac8bbbda00444af90158eeb4041";
// The same check refused, naming plan "none".
const std::string kRefusedId = "360446e6d6b8cf12096747e05f49b7b10ac36a8ca18ece7e132529b20d58cd1b";
// Blocked, writeback 8..8, relying on the observation fixture (d5b3...).
const std::string kBlockedWithObservationId = "81b3225d62462aa23eee09568cfb211e1ac3d70ddd6f2fd175ed64f0eb8e2ef0";
using fixture::kObservationId;

using testsupport::kNotDigest;

// Adds the quotes without escaping, which is enough for the text used here: a prefix, a colon and
// letters.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Numbers from 1, padded to 64 hex digits, have the form of a digest. Being of equal width they
// sort as text in counting order: the one ending in 0ff (255) comes before the one ending in 100
// (256). The list therefore passes the ascending rule, and 257 entries fail on the limit alone.
json::List<RecordRef> observationRefs(std::size_t n) {
  json::List<RecordRef> refs = json::List<RecordRef>::Empty();
  for (std::size_t i = 0; i < n; ++i) refs.push_back({"Observation", Sprintf("%064x", i + 1)});
  return refs;
}

TEST(DeliveryCheck, Rules) {
  // Repeats the policy digest the fixture carries, which the mismatch message has to quote.
  const std::string six(64, '6');
  const std::string seven(64, '7');
  const std::string eight(64, '8');
  struct Case {
    std::string name;
    // Chooses the starting fixture and is then written into the record, so unstored values can be
    // tried too.
    std::string status;
    // Runs after the status is set, on an otherwise valid record, so the field it breaks decides
    // the message.
    std::function<void(DeliveryCheck&)> edit;
    std::string want;
  };
  // Cases named for one rule before another break both and expect the earlier message, which fixes
  // the order of steps in validateRecord. The upper bounds are tried from both sides: 256
  // references and generation 9007199254740991 (2^53-1) pass, and one more of either fails. A
  // refused check may name "none" or a digest as its plan, while "None" is neither.
  const std::vector<Case> cases = {
      {"final", "final", [](DeliveryCheck&) {}, ""},
      {"blocked", "blocked", [](DeliveryCheck&) {}, ""},
      {"blocked with a writeback", "blocked", [&](DeliveryCheck& c) { c.spec.writebackIdentity = eight; }, ""},
      {"writeback-required", "writeback-required", [](DeliveryCheck&) {}, ""},
      {"refused naming none", "refused", [](DeliveryCheck&) {}, ""},
      {"refused naming a plan", "refused", [](DeliveryCheck& c) { c.spec.planRef.identity = std::string(64, '1'); },
       ""},
      {"refused with a writeback", "refused", [&](DeliveryCheck& c) { c.spec.writebackIdentity = eight; }, ""},
      {"256 observations", "final", [](DeliveryCheck& c) { c.spec.observationRefs = observationRefs(256); }, ""},
      {"largest generation", "final", [](DeliveryCheck& c) { c.spec.stateGeneration = 9007199254740991; }, ""},
      {"apiVersion", "final", [](DeliveryCheck& c) { c.apiVersion = "morvak/v1"; },
       "DeliveryCheck apiVersion \"morvak/v1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", "final", [](DeliveryCheck& c) { c.kind = "DeliveryPlan"; },
       "record kind \"DeliveryPlan\" is not \"DeliveryCheck\""},
      {"planRef kind before its identity", "blocked",
       [](DeliveryCheck& c) {
         // Kind and identity are both wrong for a blocked check; the kind is reported because it
         // is tested first.
         c.spec.planRef = {"DeliveryPolicy", "none"};
       },
       "delivery check planRef names a DeliveryPolicy, not a DeliveryPlan"},
      {"planRef none when not refused", "blocked", [](DeliveryCheck& c) { c.spec.planRef.identity = "none"; },
       "delivery check planRef identity \"none\"" + kNotDigest},
      {"refused planRef not a digest", "refused", [](DeliveryCheck& c) { c.spec.planRef.identity = "None"; },
       "delivery check planRef identity \"None\"" + kNotDigest},
      {"subject", "final", [](DeliveryCheck& c) { c.spec.subject.pullRequest = 0; },
       "delivery check subject: subject pullRequest 0 is outside the safe range (1 to 9007199254740991)"},
      {"engine", "final", [](DeliveryCheck& c) { c.spec.engine = "sha256:" + std::string(64, 'a'); },
       "delivery check engine " + quoted("sha256:" + std::string(64, 'a')) + kNotDigest},
      {"schema", "final", [](DeliveryCheck& c) { c.spec.schema = "morvak/v1alpha1"; },
       "delivery check schema \"morvak/v1alpha1\" is not the current APIVersion \"morvak/v1alpha2\""},
      {"policyRef kind outside the registry", "final", [](DeliveryCheck& c) { c.spec.policyRef.kind = "Policy"; },
       "delivery check policyRef.kind \"Policy\" is unsupported" + testsupport::kAcceptedRecordKinds},
      {"policyRef identity", "final", [](DeliveryCheck& c) { c.spec.policyRef.identity = "none"; },
       "delivery check policyRef.identity \"none\"" + kNotDigest},
      {"policyRef of another kind", "final", [](DeliveryCheck& c) { c.spec.policyRef.kind = "DeliveryPlan"; },
       "delivery check policyRef names a DeliveryPlan, not a DeliveryPolicy"},
      {"negative generation", "final", [](DeliveryCheck& c) { c.spec.stateGeneration = -1; },
       "delivery check stateGeneration -1 is outside the safe range"},
      {"generation past 2^53-1", "final", [](DeliveryCheck& c) { c.spec.stateGeneration = 9007199254740992; },
       "delivery check stateGeneration 9007199254740992 is outside the safe range"},
      {"transition before snapshot", "final",
       [](DeliveryCheck& c) {
         // Neither value is a digest; the transition is reported because it is checked first.
         c.spec.snapshot = "s";
         c.spec.transition = "t";
       },
       "delivery check transition \"t\"" + kNotDigest},
      {"snapshot before activePolicy", "final",
       [](DeliveryCheck& c) {
         // Likewise the snapshot is reported ahead of activePolicy, and the comparison of
         // activePolicy with policyRef is not reached.
         c.spec.activePolicy = "a";
         c.spec.snapshot = "s";
       },
       "delivery check snapshot \"s\"" + kNotDigest},
      {"activePolicy", "final", [](DeliveryCheck& c) { c.spec.activePolicy = "none"; },
       "delivery check activePolicy \"none\"" + kNotDigest},
      {"activePolicy differs from policyRef", "final", [&](DeliveryCheck& c) { c.spec.activePolicy = seven; },
       "delivery check activePolicy " + seven + " does not match policyRef identity " + six},
      {"writebackIdentity", "blocked", [](DeliveryCheck& c) { c.spec.writebackIdentity = "None"; },
       "delivery check writebackIdentity \"None\"" + kNotDigest},
      {"final with a writeback", "final", [&](DeliveryCheck& c) { c.spec.writebackIdentity = eight; },
       "delivery check status final cannot carry a writeback identity " + eight},
      {"writeback-required without one", "writeback-required",
       [](DeliveryCheck& c) { c.spec.writebackIdentity = "none"; },
       "delivery check status writeback-required requires a writeback identity"},
      {"observationRefs null", "final", [](DeliveryCheck& c) { c.spec.observationRefs.SetNull(); },
       "delivery check observationRefs must be an explicit array"},
      {"257 observations", "final", [](DeliveryCheck& c) { c.spec.observationRefs = observationRefs(257); },
       "delivery check observationRefs has 257 references, limit 256"},
      {"observation identity", "final",
       [](DeliveryCheck& c) { c.spec.observationRefs = {{"Observation", "none"}}; },
       "delivery check observationRefs[0].identity \"none\"" + kNotDigest},
      {"observations out of order", "final",
       [](DeliveryCheck& c) {
         // The position in the message is that of the later entry of the pair, counted from 0:
         // entry 1 is lower than entry 0.
         c.spec.observationRefs = {{"Observation", std::string(64, '2')}, {"Observation", std::string(64, '1')}};
       },
       "delivery check observationRefs is not in strictly ascending canonical order at 1"},
      {"observation repeated", "final",
       [](DeliveryCheck& c) {
         // Strictly ascending also means no repeats, so an equal neighbour gets the same message
         // as a lower one.
         c.spec.observationRefs = {{"Observation", std::string(64, '1')}, {"Observation", std::string(64, '1')}};
       },
       "delivery check observationRefs is not in strictly ascending canonical order at 1"},
      // Ascending by kind first, so the list rule passes and the kind rule
      // names the reference.
      {"reference of another kind", "final",
       [](DeliveryCheck& c) {
         c.spec.observationRefs = {{"Admission", std::string(64, '1')}, {"Observation", std::string(64, '1')}};
       },
       "delivery check observationRefs[0].kind \"Admission\" is not one of Observation"},
      {"reference kind before status", "stale",
       [](DeliveryCheck& c) { c.spec.observationRefs = {{"Admission", std::string(64, '1')}}; },
       "delivery check observationRefs[0].kind \"Admission\" is not one of Observation"},
      {"stale", "stale", [](DeliveryCheck&) {},
       "delivery check status \"stale\" must be one of final, blocked, refused, writeback-required"},
      {"invalidated", "invalidated", [](DeliveryCheck&) {},
       "delivery check status \"invalidated\" must be one of final, blocked, refused, writeback-required"},
      {"empty status", "", [](DeliveryCheck&) {},
       "delivery check status \"\" must be one of final, blocked, refused, writeback-required"},
  };
  for (const auto& c : cases) {
    // A fixture of an unstored status starts from a final one.
    DeliveryCheck check = fixture::checkFixture(isTerminalCheckStatus(c.status) ? c.status : "final");
    // Puts the case's own status in place of the starting one, including values such as "stale"
    // that the fixture is not asked to build.
    check.spec.status = c.status;
    c.edit(check);
    // Calling the rules directly and going through the encoder must give the same text, which
    // shows that EncodeRecord applies them and adds no prefix of its own.
    EXPECT_EQ(messageOf(check.validateRecord()), c.want) << c.name;
    EXPECT_EQ(messageOf(EncodeRecord(&check)), c.want) << c.name;
  }
}

TEST(DeliveryCheck, CanonicalRoundTrip) {
  const DeliveryCheck check = fixture::checkFixture("final");
  auto encoded = EncodeRecord(&check);
  ASSERT_TRUE(encoded) << messageOf(encoded);
  // Comparing the bytes as well as the identity makes a mismatch readable: a digest alone says
  // that something differs, not what.
  EXPECT_EQ(encoded->bytes, kFinalBytes);
  EXPECT_EQ(encoded->identity, kFinalId);
  // Decoding starts from the constant rather than from the encoder's output, so reader and writer
  // are held to the expected bytes independently.
  auto decoded = DecodeRecord(kFinalBytes);
  ASSERT_TRUE(decoded) << messageOf(decoded);
  EXPECT_EQ(decoded->identity, kFinalId);
  const DeliveryCheck* back = recordAs<DeliveryCheck>(*decoded);
  // The pointer is dereferenced next, so a record of another type must end the test here.
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(*back == check);

  // Covers the record that names no plan: with "none" in place of a digest it still encodes and
  // gets an identity.
  const DeliveryCheck refused = fixture::checkFixture("refused");
  EXPECT_EQ(RecordIdentityOf(refused).value_or(""), kRefusedId);
}

TEST(BuildCheck, Cases) {
  const std::string six(64, '6');
  const std::string seven(64, '7');
  // The prior state's active policy is the digest of sixes, so a case meets the activePolicy rule
  // when it hands buildCheck that same digest.
  const CompileInput input = fixture::reviewedChange(six);
  const RecordRef plan{"DeliveryPlan", std::string(64, '1')};
  const RecordRef a{"Observation", std::string(64, 'a')};
  const RecordRef b{"Observation", std::string(64, 'b')};
  struct Case {
    std::string name;
    std::string policy;
    std::string status;
    RecordRef plan;
    std::string writeback;
    json::List<RecordRef> refs;
    // Left empty where no identity was worked out; the comparison is then skipped.
    std::string wantId;  // when the identity is worked out
    std::string want;
    // Read only when the build succeeds, so failing cases leave it blank.
    json::List<RecordRef> wantRefs;
  };
  // A default list and an explicit empty one must yield the same identity, so the record does not
  // show which was passed. The pair {b, a} comes back as {a, b}. With the digest of sevens as
  // policy the prior state still carries sixes, and the encoder's error arrives behind the "check
  // construction is invalid" prefix.
  const std::vector<Case> cases = {
      {"no references", six, "final", plan, "none", json::List<RecordRef>(), kFinalId, "",
       json::List<RecordRef>::Empty()},
      {"empty references", six, "final", plan, "none", json::List<RecordRef>::Empty(), kFinalId, "",
       json::List<RecordRef>::Empty()},
      {"refused naming none", six, "refused", {"DeliveryPlan", "none"}, "none", json::List<RecordRef>(), kRefusedId,
       "", json::List<RecordRef>::Empty()},
      {"with an observation", six, "blocked", plan, std::string(64, '8'), {{"Observation", kObservationId}},
       kBlockedWithObservationId, "", {{"Observation", kObservationId}}},
      {"references sorted", six, "final", plan, "none", {b, a}, "", "", {a, b}},
      {"prior state of another policy", seven, "final", plan, "none", json::List<RecordRef>(), "",
       "check construction is invalid: delivery check activePolicy " + six + " does not match policyRef identity " +
           seven,
       {}},
      {"unstored status", six, "stale", plan, "none", json::List<RecordRef>(), "",
       "check construction is invalid: delivery check status \"stale\" must be one of final, blocked, refused, "
       "writeback-required",
       {}},
  };
  for (const auto& c : cases) {
    // The snapshot of 64 fives matches the one in the expected bytes; another value would change
    // the identities compared below.
    auto got = buildCheck(fixture::kEngine, std::string(64, '5'), c.policy, c.status, input, c.plan, c.writeback,
                          c.refs);
    EXPECT_EQ(messageOf(got), c.want) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->spec.observationRefs, c.wantRefs) << c.name;
    if (!c.wantId.empty()) {
      // An identity that cannot be computed becomes an empty string, so it fails the comparison as
      // an ordinary mismatch.
      EXPECT_EQ(RecordIdentityOf(*got).value_or(""), c.wantId) << c.name;
    }
    // Identical inputs give identical records.
    auto again = buildCheck(fixture::kEngine, std::string(64, '5'), c.policy, c.status, input, c.plan, c.writeback,
                            c.refs);
    ASSERT_TRUE(again) << c.name;
    // Bytes are compared, so the test covers the order and form of the encoding as well as the
    // values.
    EXPECT_EQ(EncodeRecord(&*again).value().bytes, EncodeRecord(&*got).value().bytes) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
