/*
 * Tests the admission, settlement and recovery record rules, both called directly and reached
 * through decoding. Fixture records that pass are the starting point; a case changes one or two
 * members and compares the exact message, where an empty message means the record is accepted.
 * Cases that break two rules at once pin the order in which rules run. Canonical bytes and
 * identities are written out as literals, so the encoded form is pinned as well. Rewording a
 * message or moving a check in the validators means changing the expected strings here.
 */
#include "delivery/ledger/admission.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delivery/records/record.h"
#include "testsupport/admission_fixture.h"
#include "testsupport/messages.h"
#include "testsupport/record_rules.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using fixture::digestOf;
using testsupport::expectRoundTrip;
using testsupport::expectRules;
using testsupport::messageOf;
using testsupport::Mutation;
namespace fx = fixture;

// A double quote for messages that wrap a computed value, where an escaped literal cannot be
// written in one piece.
const std::string q = "\"";
using testsupport::kZeros;
using testsupport::kNotDigest;
// The tail of each Git object refusal. Cases below reach it with 40 zeros, 40 uppercase letters,
// 39 digits, 64 digits, a name such as "HEAD" and an empty string; the fixtures pass with 40
// lowercase hex digits.
const std::string kNotGit = " is not a full nonzero lowercase Git object ID";
// The tail shared by scopes, authors, mergers, operators, components and policies. Uppercase
// letters, spaces, a lone hyphen and the empty string all lead to it.
const std::string kNotIdentifier = " is not a canonical identifier";

// Builds n references of one kind. The lists of 1024 manifests and 256 observations must pass the
// strict ascending order rule, so the digests made here have to rise with i. Numbering starts at
// 1.
json::List<RecordRef> refs(std::string_view kind, std::size_t n) {
  // Starts from Empty(), an explicit array with no elements. A default-constructed list is null
  // and would be refused before its contents mattered.
  json::List<RecordRef> out = json::List<RecordRef>::Empty();
  for (std::size_t i = 0; i < n; ++i) out.push_back({std::string(kind), digestOf(i + 1)});
  return out;
}

// Components c00000, c00001, ... in ascending order.
json::List<CoordinateAllocation> allocations(std::size_t n) {
  json::List<CoordinateAllocation> out = json::List<CoordinateAllocation>::Empty();
  for (std::size_t i = 0; i < n; ++i) {
    // Padding to five digits makes text order agree with number order: 2 becomes c00002 and 10
    // becomes c00010, whereas plain c10 would sort before c2. This holds for n up to 100000; a
    // sixth digit would make the unsigned subtraction below wrap.
    std::string digits = std::to_string(i);
    // The coordinates differ, so each element passes on its own and a test can break exactly the
    // one it means to.
    out.push_back({"c" + std::string(5 - digits.size(), '0') + digits, "semver", "1.0.0", "1.1.0"});
  }
  return out;
}

// Canonical bytes and identities of the fixture records, worked out apart
// from this code (members sorted by name, compact separators, then SHA-256).
const std::string kEffectfulAdmissionBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"Admission","spec":{"allocations":[{"component":"api",)"
    R"("from":"1.3.9","policy":"semver","to":"1.4.0"},{"component":"web","from":"7","policy":"counter",)"
    R"("to":"8"}],"effectful":true,"merge":{"author":"alice","baseCommit":")" + std::string(40, 'a') +
    R"(","headCommit":")" + std::string(40, 'b') + R"(","merger":"bob","plan":")" + std::string(64, '6') +
    R"(","protectedRef":"main","pullRequest":42,"repository":"acme/shop","resultCommit":")" + std::string(40, 'c') +
    R"(","resultTree":")" + std::string(40, 'd') + R"(","strategy":"merge-commit"},"plan":")" + std::string(64, '6') +
    R"(","policyChange":true,"priorState":")" + std::string(64, '9') + R"(","scope":"prod","snapshot":")" +
    std::string(64, '4') + R"("}})";
// An identity depends on every byte above it, so a changed fixture value or JSON name needs both
// constants worked out again.
const std::string kEffectfulAdmissionId = "602db089d8acbecc83cfc1a37725d3eef00cbeb47ec444147a1ab2f1aabd86ad";
// The result commit repeats the head's 40 "b" characters, as a fast-forward must. The effectful
// record uses "c" for the result, which its merge-commit strategy allows. Allocations are written
// as an empty array, not left out.
const std::string kNoEffectAdmissionBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"Admission","spec":{"allocations":[],"effectful":false,)"
    R"("merge":{"author":"alice","baseCommit":")" + std::string(40, 'a') + R"(","headCommit":")" +
    std::string(40, 'b') + R"(","merger":"bob","plan":")" + std::string(64, '6') +
    R"(","protectedRef":"main","pullRequest":42,"repository":"acme/shop","resultCommit":")" + std::string(40, 'b') +
    R"(","resultTree":")" + std::string(40, 'd') + R"(","strategy":"fast-forward"},"plan":")" + std::string(64, '6') +
    R"(","policyChange":false,"priorState":")" + std::string(64, '9') + R"(","scope":"prod","snapshot":")" +
    std::string(64, '4') + R"("}})";
const std::string kNoEffectAdmissionId = "1446164a5e06aebc2ee0c627c71ec43bf540fa38f15a60820ad15902ffb0741a";
// The applied shape: completion and activatesPolicy hold digests while recovery is "none".
// settledSource is a Git object and so has 40 digits where the digests have 64.
const std::string kAppliedSettlementBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"Settlement","spec":{"activatesPolicy":")" + std::string(64, '2') +
    R"(","admission":")" + std::string(64, '5') + R"(","completion":")" + std::string(64, 'a') +
    R"(","debt":[{"component":"api","description":"smoke test pending","id":"d1","kind":"postcondition"}],)"
    R"("manifests":[{"identity":")" + std::string(64, '7') +
    R"(","kind":"ReleaseManifest"}],"observations":[{"identity":")" + std::string(64, 'b') +
    R"(","kind":"Observation"}],"outcome":"applied","recovery":"none","scope":"prod","settledSource":")" +
    std::string(40, '1') + R"(","snapshot":")" + std::string(64, '4') + R"("}})";
const std::string kAppliedSettlementId = "253bcf7491d4effd9e8962072f9c93331fac95df8536c8f40f5a81f7f0209719";
// The recovered shape swaps the roles: recovery holds the digest, completion and activatesPolicy
// are "none". All three lists are empty and still written as arrays.
const std::string kRecoveredSettlementBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"Settlement","spec":{"activatesPolicy":"none","admission":")" +
    std::string(64, '5') +
    R"(","completion":"none","debt":[],"manifests":[],"observations":[],"outcome":"recovered","recovery":")" +
    std::string(64, 'c') + R"(","scope":"prod","settledSource":")" + std::string(40, '1') + R"(","snapshot":")" +
    std::string(64, '4') + R"("}})";
const std::string kRecoveredSettlementId = "88585df62ee95e7214b8428b3de85ae7933026c44500aa884cd80ed0f9be64d4";
// The empty reason is written, and the operator under its own name.
const std::string kAcknowledgeBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"RecoveryRecord","spec":{"admission":"none","debt":[],)"
    R"("incident":"none","manifests":[],"observations":[{"identity":")" + std::string(64, 'b') +
    R"(","kind":"Observation"}],"operator":"carol","priorState":")" + std::string(64, '9') +
    R"(","reason":"","scope":"prod","source":")" + std::string(40, '1') +
    R"(","successor":"none","verb":"acknowledge-source"}})";
const std::string kAcknowledgeId = "d1b844e4bebba26dab4473323585eef34309fa4b0d6e23e4263e7e2d0f190a99";
// Carries an admission and one debt item, neither of which refuse-effects demands. The empty
// manifest list is the part its shape depends on.
const std::string kRefuseBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"RecoveryRecord","spec":{"admission":")" + std::string(64, '5') +
    R"(","debt":[{"component":"api","description":"effects refused","id":"d1","kind":"postcondition"}],)"
    R"("incident":"none","manifests":[],"observations":[{"identity":")" + std::string(64, 'b') +
    R"(","kind":"Observation"}],"operator":"carol","priorState":")" + std::string(64, '9') +
    R"(","reason":"backend-loss","scope":"prod","source":")" + std::string(40, '1') +
    R"(","successor":"none","verb":"refuse-effects"}})";
const std::string kRefuseId = "844e69743e38ce1e993d9f601051defa89ec13fde18a0352a8907cab0d51e5a9";
// Holds one reference in each list, since import-effects needs both. It is also the one recovery
// record here whose incident is a digest rather than "none".
const std::string kImportBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"RecoveryRecord","spec":{"admission":")" + std::string(64, '5') +
    R"(","debt":[],"incident":")" + std::string(64, 'e') + R"(","manifests":[{"identity":")" + std::string(64, '7') +
    R"(","kind":"ReleaseManifest"}],"observations":[{"identity":")" + std::string(64, 'b') +
    R"(","kind":"Observation"}],"operator":"carol","priorState":")" + std::string(64, '9') +
    R"(","reason":"other","scope":"prod","source":")" + std::string(40, '1') +
    R"(","successor":"none","verb":"import-effects"}})";
const std::string kImportId = "f94f5078872e8cd93d8b2b3199b46337e45d568754efb03ef1700110f05ebe81";
// The admission digest is what settle-partial requires. With every list empty, this also shows
// that the verb asks for nothing in them.
const std::string kSettlePartialBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"RecoveryRecord","spec":{"admission":")" + std::string(64, '5') +
    R"(","debt":[],"incident":"none","manifests":[],"observations":[],"operator":"carol","priorState":")" +
    std::string(64, '9') + R"(","reason":"signer-loss","scope":"prod","source":")" + std::string(40, '1') +
    R"(","successor":"none","verb":"settle-partial"}})";
const std::string kSettlePartialId = "d98961f39838849f53139216fb6d1a16cafb177a6623e077439918c0c8b2fdfd";
// The only one of the five recovery records with a digest as successor; the other verbs write
// "none" there.
const std::string kSupersedeBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"RecoveryRecord","spec":{"admission":"none","debt":[],)"
    R"("incident":"none","manifests":[],"observations":[{"identity":")" + std::string(64, 'b') +
    R"(","kind":"Observation"}],"operator":"carol","priorState":")" + std::string(64, '9') +
    R"(","reason":"scope-freeze","scope":"prod","source":")" + std::string(40, '1') + R"(","successor":")" +
    std::string(64, 'd') + R"(","verb":"supersede"}})";
const std::string kSupersedeId = "f222ddcacf8e3c5d3500e2ef79f995447a3968a55229cb27d2fc4b1e67ad8bca";

// Covers both kinds of admission, both settlement outcomes and all five recovery verbs. Because
// the expected bytes and identities were not produced by the codec, an encoder and decoder sharing
// the same mistake would still disagree with them.
TEST(AdmissionRecords, RoundTripThroughTheCodec) {
  expectRoundTrip("effectful admission", fx::effectfulAdmission(), kEffectfulAdmissionBytes, kEffectfulAdmissionId);
  expectRoundTrip("no-effect admission", fx::noEffectAdmission(), kNoEffectAdmissionBytes, kNoEffectAdmissionId);
  expectRoundTrip("applied settlement", fx::appliedSettlement(), kAppliedSettlementBytes, kAppliedSettlementId);
  expectRoundTrip("recovered settlement", fx::recoveredSettlement(), kRecoveredSettlementBytes,
                  kRecoveredSettlementId);
  // The fixture picks a record by verb name, so each of these five calls tests a different shape,
  // each paired with its own bytes and identity.
  expectRoundTrip("acknowledge-source", fx::recoveryRecord("acknowledge-source"), kAcknowledgeBytes, kAcknowledgeId);
  expectRoundTrip("refuse-effects", fx::recoveryRecord("refuse-effects"), kRefuseBytes, kRefuseId);
  expectRoundTrip("import-effects", fx::recoveryRecord("import-effects"), kImportBytes, kImportId);
  expectRoundTrip("settle-partial", fx::recoveryRecord("settle-partial"), kSettlePartialBytes, kSettlePartialId);
  expectRoundTrip("supersede", fx::recoveryRecord("supersede"), kSupersedeBytes, kSupersedeId);
}

// Decodes edited canonical bytes and tells two layers apart by the message. Text starting with
// "decoding" comes from the JSON reader, which stops at missing members and wrong types; the other
// messages come from validateRecord, which runs on what the reader accepted.
TEST(AdmissionRecords, DecodingRunsTheRecordRules) {
  // Takes the bytes by value, so the shared constants stay unchanged between cases.
  auto replaced = [](std::string s, const std::string& from, const std::string& to) {
    // Replaces the first match only. If the fragment is absent, find returns npos and replace
    // throws std::out_of_range, so a fragment that no longer matches the fixture fails the test
    // instead of decoding unedited bytes.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // Each edit leaves well-formed JSON behind; removing the merger, for instance, takes its
  // trailing comma along. The last case adds a debt item that is valid by itself, so only the
  // acknowledge-source shape can refuse it.
  const std::vector<Case> cases = {
      // The strict reader takes null for a list; the record rules refuse it.
      {"allocations null",
       replaced(kEffectfulAdmissionBytes,
                R"("allocations":[{"component":"api","from":"1.3.9","policy":"semver","to":"1.4.0"},)"
                R"({"component":"web","from":"7","policy":"counter","to":"8"}])",
                R"("allocations":null)"),
       "admission allocations must be an explicit array"},
      {"merge member missing", replaced(kEffectfulAdmissionBytes, R"("merger":"bob",)", ""),
       "decoding Admission: missing JSON field \"merger\" at $.spec.merge"},
      {"pull request as text", replaced(kEffectfulAdmissionBytes, R"("pullRequest":42)", R"("pullRequest":"42")"),
       "decoding Admission: JSON value at $.spec.merge.pullRequest must be a number"},
      {"settlement debt null",
       replaced(kAppliedSettlementBytes,
                R"("debt":[{"component":"api","description":"smoke test pending","id":"d1","kind":"postcondition"}])",
                R"("debt":null)"),
       "settlement debt must be an explicit array"},
      {"settlement outcome", replaced(kAppliedSettlementBytes, R"("applied")", R"("partial")"),
       "settlement outcome \"partial\" is not one of applied, recovered"},
      {"recovery reason", replaced(kAcknowledgeBytes, R"("reason":"")", R"("reason":"lost")"),
       "recovery reason \"lost\" is not one of , backend-loss, signer-loss, scope-freeze, other"},
      {"recovery operator under the member name",
       replaced(kAcknowledgeBytes, R"("operator":"carol")", R"("operator_":"carol")"),
       "decoding RecoveryRecord: missing JSON field \"operator\" at $.spec"},
      {"recovery shape", replaced(kAcknowledgeBytes, R"("debt":[])",
                                  R"("debt":[{"component":"api","description":"x","id":"d1","kind":"source"}])"),
       "acknowledge-source must prove no admission, manifest, or debt"},
  };
  // The case name is attached because several cases share one decoder, and EXPECT_EQ lets the
  // remaining cases run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(messageOf(DecodeRecord(c.bytes)), c.want) << c.name;
}

// Walks the admission rules from the envelope to the no-effect rule, in the order validateRecord
// applies them. Every mutation starts from a fresh effectful admission: otherwise the wrong
// apiVersion of one case would hide the kind tested in the next.
TEST(AdmissionRecord, RulesInOrder) {
  // A well-formed digest that is not the fixture's plan. It passes the proof's own digest check,
  // so only the comparison with the admitted plan can refuse it.
  const std::string other = digestOf(77);
  // One message serves both ways of breaking the rule, a policy change and an allocation.
  const std::string noEffect = "admission is no-effect but allocates coordinates or changes policy";
  // The upper end is 2^53 - 1, the last value up to which a double holds every integer exactly.
  // Both ends are tested from both sides: 1 and 9007199254740991 pass, 0 and 9007199254740992 do
  // not.
  const std::string outside = " is outside the safe range (1 to 9007199254740991)";
  // Changing the strategy is enough to break the relation, because the effectful fixture's result
  // commit differs from its head.
  auto fastForward = [](Admission& a) { a.spec.merge.strategy = "fast-forward"; };
  // The first group must pass and guards against rules that are too strict: a squash or merge
  // commit is free to equal or differ from the head, and an effectful admission may allocate
  // nothing.
  const std::vector<Mutation<Admission>> cases = {
      {"effectful", [](Admission&) {}, ""},
      {"no effect", [](Admission& a) { a = fx::noEffectAdmission(); }, ""},
      {"squash of another commit", [](Admission& a) { a.spec.merge.strategy = "squash"; }, ""},
      {"merge commit equal to the head", [](Admission& a) { a.spec.merge.resultCommit = fx::kAdmitHead; }, ""},
      {"effectful without allocations",
       [](Admission& a) { a.spec.allocations = json::List<CoordinateAllocation>::Empty(); }, ""},

      {"apiVersion", [](Admission& a) { a.apiVersion = "morvak/v1"; },
       "Admission apiVersion \"morvak/v1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](Admission& a) { a.kind = "Settlement"; }, "record kind \"Settlement\" is not \"Admission\""},
      {"scope", [](Admission& a) { a.spec.scope = "Prod"; }, "admission scope \"Prod\"" + kNotIdentifier},
      {"plan", [](Admission& a) { a.spec.plan = "none"; }, "admission plan \"none\"" + kNotDigest},
      {"priorState", [](Admission& a) { a.spec.priorState = kZeros; },
       "admission priorState " + q + kZeros + q + kNotDigest},
      {"snapshot", [](Admission& a) { a.spec.snapshot = "genesis"; }, "admission snapshot \"genesis\"" + kNotDigest},
      // The snapshot is judged before the merge proof, declared before it.
      {"snapshot before merge",
       [](Admission& a) {
         a.spec.snapshot = "";
         a.spec.merge.repository = "";
       },
       "admission snapshot \"\"" + kNotDigest},

      {"repository", [](Admission& a) { a.spec.merge.repository = "acme"; },
       "admission merge repository \"acme\" is not <owner>/<name>"},
      {"repository case", [](Admission& a) { a.spec.merge.repository = "Acme/shop"; },
       "admission merge repository \"Acme/shop\" is not canonical lowercase <owner>/<name>"},
      {"protectedRef master", [](Admission& a) { a.spec.merge.protectedRef = "master"; },
       "admission merge protectedRef \"master\" is unsupported (accepted: main)"},
      {"protectedRef full name", [](Admission& a) { a.spec.merge.protectedRef = "refs/heads/main"; },
       "admission merge protectedRef \"refs/heads/main\" is unsupported (accepted: main)"},
      {"pullRequest 1", [](Admission& a) { a.spec.merge.pullRequest = 1; }, ""},
      {"pullRequest 2^53-1", [](Admission& a) { a.spec.merge.pullRequest = 9007199254740991; }, ""},
      {"pullRequest 0", [](Admission& a) { a.spec.merge.pullRequest = 0; },
       "admission merge pullRequest 0" + outside},
      {"pullRequest negative", [](Admission& a) { a.spec.merge.pullRequest = -3; },
       "admission merge pullRequest -3" + outside},
      {"pullRequest 2^53", [](Admission& a) { a.spec.merge.pullRequest = 9007199254740992; },
       "admission merge pullRequest 9007199254740992" + outside},
      {"strategy", [](Admission& a) { a.spec.merge.strategy = "rebase"; },
       "admission merge strategy \"rebase\" is not one of fast-forward, merge-commit, squash"},
      {"strategy before commits",
       [](Admission& a) {
         // Both members are broken, and only the strategy is reported, since the commits are
         // judged after it.
         a.spec.merge.strategy = "";
         a.spec.merge.baseCommit = "";
       },
       "admission merge strategy \"\" is not one of fast-forward, merge-commit, squash"},
      {"baseCommit", [](Admission& a) { a.spec.merge.baseCommit = std::string(40, '0'); },
       "admission merge baseCommit " + q + std::string(40, '0') + q + kNotGit},
      {"baseCommit before resultTree",
       [](Admission& a) {
         // "HEAD" is a name, not an object ID. With the first and last of the four objects broken,
         // the message names the first.
         a.spec.merge.baseCommit = "HEAD";
         a.spec.merge.resultTree = "HEAD";
       },
       "admission merge baseCommit \"HEAD\"" + kNotGit},
      {"headCommit", [](Admission& a) { a.spec.merge.headCommit = std::string(40, 'B'); },
       "admission merge headCommit " + q + std::string(40, 'B') + q + kNotGit},
      {"resultCommit", [](Admission& a) { a.spec.merge.resultCommit = std::string(64, 'c'); },
       "admission merge resultCommit " + q + std::string(64, 'c') + q + kNotGit},
      {"resultTree", [](Admission& a) { a.spec.merge.resultTree = ""; }, "admission merge resultTree \"\"" + kNotGit},

      {"fast-forward to another commit", fastForward,
       "fast-forward merge result " + fx::kAdmitResult + " is not reviewed head " + fx::kAdmitHead},
      // Every commit is judged before the fast-forward relation.
      {"fast-forward with a bad tree",
       [&](Admission& a) {
         // This record also breaks the fast-forward relation. The tree's message shows that the
         // relation waits until every object ID is well formed.
         fastForward(a);
         a.spec.merge.resultTree = "x";
       },
       "admission merge resultTree \"x\"" + kNotGit},
      {"fast-forward before plan",
       [&](Admission& a) {
         // The plan "none" would be refused on its own, but its digest check comes after the
         // fast-forward relation inside validateMergeProof.
         fastForward(a);
         a.spec.merge.plan = "none";
       },
       "fast-forward merge result " + fx::kAdmitResult + " is not reviewed head " + fx::kAdmitHead},
      {"merge plan", [](Admission& a) { a.spec.merge.plan = "none"; }, "admission merge plan \"none\"" + kNotDigest},
      {"author", [](Admission& a) { a.spec.merge.author = "Alice"; },
       "admission merge author \"Alice\"" + kNotIdentifier},
      {"merger", [](Admission& a) { a.spec.merge.merger = ""; }, "admission merge merger \"\"" + kNotIdentifier},

      {"merge commits to another plan", [&](Admission& a) { a.spec.merge.plan = other; },
       "admission merge commitment " + other + " is not admitted plan " + fx::kChainPlan},
      // The proof's own rules come first, then the commitment, then the
      // allocations.
      {"merger before commitment",
       [&](Admission& a) {
         // The other plan gets through the proof, which checks only its form. The bad merger then
         // fails inside the proof, before Admission::validateRecord compares the two plans.
         a.spec.merge.plan = other;
         a.spec.merge.merger = "-";
       },
       "admission merge merger \"-\"" + kNotIdentifier},
      {"commitment before allocations",
       [&](Admission& a) {
         // The mismatched plan is well formed and the list below becomes null, so two rules of the
         // admission itself compete and the commitment wins.
         a.spec.merge.plan = other;
         a.spec.allocations.SetNull();
       },
       "admission merge commitment " + other + " is not admitted plan " + fx::kChainPlan},

      {"allocations null", [](Admission& a) { a.spec.allocations.SetNull(); },
       "admission allocations must be an explicit array"},
      {"allocation component", [](Admission& a) { a.spec.allocations[1].component = "Web"; },
       "admission allocations[1].component \"Web\"" + kNotIdentifier},
      {"allocation policy", [](Admission& a) { a.spec.allocations[0].policy = "sem ver"; },
       "admission allocations[0].policy \"sem ver\"" + kNotIdentifier},
      {"allocation from", [](Admission& a) { a.spec.allocations[0].from = ""; },
       "admission allocations[0].from \"\" is not a canonical coordinate"},
      {"allocation to", [](Admission& a) { a.spec.allocations[1].to = "8\n"; },
       "admission allocations[1].to \"8\\n\" is not a canonical coordinate"},
      {"allocation to its own coordinate", [](Admission& a) { a.spec.allocations[0].to = "1.3.9"; },
       "admission allocations[0] allocates \"1.3.9\" to its own prior coordinate"},
      {"two allocations of one component", [](Admission& a) { a.spec.allocations[1].component = "api"; },
       "admission allocations is not in strictly ascending canonical order at 1"},

      {"no effect with a policy change",
       [](Admission& a) {
         // Starts from the valid no-effect record, so the policy change is the single thing wrong.
         // Its allocation list is still empty.
         a = fx::noEffectAdmission();
         a.spec.policyChange = true;
       },
       noEffect},
      {"no effect with one allocation",
       [](Admission& a) {
         a = fx::noEffectAdmission();
         // The values fill component, policy, from and to in declaration order. The move from
         // 1.3.9 to 1.4.0 is valid, which leaves the no-effect rule as the only cause of refusal.
         a.spec.allocations = {{"api", "semver", "1.3.9", "1.4.0"}};
       },
       noEffect},
      {"no effect with an allocation that breaks its rule",
       [](Admission& a) {
         // Clearing the flag already breaks the no-effect rule, because the fixture keeps its two
         // allocations.
         a.spec.effectful = false;
         // Now api moves from 1.3.9 to 1.3.9. The allocation's own message is expected, since the
         // list is validated before the no-effect rule.
         a.spec.allocations[0].to = "1.3.9";
       },
       "admission allocations[0] allocates \"1.3.9\" to its own prior coordinate"},
  };
  // The unchanged effectful admission is the base record for the whole table.
  expectRules(fx::effectfulAdmission(), cases);
}

// Calls the proof's validator directly, without the admission around it, to fix where its
// responsibility ends.
TEST(AdmissionRecord, MergeProofAlone) {
  // The proof does not know the admission's plan: any valid plan passes it.
  MergeProof m = fx::effectfulAdmission().spec.merge;
  // A valid digest is all the proof can ask for. Comparing it with the admission's plan is left to
  // Admission::validateRecord, which this test does not call.
  m.plan = digestOf(5);
  EXPECT_EQ(messageOf(validateMergeProof(m)), "");
  // The comparison with the accepted ref is case sensitive, so "Main" is refused although "main"
  // passes.
  m.protectedRef = "Main";
  EXPECT_EQ(messageOf(validateMergeProof(m)), "admission merge protectedRef \"Main\" is unsupported (accepted: main)");
}

// Uses the label "moves" in place of "admission allocations" to show that every message, including
// those for single elements, is built from the argument. The table also fixes the order inside the
// list check: null, count, elements, then ordering.
TEST(AllocationList, UsesTheCallersLabel) {
  struct Case {
    std::string name;
    json::List<CoordinateAllocation> list;
    std::string want;
  };
  // One element over the limit, with a broken first component as well. Expecting the count message
  // proves that no element is looked at once the list is too long.
  json::List<CoordinateAllocation> tooManyBadFirst = allocations(1025);
  tooManyBadFirst[0].component = "";
  // Three valid elements with distinct names, so disorder is the only fault after the swap.
  json::List<CoordinateAllocation> descending = allocations(3);
  // The order becomes c00000, c00002, c00001. The message gives index 2, the position of the
  // element that is smaller than the one before it.
  std::swap(descending[1], descending[2]);
  // Holds two faults at different places, to separate the element rules from the order rule.
  json::List<CoordinateAllocation> badAfterDisorder = allocations(3);
  // The order becomes c00001, c00000, c00002, which is already wrong at index 1.
  std::swap(badAfterDisorder[0], badAfterDisorder[1]);
  // Element 2 now moves from 1.0.0 to 1.0.0. A check that judged order while walking the elements
  // would stop at index 1 and never get here.
  badAfterDisorder[2].to = badAfterDisorder[2].from;
  // The first two cases look alike but differ: allocations(0) is an explicit empty array and
  // passes, while a default-constructed list is null and is refused.
  const std::vector<Case> cases = {
      {"empty", allocations(0), ""},
      {"null", json::List<CoordinateAllocation>(), "moves must be an explicit array"},
      {"1024", allocations(1024), ""},
      {"1025", allocations(1025), "moves has 1025 allocations, limit 1024"},
      // The count is judged before any element.
      {"1025 with a bad first", tooManyBadFirst, "moves has 1025 allocations, limit 1024"},
      {"descending", descending, "moves is not in strictly ascending canonical order at 2"},
      // Every element is judged before the order.
      {"bad after disorder", badAfterDisorder, "moves[2] allocates \"1.0.0\" to its own prior coordinate"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(validateAllocations("moves", c.list)), c.want) << c.name;
}

// Starts from an applied settlement and moves through the common members, then the two outcome
// branches. Everything up to debt is judged the same way for both outcomes, so those cases need no
// recovered twin.
TEST(SettlementRecord, RulesInOrder) {
  // Replaces the whole record, since switching only the outcome would leave completion and
  // recovery in the applied shape. Later cases call it first and then break one member.
  auto recovered = [](Settlement& s) { s = fx::recoveredSettlement(); };
  const std::vector<Mutation<Settlement>> cases = {
      {"applied", [](Settlement&) {}, ""},
      {"recovered", recovered, ""},
      {"applied activating nothing", [](Settlement& s) { s.spec.activatesPolicy = "none"; }, ""},
      {"recovered with manifests, observations and debt",
       [](Settlement& s) {
         // Borrows valid lists from the applied fixture. The record passes, which shows that a
         // recovered settlement is limited in completion and activatesPolicy, not in what it
         // references or still owes.
         const Settlement applied = fx::appliedSettlement();
         s = fx::recoveredSettlement();
         s.spec.manifests = applied.spec.manifests;
         s.spec.observations = applied.spec.observations;
         s.spec.debt = applied.spec.debt;
       },
       ""},

      {"apiVersion", [](Settlement& s) { s.apiVersion = "morvak/v1alpha1"; },
       "Settlement apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](Settlement& s) { s.kind = "Admission"; }, "record kind \"Admission\" is not \"Settlement\""},
      {"scope", [](Settlement& s) { s.spec.scope = ""; }, "settlement scope \"\"" + kNotIdentifier},
      {"admission", [](Settlement& s) { s.spec.admission = "none"; }, "settlement admission \"none\"" + kNotDigest},
      {"outcome", [](Settlement& s) { s.spec.outcome = "Applied"; },
       "settlement outcome \"Applied\" is not one of applied, recovered"},
      // The outcome is judged before the snapshot declared ahead of it.
      {"outcome before snapshot",
       [](Settlement& s) {
         // An empty string breaks both members. Judging the outcome first also settles which
         // branch applies later.
         s.spec.outcome = "";
         s.spec.snapshot = "";
       },
       "settlement outcome \"\" is not one of applied, recovered"},
      {"snapshot", [](Settlement& s) { s.spec.snapshot = kZeros; },
       "settlement snapshot " + q + kZeros + q + kNotDigest},
      {"settledSource", [](Settlement& s) { s.spec.settledSource = std::string(39, '1'); },
       "settlement settledSource " + q + std::string(39, '1') + q + kNotGit},
      {"settledSource before manifests",
       [](Settlement& s) {
         // The single-value members come before the lists, so the null manifests behind this empty
         // commit go unreported.
         s.spec.settledSource = "";
         s.spec.manifests.SetNull();
       },
       "settlement settledSource \"\"" + kNotGit},

      {"manifests null", [](Settlement& s) { s.spec.manifests.SetNull(); },
       "settlement manifests must be an explicit array"},
      {"manifests 1024", [](Settlement& s) { s.spec.manifests = refs("ReleaseManifest", 1024); }, ""},
      {"manifests 1025", [](Settlement& s) { s.spec.manifests = refs("ReleaseManifest", 1025); },
       "settlement manifests has 1025 references, limit 1024"},
      {"manifest identity", [](Settlement& s) { s.spec.manifests[0].identity = "none"; },
       "settlement manifests[0].identity \"none\"" + kNotDigest},
      {"manifest kind outside the registry", [](Settlement& s) { s.spec.manifests[0].kind = "Manifest"; },
       "settlement manifests[0].kind \"Manifest\" is unsupported" + testsupport::kAcceptedRecordKinds},
      {"manifests hold an observation",
       [](Settlement& s) { s.spec.manifests = {{"Observation", digestOf(1)}, {"ReleaseManifest", digestOf(2)}}; },
       "settlement manifests[0].kind \"Observation\" is not one of ReleaseManifest"},
      // Order is judged before the kinds.
      {"manifests out of order and of another kind",
       [](Settlement& s) { s.spec.manifests = {{"ReleaseManifest", digestOf(2)}, {"Observation", digestOf(1)}}; },
       "settlement manifests is not in strictly ascending canonical order at 1"},
      {"manifests before observations",
       [](Settlement& s) {
         // Both lists are null and manifests are named. RecoveryRecord checks the two the other
         // way round, and its own table has the matching case.
         s.spec.manifests.SetNull();
         s.spec.observations.SetNull();
       },
       "settlement manifests must be an explicit array"},

      {"observations null", [](Settlement& s) { s.spec.observations.SetNull(); },
       "settlement observations must be an explicit array"},
      {"observations 256", [](Settlement& s) { s.spec.observations = refs("Observation", 256); }, ""},
      {"observations 257", [](Settlement& s) { s.spec.observations = refs("Observation", 257); },
       "settlement observations has 257 references, limit 256"},
      {"observations hold a manifest", [](Settlement& s) { s.spec.observations = refs("ReleaseManifest", 1); },
       "settlement observations[0].kind \"ReleaseManifest\" is not one of Observation"},
      {"observations repeat", [](Settlement& s) { s.spec.observations.push_back(s.spec.observations[0]); },
       "settlement observations is not in strictly ascending canonical order at 1"},

      {"debt null", [](Settlement& s) { s.spec.debt.SetNull(); }, "settlement debt must be an explicit array"},
      {"debt kind", [](Settlement& s) { s.spec.debt[0].kind = "other"; },
       "settlement debt[0].kind \"other\" is not one of source, postcondition, policy"},
      // The lists are judged before the outcome's members.
      {"debt before completion",
       [](Settlement& s) {
         // Debt is the last member common to both outcomes. Its message here shows that the
         // outcome branch has not yet looked at completion.
         s.spec.debt.SetNull();
         s.spec.completion = "none";
       },
       "settlement debt must be an explicit array"},

      {"applied without completion", [](Settlement& s) { s.spec.completion = "none"; },
       "settlement completion \"none\"" + kNotDigest},
      {"applied with recovery", [](Settlement& s) { s.spec.recovery = fx::kAdmitRecovery; },
       "applied settlement carries recovery " + q + fx::kAdmitRecovery + q},
      {"applied with an empty recovery", [](Settlement& s) { s.spec.recovery = ""; },
       "applied settlement carries recovery \"\""},
      {"applied completion before recovery",
       [](Settlement& s) {
         // Neither empty string is acceptable: completion must be a digest and recovery must be
         // exactly "none". The digest check comes first in the applied branch.
         s.spec.completion = "";
         s.spec.recovery = "";
       },
       "settlement completion \"\"" + kNotDigest},
      {"applied activatesPolicy", [](Settlement& s) { s.spec.activatesPolicy = "None"; },
       "settlement activatesPolicy \"None\"" + kNotDigest},

      {"recovered without recovery",
       [&](Settlement& s) {
         // The recovered branch requires a real digest, so "none", which is right for an applied
         // settlement, is refused here.
         recovered(s);
         s.spec.recovery = "none";
       },
       "settlement recovery \"none\"" + kNotDigest},
      {"recovered with completion",
       [&](Settlement& s) {
         // The completion added below is the only change to a valid recovered record, and a
         // recovered settlement accepts nothing but "none" there.
         recovered(s);
         s.spec.completion = fx::kAdmitCompletion;
       },
       "recovered settlement carries completion " + q + fx::kAdmitCompletion + q},
      {"recovered recovery before completion",
       [&](Settlement& s) {
         // Recovery and completion are both wrong. The recovery digest is judged first, just as
         // completion comes first for an applied settlement.
         recovered(s);
         s.spec.recovery = "none";
         s.spec.completion = fx::kAdmitCompletion;
       },
       "settlement recovery \"none\"" + kNotDigest},
      {"recovered activating a policy",
       [&](Settlement& s) {
         // The policy digest is one that an applied settlement could carry. It is refused because
         // of the outcome alone.
         recovered(s);
         s.spec.activatesPolicy = fx::kChainPolicy;
       },
       "recovered settlement cannot activate policy " + q + fx::kChainPolicy + q},
      {"recovered completion before policy",
       [&](Settlement& s) {
         // Both members are empty rather than "none", so both would be refused. Completion is
         // compared first, and an empty string does not count as absent.
         recovered(s);
         s.spec.completion = "";
         s.spec.activatesPolicy = "";
       },
       "recovered settlement carries completion \"\""},
  };
  // Cases that need the recovered shape switch to it themselves; the rest rely on this applied
  // base.
  expectRules(fx::appliedSettlement(), cases);
}

// Uses import-effects as the base because its fixture has one observation and one manifest, so the
// element cases have something at index 0 to break. Its shape needs both lists filled, which the
// last cases use to show that the shape rule comes after the member rules.
TEST(RecoveryRecordRules, MembersInOrder) {
  // Shared by three refusals. One of them is a single space, which shows that only the exactly
  // empty reason is accepted and nothing is trimmed.
  const std::string reasons = " is not one of , backend-loss, signer-loss, scope-freeze, other";
  // import-effects carries an admission, an incident and both lists.
  const std::vector<Mutation<RecoveryRecord>> cases = {
      {"import-effects", [](RecoveryRecord&) {}, ""},
      {"apiVersion", [](RecoveryRecord& r) { r.apiVersion = ""; },
       "RecoveryRecord apiVersion \"\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](RecoveryRecord& r) { r.kind = "Recovery"; }, "record kind \"Recovery\" is not \"RecoveryRecord\""},
      {"scope", [](RecoveryRecord& r) { r.spec.scope = "prod eu"; }, "recovery scope \"prod eu\"" + kNotIdentifier},
      {"verb", [](RecoveryRecord& r) { r.spec.verb = "rollback"; },
       "recovery verb \"rollback\" is not one of acknowledge-source, refuse-effects, import-effects, settle-partial, "
       "supersede"},
      {"priorState", [](RecoveryRecord& r) { r.spec.priorState = "none"; },
       "recovery priorState \"none\"" + kNotDigest},
      {"admission none", [](RecoveryRecord& r) { r.spec.admission = "none"; }, ""},
      {"admission", [](RecoveryRecord& r) { r.spec.admission = "None"; }, "recovery admission \"None\"" + kNotDigest},
      {"reason empty", [](RecoveryRecord& r) { r.spec.reason = ""; }, ""},
      {"reason backend-loss", [](RecoveryRecord& r) { r.spec.reason = "backend-loss"; }, ""},
      {"reason outside the five", [](RecoveryRecord& r) { r.spec.reason = "operator-error"; },
       "recovery reason \"operator-error\"" + reasons},
      {"reason blank", [](RecoveryRecord& r) { r.spec.reason = " "; }, "recovery reason \" \"" + reasons},
      {"incident none", [](RecoveryRecord& r) { r.spec.incident = "none"; }, ""},
      {"incident", [](RecoveryRecord& r) { r.spec.incident = ""; }, "recovery incident \"\"" + kNotDigest},
      {"operator", [](RecoveryRecord& r) { r.spec.operator_ = "Carol"; },
       "recovery operator \"Carol\"" + kNotIdentifier},
      {"source", [](RecoveryRecord& r) { r.spec.source = kZeros; },
       "recovery source " + q + kZeros + q + kNotGit},
      // The members are judged in their order: the reason before the
      // operator and the source.
      {"reason before operator and source",
       [](RecoveryRecord& r) {
         // Three members are wrong at once and the expected message names the earliest.
         r.spec.reason = "x";
         r.spec.operator_ = "";
         r.spec.source = "";
       },
       "recovery reason \"x\"" + reasons},

      {"observations null", [](RecoveryRecord& r) { r.spec.observations.SetNull(); },
       "recovery observations must be an explicit array"},
      {"observations 256", [](RecoveryRecord& r) { r.spec.observations = refs("Observation", 256); }, ""},
      {"observations 257", [](RecoveryRecord& r) { r.spec.observations = refs("Observation", 257); },
       "recovery observations has 257 references, limit 256"},
      {"observations hold a manifest", [](RecoveryRecord& r) { r.spec.observations[0].kind = "ReleaseManifest"; },
       "recovery observations[0].kind \"ReleaseManifest\" is not one of Observation"},
      // Observations come before manifests, declared the other way round.
      {"observations before manifests",
       [](RecoveryRecord& r) {
         // The order of these two assignments does not matter; the message follows the order in
         // which validateRecord calls the list checks.
         r.spec.manifests.SetNull();
         r.spec.observations.SetNull();
       },
       "recovery observations must be an explicit array"},
      {"manifests null", [](RecoveryRecord& r) { r.spec.manifests.SetNull(); },
       "recovery manifests must be an explicit array"},
      {"manifests 1024", [](RecoveryRecord& r) { r.spec.manifests = refs("ReleaseManifest", 1024); }, ""},
      {"manifests 1025", [](RecoveryRecord& r) { r.spec.manifests = refs("ReleaseManifest", 1025); },
       "recovery manifests has 1025 references, limit 1024"},
      {"manifests hold an observation", [](RecoveryRecord& r) { r.spec.manifests[0].kind = "Observation"; },
       "recovery manifests[0].kind \"Observation\" is not one of ReleaseManifest"},

      {"successor", [](RecoveryRecord& r) { r.spec.successor = "None"; },
       "recovery successor \"None\"" + kNotDigest},
      {"successor before debt",
       [](RecoveryRecord& r) {
         // An optional digest still has to say "none" when absent, so the empty successor is
         // refused, and before the null debt is reached.
         r.spec.successor = "";
         r.spec.debt.SetNull();
       },
       "recovery successor \"\"" + kNotDigest},
      {"debt null", [](RecoveryRecord& r) { r.spec.debt.SetNull(); }, "recovery debt must be an explicit array"},
      {"debt description", [](RecoveryRecord& r) { r.spec.debt = {{"d1", "api", "source", ""}}; },
       "recovery debt[0].description is empty or too long"},
      // The verb's shape is the last rule.
      {"debt before shape",
       [](RecoveryRecord& r) {
         // An empty explicit array satisfies the member rule for manifests but breaks the
         // import-effects shape. The null debt is still what gets reported, so the shape rule has
         // not run yet.
         r.spec.manifests = json::List<RecordRef>::Empty();
         r.spec.debt.SetNull();
       },
       "recovery debt must be an explicit array"},
      {"shape last", [](RecoveryRecord& r) { r.spec.manifests = json::List<RecordRef>::Empty(); },
       "import-effects requires observed manifests and observations"},
  };
  // Cases that should pass with "none" or an empty reason also show that import-effects demands no
  // admission, incident or reason.
  expectRules(fx::recoveryRecord("import-effects"), cases);
}

// Guards the fixtures as well as the rules: the tests below change these records, and their
// messages mean something only if the unchanged records pass.
TEST(RecoveryRecordRules, EachVerbInItsShapePasses) {
  for (const std::string& verb : fx::recoveryVerbs()) {
    const RecoveryRecord r = fx::recoveryRecord(verb);
    // The full check covers the envelope and the members too; the next line calls the shape rule
    // alone, so a failure in only one of them shows where it lies.
    EXPECT_EQ(messageOf(r.validateRecord()), "") << verb;
    EXPECT_EQ(messageOf(validateRecoveryVerbShape(r.spec)), "") << verb;
  }
}

// Tries the successor rule with every other verb, so a verb added to the fixture list is covered
// without a new case.
TEST(RecoveryRecordRules, NoVerbButSupersedeNamesASuccessor) {
  for (const std::string& verb : fx::recoveryVerbs()) {
    // Supersede is the exception because it requires a successor; its missing-successor case is in
    // the shape table.
    if (verb == "supersede") continue;
    RecoveryRecord r = fx::recoveryRecord(verb);
    // A well-formed digest, so the member check on successor lets it through and the refusal comes
    // from the verb rule.
    r.spec.successor = fx::kAdmitSuccessor;
    // Nothing else in the record is changed, and the verb in the message is the one being tried.
    EXPECT_EQ(messageOf(r.validateRecord()),
              "recovery verb " + q + verb + q + " cannot name successor " + fx::kAdmitSuccessor)
        << verb;
  }
}

// Covers what each verb requires or forbids, and also what it leaves open. The accepting cases
// matter as much as the refusals, since a stricter rule would turn away records that these verbs
// may carry.
TEST(RecoveryRecordRules, VerbShapes) {
  struct Case {
    std::string name;
    std::string verb;
    // std::function lets lambdas with and without captures share one table. Those that capture
    // refer to the locals below, which outlive the loop.
    std::function<void(RecoveryRecordSpec&)> mutate;
    std::string want;
  };
  // One message covers three separate conditions, so an admission, a manifest and a debt item each
  // get a case of their own.
  const std::string acknowledge = "acknowledge-source must prove no admission, manifest, or debt";
  const std::string imports = "import-effects requires observed manifests and observations";
  // A valid reference of the right kind, because every mutated record also goes through the full
  // member rules and must fail on its shape alone.
  const json::List<RecordRef> manifest = refs("ReleaseManifest", 1);
  // Empty, not null. A null list would be refused by validateRecord as not being an explicit
  // array, and the two verdicts compared in the loop would differ.
  const json::List<RecordRef> none = json::List<RecordRef>::Empty();
  // The values are id, component, kind and description. "policy" is one of the three accepted debt
  // kinds, so the item passes the member rules.
  const json::List<DebtItem> debt = {{"d1", "api", "policy", "policy pending"}};
  const std::vector<Case> cases = {
      {"supersede without successor", "supersede", [](RecoveryRecordSpec& s) { s.successor = "none"; },
       "recovery successor \"none\"" + kNotDigest},
      {"supersede binding a manifest", "supersede", [&](RecoveryRecordSpec& s) { s.manifests = manifest; },
       "supersede cannot bind a release manifest"},
      {"supersede with the rest", "supersede",
       [&](RecoveryRecordSpec& s) {
         // Sets an admission, removes the observations and adds debt, all in one record. Supersede
         // accepts it, as it looks only at the successor and the manifests.
         s.admission = fx::kChainAdmission;
         s.observations = none;
         s.debt = debt;
       },
       ""},

      // The successor rule runs before the verb's own rule.
      {"acknowledge-source with a successor and an admission", "acknowledge-source",
       [](RecoveryRecordSpec& s) {
         // Both the successor and the admission are forbidden for this verb. The successor message
         // is expected because that check stands ahead of the branches for single verbs.
         s.successor = fx::kAdmitSuccessor;
         s.admission = fx::kChainAdmission;
       },
       "recovery verb \"acknowledge-source\" cannot name successor " + fx::kAdmitSuccessor},
      {"acknowledge-source with an admission", "acknowledge-source",
       [](RecoveryRecordSpec& s) { s.admission = fx::kChainAdmission; }, acknowledge},
      {"acknowledge-source with a manifest", "acknowledge-source",
       [&](RecoveryRecordSpec& s) { s.manifests = manifest; }, acknowledge},
      {"acknowledge-source with one debt item", "acknowledge-source", [&](RecoveryRecordSpec& s) { s.debt = debt; },
       acknowledge},
      {"acknowledge-source without observations", "acknowledge-source",
       [&](RecoveryRecordSpec& s) { s.observations = none; }, ""},

      {"refuse-effects binding a manifest", "refuse-effects", [&](RecoveryRecordSpec& s) { s.manifests = manifest; },
       "refuse-effects cannot bind a release manifest"},
      {"refuse-effects with no admission, observation or debt", "refuse-effects",
       [&](RecoveryRecordSpec& s) {
         // Takes away everything the fixture carries beyond the basic members. The record still
         // passes, because the only ban for refuse-effects is on manifests.
         s.admission = "none";
         s.observations = none;
         s.debt = json::List<DebtItem>::Empty();
       },
       ""},

      {"import-effects with manifests but no observations", "import-effects",
       [&](RecoveryRecordSpec& s) { s.observations = none; }, imports},
      {"import-effects with observations but no manifests", "import-effects",
       [&](RecoveryRecordSpec& s) { s.manifests = none; }, imports},
      {"import-effects with neither", "import-effects",
       [&](RecoveryRecordSpec& s) {
         // With both lists empty the message is the same as with one, since either empty list
         // alone fails the rule.
         s.manifests = none;
         s.observations = none;
       },
       imports},
      {"import-effects with no admission and debt", "import-effects",
       [&](RecoveryRecordSpec& s) {
         // Dropping the admission and adding debt changes nothing for import-effects, which judges
         // only the two lists it keeps from the fixture.
         s.admission = "none";
         s.debt = debt;
       },
       ""},

      {"settle-partial without admission", "settle-partial", [](RecoveryRecordSpec& s) { s.admission = "none"; },
       "settle-partial requires the admitted run it terminates"},
      {"settle-partial with manifests, observations and debt", "settle-partial",
       [&](RecoveryRecordSpec& s) {
         // The fixture has all three lists empty; here they are all filled. Settle-partial accepts
         // both, since it tests only the admission.
         s.manifests = manifest;
         s.observations = refs("Observation", 2);
         s.debt = debt;
       },
       ""},
  };
  for (const auto& c : cases) {
    // A new fixture record for each case keeps one mutation from leaking into the next.
    RecoveryRecord r = fx::recoveryRecord(c.verb);
    c.mutate(r.spec);
    // The shape rule is called first on the spec alone. The full record must then give the same
    // message, which holds only while every mutated member stays valid in itself and the shape
    // rule remains the last step of validateRecord.
    EXPECT_EQ(messageOf(validateRecoveryVerbShape(r.spec)), c.want) << c.name;
    // The record's own rules end with the same verdict.
    EXPECT_EQ(messageOf(r.validateRecord()), c.want) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
