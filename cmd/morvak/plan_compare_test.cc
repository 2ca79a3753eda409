// `plan compare`, run as the built program over a plan, a trust bundle and
// observer answers attested here with the fixture's keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "delivery/compiler/plan.h"
#include "delivery/ledger/observation.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "testsupport/morvak_program.h"
#include "testsupport/plan_record_fixture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/trust_files.h"
#include "testsupport/trust_fixture.h"

namespace morvak::testsupport {
namespace {
namespace MORVAK_TEST_UNIT {

using delivery::fixture::SeedTrust;

// Expected whole when a stray positional argument is given; a missing option gets its own "is
// required" line instead.
constexpr char kCompareUsage[] = "usage: morvak plan compare --plan FILE --bundle FILE [--observation FILE]...\n";

// Only the resource and the check vary. Refusals relies on observations of two different resources
// having different identities.
delivery::Observation observationOf(const std::string& resource, const std::string& check = "branch-head") {
  delivery::Observation o;
  o.apiVersion = "morvak/v1alpha2";
  o.kind = "Observation";
  o.spec.observer = "forge";
  o.spec.resource = resource;
  o.spec.check = check;
  o.spec.value.name = check;
  o.spec.value.type = "git-object";
  // Forty hex digits, the length of a SHA-1 Git object name, to suit the type set above.
  o.spec.value.value = std::string(40, 'a');
  o.spec.freshness = "live-read";
  o.spec.observedAt = "2026-03-01T09:05:07Z";
  o.spec.evidence = std::string(64, 'e');
  return o;
}

// A plan of two stages whose effects name "svc:a" (build) and "svc:a" and
// "svc:b" (deploy), a plan without effects, and a bundle with an active, a
// retained and a revoked epoch.
struct Files {
  TempDir dir;
  // Both roles get keys so that Refusals can sign an observation validly as a planner and still
  // see it refused.
  SeedTrust trust{{"observer", "planner"}};
  // Kept from encoding, because the expected planIdentity of each verdict is built from them.
  std::string planId;
  std::string quietId;

  Files() {
    auto plan = delivery::fixture::richPlan();
    // The effects of the fixture's first two stages are replaced, while the stage ids stay the
    // fixture's; effectsJSON spells those ids out and depends on them.
    plan.spec.stages[0].effects = {{"create", "svc:a", "makes a"}};
    plan.spec.stages[1].effects = {{"update", "svc:a", "changes a"}, {"destroy", "svc:b", "removes b"}};
    // The blast radius names the same resources as the effects above, grouped by kind. Keep the
    // two in step when an effect changes.
    plan.spec.blastRadius.creates = {"svc:a"};
    plan.spec.blastRadius.updates = {"svc:a"};
    plan.spec.blastRadius.destroys = {"svc:b"};
    const auto encoded = delivery::EncodeRecord(&plan);
    EXPECT_TRUE(encoded) << encoded.error().message();
    // EXPECT_TRUE records a failure but lets the constructor go on, so the result is tested again
    // before it is dereferenced.
    if (encoded) {
      dir.File("plan.json", encoded->bytes);
      planId = encoded->identity;
    }
    // Serves the case where there is nothing to match, so that even an admitted observation falls
    // outside the plan.
    const auto quiet = delivery::fixture::minimalPlan();
    const auto quietEncoded = delivery::EncodeRecord(&quiet);
    dir.File("quiet.json", quietEncoded->bytes);
    quietId = quietEncoded->identity;
    dir.File("bundle.json", delivery::EncodeRecord(&trust.bundle)->bytes);
  }
  std::string path(const std::string& rel) const { return dir.at(rel); }

  // Writes an observer answer for the observation, attested as role in
  // epoch with the key of seed b, over the payload identity (the
  // observation's own unless given); gives its path.
  std::string answer(const std::string& name, const delivery::Observation& o, const std::string& role,
                     const std::string& epoch, char b, std::string identity = "") {
    // Passing the identity of another observation yields an answer whose attestation does not
    // cover the observation beside it, which is how covers.answer is made.
    if (identity.empty()) identity = *delivery::RecordIdentityOf(o);
    const auto attestation = delivery::fixture::attest({"Observation", identity}, role, epoch, b);
    const auto bytes = delivery::EncodeObserverAnswer(o, attestation);
    EXPECT_TRUE(bytes) << name << ": " << bytes.error().message();
    // After an encoding failure, already recorded above, an empty file is written so that the test
    // can carry on.
    dir.File(name, bytes.value_or(""));
    return path(name);
  }
  // The plain good answer: observer role, active epoch and the key that belongs to both. Cases
  // that need a fault call answer directly and change one of these.
  std::string observed(const std::string& name, const std::string& resource) {
    return answer(name, observationOf(resource), "observer", trust.active.epoch, SeedTrust::activeSeed("observer"));
  }
  // Builds the words without running anything. The plan is a name inside the temporary directory,
  // but observations are passed through as given, so callers supply full paths or, in one case, an
  // empty string.
  std::vector<std::string> compare(const std::vector<std::string>& observations,
                                   const std::string& plan = "plan.json") const {
    std::vector<std::string> words = {"plan", "compare", "--plan", path(plan), "--bundle", path("bundle.json")};
    for (const auto& o : observations) {
      words.push_back("--observation");
      words.push_back(o);
    }
    return words;
  }
};

// The flag a sets two rows, since one observation of svc:a matches both the create in the build
// stage and the update in the deploy stage. effectsJSON(true, false) therefore reads true, true,
// false.
std::string effectsJSON(bool a, bool b) {
  const std::string ma = a ? "true" : "false";
  const std::string mb = b ? "true" : "false";
  return R"([{"stage":"api/build","kind":"create","resource":"svc:a","matched":)" + ma +
         R"(},{"stage":"api/deploy","kind":"update","resource":"svc:a","matched":)" + ma +
         R"(},{"stage":"api/deploy","kind":"destroy","resource":"svc:b","matched":)" + mb + "}]";
}
// The observer and check are the ones observationOf fills in by default, so this fits only
// observations built without a check of their own.
std::string observationJSON(const std::string& resource, bool matched) {
  return R"({"observer":"forge","resource":")" + resource + R"(","check":"branch-head","matched":)" +
         (matched ? "true" : "false") + "}";
}

// The whole of stdout is compared, which pins the order of rows and fields as well as the counts
// and the verdict.
TEST(PlanCompare, Verdicts) {
  Files f;
  const std::string a = f.observed("a.answer", "svc:a");
  // Two near misses: folding letter case would match SVC:a to svc:a, and matching by prefix would
  // match svc:b/x to svc:b. Both must stay unmatched.
  const std::string upper = f.observed("upper.answer", "SVC:a");
  const std::string longer = f.observed("longer.answer", "svc:b/x");
  // Signed with the retained epoch's own key. It must be admitted, in contrast to the revoked
  // epoch in Refusals.
  const std::string retained = f.answer("retained.answer", observationOf("svc:b"), "observer",
                                        f.trust.retained.epoch, SeedTrust::retainedSeed("observer"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string out;
  };
  // Shared by the cases over plan.json; the plan without effects has another identity and spells
  // out its own opening.
  const std::string id = R"({"planIdentity":")" + f.planId + R"(","effects":)";
  // In the mixed case, svc:a matches two of the three effects and leaves svc:b, so
  // unmatchedEffects is 1. SVC:a and svc:b/x match nothing, so unmatchedObservations is 2 and the
  // exit code is 1. The rows keep the order of the command line.
  const Case cases[] = {
      {"no observation: every effect unmatched, clean", f.compare({}), 0,
       id + effectsJSON(false, false) +
           R"(,"observations":[],"unmatchedEffects":3,"unmatchedObservations":0,"verdict":"clean"})"},
      {"one observation matches the effects of two stages; the same file twice", f.compare({a, a}), 0,
       id + effectsJSON(true, false) + R"(,"observations":[)" + observationJSON("svc:a", true) + "," +
           observationJSON("svc:a", true) +
           R"(],"unmatchedEffects":1,"unmatchedObservations":0,"verdict":"clean"})"},
      {"an observation from a retained epoch", f.compare({a, retained}), 0,
       id + effectsJSON(true, true) + R"(,"observations":[)" + observationJSON("svc:a", true) + "," +
           observationJSON("svc:b", true) +
           R"(],"unmatchedEffects":0,"unmatchedObservations":0,"verdict":"clean"})"},
      {"letter case and a longer path do not match", f.compare({upper, a, longer}), 1,
       id + effectsJSON(true, false) + R"(,"observations":[)" + observationJSON("SVC:a", false) + "," +
           observationJSON("svc:a", true) + "," + observationJSON("svc:b/x", false) +
           R"(],"unmatchedEffects":1,"unmatchedObservations":2,"verdict":"outside-plan"})"},
      {"a plan without effects", f.compare({a}, "quiet.json"), 1,
       R"({"planIdentity":")" + f.quietId + R"(","effects":[],"observations":[)" + observationJSON("svc:a", false) +
           R"(],"unmatchedEffects":0,"unmatchedObservations":1,"verdict":"outside-plan"})"},
  };
  for (const Case& c : cases) {
    const MorvakRun r = RunMorvak(c.args);
    EXPECT_EQ(r.exit, c.exit) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out + "\n") << c.name;
    // An "outside-plan" verdict exits 1 just as a refusal does; the full answer on stdout and the
    // silent stderr tell them apart.
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// The cases follow the order of checks in planCompare: options, then the plan, the bundle and the
// answers. A good answer placed before a bad one shows that a later refusal still discards the
// whole comparison.
TEST(PlanCompare, Refusals) {
  Files f;
  // Readable but incomplete JSON, so the failure comes from decoding and not from reading. It
  // stands in for the plan in one case and for the bundle in another.
  f.dir.File("garbage.json", "{");
  f.dir.File("empty.answer", "");
  const std::string good = f.observed("good.answer", "svc:a");
  const auto other = observationOf("svc:other");
  // The observation is of svc:a, which the plan does name, so the epoch is the only ground for
  // refusing it.
  const std::string revoked = f.answer("revoked.answer", observationOf("svc:a"), "observer",
                                       f.trust.revoked.epoch, SeedTrust::kRevokedSeed);
  // The key, the role and the epoch agree, so the signature verifies and the refusal has to come
  // from the role check in admitted.
  const std::string planner = f.answer("planner.answer", observationOf("svc:a"), "planner", f.trust.active.epoch,
                                       SeedTrust::activeSeed("planner"));
  // The answer holds an observation of svc:a while the signature covers the identity of svc:other.
  // The verifier sees the mismatch because admitted computes the identity from the observation it
  // decoded.
  const std::string covers = f.answer("covers.answer", observationOf("svc:a"), "observer", f.trust.active.epoch,
                                      SeedTrust::activeSeed("observer"), *delivery::RecordIdentityOf(other));
  const std::string notVerify = "REFUSING: the observation in ";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string err;  // whole, or up to another part's cause when it does not end in a line feed
  };
  // An empty --plan= counts as a missing option, whereas an empty --observation value is kept as a
  // path, so its message has nothing between "reading" and the colon. The empty answer is refused
  // on its size, 0 being below the minimum of 1 byte.
  const Case cases[] = {
      {"an option it does not define", Words({f.compare({}), {"--trust", "x"}}), 2, ""},
      {"a positional plan", {"plan", "compare", "--bundle", f.path("bundle.json"), f.path("plan.json")}, 2, kCompareUsage},
      {"no plan", {"plan", "compare", "--bundle", f.path("bundle.json")}, 2, "usage: --plan is required\n"},
      {"no bundle, no plan: the plan is named", {"plan", "compare", "--plan="}, 2, "usage: --plan is required\n"},
      {"no bundle", {"plan", "compare", "--plan", f.path("plan.json")}, 2, "usage: --bundle is required\n"},
      {"a plan that cannot be read", f.compare({}, "none.json"), 1, "REFUSING: reading " + f.path("none.json") + ": "},
      {"a plan that is no record", f.compare({}, "garbage.json"), 1, "REFUSING: decoding plan: "},
      {"a bundle given as the plan", f.compare({}, "bundle.json"), 1,
       "REFUSING: this is a TrustBundle, not a delivery plan\n"},
      {"a bundle that cannot be read",
       {"plan", "compare", "--plan", f.path("plan.json"), "--bundle", f.path("none.json")}, 1,
       "REFUSING: reading " + f.path("none.json") + ": "},
      {"a bundle that is no record",
       {"plan", "compare", "--plan", f.path("plan.json"), "--bundle", f.path("garbage.json")}, 1,
       "REFUSING: decoding trust bundle: "},
      {"a plan given as the bundle",
       {"plan", "compare", "--plan", f.path("plan.json"), "--bundle", f.path("plan.json")}, 1,
       "REFUSING: expected a TrustBundle, got DeliveryPlan\n"},
      {"an answer that cannot be read, after a good one", f.compare({good, f.path("none.answer")}), 1,
       "REFUSING: reading " + f.path("none.answer") + ": "},
      {"an empty repeated value names the empty path", f.compare({""}), 1, "REFUSING: reading : "},
      {"an empty answer", f.compare({f.path("empty.answer")}), 1,
       "REFUSING: decoding " + f.path("empty.answer") +
           ": observer answer size 0 is outside 1..1048576 bytes\n"},
      {"a plan given as an answer", f.compare({f.path("plan.json")}), 1,
       "REFUSING: this is a delivery plan, not an observer answer: decoding " + f.path("plan.json") +
           ": decoding observer answer: "},
      {"a revoked epoch refuses the whole comparison", f.compare({good, revoked}), 1,
       notVerify + revoked + " does not verify: attestation epoch " + f.trust.revoked.epoch + " is revoked\n"},
      {"a planner's verifying signature", f.compare({planner}), 1,
       notVerify + planner + " does not verify: the attestation is signed as \"planner\", not as \"observer\"\n"},
      {"an attestation of another observation", f.compare({covers}), 1,
       notVerify + covers + " does not verify: attestation covers Observation/" +
           *delivery::RecordIdentityOf(other) + ", not Observation/"},
  };
  for (const Case& c : cases) {
    const MorvakRun r = RunMorvak(c.args);
    // An empty err marks the undefined option: only the exit code, the silent stdout and the
    // mention of the command are checked, not the wording.
    if (c.err.empty()) {
      EXPECT_EQ(r.exit, 2) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_NE(r.err.find("plan compare"), std::string::npos) << c.name << ": " << r.err;
    } else {
      ExpectRefusal(r, c.exit, c.err, c.name);
    }
  }
}

// The help names the file --observation takes, and the attestation alone
// that `observation attest` writes is refused as no observer answer.
TEST(PlanCompare, TheObservationIsAnObserverAnswer) {
  Files f;
  const auto o = observationOf("svc:a");
  // The attestation is a valid one for this observation, so the refusal below is about the kind of
  // document and not about the signature.
  const auto attestation = delivery::fixture::attest({"Observation", *delivery::RecordIdentityOf(o)}, "observer",
                                                     f.trust.active.epoch, SeedTrust::activeSeed("observer"));
  f.dir.File("alone.json", delivery::EncodeAttestation(attestation).value());
  const MorvakRun alone = RunMorvak(f.compare({f.path("alone.json")}));
  ExpectRefusal(alone, 1,
                "REFUSING: this is an attestation, not an observer answer: decoding " + f.path("alone.json") +
                    ": decoding observer answer: ",
                "an attestation alone");

  // Asking for help ends like a usage error, with the text on stderr and exit code 2. The expected
  // description repeats the one planCompare gives to its option set, so the two must change
  // together.
  const MorvakRun help = RunMorvak({"plan", "compare", "--help"});
  EXPECT_EQ(help.exit, 2);
  EXPECT_NE(help.err.find("  --observation FILE\n    \tan observer answer file, as `observation observe` writes it "
                          "(not the attestation alone that `observation attest` writes), repeatable\n"),
            std::string::npos)
      << help.err;
}

TEST(PlanCompare, AFailedAnswerWriteIsReported) {
  Files f;
  // On Linux this device opens normally and then fails writes with ENOSPC, so the program starts
  // with a usable stdout and fails only when it writes the answer.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  // ASSERT rather than EXPECT, since without the descriptor there is no failing stdout to test.
  ASSERT_GE(full, 0);
  // With no observations the verdict is "clean" and the exit code would be 0, so the 1 expected
  // below can come only from the failed write.
  const auto r = RunMorvakDirect(
      {"plan", "compare", "--plan", f.path("plan.json"), "--bundle", f.path("bundle.json")},
      {.addressSpace = std::nullopt, .stdoutFd = full});
  ::close(full);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "could not render the answer: write /dev/stdout: No space left on device\n");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
