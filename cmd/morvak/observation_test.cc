// `observation observe` and `observation attest`, run as the built program
// against a scripted Forgejo API and Debian's docker-registry, signed by the
// real-key custody signer, which writes down the environment it was given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/compiler/plan.h"
#include "delivery/ledger/observation.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "platform/sha256.h"
#include "testsupport/morvak_program.h"
#include "testsupport/plan_record_fixture.h"
#include "testsupport/registry_peer.h"
#include "testsupport/scripted_http_server.h"
#include "testsupport/signer_keys.h"
#include "testsupport/temp_dir.h"
#include "testsupport/trust_files.h"
#include "testsupport/trust_fixture.h"

namespace morvak::testsupport {
namespace {
namespace MORVAK_TEST_UNIT {

using delivery::fixture::SeedTrust;

const std::string kBranchSha(40, 'a');
const std::string kPullSha(40, 'b');
const std::string kStatusSha(40, 'c');
const std::string kBranchBody = R"({"name":"main","commit":{"id":")" + kBranchSha + R"(","message":"m"}})";
const std::string kReleaseBody = R"({"name":"release/1.0","commit":{"id":")" + kBranchSha + R"("}})";
const std::string kPullBody = R"({"number":7,"head":{"sha":")" + kPullSha + R"("}})";
const std::string kStatusBody = R"({"state":"success","sha":")" + kStatusSha + R"("})";

// 2026-03-01T09:05:07Z and most of a second more.
constexpr char kMoment[] = "1772355907.999999999";
constexpr char kMomentText[] = "2026-03-01T09:05:07Z";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program with its time of day held at moment.
MorvakRun RunAt(const std::string& moment, const std::vector<std::string>& args, std::vector<std::string> env) {
  ProcessSpec spec;
  spec.program = MORVAK_FIXED_CLOCK_VALUE;
  spec.args = {moment};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = std::move(env);
  return RunMorvakSpec(spec);
}

// A Forgejo API that knows one repository, acme/shop, and a trust bundle
// whose active observer key the custody signer holds.
struct World {
  TempDir dir;
  SeedTrust trust{{"observer", "planner"}};
  std::string observerSeed = delivery::fixture::seed(SeedTrust::activeSeed("observer"));
  SignerKey observerKey = WriteSignerKey(dir, "observer", observerSeed);
  SignerKey wrongKey = WriteSignerKey(dir, "wrong");
  std::string observerId = delivery::fixture::keyFromSeed(SeedTrust::activeSeed("observer"), "observer").keyId;
  std::string plannerId = delivery::fixture::keyFromSeed(SeedTrust::activeSeed("planner"), "planner").keyId;
  std::string envFile = dir.at("signer.env");
  // Writes the environment it was started with to envFile, then signs.
  std::string envSigner = WriteScript(dir, "env-signer",
                                      "/usr/bin/tr '\\000' '\\n' < /proc/$$/environ > " + ShellQuote(envFile) +
                                          "\nexec " + ShellQuote(KeySignerPath()) + " " +
                                          ShellQuote(observerKey.privateKeyPath));
  std::string failingSigner = WriteScript(dir, "failing-signer", "echo no key here >&2\nexit 3");
  SpySigner spy = WriteSpySigner(dir, "spy-signer", observerKey);
  ScriptedHTTPServer forge{[](std::size_t, std::string_view head) {
    const std::string line = RequestLine(head);
    if (line == "GET /api/v1/repos/acme/shop/branches/main HTTP/1.1") return ScriptedAnswer::Json(200, kBranchBody);
    if (line == "GET /api/v1/repos/acme/shop/branches/release%2F1.0 HTTP/1.1") {
      return ScriptedAnswer::Json(200, kReleaseBody);
    }
    if (line == "GET /api/v1/repos/acme/shop/pulls/7 HTTP/1.1") return ScriptedAnswer::Json(200, kPullBody);
    if (line == "GET /api/v1/repos/acme/shop/commits/" + kStatusSha + "/status HTTP/1.1") {
      return ScriptedAnswer::Json(200, kStatusBody);
    }
    return ScriptedAnswer::Json(404, R"({"message":"not found"})");
  }};

  World() {
    dir.File("bundle.json", delivery::EncodeRecord(&trust.bundle)->bytes);
    const auto plan = delivery::fixture::minimalPlan();
    dir.File("plan.json", delivery::EncodeRecord(&plan)->bytes);
  }
  std::string path(const std::string& rel) const { return dir.at(rel); }
  const std::string& epoch() const { return trust.active.epoch; }

  // Every option given; later words override earlier ones.
  std::vector<std::string> observe(const std::vector<std::string>& positional,
                                   const std::vector<std::string>& overrides = {}) const {
    std::vector<std::string> words = {"observation", "observe", "--kind", "forgejo", "--observer", "forge",
                                      "--api-base", forge.base() + "/api/v1", "--token-env", "FORGE_TOKEN",
                                      "--bundle", path("bundle.json"), "--epoch", epoch(), "--key-id", observerId,
                                      "--signer", envSigner};
    words.insert(words.end(), overrides.begin(), overrides.end());
    words.insert(words.end(), positional.begin(), positional.end());
    return words;
  }
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"TMPDIR=" + dir.path(), "FORGE_TOKEN=tok-1", "HOME=/home/obs",
                                  "PATH=/usr/bin:/bin", "SECRET_OTHER=s"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
};

// The canonical bytes of an observation this verb makes, written out.
std::string ObservationBytes(const std::string& check, const std::string& evidence, const std::string& observedAt,
                             const std::string& resource, const std::string& type, const std::string& value) {
  return R"({"apiVersion":"morvak/v1alpha2","kind":"Observation","spec":{"check":")" + check +
         R"(","evidence":")" + evidence + R"(","freshness":"live-read","observedAt":")" + observedAt +
         R"(","observer":"forge","resource":")" + resource + R"(","value":{"items":null,"name":")" + check +
         R"(","secret":null,"type":")" + type + R"(","value":")" + value + R"("}}})";
}

TEST(ObservationObserve, BranchHeadEnvelopeSignedUnderAMinimalEnvironment) {
  World w;
  const MorvakRun r = RunAt(kMoment, w.observe({"branch-head", "acme/shop", "main"}), w.env());
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::string observation =
      ObservationBytes("branch-head", Sha256Hex(kBranchBody), kMomentText, "forgejo/acme/shop/branch/main",
                       "git-object", kBranchSha);
  const std::string identity = Sha256Hex(observation);
  const auto attestation = delivery::fixture::attest({"Observation", identity}, "observer", w.epoch(),
                                                     SeedTrust::activeSeed("observer"));
  const std::string want = R"({"attestation":{"apiVersion":"morvak/v1alpha2","kind":"Attestation","spec":{)"
                           R"("algorithm":"ed25519","controllerTerm":0,"epoch":")" +
                           w.epoch() + R"(","keyId":")" + w.observerId + R"(","payload":{"identity":")" + identity +
                           R"(","kind":"Observation"},"role":"observer","signature":")" +
                           attestation.spec.signature + R"("}},"kind":"ObserverAnswer","observation":)" +
                           observation + R"(,"protocol":"morvak.provider/v1alpha2"})";
  EXPECT_EQ(r.out, want);

  // The custody signer saw PATH, HOME and TMPDIR in that order, nothing else.
  EXPECT_EQ(ReadAll(w.envFile), "PATH=/usr/bin:/bin\nHOME=/home/obs\nTMPDIR=" + w.dir.path() + "\n");
  // The token went to the API and nowhere else.
  const auto requests = w.forge.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\r\nAuthorization: token tok-1\r\n"), std::string::npos) << requests[0];

  // A plan whose effect names that resource compares clean against it.
  w.dir.File("branch.answer", r.out);
  auto plan = delivery::fixture::richPlan();
  plan.spec.stages[1].effects = {{"update", "forgejo/acme/shop/branch/main", "moves main"}};
  plan.spec.blastRadius.updates = {"forgejo/acme/shop/branch/main"};
  const auto encoded = delivery::EncodeRecord(&plan);
  ASSERT_TRUE(encoded) << encoded.error().message();
  w.dir.File("effect-plan.json", encoded->bytes);
  const MorvakRun compare = RunMorvak({"plan", "compare", "--plan", w.path("effect-plan.json"), "--bundle",
                                       w.path("bundle.json"), "--observation", w.path("branch.answer")});
  EXPECT_EQ(compare.exit, 0) << compare.err;
  EXPECT_EQ(compare.out, R"({"planIdentity":")" + encoded->identity +
                             R"(","effects":[{"stage":"api/deploy","kind":"update",)"
                             R"("resource":"forgejo/acme/shop/branch/main","matched":true}],"observations":[)"
                             R"({"observer":"forge","resource":"forgejo/acme/shop/branch/main",)"
                             R"("check":"branch-head","matched":true}],"unmatchedEffects":0,)"
                             R"("unmatchedObservations":0,"verdict":"clean"})"
                             "\n");
}

TEST(ObservationObserve, TheSignerCannotReadTheCredentialsThroughTheVerb) {
  World w;
  GiveToUnprivileged(w.dir.path());
  const MorvakRun r = RunMorvakUnprivileged(
      {kMoment, "observation", "observe", "--kind", "forgejo", "--observer", "forge", "--api-base",
       w.forge.base() + "/api/v1", "--token-env", "FORGE_TOKEN", "--username-env", "FORGE_USER", "--epoch",
       w.epoch(), "--key-id", w.observerId, "--signer", w.spy.path, "branch-head", "acme/shop", "main"},
      w.env({"FORGE_USER=forge-user-1"}), MORVAK_FIXED_CLOCK_VALUE);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(ReadAll(w.spy.command).find(" observation observe "), std::string::npos) << ReadAll(w.spy.command);
  const std::string spied = ReadAll(w.spy.environment);
  for (const char* secret : {"tok-1", "forge-user-1", "SECRET_OTHER"}) {
    EXPECT_EQ(spied.find(secret), std::string::npos) << secret << " in " << spied;
  }
  const auto requests = w.forge.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\r\nAuthorization: token tok-1\r\n"), std::string::npos) << requests[0];
}

// The resource names the check as typed; the value and the evidence are
// what was read.
TEST(ObservationObserve, ResourcesValuesAndSignerEnvironments) {
  World w;
  struct Case {
    std::string name;
    std::vector<std::string> positional;
    std::vector<std::string> overrides;
    std::vector<std::string> env;
    std::string resource;
    std::string type;
    std::string value;
    std::string evidence;
    std::string signerEnv;
    std::string requestLine;
  };
  const std::string tmp = "TMPDIR=" + w.dir.path();
  const Case cases[] = {
      {"pull request +7 read as 7, kept as typed",
       {"pull-head", "acme/shop", "+7"},
       {},
       w.env(),
       "forgejo/acme/shop/pull/+7",
       "git-object",
       kPullSha,
       Sha256Hex(kPullBody),
       "PATH=/usr/bin:/bin\nHOME=/home/obs\n" + tmp + "\n",
       "GET /api/v1/repos/acme/shop/pulls/7 HTTP/1.1"},
      {"gitea opens its own resource; a branch with a slash",
       {"branch-head", "acme/shop", "release/1.0"},
       {"--kind", "gitea"},
       w.env(),
       "gitea/acme/shop/branch/release/1.0",
       "git-object",
       kBranchSha,
       Sha256Hex(kReleaseBody),
       "PATH=/usr/bin:/bin\nHOME=/home/obs\n" + tmp + "\n",
       "GET /api/v1/repos/acme/shop/branches/release%2F1.0 HTTP/1.1"},
      {"commit status; none of the three set gives an empty environment",
       {"commit-status", "acme/shop", kStatusSha},
       {},
       {"FORGE_TOKEN=tok-1", "LANG=C"},
       "forgejo/acme/shop/commit/" + kStatusSha,
       "string",
       "success",
       Sha256Hex(kStatusBody),
       "",
       "GET /api/v1/repos/acme/shop/commits/" + kStatusSha + "/status HTTP/1.1"},
      {"the token read from PATH is removed before signing; HOME set empty stays set",
       {"branch-head", "acme/shop", "main"},
       {"--token-env", "PATH"},
       {"PATH=tok-1", "HOME=", tmp},
       "forgejo/acme/shop/branch/main",
       "git-object",
       kBranchSha,
       Sha256Hex(kBranchBody),
       "HOME=\n" + tmp + "\n",
       "GET /api/v1/repos/acme/shop/branches/main HTTP/1.1"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    const MorvakRun r = RunAt(kMoment, w.observe(c.positional, c.overrides), c.env);
    ASSERT_EQ(r.exit, 0) << c.name << ": " << r.err;
    const auto answer = delivery::DecodeObserverAnswer(r.out);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
    const auto& spec = answer->observation.spec;
    EXPECT_EQ(spec.resource, c.resource) << c.name;
    EXPECT_EQ(spec.check, c.positional[0]) << c.name;
    EXPECT_EQ(spec.value.name, c.positional[0]) << c.name;
    EXPECT_EQ(spec.value.type, c.type) << c.name;
    EXPECT_EQ(spec.value.value, c.value) << c.name;
    EXPECT_EQ(spec.evidence, c.evidence) << c.name;
    EXPECT_EQ(spec.observedAt, kMomentText) << c.name;
    EXPECT_EQ(ReadAll(w.envFile), c.signerEnv) << c.name;
    const auto requests = w.forge.requests();
    ASSERT_EQ(requests.size(), seen + 1) << c.name;
    EXPECT_EQ(RequestLine(requests[seen]), c.requestLine) << c.name;
    EXPECT_NE(requests[seen].find("Authorization: token tok-1\r\n"), std::string::npos) << c.name;
    seen = requests.size();
  }
}

// The program itself reads the system's time: the stamp lies between the
// seconds before and after the run.
TEST(ObservationObserve, StampsTheTimeOfDay) {
  World w;
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const MorvakRun r = RunMorvakWithEnv(w.observe({"branch-head", "acme/shop", "main"}), w.env());
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto answer = delivery::DecodeObserverAnswer(r.out);
  ASSERT_TRUE(answer) << answer.error().message();
  const std::string& at = answer->observation.spec.observedAt;
  ASSERT_EQ(at.size(), 20u) << at;
  std::tm parts{};
  std::istringstream in(at);
  in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%SZ");
  ASSERT_FALSE(in.fail()) << at;
  const auto stamped = std::chrono::system_clock::from_time_t(::timegm(&parts));
  EXPECT_LE(before, stamped) << at;
  EXPECT_LE(stamped, after) << at;
}

TEST(ObservationObserve, Refusals) {
  World w;
  w.dir.File("garbage.json", "{");
  const std::vector<std::string> branchMain = {"branch-head", "acme/shop", "main"};
  const std::string usage =
      "usage: morvak observation observe --kind KIND --observer ID --api-base URL --token-env VAR [--username-env "
      "VAR] [--bundle FILE] --epoch DIGEST --key-id DIGEST --signer CMD <check> <owner/repo> <locator>\n";
  const std::string noToken =
      "REFUSING: the variable named by --token-env is unset or empty here; it holds the read credential, and the word "
      "given is not repeated, as it may be a secret: the observer refuses invented trust\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit;
    std::string err;  // whole, or up to another part's cause when it does not end in a line feed
  };
  const Case cases[] = {
      {"an option it does not define", w.observe(branchMain, {"--token", "x"}), w.env(), 2, ""},
      {"two positional words", w.observe({"branch-head", "acme/shop"}), w.env(), 2, usage},
      {"an option after the positional words", w.observe(Words({branchMain, {"--kind", "forgejo"}})), w.env(), 2, usage},
      {"no kind", w.observe(branchMain, {"--kind="}), w.env(), 2, "usage: --kind is required\n"},
      {"no token variable named, before the signer", w.observe(branchMain, {"--token-env=", "--signer="}), w.env(), 2,
       "usage: --token-env is required\n"},
      {"no signer", w.observe(branchMain, {"--signer="}), w.env(), 2, "usage: --signer is required\n"},
      {"token variable unset", w.observe(branchMain), {"PATH=/usr/bin"}, 1, noToken},
      {"token variable empty", w.observe(branchMain), {"PATH=/usr/bin", "FORGE_TOKEN="}, 1, noToken},
      {"an empty token is refused before the check word is looked at", w.observe({"nope", "acme/shop", "main"}),
       {}, 1, noToken},
      {"a user name variable given but empty, for a vcs check too", w.observe(branchMain, {"--username-env", "FORGE_USER"}),
       w.env({"FORGE_USER="}), 1,
       "REFUSING: the variable named by --username-env is unset or empty here; it holds the user name, and the word "
       "given is not repeated, as it may be a secret: the observer refuses invented trust\n"},
      {"a token variable no environment can clear is no name, and is not repeated",
       w.observe(branchMain, {"--token-env", "A=B"}), {"A=B=tok"}, 1,
       "REFUSING: --token-env takes the name of an environment variable (a letter or _, then letters, digits and _), "
       "not its value; the word given is no such name and is not repeated here, as it may be a secret\n"},
      {"a check word outside the table", w.observe({"tag-head", "acme/shop", "main"}), w.env(), 2,
       "usage: <check> is pull-head, branch-head, commit-status, or manifest-digest, got \"tag-head\"\n"},
      // A check word is matched whole: a prefix of one, or one with more
      // after it, names none, and is refused before anything is read.
      {"a prefix of a vcs check word", w.observe({"pull", "acme/shop", "42"}), w.env(), 2,
       "usage: <check> is pull-head, branch-head, commit-status, or manifest-digest, got \"pull\"\n"},
      {"a prefix of a registry check word", w.observe({"manifest", "team/app", "v1"}), w.env(), 2,
       "usage: <check> is pull-head, branch-head, commit-status, or manifest-digest, got \"manifest\"\n"},
      {"a vcs check word with a letter after it", w.observe({"pull-headx", "acme/shop", "42"}), w.env(), 2,
       "usage: <check> is pull-head, branch-head, commit-status, or manifest-digest, got \"pull-headx\"\n"},
      {"a vcs check word with a digit after it", w.observe({"branch-head2", "acme/shop", "main"}), w.env(), 2,
       "usage: <check> is pull-head, branch-head, commit-status, or manifest-digest, got \"branch-head2\"\n"},
      {"a registry check of a vcs kind", w.observe({"manifest-digest", "team/app", "v1"}), w.env(), 1,
       "REFUSING: resolving the registry observer: registry kind \"forgejo\" is not supported (accepted: oci)\n"},
      {"a vcs check of a registry kind", w.observe(branchMain, {"--kind", "oci"}), w.env(), 1,
       "REFUSING: resolving the vcs observer: vcs kind \"oci\" is not supported (accepted: forgejo, gitea)\n"},
      {"pull request 0", w.observe({"pull-head", "acme/shop", "0"}), w.env(), 1,
       "REFUSING: locator \"0\" is not a positive pull-request number\n"},
      {"pull request -3", w.observe({"pull-head", "acme/shop", "-3"}), w.env(), 1,
       "REFUSING: locator \"-3\" is not a positive pull-request number\n"},
      {"pull request 7a", w.observe({"pull-head", "acme/shop", "7a"}), w.env(), 1,
       "REFUSING: locator \"7a\" is not a positive pull-request number\n"},
      {"pull request beyond 64 bits", w.observe({"pull-head", "acme/shop", "9223372036854775808"}), w.env(), 1,
       "REFUSING: locator \"9223372036854775808\" is not a positive pull-request number\n"},
      {"a branch the service does not know", w.observe({"branch-head", "acme/shop", "gone"}), w.env(), 1,
       "REFUSING: observing branch-head: " + w.forge.base() +
           "/api/v1 answered 404 for /repos/acme/shop/branches/gone\n"},
      {"an observer name the record refuses, after the read", w.observe(branchMain, {"--observer", "Forge"}), w.env(), 1,
       "REFUSING: identifying observation: "},
      {"an epoch that is no digest", w.observe(branchMain, {"--epoch", "e"}), w.env(), 1, "REFUSING: building signer: "},
      {"a bundle that cannot be read", w.observe(branchMain, {"--bundle", w.path("none.json")}), w.env(), 1,
       "REFUSING: reading " + w.path("none.json") + ": "},
      {"a bundle that is no record", w.observe(branchMain, {"--bundle", w.path("garbage.json")}), w.env(), 1,
       "REFUSING: decoding trust bundle: "},
      {"a bundle that is a plan", w.observe(branchMain, {"--bundle", w.path("plan.json")}), w.env(), 1,
       "REFUSING: expected a TrustBundle, got DeliveryPlan\n"},
      {"a key active for another role", w.observe(branchMain, {"--key-id", w.plannerId}), w.env(), 1,
       "REFUSING: key " + w.plannerId +
           " is not an active observer in the trust bundle: it is the active epoch's planner key\n"},
      {"a retained epoch", w.observe(branchMain, {"--epoch", w.trust.retained.epoch}), w.env(), 1,
       "REFUSING: epoch " + w.trust.retained.epoch + " is not the trust bundle's active epoch " + w.epoch() + "\n"},
      {"a signer that fails", w.observe(branchMain, {"--signer", w.failingSigner}), w.env(), 1,
       "REFUSING: signing observation: "},
      {"a signer holding another key", w.observe(branchMain, {"--signer", w.wrongKey.signerPath}), w.env(), 1,
       "REFUSING: the minted attestation does not verify: attestation signature for Observation/"},
  };
  for (const Case& c : cases) {
    std::remove(w.envFile.c_str());
    const MorvakRun r = RunMorvakWithEnv(c.args, c.env);
    if (c.err.empty()) {
      EXPECT_EQ(r.exit, c.exit) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_NE(r.err.find("observation observe"), std::string::npos) << c.name << ": " << r.err;
    } else {
      ExpectRefusal(r, c.exit, c.err, c.name);
    }
    EXPECT_EQ(ReadAll(w.envFile), "") << c.name << ": the signer ran";
  }
  // Only the reads that reach the service ask it: the not-found branch, the
  // refused observer name and the checks of the signer after them.
  EXPECT_EQ(w.forge.requests().size(), 10u);
}

// A token pasted where the name of its variable belongs is never repeated,
// whatever its form: the forms that are valid names (an access-key id,
// capital or small hexadecimal beginning with a letter, a ghp_ token) are
// refused as unset, the others as no name, for either option, and nothing
// asks the service or the signer.
TEST(ObservationObserve, APastedTokenIsNeverRepeated) {
  World w;
  struct Case {
    std::string name;
    std::string token;
    bool isName;  // a valid variable name, so refused as unset
  };
  const Case cases[] = {
      {"an access-key id", "AKIAIOSFODNN7EXAMPLE", true},
      {"capital hexadecimal beginning with a letter", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", true},
      {"digits alone", "8675309142857142857", false},
      {"a ghp_ token", "ghp_R2d2C3poX9wing7Falcon0Ewok5Tatooine1", true},
      {"small hexadecimal beginning with a letter", "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3", true},
      {"small hexadecimal beginning with a digit", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12", false},
      {"a JWT", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJjaSJ9.dBjftJeZ4CVPmB92K27uhbUJU1p1r_wW1gFWFOEjXk", false},
  };
  const std::vector<std::string> branchMain = {"branch-head", "acme/shop", "main"};
  for (const Case& c : cases) {
    for (const std::string option : {"token-env", "username-env"}) {
      const std::string holds = option == "token-env" ? "the read credential" : "the user name";
      const std::string expected =
          c.isName ? "REFUSING: the variable named by --" + option + " is unset or empty here; it holds " + holds +
                         ", and the word given is not repeated, as it may be a secret: the observer refuses invented "
                         "trust\n"
                   : "REFUSING: --" + option +
                         " takes the name of an environment variable (a letter or _, then letters, digits and _), not "
                         "its value; the word given is no such name and is not repeated here, as it may be a secret\n";
      const std::string name = option + ", " + c.name;
      const MorvakRun r = RunMorvakWithEnv(w.observe(branchMain, {"--" + option, c.token}), w.env());
      ExpectRefusal(r, 1, expected, name);
      EXPECT_EQ(r.out.find(c.token), std::string::npos) << name;
      EXPECT_EQ(r.err.find(c.token), std::string::npos) << name;
      EXPECT_EQ(ReadAll(w.envFile), "") << name << ": the signer ran";
    }
  }
  EXPECT_EQ(w.forge.requests().size(), 0u);
}

// The dynamic loader's account of what a run mapped (LD_DEBUG=libs), on
// standard error beside the verb's own.
bool Mapped(const MorvakRun& r, std::string_view library) { return r.err.find(library) != std::string::npos; }

// libcurl and the S3 client's XML reader (and pugixml through it) are
// mapped only by a verb that makes a request, and then at the request;
// `version` maps neither libcrypto nor ICU either.
TEST(ObservationObserve, OnlyAVerbThatMakesARequestMapsTheHTTPLibrary) {
  World w;
  const std::vector<std::string> debug = {"LD_DEBUG=libs"};
  const std::vector<std::string> http = {"libcurl", "pugixml", "morvak-s3-xml", "libgnutls", "libldap"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> unmapped;
  };
  const Case quiet[] = {
      {"version", {"version"}, 0, Words({http, {"libcrypto", "libicu"}})},
      {"record inspect", {"record", "inspect", w.path("plan.json")}, 0, http},
      {"plan verify", {"plan", "verify", w.path("plan.json")}, 0, http},
      {"a refused observe, before its request", w.observe({"pull-head", "acme/shop", "0"}), 1, http},
  };
  for (const Case& c : quiet) {
    const MorvakRun r = RunMorvakWithEnv(c.args, debug);
    EXPECT_EQ(r.exit, c.exit) << c.name << ": " << r.err;
    // The account is there, and names none of them.
    EXPECT_TRUE(Mapped(r, "libc.so.6")) << c.name << ": " << r.err;
    for (const std::string& library : c.unmapped) {
      EXPECT_FALSE(Mapped(r, library)) << c.name << " mapped " << library;
    }
  }
  std::vector<std::string> env = w.env();
  env.insert(env.end(), debug.begin(), debug.end());
  const MorvakRun observed = RunAt(kMoment, w.observe({"branch-head", "acme/shop", "main"}), env);
  EXPECT_EQ(observed.exit, 0) << observed.err;
  EXPECT_TRUE(Mapped(observed, "libcurl.so.4")) << observed.err;
  EXPECT_FALSE(Mapped(observed, "morvak-s3-xml")) << "an observer reads no XML";
}

// A libcurl that cannot be loaded is one refusal naming it, before any
// request.
TEST(ObservationObserve, AnHTTPLibraryThatCannotBeLoadedIsRefused) {
  World w;
  // The loader looks in LD_LIBRARY_PATH first, and finds no library there.
  w.dir.File("lib/libcurl.so.4", "not a shared object");
  std::vector<std::string> env = w.env({"LD_LIBRARY_PATH=" + w.path("lib")});
  const MorvakRun r = RunAt(kMoment, w.observe({"branch-head", "acme/shop", "main"}), env);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("REFUSING: ")) << r.err;
  EXPECT_NE(r.err.find("the HTTP library cannot be loaded: " + w.path("lib/libcurl.so.4") + ": "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  EXPECT_EQ(w.forge.requests().size(), 0u);
  EXPECT_EQ(ReadAll(w.envFile), "") << "the signer ran";
}

// The registry check through Debian's docker-registry, with a user name
// paired with the token.
TEST(ObservationObserve, ManifestDigestFromARegistry) {
  const auto program = FindProgram("docker-registry");
  if (!program) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") ADD_FAILURE() << "docker-registry is not installed";
    GTEST_SKIP() << "docker-registry is not installed (apt-get install docker-registry)";
  }
  World w;
  w.dir.Dir("storage");
  RegistryPeer registry(*program, w.dir.at("storage"), w.dir.path(), std::nullopt);
  ASSERT_TRUE(registry.started()) << ReadAll(registry.log_path());
  std::string why;
  const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
  const auto configDigest = PushBlob(registry.base(), "team/app", config, &why);
  ASSERT_TRUE(configDigest) << why;
  const std::string type = "application/vnd.oci.image.manifest.v1+json";
  const std::string manifest = R"({"schemaVersion":2,"mediaType":")" + type +
                               R"(","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                               *configDigest + R"(","size":)" + std::to_string(config.size()) + R"(},"layers":[]})";
  const auto pushed = PushManifest(registry.base(), "team/app", "v1", type, manifest, &why);
  ASSERT_TRUE(pushed) << why;

  const MorvakRun r = RunAt(kMoment,
                            w.observe({"manifest-digest", "team/app", "v1"},
                                      {"--kind", "oci", "--api-base", registry.base(), "--username-env", "REG_USER"}),
                            w.env({"REG_USER=robot"}));
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string hex = pushed->substr(7);
  const std::string observation =
      ObservationBytes("manifest-digest", hex, kMomentText, "oci/team/app/tag/v1", "digest", *pushed);
  const auto answer = delivery::DecodeObserverAnswer(r.out);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(delivery::EncodeRecord(&answer->observation)->bytes, observation);
  EXPECT_EQ(answer->attestation.spec.payload.identity, Sha256Hex(observation));
  EXPECT_EQ(hex, Sha256Hex(manifest));
  EXPECT_EQ(ReadAll(w.envFile), "PATH=/usr/bin:/bin\nHOME=/home/obs\nTMPDIR=" + w.dir.path() + "\n");
}

TEST(ObservationAttest, AttestsTheCanonicalFormOfADraft) {
  World w;
  const std::string canonical = ObservationBytes("branch-head", std::string(64, 'e'), "2026-03-01T09:05:07Z",
                                                 "forgejo/acme/shop/branch/main", "git-object", kBranchSha);
  // The same document, members out of order and spread over lines, and
  // "immutable", which a draft may carry.
  const std::string draft = "{\n  \"spec\": {\"value\": {\"value\": \"" + kBranchSha +
                            "\", \"type\": \"git-object\", \"name\": \"branch-head\", \"items\": null, \"secret\": "
                            "null},\n \"resource\": \"forgejo/acme/shop/branch/main\", \"observer\": \"forge\", "
                            "\"observedAt\": \"2026-03-01T09:05:07Z\", \"freshness\": \"immutable\", \"evidence\": \"" +
                            std::string(64, 'e') + "\", \"check\": \"branch-head\"},\n  \"kind\": \"Observation\", "
                            "\"apiVersion\": \"morvak/v1alpha2\"\n}\n";
  std::string immutable = canonical;
  immutable.replace(immutable.find("live-read"), 9, "immutable");
  w.dir.File("draft.json", draft);
  const MorvakRun r = RunMorvakWithEnv({"observation", "attest", "--bundle", w.path("bundle.json"), "--epoch",
                                        w.epoch(), "--key-id", w.observerId, "--signer", w.envSigner,
                                        w.path("draft.json")},
                                       w.env());
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto want = delivery::fixture::attest({"Observation", Sha256Hex(immutable)}, "observer", w.epoch(),
                                              SeedTrust::activeSeed("observer"));
  EXPECT_EQ(r.out, R"({"apiVersion":"morvak/v1alpha2","kind":"Attestation","spec":{"algorithm":"ed25519",)"
                   R"("controllerTerm":0,"epoch":")" +
                       w.epoch() + R"(","keyId":")" + w.observerId + R"(","payload":{"identity":")" +
                       Sha256Hex(immutable) + R"(","kind":"Observation"},"role":"observer","signature":")" +
                       want.spec.signature + R"("}})");
  EXPECT_EQ(ReadAll(w.envFile), "PATH=/usr/bin:/bin\nHOME=/home/obs\nTMPDIR=" + w.dir.path() + "\n");

  // Without a bundle any well-formed key id is named unchecked.
  const std::string otherKey(64, 'b');
  const MorvakRun unchecked = RunMorvakWithEnv(
      {"observation", "attest", "--epoch", w.epoch(), "--key-id", otherKey, "--signer", w.envSigner,
       w.path("draft.json")},
      {});
  ASSERT_EQ(unchecked.exit, 0) << unchecked.err;
  const auto attestation = delivery::DecodeAttestation(unchecked.out);
  ASSERT_TRUE(attestation) << attestation.error().message();
  EXPECT_EQ(attestation->spec.keyId, otherKey);
  EXPECT_EQ(ReadAll(w.envFile), "");
}

TEST(ObservationAttest, Refusals) {
  World w;
  w.dir.File("not-json.json", "{\"apiVersion\":");
  w.dir.File("bad-rule.json", R"({"apiVersion":"morvak/v1alpha2","kind":"Observation","spec":{})");
  const std::string usage =
      "usage: morvak observation attest [--bundle FILE] --epoch DIGEST --key-id DIGEST --signer CMD <observation>\n";
  auto attest = [&](std::vector<std::string> options, std::vector<std::string> positional) {
    return Words({{"observation", "attest"}, options, positional});
  };
  const std::vector<std::string> signing = {"--epoch", w.epoch(), "--key-id", w.observerId, "--signer", w.envSigner};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  const Case cases[] = {
      {"no draft", attest(signing, {}), 2, usage},
      {"two drafts", attest(signing, {w.path("a"), w.path("b")}), 2, usage},
      {"no epoch", attest({"--key-id", w.observerId, "--signer", w.envSigner}, {w.path("a")}), 2,
       "usage: --epoch is required\n"},
      {"no key id", attest({"--epoch", w.epoch(), "--signer", w.envSigner}, {w.path("a")}), 2,
       "usage: --key-id is required\n"},
      {"a draft that cannot be read", attest(signing, {w.path("none.json")}), 1,
       "REFUSING: reading " + w.path("none.json") + ": "},
      {"a draft that is not JSON, its prefix twice", attest(signing, {w.path("not-json.json")}), 1,
       "REFUSING: decoding observation: decoding observation: "},
      {"a draft its rules refuse", attest(signing, {w.path("bad-rule.json")}), 1,
       "REFUSING: decoding observation: "},
  };
  for (const Case& c : cases) {
    ExpectRefusal(RunMorvakWithEnv(c.args, w.env()), c.exit, c.err, c.name);
    EXPECT_EQ(ReadAll(w.envFile), "") << c.name << ": the signer ran";
  }
}

TEST(ObservationAttest, AFailedAnswerWriteIsReported) {
  World w;
  w.dir.File("draft.json", ObservationBytes("branch-head", std::string(64, 'e'), kMomentText,
                                            "forgejo/acme/shop/branch/main", "git-object", kBranchSha));
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const auto r = RunMorvakDirect({"observation", "attest", "--epoch", w.epoch(), "--key-id", w.observerId,
                                  "--signer", w.observerKey.signerPath, w.path("draft.json")},
                                 {.addressSpace = std::nullopt, .stdoutFd = full});
  ::close(full);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "writing the answer: write /dev/stdout: No space left on device\n");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
