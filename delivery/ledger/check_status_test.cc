/*
 * Tests decoding of the environment document, the staleness comparison and the live status.
 * sameWorld builds a check and a live side that agree; the staleness and status tests take a fresh
 * copy per case, alter it and compare the outcome with an exact expected value. The decoding test
 * instead varies the text of one valid document, so its cases show which rule answers first and
 * with what message.
 */
#include "delivery/ledger/check_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "delivery/json/canonical.h"
#include "delivery/records/record.h"
#include "testsupport/check_fixture.h"
#include "testsupport/messages.h"
#include "testsupport/policy_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;
using testsupport::replaced;

// The observation fixture's record identity, worked out with a throwaway
// python3 script (json.dumps with sorted keys and compact separators, then
// hashlib.sha256).
using fixture::kObservationId;

// The world a check is made against and judged in: the check relies on the
// observation fixture, the live side is the world it was made from.
struct World {
  std::string engine = fixture::kEngine;
  json::List<Observation> observations;
  DeliveryCheck check;
  Subject subject;
  StateProjection state;
  Policy policy;
};

// Starts from agreement, so a difference reported later comes from a case's edit. The check
// fixture's policy digests are replaced with the identity computed from the policy fixture,
// because IsStale derives that identity itself and compares it with policyRef.
World sameWorld() {
  World w;
  w.policy = fixture::policyFixture();
  const std::string policy = PolicyIdentity(w.policy).value();
  // The same identity goes into the reviewed change, so the prior state's active policy matches
  // the check's activePolicy.
  const CompileInput input = fixture::reviewedChange(policy);
  w.check = fixture::checkFixture("final");
  w.check.spec.policyRef.identity = policy;
  w.check.spec.activePolicy = policy;
  // This must be the identity of the observation put in w.observations below, or the unedited
  // world would already be stale.
  w.check.spec.observationRefs = {{"Observation", kObservationId}};
  w.subject = input.spec.subject;
  w.state = input.spec.prior;
  w.observations = {fixture::observationFixture()};
  return w;
}

// The observations are passed as raw JSON text, so a case can supply null, an empty array or an
// invalid element. The spec members are written in an order other than the sorted one of the
// canonical form, which the decoder must accept.
std::string environmentDocument(const Subject& subject, const StateProjection& state, const std::string& observations) {
  return R"({"apiVersion":"morvak/v1alpha2","kind":"CheckEnvironment","spec":{"subject":)" +
         canonicalJSON(subject).value() + R"(,"state":)" + canonicalJSON(state).value() +
         R"(,"observations":)" + observations + "}}";
}

TEST(DecodeCheckEnvironment, Cases) {
  const World w = sameWorld();
  const std::string observation = EncodeRecord(&w.observations[0]).value().bytes;
  const std::string valid = environmentDocument(w.subject, w.state, "[" + observation + "]");
  const std::string sizeMessage = "check environment is empty or exceeds 1048576 bytes";
  // The bad subject and the bad state are also used together, where the expected subject message
  // proves that the subject is checked before the state.
  Subject badSubject = w.subject;
  badSubject.pullRequest = 0;
  StateProjection badState = w.state;
  badState.kind = "State";
  const std::string badObservation = replaced(observation, "live-read", "stale");
  struct Case {
    std::string name;
    std::string data;
    std::string want;
    std::size_t observations = 1;
  };
  // The size cases pad the valid text with trailing spaces, which the reader allows: 1048576 bytes
  // pass and 1048577 fail. Rejected cases expect the whole message, so a change of wording or of
  // rule order shows up here. An empty observations array decodes to a count of 0, while null is
  // an error.
  const std::vector<Case> cases = {
      {"valid", valid, ""},
      {"laid out", replaced(replaced(valid, R"({"apiVersion")", "{\n  \"apiVersion\" "), R"(,"spec":)", ",\n \"spec\" :"),
       ""},
      {"members in another order",
       R"({"spec":{"observations":[)" + observation + R"(],"state":)" + canonicalJSON(w.state).value() +
           R"(,"subject":)" + canonicalJSON(w.subject).value() +
           R"(},"kind":"CheckEnvironment","apiVersion":"morvak/v1alpha2"})",
       ""},
      {"no apiVersion",
       replaced(valid, R"("apiVersion":"morvak/v1alpha2","kind":"CheckEnvironment",)", R"("kind":"CheckEnvironment",)"),
       "decoding check environment: missing JSON field \"apiVersion\" at $"},
      {"largest", valid + std::string(1048576 - valid.size(), ' '), ""},
      {"empty", "", sizeMessage},
      {"one byte over", valid + std::string(1048577 - valid.size(), ' '), sizeMessage},
      {"no observations", replaced(valid, ",\"observations\":[" + observation + "]", ""),
       "decoding check environment: missing JSON field \"observations\" at $.spec"},
      {"undeclared member", replaced(valid, R"("observations":)", R"("extra":[],"observations":)"),
       "decoding check environment: unknown JSON field \"extra\" at $.spec"},
      {"apiVersion", replaced(valid, R"("apiVersion":"morvak/v1alpha2","kind":"Check)", R"("apiVersion":"v1","kind":"Check)"),
       "check environment apiVersion \"v1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", replaced(valid, R"("kind":"CheckEnvironment")", R"("kind":"Environment")"),
       "check environment kind \"Environment\" is unsupported (accepted: CheckEnvironment)"},
      {"subject before state", environmentDocument(badSubject, badState, "[]"),
       "subject pullRequest 0 is outside the safe range (1 to 9007199254740991)"},
      {"state", environmentDocument(w.subject, badState, "[]"),
       "state projection kind \"State\" is unsupported (accepted: StateProjection)"},
      {"observations null", environmentDocument(w.subject, w.state, "null"),
       "check environment observations must be an explicit array"},
      {"no observation at hand", environmentDocument(w.subject, w.state, "[]"), "", 0},
      {"repeated observations", environmentDocument(w.subject, w.state, "[" + observation + "," + observation + "]"),
       "", 2},
      {"second observation invalid",
       environmentDocument(w.subject, w.state, "[" + observation + "," + badObservation + "]"),
       "check environment observation 1 is invalid: observation freshness \"stale\" is not one of immutable, "
       "live-read"},
  };
  for (const auto& c : cases) {
    auto got = DecodeCheckEnvironment(c.data);
    EXPECT_EQ(messageOf(got), c.want) << c.name;
    if (!got) continue;
    EXPECT_TRUE(got->subject == w.subject) << c.name;
    EXPECT_TRUE(got->state == w.state) << c.name;
    // The count is asserted before the loop below, which would pass over an empty list without
    // comparing anything.
    ASSERT_EQ(got->observations.size(), c.observations) << c.name;
    EXPECT_FALSE(got->observations.is_null()) << c.name;
    for (const Observation& o : got->observations) EXPECT_TRUE(o == w.observations[0]) << c.name;
  }
}

TEST(IsStale, FirstDifferenceInItsOrder) {
  const std::string ellipsis = "\u2026";
  Policy unencodable = fixture::policyFixture();
  // The lone byte 0xFF is not valid UTF-8, so no policy identity can be computed. The message is
  // taken from the call itself rather than written out, and asserting that it is not empty ensures
  // the cases using this policy really meet a failure.
  unencodable.spec.actions[0].id = "\xff";
  const std::string unencodableMessage = messageOf(PolicyIdentity(unencodable));
  ASSERT_NE(unencodableMessage, "");
  Policy turned = fixture::policyFixture();
  ASSERT_GE(turned.spec.actions.size(), 2u);
  std::reverse(turned.spec.actions.begin(), turned.spec.actions.end());
  // The record identity changes with the order of the actions, while IsStale is expected to see
  // the same policy. Without this assertion the reordering case could pass merely because the two
  // policies were identical.
  ASSERT_NE(RecordIdentityOf(turned).value_or(""), RecordIdentityOf(fixture::policyFixture()).value_or(""));
  Observation broken = fixture::observationFixture();
  // This freshness is not an accepted value, so the observation has no identity and can satisfy no
  // reference.
  broken.spec.freshness = "stale";

  struct Case {
    std::string name;
    std::function<void(World&)> edit;
    std::string want;  // the reason; empty when not stale
  };
  const std::vector<Case> cases = {
      {"same world", [](World&) {}, ""},
      // The sixteen comparisons, each alone, in order.
      {"1 schema", [](World& w) { w.check.spec.schema = "morvak/v1alpha1"; },
       "check schema morvak/v1alpha1 is not the current morvak/v1alpha2"},
      {"2 engine", [](World& w) { w.engine = std::string(64, 'f'); }, "planner engine changed"},
      {"3 repository", [](World& w) { w.subject.repository = "acme/shop"; }, "subject repository changed"},
      {"4 scope", [](World& w) { w.subject.scope = "staging"; }, "subject scope changed"},
      {"5 protected ref", [](World& w) { w.subject.protectedRef = "trunk"; }, "subject protected ref changed"},
      {"6 pull request", [](World& w) { w.subject.pullRequest = 8; }, "subject pull request changed from 7 to 8"},
      {"7 base commit", [](World& w) { w.subject.baseCommit = "0123456789abcdef0123456789abcdef01234567"; },
       "base commit changed from 11111111" + ellipsis + " to 01234567" + ellipsis},
      {"8 head commit", [](World& w) { w.subject.headCommit = "fedcba9876543210fedcba9876543210fedcba98"; },
       "head commit changed from 22222222" + ellipsis + " to fedcba98" + ellipsis},
      {"9 head tree",
       [](World& w) {
         // Both trees change together here, so the result tree differs as well; the expected
         // reason shows that the head tree is compared first.
         w.subject.headTree = std::string(40, '9');
         w.subject.resultTree = w.subject.headTree;
       },
       "head tree changed"},
      {"10 result tree", [](World& w) { w.check.spec.subject.resultTree = std::string(40, '9'); },
       "result tree changed"},
      {"11 policy identity", [&](World& w) { w.policy = unencodable; },
       "delivery policy identity cannot be derived: " + unencodableMessage},
      {"12 policy", [](World& w) { w.policy.spec.actions.pop_back(); }, "delivery policy changed"},
      {"13 state active policy", [](World& w) { w.state.spec.activePolicy = std::string(64, '7'); },
       "state active policy changed"},
      {"14 state generation", [](World& w) { w.state.spec.generation = 4; }, "state generation changed from 3 to 4"},
      {"15 state transition", [](World& w) { w.state.spec.transition = std::string(64, 'd'); },
       "state transition changed"},
      {"16 observation", [](World& w) { w.observations = json::List<Observation>::Empty(); },
       "required observation d5b3889d" + ellipsis + " is no longer present"},
      // The order decides between several differences.
      {"engine before head commit",
       [](World& w) {
         w.subject.headCommit = std::string(40, 'f');
         w.engine = std::string(64, 'f');
       },
       "planner engine changed"},
      {"subject before policy",
       [&](World& w) {
         // The policy identity cannot be derived, yet the pull request number is compared earlier,
         // so the change from 7 to 9 is reported.
         w.policy = unencodable;
         w.subject.pullRequest = 9;
       },
       "subject pull request changed from 7 to 9"},
      {"state generation before transition",
       [](World& w) {
         // The check holds generation 3. Going down to 2 is as much a difference as going up to 4,
         // since the comparison is for equality.
         w.state.spec.transition = std::string(64, 'd');
         w.state.spec.generation = 2;
       },
       "state generation changed from 3 to 2"},
      {"first missing observation in the check's order",
       [](World& w) {
         // Two of the three references have no match. The first in the list is the one named, with
         // its 64 digits cut to eight.
         w.check.spec.observationRefs = {
             {"Observation", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
             {"Observation", kObservationId},
             {"Observation", std::string(64, 'f')}};
       },
       "required observation 01234567" + ellipsis + " is no longer present"},
      {"identity shorter than eight", [](World& w) { w.check.spec.observationRefs = {{"Observation", "abc"}}; },
       "required observation abc" + ellipsis + " is no longer present"},
      {"observation that cannot be identified", [&](World& w) { w.observations = {broken}; },
       "required observation d5b3889d" + ellipsis + " is no longer present"},
      // What is not compared.
      {"base tree", [](World& w) { w.subject.baseTree = std::string(40, '9'); }, ""},
      {"policy lists in another order", [&](World& w) { w.policy = turned; }, ""},
      {"observation kind",
       [](World& w) { w.check.spec.observationRefs = {{"Admission", kObservationId}}; }, ""},
      {"observations repeated and among others",
       [&](World& w) {
         // The observation without an identity is skipped and the repeats collapse in the set, so
         // the required identity is still found.
         w.observations = {broken, fixture::observationFixture(), fixture::observationFixture()};
       },
       ""},
      {"no references, no observations",
       [](World& w) {
         w.check.spec.observationRefs = json::List<RecordRef>::Empty();
         w.observations = json::List<Observation>::Empty();
       },
       ""},
      {"check's snapshot, writeback, plan and status",
       [](World& w) {
         // IsStale reads none of these fields. The plan reference and the stored status are left
         // to LiveCheckStatus; the snapshot and the writeback identity play no part in the live
         // status either.
         w.check.spec.snapshot = std::string(64, '9');
         w.check.spec.writebackIdentity = std::string(64, '9');
         w.check.spec.planRef = {"DeliveryPlan", "none"};
         w.check.spec.status = "refused";
       },
       ""},
      {"state's scope, sources, barrier, coordinates and debt",
       [](World& w) {
         // IsStale takes three fields from the state: active policy, generation and transition.
         // These others can change without making the check stale; the scope it compares is the
         // subject's, not the state's.
         StateProjectionSpec& s = w.state.spec;
         s.scope = "staging";
         s.admittedSource = std::string(40, '9');
         s.settledSource = std::string(40, '9');
         s.policyBarrier = std::string(64, '9');
         s.coordinates = json::List<CoordinateCursor>::Empty();
         s.debt = {{"d1", "api", "source", "left over"}};
       },
       ""},
  };
  for (const auto& c : cases) {
    // A new world per case keeps one edit from leaking into the next.
    World w = sameWorld();
    c.edit(w);
    const Staleness got = IsStale(w.engine, w.observations, w.check, w.subject, w.state, w.policy);
    EXPECT_EQ(got.stale, !c.want.empty()) << c.name;
    EXPECT_EQ(got.reason, c.want) << c.name;
  }
}

TEST(LiveCheckStatus, PresenceThenStalenessThenStoredStatus) {
  struct Case {
    std::string name;
    std::string status;
    bool namesPlan;
    bool planPresent;
    bool stale;
    std::string want;
  };
  // The rows cover the precedence: an absent plan beats staleness, which beats the stored status.
  // The exception is a refused check naming "none", which stays refused without a plan but still
  // turns stale.
  const std::vector<Case> cases = {
      {"final as stored", "final", true, true, false, "final"},
      {"blocked as stored", "blocked", true, true, false, "blocked"},
      {"writeback-required as stored", "writeback-required", true, true, false, "writeback-required"},
      {"final stale", "final", true, true, true, "stale"},
      {"final without its plan", "final", true, false, false, "invalidated"},
      {"invalidated wins over stale", "final", true, false, true, "invalidated"},
      {"blocked without its plan", "blocked", true, false, true, "invalidated"},
      {"writeback-required without its plan", "writeback-required", true, false, false, "invalidated"},
      {"refused naming none", "refused", false, false, false, "refused"},
      {"refused naming none, stale", "refused", false, false, true, "stale"},
      {"refused naming a plan that is absent", "refused", true, false, false, "invalidated"},
      {"refused naming a plan that is present", "refused", true, true, false, "refused"},
  };
  for (const auto& c : cases) {
    World w = sameWorld();
    w.check.spec.status = c.status;
    // Gives the check a writeback that fits its status, as the stored rules demand;
    // LiveCheckStatus does not read it.
    w.check.spec.writebackIdentity = c.status == "writeback-required" ? std::string(64, '8') : "none";
    if (!c.namesPlan) w.check.spec.planRef.identity = "none";
    // One difference from the check's generation 3 is enough to make the world stale.
    if (c.stale) w.state.spec.generation = 4;
    EXPECT_EQ(LiveCheckStatus(c.planPresent, w.engine, w.observations, w.check, w.subject, w.state, w.policy), c.want)
        << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
