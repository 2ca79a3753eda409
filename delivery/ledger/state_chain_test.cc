/*
 * Tests the state chain records through the codec, through validateRecord, through the list
 * validators and through Project. The rule tests are tables whose rows alter a valid fixture
 * record and compare the message with an exact string, where an empty string means the record is
 * accepted. Because validation stops at the first failure, rows that break two rules at once pin
 * the order of the checks. Expected bytes and identities are written as literals, so a change in
 * the encoding shows up here as a mismatch.
 */
#include "delivery/ledger/state_chain.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delivery/json/canonical.h"
#include "delivery/records/record.h"
#include "testsupport/messages.h"
#include "testsupport/state_chain_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using fixture::digestOf;
using testsupport::messageOf;
namespace fx = fixture;

// Wraps values that are computed, such as a run of zeros, where the quotes cannot be escaped
// inside one literal.
const std::string q = "\"";
using testsupport::kZeros;
using testsupport::kNotDigest;
// The rows below reach this refusal in four ways: forty zeros, sixty-four ones, the word HEAD and
// forty capital letters A.
const std::string kNotGit = " is not a full nonzero lowercase Git object ID";

// A five-digit name that ascends with n.
std::string numbered(std::string_view prefix, std::size_t n) {
  // Padding makes text order agree with number order: 2 becomes 00002 and 10 becomes 00010,
  // whereas a bare 10 would sort before 2. The number may have at most five digits, since the
  // subtraction is unsigned and would wrap around.
  std::string digits = std::to_string(n);
  return std::string(prefix) + std::string(5 - digits.size(), '0') + digits;
}

// Starts from Empty() because a default-constructed list counts as null and is refused. With
// Empty(), a count of zero still gives a present list.
json::List<CoordinateCursor> cursors(std::size_t n) {
  json::List<CoordinateCursor> out = json::List<CoordinateCursor>::Empty();
  for (std::size_t i = 0; i < n; ++i) out.push_back({numbered("c", i), "1.0.0"});
  return out;
}
json::List<DebtItem> debtItems(std::size_t n) {
  json::List<DebtItem> out = json::List<DebtItem>::Empty();
  // The items share a component and differ in id, which is their key. With ids in ascending order,
  // the count is the one thing a long list can break.
  for (std::size_t i = 0; i < n; ++i) out.push_back({numbered("d", i), "api", "source", "rebuild"});
  return out;
}
json::List<ArtifactSlot> slots(std::size_t n) {
  json::List<ArtifactSlot> out = json::List<ArtifactSlot>::Empty();
  // Component, coordinate and stage are the same in each slot, so the ascending order rests on the
  // output, the last part of the key.
  for (std::size_t i = 0; i < n; ++i) out.push_back({"api", "1.4.0", fx::kChainAdmission, {"api/build", numbered("o", i)}});
  return out;
}
json::List<ReleaseBinding> bindings(std::size_t n) {
  json::List<ReleaseBinding> out = json::List<ReleaseBinding>::Empty();
  // The coordinate repeats, which the key permits because the components differ and are compared
  // first.
  for (std::size_t i = 0; i < n; ++i) out.push_back({numbered("c", i), "1.0.0", fx::kChainManifest});
  return out;
}
json::List<RecordRef> admissions(std::size_t n) {
  json::List<RecordRef> out = json::List<RecordRef>::Empty();
  // The references differ in identity alone, so the list of 1024 passes the order rule only
  // because digestOf ascends with its argument over that range.
  for (std::size_t i = 0; i < n; ++i) out.push_back({"Admission", digestOf(i + 1)});
  return out;
}

// Canonical bytes and identities of the fixture records, worked out apart
// from this code (sorted members, compact separators, then SHA-256).
const std::string kGenesisSnapshotBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"StateSnapshot","spec":{"activePolicy":")" + std::string(64, '2') +
    R"(","admittedSource":")" + std::string(40, '1') +
    R"(","bindings":[],"coordinates":[],"debt":[],"generation":0,"openSlots":[],"parent":"genesis",)"
    R"("policyBarrier":"none","scope":"prod","settledSource":")" +
    std::string(40, '1') + R"("}})";
const std::string kGenesisSnapshotId = "1f622fe1d65b9f6e57c394ecbfbdbb8b5bc4680cdd762143678d18a018b12fc6";
// The later snapshot has no expected bytes written out. Its identity still pins them, since it is
// a SHA-256 over the canonical text.
const std::string kLaterSnapshotId = "43509520c83dd43f63ff82f751ed7229d1d5461c4ac17a9dff3f1fd32050f92b";
// Members sort by name, not by declaration, so activePolicy comes first here although the struct
// declares it last. The commutative flag is written even when it is false.
const std::string kGenesisTransitionBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"StateTransition","spec":{"activePolicy":")" + std::string(64, '2') +
    R"(","admittedSource":")" + std::string(40, '1') +
    R"(","commutative":false,"generation":0,"operation":"genesis","parent":"genesis","records":[],)"
    R"("scope":"prod","settledSource":")" +
    std::string(40, '1') + R"(","snapshot":")" + std::string(64, '4') + R"("}})";
const std::string kGenesisTransitionId = "5e0ab0b940e1e8cd0c7cf0f674e85025edd5685fc1f16f3276d2ab49fb299499";
// Sorting applies to the members of an object, which puts identity before kind in each reference.
// The array keeps its own order, Admission before DeliveryPlan, and the record rules demand that
// order.
const std::string kAdmissionTransitionBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"StateTransition","spec":{"activePolicy":")" + std::string(64, '2') +
    R"(","admittedSource":")" + std::string(40, '1') + R"(","commutative":true,"generation":1,"operation":"admission",)"
    R"("parent":")" + std::string(64, '3') + R"(","records":[{"identity":")" + std::string(64, '5') +
    R"(","kind":"Admission"},{"identity":")" + std::string(64, '6') + R"(","kind":"DeliveryPlan"}],)"
    R"("scope":"prod","settledSource":")" +
    std::string(40, '1') + R"(","snapshot":")" + std::string(64, '4') + R"("}})";
const std::string kAdmissionTransitionId = "23130b18e8a076f2587739dc8d8c6a32fb16d2f467f3a1ddec104625d0b6fedf";
// The chain member is declared last in CheckpointSpec but sorts first in the canonical text.
const std::string kCheckpointBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"Checkpoint","spec":{"chain":")" + std::string(64, '8') +
    R"(","generation":1,"scope":"prod","snapshot":")" + std::string(64, '4') + R"(","transition":")" +
    std::string(64, '3') + R"("}})";
const std::string kCheckpointId = "6df9691cd501629d86c98bde2abf71d118c6e7df1990766364b0782df56f021e";

// Takes a record to bytes and back, checking the identity on both legs. A failed ASSERT leaves
// this helper and not the calling test, so the records after a failing one are still tried.
template <class T>
void expectRoundTrip(const std::string& name, const T& record, const std::string& bytes, const std::string& id) {
  auto encoded = EncodeRecord(&record);
  ASSERT_TRUE(encoded) << name << ": " << messageOf(encoded);
  // An empty string means that no expected text was supplied; the identity comparison below then
  // stands in for it.
  if (!bytes.empty()) {
    EXPECT_EQ(encoded->bytes, bytes) << name;
  }
  EXPECT_EQ(encoded->identity, id) << name;
  auto decoded = DecodeRecord(encoded->bytes);
  ASSERT_TRUE(decoded) << name << ": " << messageOf(decoded);
  // The identity has to come out the same when the bytes are the sole input.
  EXPECT_EQ(decoded->identity, id) << name;
  // The pointer must be checked before the comparison dereferences it. That comparison then covers
  // the members as values, so one dropped or altered while reading is noticed.
  const T* back = recordAs<T>(*decoded);
  ASSERT_NE(back, nullptr) << name;
  EXPECT_EQ(*back, record) << name;
}

TEST(StateChainRecords, RoundTripThroughTheCodec) {
  expectRoundTrip("genesis snapshot", fx::genesisSnapshot(), kGenesisSnapshotBytes, kGenesisSnapshotId);
  // This record has elements in its four lists, so the nested types pass through the codec too;
  // the genesis snapshot leaves those lists empty.
  expectRoundTrip("later snapshot", fx::laterSnapshot(), "", kLaterSnapshotId);
  expectRoundTrip("genesis transition", fx::genesisStateTransition(), kGenesisTransitionBytes, kGenesisTransitionId);
  expectRoundTrip("admission transition", fx::admissionTransition(), kAdmissionTransitionBytes,
                  kAdmissionTransitionId);
  expectRoundTrip("checkpoint", fx::chainCheckpoint(), kCheckpointBytes, kCheckpointId);
}

TEST(StateChainRecords, DecodingRunsTheRecordRules) {
  // Replaces the first match only. The text must occur in the string: find would otherwise return
  // npos, and replace throws std::out_of_range for such a position.
  auto replaced = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // Each row takes valid canonical text and spoils one place, so the refusal can be traced to that
  // place. The first three messages come from the record rules. The last comes from the decoder,
  // which notices the absent member before any record rule could run.
  const std::vector<Case> cases = {
      // The strict reader takes null for a list; the record rules refuse it.
      {"snapshot list null", replaced(kGenesisSnapshotBytes, R"("debt":[])", R"("debt":null)"),
       "state snapshot debt must be an explicit array"},
      {"transition records null", replaced(kGenesisTransitionBytes, R"("records":[])", R"("records":null)"),
       "state transition records must be an explicit array"},
      {"checkpoint chain", replaced(kCheckpointBytes, std::string(64, '8'), kZeros),
       "checkpoint chain " + q + kZeros + q + kNotDigest},
      {"snapshot member missing", replaced(kGenesisSnapshotBytes, R"("bindings":[],)", ""),
       "decoding StateSnapshot: missing JSON field \"bindings\" at $.spec"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(DecodeRecord(c.bytes)), c.want) << c.name;
}

TEST(StateSnapshotRecord, RulesInOrder) {
  // The mutate function edits a fresh fixture in place, and an empty want means that the changed
  // record must still pass.
  struct Case {
    std::string name;
    std::function<void(StateSnapshot&)> mutate;
    std::string want;
  };
  // Strict ascent treats a repeat and a descent alike, so the two share a message. It names the
  // later element of the offending pair, which is index 1 in a list of two.
  const std::string listed = "state snapshot coordinates is not in strictly ascending canonical order at 1";
  // The rows follow the order of StateSnapshot::validateRecord: envelope, scope, generation,
  // parent, sources, policy, barrier and then the lists. The base record sits above generation 0
  // with a digest as parent. For the lists, a pair of rows stands at each ceiling, such as 1024
  // cursors accepted and 1025 refused, so a shifted limit or a wrong comparison fails one of them.
  const std::vector<Case> cases = {
      {"later", [](StateSnapshot&) {}, ""},
      {"genesis", [](StateSnapshot& s) { s = fx::genesisSnapshot(); }, ""},
      {"apiVersion", [](StateSnapshot& s) { s.apiVersion = "morvak/v1"; },
       "StateSnapshot apiVersion \"morvak/v1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](StateSnapshot& s) { s.kind = "StateTransition"; },
       "record kind \"StateTransition\" is not \"StateSnapshot\""},
      {"scope", [](StateSnapshot& s) { s.spec.scope = "Prod"; },
       "state snapshot scope \"Prod\" is not a canonical identifier"},
      {"generation negative", [](StateSnapshot& s) { s.spec.generation = -1; },
       "state snapshot generation -1 is outside the safe range"},
      {"generation 2^53", [](StateSnapshot& s) { s.spec.generation = 9007199254740992; },
       "state snapshot generation 9007199254740992 is outside the safe range"},
      {"generation 0 with a digest parent",
       [](StateSnapshot& s) {
         // The genesis fixture supplies generation 0, the one generation at which a digest is the
         // wrong kind of parent.
         s = fx::genesisSnapshot();
         s.spec.parent = fx::kChainParent;
       },
       "state snapshot generation 0 parent " + q + fx::kChainParent + q + " must be \"genesis\""},
      {"generation 1 with parent genesis", [](StateSnapshot& s) { s.spec.parent = "genesis"; },
       "state snapshot parent \"genesis\"" + kNotDigest},
      {"admittedSource", [](StateSnapshot& s) { s.spec.admittedSource = std::string(40, '0'); },
       "state snapshot admittedSource " + q + std::string(40, '0') + q + kNotGit},
      {"settledSource", [](StateSnapshot& s) { s.spec.settledSource = std::string(64, '1'); },
       "state snapshot settledSource " + q + std::string(64, '1') + q + kNotGit},
      {"activePolicy none", [](StateSnapshot& s) { s.spec.activePolicy = "none"; },
       "state snapshot activePolicy \"none\"" + kNotDigest},
      {"policyBarrier none", [](StateSnapshot& s) { s.spec.policyBarrier = "none"; }, ""},
      {"policyBarrier", [](StateSnapshot& s) { s.spec.policyBarrier = "None"; },
       "state snapshot policyBarrier \"None\"" + kNotDigest},

      {"coordinates null", [](StateSnapshot& s) { s.spec.coordinates.SetNull(); },
       "state snapshot coordinates must be an explicit array"},
      {"coordinates 1024", [](StateSnapshot& s) { s.spec.coordinates = cursors(1024); }, ""},
      {"coordinates 1025", [](StateSnapshot& s) { s.spec.coordinates = cursors(1025); },
       "state snapshot coordinates has 1025 cursors, limit 1024"},
      // The count is judged before any element.
      {"coordinates 1025 with a bad first",
       [](StateSnapshot& s) {
         s.spec.coordinates = cursors(1025);
         // A capital letter breaks the identifier rule, so the list now has two faults and the
         // element fault must stay unreported.
         s.spec.coordinates[0].component = "C";
       },
       "state snapshot coordinates has 1025 cursors, limit 1024"},
      {"cursor component", [](StateSnapshot& s) { s.spec.coordinates[1].component = "Web"; },
       "state snapshot coordinates[1].component \"Web\" is not a canonical identifier"},
      {"cursor value", [](StateSnapshot& s) { s.spec.coordinates[0].value = " 1.4.0"; },
       "state snapshot coordinates[0].value \" 1.4.0\" is not a canonical coordinate"},
      // Every element is judged before the order.
      {"cursor bad after disorder",
       [](StateSnapshot& s) { s.spec.coordinates = {{"web", "1"}, {"api", "1"}, {"db", "\t"}}; },
       "state snapshot coordinates[2].value \"\\t\" is not a canonical coordinate"},
      {"cursors repeat a component", [](StateSnapshot& s) { s.spec.coordinates = {{"api", "1"}, {"api", "2"}}; },
       listed},
      {"cursors descending", [](StateSnapshot& s) { s.spec.coordinates = {{"web", "1"}, {"api", "2"}}; }, listed},
      // Lists are judged in member order: the cursors before the debt.
      {"cursors before debt",
       [](StateSnapshot& s) {
         // Each of the two edits would be refused on its own: an empty string is no identifier,
         // and a null list is no array.
         s.spec.coordinates[0].component = "";
         s.spec.debt.SetNull();
       },
       "state snapshot coordinates[0].component \"\" is not a canonical identifier"},

      {"debt null", [](StateSnapshot& s) { s.spec.debt.SetNull(); }, "state snapshot debt must be an explicit array"},
      {"debt empty", [](StateSnapshot& s) { s.spec.debt = json::List<DebtItem>::Empty(); }, ""},
      {"debt 4096", [](StateSnapshot& s) { s.spec.debt = debtItems(4096); }, ""},
      {"debt 4097", [](StateSnapshot& s) { s.spec.debt = debtItems(4097); },
       "state snapshot debt has 4097 items, limit 4096"},
      {"debt id", [](StateSnapshot& s) { s.spec.debt[0].id = "d_1"; },
       "state snapshot debt[0].id \"d_1\" is not a canonical identifier"},
      {"debt component", [](StateSnapshot& s) { s.spec.debt[1].component = "web/x"; },
       "state snapshot debt[1].component \"web/x\" is not a canonical identifier"},
      {"debt kind", [](StateSnapshot& s) { s.spec.debt[1].kind = "other"; },
       "state snapshot debt[1].kind \"other\" is not one of source, postcondition, policy"},
      {"debt kind policy", [](StateSnapshot& s) { s.spec.debt[1].kind = "policy"; }, ""},
      {"debt description empty", [](StateSnapshot& s) { s.spec.debt[0].description = ""; },
       "state snapshot debt[0].description is empty or too long"},
      {"debt description control", [](StateSnapshot& s) { s.spec.debt[0].description = "a\nb"; },
       "state snapshot debt[0].description contains a control or bidi formatting character"},
      {"debt repeats an id", [](StateSnapshot& s) { s.spec.debt[1].id = "d1"; },
       "state snapshot debt is not in strictly ascending canonical order at 1"},

      {"openSlots null", [](StateSnapshot& s) { s.spec.openSlots.SetNull(); },
       "state snapshot openSlots must be an explicit array"},
      {"openSlots 8192", [](StateSnapshot& s) { s.spec.openSlots = slots(8192); }, ""},
      {"openSlots 8193", [](StateSnapshot& s) { s.spec.openSlots = slots(8193); },
       "state snapshot openSlots has 8193 slots, limit 8192"},
      {"slot component", [](StateSnapshot& s) { s.spec.openSlots[0].component = "API"; },
       "state snapshot openSlots[0].component \"API\" is not a canonical identifier"},
      {"slot coordinate", [](StateSnapshot& s) { s.spec.openSlots[0].coordinate = ""; },
       "state snapshot openSlots[0].coordinate \"\" is not a canonical coordinate"},
      {"slot admission", [](StateSnapshot& s) { s.spec.openSlots[1].admission = "none"; },
       "state snapshot openSlots[1].admission \"none\"" + kNotDigest},
      {"slot stage", [](StateSnapshot& s) { s.spec.openSlots[0].slot.stage = "build"; },
       "state snapshot openSlots[0].slot.stage \"build\" is not <component>/<stage>"},
      {"slot stage half", [](StateSnapshot& s) { s.spec.openSlots[0].slot.stage = "api/Build"; },
       "state snapshot openSlots[0].slot.stage stage \"Build\" is not a canonical identifier"},
      {"slot output", [](StateSnapshot& s) { s.spec.openSlots[1].slot.output = "SBOM"; },
       "state snapshot openSlots[1].slot.output \"SBOM\" is not a canonical identifier"},
      // The order key leaves the admission out: equal slots that differ only
      // in their admission are a repeat.
      {"slots differ only in admission",
       [](StateSnapshot& s) {
         // The copy makes all four key parts equal. The new admission is itself a valid digest, so
         // the element check lets the slot through and the order check has to refuse it.
         s.spec.openSlots[1] = s.spec.openSlots[0];
         s.spec.openSlots[1].admission = digestOf(9);
       },
       "state snapshot openSlots is not in strictly ascending canonical order at 1"},
      {"slots ascend by admission alone",
       [](StateSnapshot& s) {
         // Here the admissions ascend from slot 0 to slot 1, so a key that ended with the
         // admission would accept the list. The refusal shows that it takes no part in the order.
         s.spec.openSlots[0].admission = digestOf(1);
         s.spec.openSlots[1] = s.spec.openSlots[0];
         s.spec.openSlots[1].admission = digestOf(2);
       },
       "state snapshot openSlots is not in strictly ascending canonical order at 1"},
      {"slots by output within a stage",
       [](StateSnapshot& s) { std::swap(s.spec.openSlots[0], s.spec.openSlots[1]); },
       "state snapshot openSlots is not in strictly ascending canonical order at 1"},
      {"slots by stage before output",
       [](StateSnapshot& s) {
         // The stages ascend from api/build to api/test while the outputs descend from zzz to aaa.
         // The stage is the earlier key part, so it decides and the list passes.
         s.spec.openSlots[0].slot = {"api/build", "zzz"};
         s.spec.openSlots[1].slot = {"api/test", "aaa"};
       },
       ""},
      {"slots by coordinate before stage",
       [](StateSnapshot& s) {
         // Slot 1 receives the later coordinate but the earlier stage, as api/build sorts before
         // api/test. The coordinate precedes the stage in the key, so the list still ascends.
         s.spec.openSlots[0].slot = {"api/test", "image"};
         s.spec.openSlots[1].coordinate = "1.5.0";
         s.spec.openSlots[1].slot = {"api/build", "image"};
       },
       ""},
      // The key parts are joined with NUL: coordinate "1" sorts before "1.0"
      // whatever the stages.
      {"slot key parts are separated",
       [](StateSnapshot& s) {
         // After the shared text up to the 1, the first key goes on with NUL and the second with a
         // dot, and NUL is smaller. Joined without separators, the first would go on with the
         // letter a from api/b, which sorts after a dot, and this valid list would be refused.
         s.spec.openSlots = {{"api", "1", fx::kChainAdmission, {"api/b", "x"}},
                             {"api", "1.0", fx::kChainAdmission, {"api/a", "x"}}};
       },
       ""},

      {"bindings null", [](StateSnapshot& s) { s.spec.bindings.SetNull(); },
       "state snapshot bindings must be an explicit array"},
      {"bindings 8192", [](StateSnapshot& s) { s.spec.bindings = bindings(8192); }, ""},
      {"bindings 8193", [](StateSnapshot& s) { s.spec.bindings = bindings(8193); },
       "state snapshot bindings has 8193 bindings, limit 8192"},
      {"binding component", [](StateSnapshot& s) { s.spec.bindings[1].component = "-web"; },
       "state snapshot bindings[1].component \"-web\" is not a canonical identifier"},
      {"binding coordinate", [](StateSnapshot& s) { s.spec.bindings[0].coordinate = "1.3.9 "; },
       "state snapshot bindings[0].coordinate \"1.3.9 \" is not a canonical coordinate"},
      {"binding manifest", [](StateSnapshot& s) { s.spec.bindings[0].manifest = kZeros; },
       "state snapshot bindings[0].manifest " + q + kZeros + q + kNotDigest},
      {"bindings repeat a coordinate",
       [](StateSnapshot& s) {
         // Component and coordinate are now equal in both bindings. The changed manifest is a
         // valid digest, so what remains to refuse is the repeated key.
         s.spec.bindings[1] = s.spec.bindings[0];
         s.spec.bindings[1].manifest = digestOf(3);
       },
       "state snapshot bindings is not in strictly ascending canonical order at 1"},
      {"bindings of one component by coordinate",
       [](StateSnapshot& s) { s.spec.bindings[1].component = "api"; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row keeps the edits of one case out of the next.
    StateSnapshot s = fx::laterSnapshot();
    c.mutate(s);
    // The copy is taken after the mutation, so the second comparison shows that validation leaves
    // the record as it found it, whether it passes or fails.
    const StateSnapshot before = s;
    EXPECT_EQ(messageOf(s.validateRecord()), c.want) << c.name;
    EXPECT_EQ(s, before) << c.name;
  }
}

TEST(StateTransitionRecord, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(StateTransition&)> mutate;
    std::string want;
  };
  // One message serves each way of breaking the generation 0 rule. The rows below reach it through
  // a wrong operation, a digest parent and a nonempty list.
  const std::string notGenesis = "state transition generation 0 must be a childless genesis operation";
  // The message quotes the operation of the record, which is admission in the base fixture. The
  // row that starts from genesis therefore spells out its own text.
  const std::string trustMaterial =
      "state transition references trust material but declares operation \"admission\", not \"trust\"";
  // The rule does not look at the generation, so the same words are expected at generation 1 and
  // at generation 0.
  const std::string noTrust = "state transition declares operation \"trust\" but references no trust record";
  // Replaces the whole record, so a row has to call it before making its own edits or it would
  // lose them.
  auto genesis = [](StateTransition& t) { t = fx::genesisStateTransition(); };
  // Turns a record into a valid trust step. The flag is cleared because the base fixture sets it
  // and a trust step may not be commutative. Generation and parent are left alone, which lets a
  // row apply this on top of the genesis record.
  auto trust = [](StateTransition& t) {
    t.spec.operation = "trust";
    t.spec.commutative = false;
    t.spec.records = {{"TrustTransition", digestOf(7)}};
  };
  // The base record is a commutative admission at generation 1 that references an Admission and a
  // DeliveryPlan. Changing its operation to recovery or trust therefore breaks the commutative
  // rule too, and rows that do not test that rule clear the flag.
  const std::vector<Case> cases = {
      {"admission", [](StateTransition&) {}, ""},
      {"genesis", genesis, ""},
      {"settlement commutative", [](StateTransition& t) { t.spec.operation = "settlement"; }, ""},
      {"admission not commutative", [](StateTransition& t) { t.spec.commutative = false; }, ""},
      {"recovery", [](StateTransition& t) {
         t.spec.operation = "recovery";
         t.spec.commutative = false;
       }, ""},
      {"trust with a trust transition", trust, ""},
      {"trust with a bundle and more",
       [&](StateTransition& t) {
         // The helper sets the operation and the flag, and the next line replaces its records. One
         // trust record among others is enough, and Observation comes first because the list must
         // ascend.
         trust(t);
         t.spec.records = {{"Observation", digestOf(1)}, {"TrustBundle", digestOf(2)}};
       },
       ""},

      {"apiVersion", [](StateTransition& t) { t.apiVersion = ""; },
       "StateTransition apiVersion \"\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](StateTransition& t) { t.kind = "Checkpoint"; },
       "record kind \"Checkpoint\" is not \"StateTransition\""},
      {"scope", [](StateTransition& t) { t.spec.scope = "prod/eu"; },
       "state transition scope \"prod/eu\" is not a canonical identifier"},
      {"generation", [](StateTransition& t) { t.spec.generation = -5; },
       "state transition generation -5 is outside the safe range"},
      {"operation", [](StateTransition& t) { t.spec.operation = "rollback"; },
       "state transition operation \"rollback\" is not one of genesis, admission, settlement, recovery, trust"},

      {"records null", [](StateTransition& t) { t.spec.records.SetNull(); },
       "state transition records must be an explicit array"},
      // Null is refused before the generation-0 rule would see a list.
      {"genesis records null",
       [&](StateTransition& t) {
         // A genesis step has no records, yet null is not accepted as another way of saying so;
         // the list has to be present and empty.
         genesis(t);
         t.spec.records.SetNull();
       },
       "state transition records must be an explicit array"},
      {"records 1024", [](StateTransition& t) { t.spec.records = admissions(1024); }, ""},
      {"records 1025", [](StateTransition& t) { t.spec.records = admissions(1025); },
       "state transition records has 1025 references, limit 1024"},
      {"record kind unsupported", [](StateTransition& t) { t.spec.records[0].kind = "Admissions"; },
       "state transition records[0].kind \"Admissions\" is unsupported" + testsupport::kAcceptedRecordKinds},
      {"record identity", [](StateTransition& t) { t.spec.records[1].identity = "none"; },
       "state transition records[1].identity \"none\"" + kNotDigest},
      {"records out of order", [](StateTransition& t) { std::swap(t.spec.records[0], t.spec.records[1]); },
       "state transition records is not in strictly ascending canonical order at 1"},
      {"record kind not allowed", [](StateTransition& t) { t.spec.records[1].kind = "StateSnapshot"; },
       "state transition records[1].kind \"StateSnapshot\" is not one of DeliveryPlan, Admission, Settlement, "
       "RecoveryRecord, DeliveryRun, ReleaseManifest, CompletionReceipt, Observation, TrustBundle, TrustTransition"},

      {"admission with a bundle", [](StateTransition& t) { t.spec.records[1] = {"TrustBundle", digestOf(2)}; },
       trustMaterial},
      {"trust without trust material",
       [](StateTransition& t) {
         // The Admission and DeliveryPlan of the fixture stay in place, so the list is not empty
         // and what it lacks is a trust kind.
         t.spec.operation = "trust";
         t.spec.commutative = false;
       },
       noTrust},
      // The trust-material rule comes before the generation rules.
      {"trust at generation 0",
       [&](StateTransition& t) {
         // The changed operation breaks the generation 0 rule as well. If the two checks changed
         // places, this row would receive the notGenesis message.
         genesis(t);
         t.spec.operation = "trust";
       },
       noTrust},
      {"genesis with a trust record",
       [&](StateTransition& t) {
         // A genesis step may hold no record of any kind, but the clash between trust material and
         // operation is found first and gives the more specific message.
         genesis(t);
         t.spec.records = {{"TrustBundle", digestOf(2)}};
       },
       "state transition references trust material but declares operation \"genesis\", not \"trust\""},
      {"trust at generation 0 with trust material",
       [&](StateTransition& t) {
         // Applied over genesis, the helper keeps generation 0 and the genesis parent. The trust
         // rule is now met, so the record gets as far as the generation rule and fails there.
         genesis(t);
         trust(t);
       },
       notGenesis},

      // At generation 5 a genesis operation is refused before its parent.
      {"genesis at generation 5",
       [](StateTransition& t) {
         // Three rules for later generations are broken together: the operation, then the parent,
         // then the empty list. The message shows that the operation is looked at first.
         t.spec.generation = 5;
         t.spec.operation = "genesis";
         t.spec.commutative = false;
         t.spec.parent = "genesis";
         t.spec.records = json::List<RecordRef>::Empty();
       },
       "state transition generation 5 cannot be a genesis operation"},
      {"parent genesis at generation 1", [](StateTransition& t) { t.spec.parent = "genesis"; },
       "state transition parent \"genesis\"" + kNotDigest},
      {"no records at generation 3",
       [](StateTransition& t) {
         // An empty list is valid as a list, and the parent from the fixture is a digest, so the
         // absence of a record is the sole fault left at generation 3.
         t.spec.generation = 3;
         t.spec.records = json::List<RecordRef>::Empty();
       },
       "state transition 3 references no immutable record"},
      {"generation 0 admission",
       [&](StateTransition& t) {
         // This row and the next two depart from a valid genesis step in one respect each, so each
         // one exercises a single part of the combined condition.
         genesis(t);
         t.spec.operation = "admission";
       },
       notGenesis},
      {"generation 0 with a digest parent",
       [&](StateTransition& t) {
         genesis(t);
         t.spec.parent = fx::kChainParent;
       },
       notGenesis},
      {"generation 0 with one record",
       [&](StateTransition& t) {
         // DeliveryPlan is an allowed kind and not trust material, so the earlier record checks
         // pass and the generation rule is the one to object.
         genesis(t);
         t.spec.records = {{"DeliveryPlan", fx::kChainPlan}};
       },
       notGenesis},

      {"recovery commutative", [](StateTransition& t) { t.spec.operation = "recovery"; },
       "state transition operation \"recovery\" cannot be commutative"},
      {"trust commutative",
       [&](StateTransition& t) {
         // The helper clears the flag, so it has to be set again afterwards.
         trust(t);
         t.spec.commutative = true;
       },
       "state transition operation \"trust\" cannot be commutative"},
      {"genesis commutative",
       [&](StateTransition& t) {
         // Apart from the flag this is a valid genesis step. It passes the generation rule and is
         // stopped by the commutative rule, which applies at generation 0 too.
         genesis(t);
         t.spec.commutative = true;
       },
       "state transition operation \"genesis\" cannot be commutative"},
      {"commutative before snapshot",
       [](StateTransition& t) {
         // The fixture is already commutative, so changing the operation is enough to break that
         // rule. The snapshot value would fail as a digest, but that check comes later.
         t.spec.operation = "recovery";
         t.spec.snapshot = "none";
       },
       "state transition operation \"recovery\" cannot be commutative"},

      {"snapshot", [](StateTransition& t) { t.spec.snapshot = "none"; },
       "state transition snapshot \"none\"" + kNotDigest},
      {"admittedSource", [](StateTransition& t) { t.spec.admittedSource = "HEAD"; },
       "state transition admittedSource \"HEAD\"" + kNotGit},
      {"settledSource", [](StateTransition& t) { t.spec.settledSource = std::string(40, 'A'); },
       "state transition settledSource " + q + std::string(40, 'A') + q + kNotGit},
      {"activePolicy", [](StateTransition& t) { t.spec.activePolicy = kZeros; },
       "state transition activePolicy " + q + kZeros + q + kNotDigest},
  };
  for (const auto& c : cases) {
    StateTransition t = fx::admissionTransition();
    c.mutate(t);
    EXPECT_EQ(messageOf(t.validateRecord()), c.want) << c.name;
  }
}

TEST(CheckpointRecord, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Checkpoint&)> mutate;
    std::string want;
  };
  // Generation 0 passes with no other change, because a checkpoint has no genesis form. The
  // out-of-range generation is 2^53, one more than the largest integer JavaScript calls safe. The
  // chain row uses sixty-three hex digits, one short of a SHA-256 digest, so the length is its
  // only fault.
  const std::vector<Case> cases = {
      {"valid", [](Checkpoint&) {}, ""},
      {"generation 0", [](Checkpoint& c) { c.spec.generation = 0; }, ""},
      {"apiVersion", [](Checkpoint& c) { c.apiVersion = "morvak/v1alpha1"; },
       "Checkpoint apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](Checkpoint& c) { c.kind = "checkpoint"; }, "record kind \"checkpoint\" is not \"Checkpoint\""},
      {"scope", [](Checkpoint& c) { c.spec.scope = ""; }, "checkpoint scope \"\" is not a canonical identifier"},
      {"generation", [](Checkpoint& c) { c.spec.generation = 9007199254740992; },
       "checkpoint generation 9007199254740992 is outside the safe range"},
      {"transition before snapshot",
       [](Checkpoint& c) {
         // Both members are wrong, and the message names the transition because it is checked
         // first. The word genesis is valid as a parent in the other records but not as a
         // transition here.
         c.spec.transition = "genesis";
         c.spec.snapshot = "";
       },
       "checkpoint transition \"genesis\"" + kNotDigest},
      {"snapshot", [](Checkpoint& c) { c.spec.snapshot = kZeros; }, "checkpoint snapshot " + q + kZeros + q + kNotDigest},
      {"chain", [](Checkpoint& c) { c.spec.chain = std::string(63, 'a'); },
       "checkpoint chain " + q + std::string(63, 'a') + q + kNotDigest},
  };
  for (const auto& c : cases) {
    Checkpoint cp = fx::chainCheckpoint();
    c.mutate(cp);
    EXPECT_EQ(messageOf(cp.validateRecord()), c.want) << c.name;
  }
}

// Calls the validators directly with labels that a snapshot does not use. A label fixed inside one
// of them would pass the snapshot tests and fail here.
TEST(StateListRules, UseTheCallersLabel) {
  struct Case {
    std::string name;
    Status got;
    std::string want;
  };
  // The faulty lists have to be complete before the table, because its rows call the validators
  // while the table is being built and store the resulting Status.
  json::List<DebtItem> badKind = debtItems(1);
  badKind[0].kind = "";
  json::List<ArtifactSlot> badOutput = slots(1);
  badOutput[0].slot.output = "";
  // The first and last rows show the difference between null and empty: a default-constructed list
  // is refused, while bindings(0) is present without elements and passes. The slot row also checks
  // that the path reaches into the nested member, as open[0].slot.output.
  const std::vector<Case> cases = {
      {"cursors", validateCoordinateCursors("settlement coordinates", json::List<CoordinateCursor>()),
       "settlement coordinates must be an explicit array"},
      {"debt", validateDebtItems("recovery debt", badKind),
       "recovery debt[0].kind \"\" is not one of source, postcondition, policy"},
      {"slots", validateArtifactSlots("open", badOutput), "open[0].slot.output \"\" is not a canonical identifier"},
      {"bindings", validateReleaseBindings("bound", bindings(0)), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(c.got), c.want) << c.name;
}

// Projections worked out apart from this code, at transition 9..9.
const std::string kTransitionNine(64, '9');
// Within each debt item the members sort by name, so component precedes id, while the items
// themselves stay in id order, d1 before d2.
const std::string kLaterProjectionBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"StateProjection","spec":{"activePolicy":")" + std::string(64, '2') +
    R"(","admittedSource":")" + std::string(40, '1') +
    R"(","coordinates":[{"component":"api","value":"1.4.0"},{"component":"web","value":"2.0.1"}],)"
    R"("debt":[{"component":"api","description":"smoke test pending","id":"d1","kind":"postcondition"},)"
    R"({"component":"web","description":"rebase needed","id":"d2","kind":"source"}],"generation":1,)"
    R"("policyBarrier":")" + std::string(64, '8') + R"(","scope":"prod","settledSource":")" + std::string(40, '1') +
    R"(","transition":")" + kTransitionNine + R"("}})";
const std::string kLaterProjectionId = "6a7a499ce0bda7a8174be2ddb87316937f201bf3b1d1639e3249f2c4b8ef3cf3";
// Empty lists are written as [] and the absent barrier as none, so this projection has the same
// members as the later one.
const std::string kGenesisProjectionBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"StateProjection","spec":{"activePolicy":")" + std::string(64, '2') +
    R"(","admittedSource":")" + std::string(40, '1') +
    R"(","coordinates":[],"debt":[],"generation":0,"policyBarrier":"none","scope":"prod","settledSource":")" +
    std::string(40, '1') + R"(","transition":")" + kTransitionNine + R"("}})";
const std::string kGenesisProjectionId = "33ce27a10b9caa73739798b0610c121f6222efd6cdc4deb0dbe9a77911a2e0d7";

TEST(StateSnapshotProject, CarriesTheStateAtTheTransition) {
  struct Case {
    std::string name;
    StateSnapshot snapshot;
    std::string bytes;
    std::string identity;
  };
  // The two rows cover filled and empty lists, and a barrier that is a digest as well as one that
  // is none.
  const std::vector<Case> cases = {
      {"later", fx::laterSnapshot(), kLaterProjectionBytes, kLaterProjectionId},
      {"genesis", fx::genesisSnapshot(), kGenesisProjectionBytes, kGenesisProjectionId},
  };
  for (const auto& c : cases) {
    auto p = c.snapshot.Project(kTransitionNine);
    // The checks below dereference the result, so a refusal has to end the test at this point.
    ASSERT_TRUE(p) << c.name << ": " << messageOf(p);
    // A failed encoding becomes an empty string, which differs from the expected text, so it is
    // reported as a mismatch rather than read as a value.
    EXPECT_EQ(canonicalJSON(*p).value_or(""), c.bytes) << c.name;
    EXPECT_EQ(StateProjectionIdentity(*p).value_or(""), c.identity) << c.name;
    // This matters for the genesis row: its lists have no elements, and they must still count as
    // present after being copied.
    EXPECT_FALSE(p->spec.coordinates.is_null()) << c.name;
    EXPECT_FALSE(p->spec.debt.is_null()) << c.name;
  }
}

TEST(StateSnapshotProject, KeepsTheListOrder) {
  StateSnapshot s = fx::laterSnapshot();
  auto p = s.Project(kTransitionNine);
  ASSERT_TRUE(p) << messageOf(p);
  // Compares the lists as values, so a lost, altered or reordered element is noticed without
  // relying on the encoder.
  EXPECT_EQ(p->spec.coordinates, s.spec.coordinates);
  EXPECT_EQ(p->spec.debt, s.spec.debt);
}

TEST(StateSnapshotProject, Refusals) {
  struct Case {
    std::string name;
    std::function<void(StateSnapshot&)> mutate;
    std::string transition;
    std::string want;
  };
  // The transition must be a digest even for a snapshot that is otherwise valid, so neither
  // genesis nor an empty string will do. The last row spoils both the snapshot and the transition,
  // and the message shows which is judged first. Its fault lies in bindings, a list the projection
  // does not carry.
  const std::vector<Case> cases = {
      {"transition genesis", [](StateSnapshot&) {}, "genesis",
       "state projection transition \"genesis\"" + kNotDigest},
      {"transition empty", [](StateSnapshot&) {}, "", "state projection transition \"\"" + kNotDigest},
      // The snapshot's own rules come first.
      {"invalid snapshot", [](StateSnapshot& s) { s.spec.bindings.SetNull(); }, "genesis",
       "state snapshot bindings must be an explicit array"},
  };
  for (const auto& c : cases) {
    StateSnapshot s = fx::laterSnapshot();
    c.mutate(s);
    EXPECT_EQ(messageOf(s.Project(c.transition)), c.want) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
