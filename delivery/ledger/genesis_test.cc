/*
 * Pins the wire form and the validation rules of the two genesis records, GenesisCandidate and
 * Genesis. One test checks each fixture against hand-held canonical bytes and their digest. The
 * other two feed tables of small edits to a valid fixture and compare the outcome with an exact
 * error text. Because many edits break more than one rule, or sit at a chosen index, the tables
 * also fix the order in which the checks run. A change to a fixture, a message or that order
 * therefore has to be matched here.
 */
#include "delivery/ledger/genesis.h"

#include <gtest/gtest.h>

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

// Canonical bytes and identities worked out with a throwaway python3 script
// (json.dumps with sorted keys and compact separators, then hashlib.sha256).
const std::string kGenesisCandidateBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"GenesisCandidate","spec":{"artifacts":[{"identity":"44444444)"
    R"(44444444444444444444444444444444444444444444444444444444","kind":"TrustedArtifact"},{"identity":"555)"
    R"(5555555555555555555555555555555555555555555555555555555555555","kind":"TrustedArtifact"}],"catalog":)"
    R"({"identity":"1111111111111111111111111111111111111111111111111111111111111111","kind":"RepositoryCat)"
    R"(alog"},"cursors":[{"component":"api","value":"1.4.0"}],"debt":[{"component":"api","description":"pen)"
    R"(ding review","id":"d1","kind":"source"}],"observations":[{"identity":"666666666666666666666666666666)"
    R"(6666666666666666666666666666666666","kind":"Observation"}],"policy":{"identity":"2222222222222222222)"
    R"(222222222222222222222222222222222222222222222","kind":"DeliveryPolicy"},"scope":"prod","source":"1f2)"
    R"(e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c","trustBundle":{"identity":"3333333333333333333333333333333333)"
    R"(333333333333333333333333333333","kind":"TrustBundle"}}})";
// SHA-256 of the exact bytes above, so a new field, another key order or a single extra space
// changes it. Bytes and digest have to be recomputed together, outside the codec, or the test
// would merely agree with itself.
const std::string kGenesisCandidateId = "c6bfd850e31536071581f9c9da164301f5d9acc1da18cf87bcbafcc36a83d014";
// The pieces are cut by width, even inside a word or a digest, and the compiler joins them without
// any separator. Keys are sorted, which puts checkpoint before transition here although validation
// judges transition first.
const std::string kGenesisBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"Genesis","spec":{"candidate":{"identity":"777777777777777777)"
    R"(7777777777777777777777777777777777777777777777","kind":"GenesisCandidate"},"checkpoint":{"identity":)"
    R"("9999999999999999999999999999999999999999999999999999999999999999","kind":"Checkpoint"},"scope":"pro)"
    R"(d","transition":{"identity":"8888888888888888888888888888888888888888888888888888888888888888","kind)"
    R"(":"StateTransition"}}})";
// The candidate reference inside these bytes is a run of sevens, not kGenesisCandidateId, so a
// change to the candidate record does not ripple into this digest.
const std::string kGenesisId = "ea5bed62d4a6b47a83a6043d1cb3c2890a323d2132b742bd543bffc25a308832";

// Being a std::string, it lets an expected message start with a literal and go on with +. Two bare
// literals are pointers and cannot be added.
const std::string q = "\"";
using testsupport::kZeros;


// Fixture, bytes and digest must describe the same record. Editing a fixture value breaks this
// test until both constants of that record are regenerated.
TEST(GenesisRecords, RoundTripThroughTheCodec) {
  expectRoundTrip("candidate", fixture::genesisCandidateFixture(), kGenesisCandidateBytes, kGenesisCandidateId);
  expectRoundTrip("genesis", fixture::genesisFixture(), kGenesisBytes, kGenesisId);
}

// A reference passes through several layers, and the rows tell them apart by message. A catalog of
// kind "Catalog" fails as unsupported because no such record kind is registered, while
// "DeliveryPolicy" is registered and fails only because the catalog role demands
// RepositoryCatalog. Observations have no role check, so mixed kinds pass there.
TEST(GenesisRecords, CandidateRules) {
  using R = GenesisCandidate;
  // Each row holds a label, an edit and the expected message, which is empty when the record must
  // still be accepted. Kind takes part in list order: two observations sharing one digest pass as
  // strictly ascending because DeliveryPolicy sorts before TrustedArtifact.
  expectRules<R>(fixture::genesisCandidateFixture(), {
      {"valid", [](R&) {}, ""},
      {"empty lists",
       [](R& r) {
         // An empty list is still an explicit array and is accepted, unlike the null lists in
         // later rows. The fixture has entries in all four lists, so each has to be emptied here.
         r.spec.artifacts = json::List<RecordRef>::Empty();
         r.spec.observations = json::List<RecordRef>::Empty();
         r.spec.cursors = json::List<CoordinateCursor>::Empty();
         r.spec.debt = json::List<DebtItem>::Empty();
       },
       ""},
      {"apiVersion", [](R& r) { r.apiVersion = "morvak/v1"; },
       "GenesisCandidate apiVersion \"morvak/v1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](R& r) { r.kind = "Genesis"; }, "record kind \"Genesis\" is not \"GenesisCandidate\""},
      {"scope", [](R& r) { r.spec.scope = "prod/eu"; }, "genesis scope \"prod/eu\" is not a canonical identifier"},
      {"catalog unregistered", [](R& r) { r.spec.catalog.kind = "Catalog"; },
       "genesis catalog.kind \"Catalog\" is unsupported" + testsupport::kAcceptedRecordKinds},
      {"catalog identity", [](R& r) { r.spec.catalog.identity = "none"; },
       "genesis catalog.identity \"none\" is not a full nonzero lowercase SHA-256 digest"},
      {"catalog kind", [](R& r) { r.spec.catalog.kind = "DeliveryPolicy"; },
       "genesis catalog must be RepositoryCatalog"},
      {"policy kind", [](R& r) { r.spec.policy.kind = "RepositoryCatalog"; }, "genesis policy must be DeliveryPolicy"},
      {"policy identity", [](R& r) { r.spec.policy.identity = kZeros; },
       "genesis policy.identity " + q + kZeros + q + " is not a full nonzero lowercase SHA-256 digest"},
      {"source", [](R& r) { r.spec.source = ""; }, "genesis source \"\" is not a full nonzero lowercase Git object ID"},
      {"trustBundle identity", [](R& r) { r.spec.trustBundle.identity = ""; },
       "genesis trustBundle.identity \"\" is not a full nonzero lowercase SHA-256 digest"},
      {"trustBundle kind", [](R& r) { r.spec.trustBundle.kind = "TrustTransition"; },
       "genesis trust bundle must be TrustBundle"},
      {"artifacts null", [](R& r) { r.spec.artifacts.SetNull(); }, "genesis artifacts must be an explicit array"},
      // The count comes before any reference is looked at.
      {"1025 artifacts of another kind", [](R& r) { r.spec.artifacts = ascendingRefs("Observation", 1025); },
       "genesis has 1025 artifacts, limit 1024"},
      {"1024 artifacts", [](R& r) { r.spec.artifacts = ascendingRefs("TrustedArtifact", 1024); }, ""},
      {"artifact kind at 2",
       [](R& r) {
         // The fixture has only two artifacts, so a longer list is needed to show that the message
         // reports the real position, 2, and not just the first or last entry.
         r.spec.artifacts = ascendingRefs("TrustedArtifact", 4);
         r.spec.artifacts[2].kind = "Observation";
       },
       "genesis artifacts[2] must be TrustedArtifact"},
      {"artifact unregistered", [](R& r) { r.spec.artifacts[1].kind = "Artifact"; },
       "genesis artifacts[1].kind \"Artifact\" is unsupported" + testsupport::kAcceptedRecordKinds},
      {"artifact identity", [](R& r) { r.spec.artifacts[0].identity = digestOf("4G"); },
       "genesis artifacts[0].identity " + q + digestOf("4G") + q + " is not a full nonzero lowercase SHA-256 digest"},
      // Every reference's kind is judged before the order of the list.
      {"descending with a bad kind",
       [](R& r) {
         // After the swap the digest of fives comes first and that of fours second, so the order
         // breaks at index 1.
         std::swap(r.spec.artifacts[0], r.spec.artifacts[1]);
         // The wrong kind lands on that same index 1. The message names the kind, which shows that
         // the order check had not yet spoken.
         r.spec.artifacts[1].kind = "DeliveryPolicy";
       },
       "genesis artifacts[1] must be TrustedArtifact"},
      {"artifacts descending", [](R& r) { std::swap(r.spec.artifacts[0], r.spec.artifacts[1]); },
       "genesis artifacts is not in strictly ascending canonical order at 1"},
      {"artifact repeated", [](R& r) { r.spec.artifacts[1] = r.spec.artifacts[0]; },
       "genesis artifacts is not in strictly ascending canonical order at 1"},
      {"observations of any kind",
       [](R& r) { r.spec.observations = {{"DeliveryPolicy", digestOf("01")}, {"TrustedArtifact", digestOf("01")}}; },
       ""},
      {"observations null", [](R& r) { r.spec.observations.SetNull(); },
       "genesis observations must be an explicit array"},
      {"artifacts before observations",
       [](R& r) {
         // Both lists are invalid, and the expected text mentions artifacts alone, so the first
         // failure ends validation.
         r.spec.artifacts.SetNull();
         r.spec.observations.SetNull();
       },
       "genesis artifacts must be an explicit array"},
      {"1024 observations", [](R& r) { r.spec.observations = ascendingRefs("Observation", 1024); }, ""},
      {"1025 observations", [](R& r) { r.spec.observations = ascendingRefs("Observation", 1025); },
       "genesis observations has 1025 references, limit 1024"},
      {"observation unregistered", [](R& r) { r.spec.observations[0].kind = "Attestation"; },
       "genesis observations[0].kind \"Attestation\" is unsupported" + testsupport::kAcceptedRecordKinds},
      {"observations descending", [](R& r) { r.spec.observations.push_back({"Admission", digestOf("01")}); },
       "genesis observations is not in strictly ascending canonical order at 1"},
      {"cursors null", [](R& r) { r.spec.cursors.SetNull(); }, "genesis cursors must be an explicit array"},
      {"debt null", [](R& r) { r.spec.debt.SetNull(); }, "genesis debt must be an explicit array"},
      {"cursors before debt",
       [](R& r) {
         // Same technique for the last two lists: cursors must be reported ahead of debt.
         r.spec.cursors.SetNull();
         r.spec.debt.SetNull();
       },
       "genesis cursors must be an explicit array"},
      // Their members wait for the import.
      {"cursors repeat a component",
       [](R& r) { r.spec.cursors = {CoordinateCursor{"api", "1"}, CoordinateCursor{"api", " bad "}}; }, ""},
      {"debt out of order",
       [](R& r) { r.spec.debt = {DebtItem{"z", "", "nope", ""}, DebtItem{"a", "api", "source", "x"}}; }, ""},
  });
}

// Genesis shares the wording of scope and reference errors with the candidate, but holds three
// single references and no lists, so count and order rules do not arise.
TEST(GenesisRecords, GenesisRules) {
  using R = Genesis;
  expectRules<R>(fixture::genesisFixture(), {
      {"valid", [](R&) {}, ""},
      {"apiVersion", [](R& r) { r.apiVersion = ""; },
       "Genesis apiVersion \"\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](R& r) { r.kind = "GenesisCandidate"; }, "record kind \"GenesisCandidate\" is not \"Genesis\""},
      {"scope", [](R& r) { r.spec.scope = ""; }, "genesis scope \"\" is not a canonical identifier"},
      {"candidate unregistered", [](R& r) { r.spec.candidate.kind = "Candidate"; },
       "genesis candidate.kind \"Candidate\" is unsupported" + testsupport::kAcceptedRecordKinds},
      {"candidate kind", [](R& r) { r.spec.candidate.kind = "Genesis"; },
       "genesis candidate must be GenesisCandidate"},
      {"transition identity", [](R& r) { r.spec.transition.identity = "genesis"; },
       "genesis transition.identity \"genesis\" is not a full nonzero lowercase SHA-256 digest"},
      {"transition kind", [](R& r) { r.spec.transition.kind = "TrustTransition"; },
       "genesis transition must be StateTransition"},
      {"checkpoint a snapshot", [](R& r) { r.spec.checkpoint.kind = "StateSnapshot"; },
       "genesis checkpoint must be Checkpoint"},
      {"checkpoint identity", [](R& r) { r.spec.checkpoint.identity = kZeros; },
       "genesis checkpoint.identity " + q + kZeros + q + " is not a full nonzero lowercase SHA-256 digest"},
      {"transition before checkpoint",
       [](R& r) {
         // The two kinds are exchanged, which makes both references wrong while each kind stays a
         // registered one. If checkpoint were judged first, the text would be "genesis checkpoint
         // must be Checkpoint" instead.
         r.spec.transition.kind = "Checkpoint";
         r.spec.checkpoint.kind = "StateTransition";
       },
       "genesis transition must be StateTransition"},
  });
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
