// `worker verify-ticket`, run as the built program, with attestations made
// by the real-key custody signer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/ledger/runs.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "platform/sha256.h"
#include "testsupport/morvak_program.h"
#include "testsupport/run_records_fixture.h"
#include "testsupport/signer_keys.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "testsupport/trust_files.h"
#include "testsupport/trust_fixture.h"

namespace morvak::testsupport {
namespace {
namespace MORVAK_TEST_UNIT {

using delivery::fixture::digestOf;

// Compared whole where a case expects bare usage and as a prefix where help follows, so it must
// match the program's line up to and including the newline.
constexpr char kTicketUsage[] = "usage: morvak worker verify-ticket <ticket> <bundle> <attestation>...\n";

// A bundle of scope "prod" whose active epoch holds a controller and a
// planner key, after a retained epoch with a controller key of its own.
struct Tickets {
  // Members are initialised in this order and lean on those above them: the keys are written into
  // dir, and the epochs are built from the keys.
  TempDir dir;
  SignerKey oldController = WriteSignerKey(dir, "old-controller");
  SignerKey controller = WriteSignerKey(dir, "controller");
  SignerKey planner = WriteSignerKey(dir, "planner");
  delivery::TrustEpoch retained =
      delivery::fixture::epochOf("genesis", "retained", {TrustKeyOf(oldController, "controller")});
  // Takes retained.epoch as its first argument, so the retained epoch has to be complete before
  // this one is built.
  delivery::TrustEpoch active = delivery::fixture::epochOf(
      retained.epoch, "active", {TrustKeyOf(controller, "controller"), TrustKeyOf(planner, "planner")});
  std::string bundle;

  Tickets() {
    const auto b = delivery::fixture::bundleOf({retained, active});
    auto encoded = delivery::EncodeRecord(&b);
    // EXPECT and not ASSERT, since a fatal assertion returns from the enclosing function in a way
    // a constructor does not allow.
    EXPECT_TRUE(encoded.has_value()) << encoded.error().message();
    dir.File("bundle.json", encoded->bytes);
    bundle = dir.at("bundle.json");
  }

  // The record's canonical bytes under rel; gives its identity.
  std::string write(const std::string& rel, const delivery::Record& record) {
    auto encoded = delivery::EncodeRecord(&record);
    EXPECT_TRUE(encoded.has_value()) << rel << ": " << encoded.error().message();
    dir.File(rel, encoded->bytes);
    // A record is named by the SHA-256 of its encoded bytes, which is the value the program must
    // report as the ticket's identity.
    return Sha256Hex(encoded->bytes);
  }
  // An attestation of kind/identity by key in epoch as role, under rel.
  std::string attest(const std::string& rel, const SignerKey& key, const delivery::TrustEpoch& epoch,
                     const std::string& role, const std::string& kind, const std::string& identity) {
    // Signs whatever kind and identity it is told without looking at a written record, which lets
    // a case attest a digest that no file here has.
    const auto a = SignThrough(key, epoch.epoch, TrustKeyOf(key, role).keyId, {kind, identity}, role);
    dir.File(rel, *delivery::EncodeAttestation(a));
    return dir.at(rel);
  }
};

// Everything a ticket reports but its identity, permissions, predicates and
// timeout, as the fixture ticket fills them.
std::string fixtureMembers() {
  // The members left out are the ones the cases vary. The pieces are joined in the order the
  // answer prints them, because the whole output line is compared as text.
  return "\"run\":\"" + digestOf("c3") +
         "\",\"stage\":\"api/deploy\",\"fence\":2,\"action\":\"deploy\",\"provider\":\"kubernetes\","
         "\"executor\":\"sha256:" +
         digestOf("a7") + "\",\"credentialClass\":\"deployer\",\"sourceTree\":\"" + delivery::fixture::kRunTree +
         "\",\"inputDigest\":\"188eebba6c26349b3c080f146f1e6a0eb1751658d9d6c04e4b0ed2ae108b5eec\","
         "\"effectEnvelope\":\"" +
         digestOf("28") + "\"";
}

// Runs the verb on two tickets that differ in grants, predicates, timeout and signers, and
// compares the exact line printed.
TEST(WorkerVerifyTicket, TheAuthorityATicketGrants) {
  Tickets t;
  auto twoGrants = delivery::fixture::stageTicketFixture();
  twoGrants.spec.permissions = {delivery::PermissionGrant{"kubernetes/prod/api", {"apply", "get"}},
                                delivery::PermissionGrant{"kubernetes/prod/web", {"apply"}}};
  const std::string twoGrantsId = t.write("two-grants.json", twoGrants);

  // Both lists are explicitly empty, so the answer has to show [] for the permissions and 0 for
  // the predicates; 86400 seconds is the largest timeout the verb's help admits.
  auto bare = delivery::fixture::stageTicketFixture();
  bare.spec.permissions = json::List<delivery::PermissionGrant>::Empty();
  bare.spec.predicates = json::List<delivery::RecordRef>::Empty();
  bare.spec.timeoutSeconds = 86400;
  const std::string bareId = t.write("bare.json", bare);

  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string answer;
  };
  // The second case lists the planner's attestation first: it must be accepted as a companion,
  // while the retained epoch's controller supplies the attestation the ticket cannot do without.
  const Case cases[] = {
      {"two grants, prefix by prefix and verb by verb",
       {t.dir.at("two-grants.json"), t.bundle,
        t.attest("two.att", t.controller, t.active, "controller", "StageTicket", twoGrantsId)},
       "{\"ticket\":\"" + twoGrantsId + "\"," + fixtureMembers() +
           ",\"permissions\":[\"kubernetes/prod/api:apply\",\"kubernetes/prod/api:get\","
           "\"kubernetes/prod/web:apply\"],\"predicates\":1,\"timeoutSeconds\":900}\n"},
      {"no grant and no predicate, attested in the retained epoch and by a planner beside the controller",
       {t.dir.at("bare.json"), t.bundle,
        t.attest("bare-planner.att", t.planner, t.active, "planner", "StageTicket", bareId),
        t.attest("bare-old.att", t.oldController, t.retained, "controller", "StageTicket", bareId)},
       "{\"ticket\":\"" + bareId + "\"," + fixtureMembers() +
           ",\"permissions\":[],\"predicates\":0,\"timeoutSeconds\":86400}\n"},
  };
  for (const auto& c : cases) {
    const MorvakRun r = RunMorvak(Words({{"worker", "verify-ticket"}, c.words}));
    EXPECT_EQ(r.exit, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, c.answer) << c.name;
  }
}

// Walks the ways the verb fails: too few words, unreadable files, a record of the wrong kind,
// attestations that do not suffice and a record that does not decode, with exit 2 for usage and 1
// for the rest.
TEST(WorkerVerifyTicket, Refusals) {
  Tickets t;
  const auto ticket = delivery::fixture::stageTicketFixture();
  const std::string ticketId = t.write("ticket.json", ticket);
  const std::string byController = t.attest("ticket.att", t.controller, t.active, "controller", "StageTicket", ticketId);
  const std::string byPlanner = t.attest("planner.att", t.planner, t.active, "planner", "StageTicket", ticketId);
  // Has the length of a SHA-256 in hexadecimal, so it has the form of an identity but is not that
  // of a record written here.
  const std::string elsewhere(64, 'e');
  const std::string overAnother =
      t.attest("elsewhere.att", t.controller, t.active, "controller", "StageTicket", elsewhere);

  // A run attested as its kind requires: refused for its kind all the same.
  const std::string runId = t.write("run.json", delivery::fixture::deliveryRunFixture());
  // Signed by the controller in the active epoch, so the signature gives no ground to refuse the
  // run and only its kind is left.
  const std::string runAttested = t.attest("run.att", t.controller, t.active, "controller", "DeliveryRun", runId);

  // The ticket's own rules hold on decode: the same canonical form with a
  // fence that no longer equals the attempt.
  std::string stale = ReadFileOrDie(t.dir.at("ticket.json"));
  const auto at = stale.find("\"fence\":2");
  // Stops the test if the fixture no longer holds this text; the replace below needs a valid
  // position.
  ASSERT_NE(at, std::string::npos);
  // 9 is the length of "fence":2, so only the digit changes and the attempt stays 2.
  stale.replace(at, 9, "\"fence\":3");
  t.dir.File("stale.json", stale);

  const std::string path = t.dir.at("ticket.json");
  // Messages count attestations from 0: byController is 0 and overAnother, given second, is
  // attestation 1. That one refuses the ticket although the first is good. The stale ticket fails
  // on decoding, before it can matter that its attestation covers the unchanged bytes.
  const RefusalCase cases[] = {
      {"no word", {}, 2, kTicketUsage},
      {"no attestation", {path, t.bundle}, 2, kTicketUsage},
      {"-h names a file", {"-h", t.bundle, byController}, 1, "REFUSING: reading -h: "},
      {"a delivery run that would verify", {t.dir.at("run.json"), t.bundle, runAttested}, 1,
       "REFUSING: this is a DeliveryRun, not a stage ticket\n"},
      {"every file is read before the kind is tested", {t.dir.at("run.json"), t.bundle, byController, t.dir.at("absent")},
       1, "REFUSING: reading " + t.dir.at("absent") + ": "},
      {"attested only by a planner", {path, t.bundle, byPlanner}, 1,
       "REFUSING: this ticket is not attested by the controller: record StageTicket/" + ticketId +
           " has no verified controller attestation\n"},
      {"a controller attestation over another record", {path, t.bundle, byController, overAnother}, 1,
       "REFUSING: this ticket is not attested by the controller: attestation 1: attestation covers StageTicket/" +
           elsewhere + ", not StageTicket/" + ticketId + "\n"},
      {"the bundle of another kind", {path, t.dir.at("ticket.json"), byController}, 1,
       "REFUSING: the trust bundle is a StageTicket\n"},
      {"a fence that is not the attempt", {t.dir.at("stale.json"), t.bundle, byController}, 1,
       "REFUSING: this is not an admissible record: stage ticket attempt 2 does not equal fence 3\n"},
  };
  ExpectRefusals({"worker", "verify-ticket"}, cases);
}

// A help word in place of the three files gets the usage line and one
// paragraph of what the verb proves and what a provider must check besides;
// beside another word it is the usage fault it always was.
TEST(WorkerVerifyTicket, HelpSaysWhatItProvesAndWhatItLeaves) {
  // Each spelling stands alone here, the one position in which the verb takes it as a request for
  // help.
  for (const std::string help : {"-h", "-help", "--help"}) {
    const MorvakRun r = RunMorvak({"worker", "verify-ticket", help});
    // Help is answered as a usage fault: exit 2, the text on the error stream and nothing on the
    // output.
    EXPECT_EQ(r.exit, 2) << help;
    EXPECT_EQ(r.out, "") << help;
    ASSERT_TRUE(r.err.starts_with(kTicketUsage)) << help << ": " << r.err;
    // Through a string_view the length leaves out the array's closing NUL, so the cut falls right
    // after the usage line.
    const std::string paragraph = r.err.substr(std::string_view(kTicketUsage).size());
    EXPECT_TRUE(paragraph.starts_with("Proves that <ticket> is a StageTicket record")) << paragraph;
    EXPECT_TRUE(paragraph.ends_with(".\n")) << paragraph;
    EXPECT_EQ(paragraph.find("\n\n"), std::string::npos) << "one paragraph: " << paragraph;
    // Spot checks for both halves of the text: what is proved, such as inputDigest, and what is
    // left to the provider, such as DeliveryRun and executorArtifact.
    for (const std::string said : {"inputDigest", "controller", "reads no store", "DeliveryRun", "executorArtifact"}) {
      EXPECT_NE(paragraph.find(said), std::string::npos) << said;
    }
  }
  // Two words are neither the lone help word nor enough for the three files, so the plain usage
  // line comes back with no paragraph after it.
  const MorvakRun two = RunMorvak({"worker", "verify-ticket", "--help", "x"});
  EXPECT_EQ(two.exit, 2);
  EXPECT_EQ(two.err, kTicketUsage);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
