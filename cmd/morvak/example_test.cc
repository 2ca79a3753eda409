// The worked example of examples/, run as examples/run.sh runs it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/plan.h"
#include "cmd/morvak/plan_compare.h"
#include "cmd/morvak/state.h"
#include "cmd/morvak/worker.h"
#include "delivery/backend/local.h"
#include "delivery/compiler/plan.h"
#include "delivery/json/canonical.h"
#include "delivery/json/strict.h"
#include "delivery/ledger/observation.h"
#include "delivery/ledger/slots.h"
#include "delivery/ledger/state_chain.h"
#include "delivery/ledger/store.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/signer_custody.h"
#include "delivery/records/trust.h"
#include "platform/sha256.h"
#include "platform/store_filesystem.h"
#include "platform/subprocess.h"
#include "testsupport/chain_fixture.h"
#include "testsupport/morvak_program.h"
#include "testsupport/registry_peer.h"
#include "testsupport/signer_keys.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "testsupport/trust_files.h"
#include "testsupport/trust_fixture.h"

namespace morvak::cli {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::RunMorvak;

const std::string kExamples = MORVAK_EXAMPLES_DIR_VALUE;
const std::string kEngine = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string at(const std::string& rel) { return kExamples + "/" + rel; }

TEST(WorkedExample, TheMainJob) {
  const auto inspect = RunMorvak({"project", "inspect", "--root", at("shop")});
  EXPECT_EQ(inspect.exit, 0) << inspect.err;
  const auto verify = RunMorvak({"project", "verify", "--root", at("shop"), "--installation",
                                 at("operator/installation.json"), "--policy", at("operator/policy.json")});
  EXPECT_EQ(verify.exit, 0) << verify.err;

  const std::vector<std::string> compileDocs = {"plan", "compile", "--engine", kEngine,
                                                at("shop/.morvak/catalog/web.json"), at("operator/policy.json"),
                                                at("changes/docs-only.json")};
  const auto first = RunMorvak(compileDocs);
  ASSERT_EQ(first.exit, 0) << first.err;
  EXPECT_EQ(RunMorvak(compileDocs).out, first.out) << "two compiles give the same bytes";
  auto answer = delivery::strictDecode<compiled>(first.out);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->stages, 0);

  testsupport::TempDir t;
  t.File("plan.json", answer->canonical);
  const auto verified = RunMorvak({"plan", "verify", t.at("plan.json")});
  ASSERT_EQ(verified.exit, 0) << verified.err;
  auto inspectedPlan = delivery::strictDecode<inspected>(verified.out);
  ASSERT_TRUE(inspectedPlan) << inspectedPlan.error().message();
  EXPECT_EQ(inspectedPlan->identity, answer->identity);
  const auto rendered = RunMorvak({"plan", "render", t.at("plan.json")});
  EXPECT_EQ(rendered.exit, 0) << rendered.err;
  EXPECT_TRUE(rendered.out.starts_with("# Delivery plan `" + answer->identity + "`\n")) << rendered.out;

  // The web page's deploy stage needs its executor pinned, and this command
  // resolves no trusted artifacts.
  const auto refused = RunMorvak({"plan", "compile", "--engine", kEngine, at("shop/.morvak/catalog/web.json"),
                                  at("operator/policy.json"), at("changes/web-page.json")});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "REFUSING: this change does not compile to an admissible plan: stage \"web/deploy\" executor: executor "
            "reference sha256:" +
                std::string(64, 'd') + " is not anchored by the active policy's trusted artifact registry\n");
}

// An example trust bundle: trust build of the published example public
// keys for a scope, written to t/<name>, with its active epoch and each
// role's key.
struct exampleTrust {
  std::string epoch;
  std::map<std::string, std::string> keys;  // role -> key identity
};

void buildBundle(const testsupport::TempDir& t, exampleTrust* trust, const std::string& scope = "shop.prod",
                 const std::string& name = "bundle.json") {
  std::vector<std::string> build = {"trust", "build", "--scope", scope};
  for (const std::string& role : testsupport::AllSignerRoles()) {
    build.push_back("--pubkey");
    build.push_back(role + "=" + at("keys/" + role + ".pub"));
  }
  const auto draft = RunMorvak(build);
  ASSERT_EQ(draft.exit, 0) << draft.err;
  auto bundle = delivery::strictDecode<delivery::TrustBundle>(draft.out);
  ASSERT_TRUE(bundle) << bundle.error().message();
  ASSERT_EQ(bundle->spec.epochs.size(), 1u);
  trust->epoch = bundle->spec.epochs[0].epoch;
  for (const auto& k : bundle->spec.epochs[0].keys) trust->keys[k.role] = k.keyId;
  t.File(name, draft.out);
}

// The example's signer scripts run openssl and coreutils: PATH is all the
// environment they need, and all that genesis import hands its signer.
std::string testPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
}
std::vector<std::string> signerEnv() { return {"PATH=" + testPath()}; }
std::vector<std::string> pathOnlyEnv() { return signerEnv(); }

// The docs-only plan attested by the planner key, and its proof naming the
// plan-signer attestation that plan attest does not make.
TEST(WorkedExample, TrustBundleAndPlanAttestations) {
  testsupport::TempDir t;
  exampleTrust trust;
  ASSERT_NO_FATAL_FAILURE(buildBundle(t, &trust));
  const auto attested = testsupport::RunMorvakWithEnv(
      {"trust", "attest", "--epoch", trust.epoch, "--key-id", trust.keys["trust-root"], "--signer",
       at("keys/sign-as-trust-root"), t.at("bundle.json")},
      signerEnv());
  ASSERT_EQ(attested.exit, 0) << attested.err;
  t.File("bundle.attestation.json", attested.out);
  const auto proven =
      RunMorvak({"record", "verify", t.at("bundle.json"), t.at("bundle.json"), t.at("bundle.attestation.json")});
  EXPECT_EQ(proven.exit, 0) << proven.err;
  EXPECT_NE(proven.out.find("\"roles\":1"), std::string::npos) << proven.out;

  const auto compiledDocs = RunMorvak({"plan", "compile", "--engine", kEngine, at("shop/.morvak/catalog/web.json"),
                                       at("operator/policy.json"), at("changes/docs-only.json")});
  ASSERT_EQ(compiledDocs.exit, 0) << compiledDocs.err;
  auto answer = delivery::strictDecode<compiled>(compiledDocs.out);
  ASSERT_TRUE(answer) << answer.error().message();
  t.File("plan.json", answer->canonical);
  const auto planAttested = testsupport::RunMorvakWithEnv(
      {"plan", "attest", "--epoch", trust.epoch, "--key-id", trust.keys["planner"], "--signer",
       at("keys/sign-as-planner"), "--bundle", t.at("bundle.json"), t.at("plan.json")},
      signerEnv());
  ASSERT_EQ(planAttested.exit, 0) << planAttested.err;
  t.File("plan.attestation.json", planAttested.out);
  const auto planProof =
      RunMorvak({"record", "verify", t.at("plan.json"), t.at("bundle.json"), t.at("plan.attestation.json")});
  EXPECT_EQ(planProof.exit, 1);
  EXPECT_EQ(planProof.err, "REFUSING: this record is not attested: record DeliveryPlan/" + answer->identity +
                               " has no verified plan-signer attestation\n");
}

struct genesisAnswer {
  std::string scope;
  std::string candidate;
  std::string transition;
  std::string checkpoint;
  MORVAK_JSON(genesisAnswer, scope, candidate, transition, checkpoint)
};

struct planCheckAnswer {
  std::string planIdentity;
  std::string checkIdentity;
  std::string status;
  std::string humanView;
  MORVAK_JSON(planCheckAnswer, planIdentity, checkIdentity, status, humanView)
};

// Worked out by hand from the example's files: the candidate's canonical
// bytes, the genesis snapshot, transition and checkpoint records an import
// of it builds, and the chain digest of generation 0.
const std::string kCandidate = "3d49b407d3682cae5112ec31739504cd03dfeeb2cf631dc6008fefbccd4273c9";
const std::string kSnapshot = "c7a0d571e5519dcb56838c146234b07fa7e81a1d09146c9f7a0c8e93b9186db2";
const std::string kTransition = "61e79a5f9ceb81305fc10e51904e39264ebb4feb5355286408f687adf20b6ba5";
const std::string kCheckpoint = "9873200246fe8ba98f26194cc650e35990fe693f9848cbb06f8424e467d120e4";
const std::string kChain = "f5eab7ecdde6e9ac368ba3c3a273c652a840db243eebdf91eef4a1cfaf6596ff";
const std::string kPolicy = "df122d2a9aa2b8ce926bdd69f0cf1456e0c72de7de5e831014ed963d66d808e2";
const std::string kCatalog = "5c6ebf1d4e008c922e6d0c74127ea7a7baee6966856dcda93b1a90b151100afa";
// The same for shop.pinned, worked out with a throwaway script from the
// example's files and the bundle trust build gives for that scope; kArtifact
// is the SHA-256 of artifacts/web-deployer.json (sha256sum).
const std::string kPinnedPolicy = "10f4559797223b656ab1b795f25446c354717391481db0542f737a74c7c616f9";
const std::string kPinnedCandidate = "e32c36c249f2636463b377f6dfe7607e2e6799573e42707f2e3601efde4c40ad";
const std::string kPinnedSnapshot = "506d0682fc5b24a6d0c62784f6bded580325863ac43a93878a0f70f9237e74e3";
const std::string kPinnedTransition = "4c9f705b6f951d759ea1939e568a558247feb077518cf2c06cadb185b864f577";
const std::string kPinnedCheckpoint = "a9707e473acf1fb7e84bab8885405d3f0c4d5f40a9badf550f76f17305074ec3";
const std::string kPinnedChain = "dba418bb247d5d0cc4851d8df35129908a3c9a6c699b26c1aa3952340e29abf0";
const std::string kArtifact = "d49cdd8a19b2a2cfd9244399dc9e38214035f0cf17aea5a7bfb9bb9be88e03cb";

// One scope's genesis as run.sh runs it: its files in t are named after the
// scope (<scope>.candidate.json, <scope>.candidate.<role>.json).
struct exampleGenesis {
  std::string scope;
  std::string bundle;     // in t
  std::string policy;     // the policy record, under examples/
  std::string artifacts;  // the seed artifact directory under examples/, or ""
  std::string candidate;  // its expected identity
};

const exampleGenesis kProdGenesis{"shop.prod", "bundle.json", "records/policy.json", "", kCandidate};
const exampleGenesis kPinnedGenesis{"shop.pinned", "bundle-pinned.json", "records/policy-pinned.json", "artifacts",
                                    kPinnedCandidate};

// The genesis candidate of g, planned from the example's files and attested
// as planner and as plan-signer; attestations gets the two files' paths.
void attestedCandidate(const testsupport::TempDir& t, exampleTrust& trust, std::vector<std::string>* attestations,
                       const exampleGenesis& g = kProdGenesis) {
  // Genesis inputs are records in their canonical bytes: records/ holds them.
  std::vector<std::string> plan = {"genesis", "plan", "--catalog", at("records/catalog.json"), "--policy",
                                   at(g.policy), "--trust-bundle", t.at(g.bundle), "--source", std::string(40, '1'),
                                   "--scope", g.scope, "--cursors", at("operator/cursors.json")};
  if (!g.artifacts.empty()) plan.insert(plan.end(), {"--artifacts", at(g.artifacts)});
  const auto planned = RunMorvak(plan);
  ASSERT_EQ(planned.exit, 0) << planned.err;
  EXPECT_EQ(Sha256Hex(planned.out), g.candidate) << planned.out;
  const std::string candidate = g.scope + ".candidate.json";
  t.File(candidate, planned.out);
  for (const std::string role : {"planner", "plan-signer"}) {
    const auto attested = testsupport::RunMorvakWithEnv(
        {"genesis", "attest", "--role", role, "--bundle", t.at(g.bundle), "--catalog", at("records/catalog.json"),
         "--policy", at(g.policy), "--epoch", trust.epoch, "--key-id", trust.keys[role], "--signer",
         at("keys/sign-as-" + role), t.at(candidate)},
        signerEnv());
    ASSERT_EQ(attested.exit, 0) << role << ": " << attested.err;
    EXPECT_NE(attested.out.find("\"payload\":{\"identity\":\"" + g.candidate + "\",\"kind\":\"GenesisCandidate\"}"),
              std::string::npos)
        << role << ": " << attested.out;
    EXPECT_NE(attested.out.find("\"role\":\"" + role + "\""), std::string::npos) << role << ": " << attested.out;
    const std::string name = g.scope + ".candidate." + role + ".json";
    t.File(name, attested.out);
    attestations->push_back(t.at(name));
  }
}

// Generation 0 of g imported into t/store, with its expected identities.
void importGenesis(const testsupport::TempDir& t, exampleTrust& trust, const exampleGenesis& g,
                   const std::vector<std::string>& attestations, const std::string& transition,
                   const std::string& checkpoint) {
  std::vector<std::string> import = {"genesis", "import", "--store", t.at("store"), "--candidate",
                                     t.at(g.scope + ".candidate.json")};
  for (const std::string& a : attestations) import.insert(import.end(), {"--candidate-attestation", a});
  import.insert(import.end(), {"--catalog", at("records/catalog.json"), "--policy", at(g.policy), "--trust-bundle",
                               t.at(g.bundle)});
  if (!g.artifacts.empty()) import.insert(import.end(), {"--artifacts", at(g.artifacts)});
  import.insert(import.end(), {"--epoch", trust.epoch, "--key-id", trust.keys["controller"], "--signer",
                               at("keys/sign-as-controller")});
  // The import hands its signer PATH, HOME and TMPDIR alone.
  const auto imported = testsupport::RunMorvakWithEnv(import, pathOnlyEnv());
  ASSERT_EQ(imported.exit, 0) << imported.err;
  auto genesis = delivery::strictDecode<genesisAnswer>(imported.out);
  ASSERT_TRUE(genesis) << imported.out;
  EXPECT_EQ(genesis->scope, g.scope);
  EXPECT_EQ(genesis->candidate, g.candidate);
  EXPECT_EQ(genesis->transition, transition);
  EXPECT_EQ(genesis->checkpoint, checkpoint);
}

// shop.prod's trust bundle built, its genesis planned, attested and
// imported into t/store.
void prodGenesis(const testsupport::TempDir& t, exampleTrust* trust) {
  ASSERT_NO_FATAL_FAILURE(buildBundle(t, trust));
  std::vector<std::string> attestations;
  ASSERT_NO_FATAL_FAILURE(attestedCandidate(t, *trust, &attestations));
  ASSERT_NO_FATAL_FAILURE(importGenesis(t, *trust, kProdGenesis, attestations, kTransition, kCheckpoint));
}

TEST(WorkedExample, GenesisCandidate) {
  testsupport::TempDir t;
  exampleTrust trust;
  ASSERT_NO_FATAL_FAILURE(buildBundle(t, &trust));
  std::vector<std::string> attestations;
  ASSERT_NO_FATAL_FAILURE(attestedCandidate(t, trust, &attestations));
  EXPECT_EQ(attestations.size(), 2u);
}

// The road from the trust bundle to a live check: genesis planned, attested
// as planner and plan-signer and imported into a fresh store, its state
// proven, the docs-only change checked against it and the check judged.
TEST(WorkedExample, TheWholeRoad) {
  testsupport::TempDir t;
  exampleTrust trust;
  ASSERT_NO_FATAL_FAILURE(prodGenesis(t, &trust));

  const auto verified = RunMorvak({"state", "verify", "--store", t.at("store"), "--trust", t.at("bundle.json"),
                                   "shop.prod"});
  ASSERT_EQ(verified.exit, 0) << verified.err;
  auto state = delivery::strictDecode<reconstructed>(verified.out);
  ASSERT_TRUE(state) << verified.out;
  EXPECT_EQ(state->generation, 0);
  EXPECT_TRUE(state->attested);
  EXPECT_EQ(state->transition, kTransition);
  EXPECT_EQ(state->chain, kChain);
  EXPECT_EQ(state->activePolicy, kPolicy);

  const auto checked = testsupport::RunMorvakWithEnv(
      {"plan", "check", "--engine", kEngine, "--store", t.at("store"), "--bundle", t.at("bundle.json"),
       "--prior-snapshot", kSnapshot, "--epoch", trust.epoch, "--key-id", trust.keys["planner"], "--signer",
       at("keys/sign-as-planner"), at("shop/.morvak/catalog/web.json"), at("operator/policy.json"),
       at("changes/docs-only.json")},
      signerEnv());
  ASSERT_EQ(checked.exit, 0) << checked.err;
  auto check = delivery::strictDecode<planCheckAnswer>(checked.out);
  ASSERT_TRUE(check) << checked.out;
  EXPECT_EQ(check->status, "final");
  EXPECT_NE(check->planIdentity, "none");

  const auto status = RunMorvak({"check", "status", "--store", t.at("store"), "--engine", kEngine, "--bundle",
                                 t.at("bundle.json"), check->checkIdentity, at("operator/policy.json"),
                                 at("changes/environment.json")});
  EXPECT_EQ(status.exit, 0) << status.err;
  EXPECT_EQ(status.out, "{\"checkIdentity\":\"" + check->checkIdentity +
                            "\",\"storedStatus\":\"final\",\"liveStatus\":\"final\",\"stale\":false,"
                            "\"reason\":\"\"}\n");
}

// records/ holds the reviewed catalog and policies as the records genesis
// reads: morvak accepts each as a record in its exact canonical bytes, each
// is the canonical form of its readable document, and each identity is the
// content identity the project verbs and the plans name.
TEST(WorkedExample, CanonicalRecords) {
  struct recordCase {
    std::string record, readable, kind, identity;
  };
  const std::vector<recordCase> cases = {
      {"records/catalog.json", "shop/.morvak/catalog/web.json", "RepositoryCatalog", kCatalog},
      {"records/policy.json", "operator/policy.json", "DeliveryPolicy", kPolicy},
      {"records/policy-pinned.json", "operator/policy-pinned.json", "DeliveryPolicy", kPinnedPolicy},
      {"artifacts/web-deployer.json", "", "TrustedArtifact", kArtifact},
  };
  for (const auto& c : cases) {
    const std::string bytes = testsupport::ReadFileOrDie(at(c.record));
    EXPECT_EQ(Sha256Hex(bytes), c.identity) << c.record;
    const auto inspected = RunMorvak({"record", "inspect", at(c.record)});
    ASSERT_EQ(inspected.exit, 0) << c.record << ": " << inspected.err;
    auto answer = delivery::strictDecode<cli::inspected>(inspected.out);
    ASSERT_TRUE(answer) << inspected.out;
    EXPECT_EQ(answer->kind, c.kind) << c.record;
    EXPECT_EQ(answer->identity, c.identity) << c.record;
    EXPECT_EQ(answer->canonical, bytes) << c.record;
    if (c.readable.empty()) continue;
    auto canonical = delivery::canonicalizeJSON(testsupport::ReadFileOrDie(at(c.readable)));
    ASSERT_TRUE(canonical) << c.readable << ": " << canonical.error().message();
    EXPECT_EQ(*canonical, bytes) << c.readable << " and " << c.record << " differ";
  }
  const auto declared = RunMorvak({"project", "verify", "--root", at("shop"), "--installation",
                                   at("operator/installation.json"), "--policy", at("operator/policy.json")});
  ASSERT_EQ(declared.exit, 0) << declared.err;
  EXPECT_NE(declared.out.find("\"catalogIdentity\":\"" + kCatalog + "\",\"policy\":\"" + kPolicy + "\""),
            std::string::npos)
      << declared.out;
}

// The shipped trusted artifact and its two attestations, made once by
// attestations/make.sh in the epoch of shop.pinned: a TrustedArtifact needs
// both the publisher and the artifact-signer role.
TEST(WorkedExample, TrustedArtifactAttestations) {
  testsupport::TempDir t;
  exampleTrust trust;
  ASSERT_NO_FATAL_FAILURE(buildBundle(t, &trust, "shop.pinned", "bundle-pinned.json"));
  const std::string publisher = at("attestations/web-deployer.publisher.json");
  const std::string artifactSigner = at("attestations/web-deployer.artifact-signer.json");
  const auto proven = RunMorvak(
      {"record", "verify", at("artifacts/web-deployer.json"), t.at("bundle-pinned.json"), publisher, artifactSigner});
  ASSERT_EQ(proven.exit, 0) << proven.err;
  EXPECT_EQ(proven.out, "{\"kind\":\"TrustedArtifact\",\"identity\":\"" + kArtifact + "\",\"epoch\":\"" +
                            trust.epoch + "\",\"roles\":2}\n");

  const auto oneRole = RunMorvak(
      {"record", "verify", at("artifacts/web-deployer.json"), t.at("bundle-pinned.json"), artifactSigner});
  EXPECT_EQ(oneRole.exit, 1);
  EXPECT_EQ(oneRole.err, "REFUSING: this record is not attested: record TrustedArtifact/" + kArtifact +
                             " has no verified publisher attestation\n");
  // Each attestation names the bundle's active epoch and its role's key.
  for (const auto& [role, path] : {std::pair{"publisher", publisher}, std::pair{"artifact-signer", artifactSigner}}) {
    const std::string bytes = testsupport::ReadFileOrDie(path);
    EXPECT_NE(bytes.find("\"epoch\":\"" + trust.epoch + "\",\"keyId\":\"" + trust.keys[role] + "\""),
              std::string::npos)
        << role << ": " << bytes;
  }
}

// Writes the attestation file path into the local store at root as the
// program holding its role would: one version file under the attestation
// key, framed by the version header, named by its version identity.
void publishAttestation(const std::string& root, const std::string& path, const std::string& version) {
  const std::string bytes = testsupport::ReadFileOrDie(path);
  auto attestation = delivery::strictDecode<delivery::Attestation>(bytes);
  ASSERT_TRUE(attestation) << path;
  const auto& spec = attestation->spec;
  ASSERT_EQ(spec.payload.kind, "TrustedArtifact");
  const std::string dir = root + "/morvak/v1alpha2/attestations/trusted-artifact/" +
                          spec.payload.identity.substr(0, 2) + "/" + spec.payload.identity + "/" + spec.role + "/" +
                          spec.epoch + "/.morvak-versions";
  std::filesystem::create_directories(dir);
  std::FILE* f = std::fopen((dir + "/" + version).c_str(), "wb");
  ASSERT_NE(f, nullptr) << dir;
  const std::string framed = "morvak-object/2 " + version + "\n" + bytes;
  EXPECT_EQ(std::fwrite(framed.data(), 1, framed.size(), f), framed.size());
  EXPECT_EQ(std::fclose(f), 0);
}

// The version file of a record's one version in the local store at root.
std::string storedRecord(const std::string& root, const std::string& slug, const std::string& identity) {
  const std::string dir =
      root + "/morvak/v1alpha2/objects/" + slug + "/" + identity.substr(0, 2) + "/" + identity + "/.morvak-versions";
  std::vector<std::string> versions;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) versions.push_back(entry.path().string());
  EXPECT_EQ(versions.size(), 1u) << dir;
  if (versions.empty()) return "";
  const std::string file = testsupport::ReadFileOrDie(versions[0]);
  const auto header = file.find('\n');
  EXPECT_NE(header, std::string::npos) << versions[0];
  return header == std::string::npos ? "" : file.substr(header + 1);
}

// The staged road of shop.pinned: the genesis import seeds the trusted
// artifact that pins the deploy executor, its attestations are published
// into the store beside it, and plan check stores an attested plan that
// runs web/deploy with that artifact as its executor's, final and live.
TEST(WorkedExample, TheStagedRoad) {
  testsupport::TempDir t;
  exampleTrust trust;
  ASSERT_NO_FATAL_FAILURE(buildBundle(t, &trust, "shop.pinned", "bundle-pinned.json"));
  std::vector<std::string> attestations;
  ASSERT_NO_FATAL_FAILURE(attestedCandidate(t, trust, &attestations, kPinnedGenesis));
  ASSERT_NO_FATAL_FAILURE(
      importGenesis(t, trust, kPinnedGenesis, attestations, kPinnedTransition, kPinnedCheckpoint));
  EXPECT_EQ(Sha256Hex(storedRecord(t.at("store"), "trusted-artifact", kArtifact)), kArtifact)
      << "the import seeds the artifact record";

  const auto verified = RunMorvak({"state", "verify", "--store", t.at("store"), "--trust",
                                   t.at("bundle-pinned.json"), "shop.pinned"});
  ASSERT_EQ(verified.exit, 0) << verified.err;
  auto state = delivery::strictDecode<reconstructed>(verified.out);
  ASSERT_TRUE(state) << verified.out;
  EXPECT_TRUE(state->attested);
  EXPECT_EQ(state->chain, kPinnedChain);
  EXPECT_EQ(state->activePolicy, kPinnedPolicy);

  const std::vector<std::string> check = {
      "plan", "check", "--engine", kEngine, "--store", t.at("store"), "--bundle", t.at("bundle-pinned.json"),
      "--prior-snapshot", kPinnedSnapshot, "--epoch", trust.epoch, "--key-id", trust.keys["planner"], "--signer",
      at("keys/sign-as-planner"), at("shop/.morvak/catalog/web.json"), at("operator/policy-pinned.json"),
      at("changes/web-page-pinned.json")};
  // The import stores the artifact but not its attestations: until they
  // are published, the policy's anchor does not resolve.
  const auto unpublished = testsupport::RunMorvakWithEnv(check, signerEnv());
  EXPECT_EQ(unpublished.exit, 1);
  EXPECT_NE(unpublished.err.find("no publisher attestation for TrustedArtifact/" + kArtifact), std::string::npos)
      << unpublished.err;

  ASSERT_NO_FATAL_FAILURE(publishAttestation(t.at("store"), at("attestations/web-deployer.publisher.json"),
                                             std::string(32, 'a')));
  ASSERT_NO_FATAL_FAILURE(publishAttestation(t.at("store"), at("attestations/web-deployer.artifact-signer.json"),
                                             std::string(32, 'b')));
  const auto checked = testsupport::RunMorvakWithEnv(check, signerEnv());
  ASSERT_EQ(checked.exit, 0) << checked.err;
  auto answer = delivery::strictDecode<planCheckAnswer>(checked.out);
  ASSERT_TRUE(answer) << checked.out;
  EXPECT_EQ(answer->status, "final");
  EXPECT_NE(answer->humanView.find("1. `web/deploy`\n   - Action: `deploy` via `kube`\n"), std::string::npos)
      << answer->humanView;

  // The stored plan runs the one stage, its executor pinned by the artifact,
  // and plan verify gives the identity plan check answered.
  const std::string planBytes = storedRecord(t.at("store"), "delivery-plan", answer->planIdentity);
  t.File("plan.json", planBytes);
  const auto planVerified = RunMorvak({"plan", "verify", t.at("plan.json")});
  ASSERT_EQ(planVerified.exit, 0) << planVerified.err;
  auto inspectedPlan = delivery::strictDecode<cli::inspected>(planVerified.out);
  ASSERT_TRUE(inspectedPlan) << planVerified.out;
  EXPECT_EQ(inspectedPlan->identity, answer->planIdentity);
  auto plan = delivery::strictDecode<delivery::Plan>(planBytes);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->spec.stages.size(), 1u);
  EXPECT_EQ(plan->spec.stages[0].id, "web/deploy");
  EXPECT_EQ(plan->spec.stages[0].executor, "sha256:" + std::string(64, 'd'));
  EXPECT_EQ(plan->spec.stages[0].executorArtifact.kind, "TrustedArtifact");
  EXPECT_EQ(plan->spec.stages[0].executorArtifact.identity, kArtifact);

  const auto status = RunMorvak({"check", "status", "--store", t.at("store"), "--engine", kEngine, "--bundle",
                                 t.at("bundle-pinned.json"), answer->checkIdentity, at("operator/policy-pinned.json"),
                                 at("changes/environment-pinned.json")});
  EXPECT_EQ(status.exit, 0) << status.err;
  EXPECT_EQ(status.out, "{\"checkIdentity\":\"" + answer->checkIdentity +
                            "\",\"storedStatus\":\"final\",\"liveStatus\":\"final\",\"stale\":false,"
                            "\"reason\":\"\"}\n");
}

// examples/run.sh itself, as a user runs it against a built morvak: the
// whole road to its last step, the staged check status of shop.pinned.
TEST(WorkedExample, RunScript) {
  testsupport::TempDir t;
  ProcessSpec spec;
  spec.program = "/bin/bash";
  spec.args = {at("run.sh")};
  spec.env = std::vector<std::string>{"PATH=" + testPath(), "MORVAK=" + testsupport::MorvakPath(),
                                      "OUT=" + t.path(), "TMPDIR=" + t.path()};
  auto road = RunProcess(spec);
  ASSERT_TRUE(road) << road.error().message();
  EXPECT_EQ(road->exit_status, 0) << road->out << road->err;
  EXPECT_EQ(road->err, "");
  // Two steps refuse on purpose: the store-less compile of the staged
  // change, and the proof of a plan that has only its planner attestation.
  std::size_t refused = 0;
  for (std::size_t at = road->out.find("\n(exit 1)\n"); at != std::string::npos;
       at = road->out.find("\n(exit 1)\n", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, 2u) << road->out;
  EXPECT_NE(road->out.find("\"transition\":\"" + kPinnedTransition + "\""), std::string::npos) << road->out;
  const std::string last = "\"storedStatus\":\"final\",\"liveStatus\":\"final\",\"stale\":false,\"reason\":\"\"}\n(exit 0)\n";
  EXPECT_TRUE(road->out.ends_with(last)) << road->out;
  EXPECT_NE(road->out.find("changes/environment-pinned.json\n{\"checkIdentity\""), std::string::npos) << road->out;
}

// run.sh with OUT naming a folder that does not exist yet makes it and
// writes only below it. It runs as a user who may write nowhere else (the
// unprivileged user when the test is root), from a copy of examples/ that
// user can read, so a script that lost $OUT fails here instead of writing
// at the root.
// Runs the copy of run.sh in t's examples/ with OUT=out and TMPDIR t's
// tmp/, as the unprivileged user when this process is root (t must have
// been given to it).
testsupport::MorvakRun runScriptUnprivileged(const testsupport::TempDir& t, const std::string& out) {
  ProcessSpec spec;
  spec.program = "/bin/bash";
  spec.args = {t.at("examples/run.sh")};
  if (::geteuid() == 0) {
    const std::string id = std::to_string(testsupport::kUnprivilegedId);
    spec.args.insert(spec.args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", spec.program});
    spec.program = "/usr/bin/setpriv";
  }
  spec.env = std::vector<std::string>{"PATH=" + testPath(),
                                      "MORVAK=" + testsupport::UnprivilegedCopy(testsupport::MorvakPath()),
                                      "OUT=" + out, "TMPDIR=" + t.at("tmp")};
  return testsupport::RunMorvakSpec(spec);
}

// Every entry below dir, as paths relative to it.
std::vector<std::string> entriesBelow(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WorkedExample, RunScriptMakesAMissingOut) {
  testsupport::TempDir t;
  std::filesystem::copy(kExamples, t.at("examples"), std::filesystem::copy_options::recursive);
  t.Dir("tmp");
  const std::string out = t.at("missing/out");
  testsupport::GiveToUnprivileged(t.path());
  const auto road = runScriptUnprivileged(t, out);
  EXPECT_EQ(road.exit, 0) << road.out << road.err;
  EXPECT_EQ(road.err, "");
  EXPECT_TRUE(road.out.ends_with("\"reason\":\"\"}\n(exit 0)\n")) << road.out;
  // Everything the road keeps lies in the folder it made.
  for (const std::string& kept : {"answer", "bundle.json", "shop.pinned.candidate.json", "store/morvak/v1alpha2"}) {
    EXPECT_TRUE(std::filesystem::exists(out + "/" + kept)) << kept;
  }
  std::error_code ec;
  for (const std::string& stray : {"/answer", "/store", "/bundle.json"}) {
    EXPECT_FALSE(std::filesystem::exists(stray, ec)) << stray;
  }
}

// run.sh with OUT naming the root by another text than "/" (two slashes,
// which bash's pwd prints as they are; a link to it; a folder not yet made
// followed by "..") refuses before any write. It runs as a user who may
// write nowhere but its scratch folder, so a script that took such a name
// for a folder of its own would fail at its first write instead of
// writing at the root, and the scratch folder shows what it wrote.
TEST(WorkedExample, RunScriptRefusesTheRootByAnyName) {
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "no setpriv to run the script as an unprivileged user";
  }
  testsupport::TempDir t;
  std::filesystem::copy(kExamples, t.at("examples"), std::filesystem::copy_options::recursive);
  t.Dir("tmp");
  t.Link("/", "root");
  t.Link(t.at("root"), "root-again");
  const std::string missing = "/" + std::filesystem::path(t.path()).filename().string() + "-missing";
  ASSERT_FALSE(std::filesystem::exists(missing)) << missing;
  testsupport::GiveToUnprivileged(t.path());
  const std::vector<std::string> before = entriesBelow(t.path());
  for (const std::string& out : {std::string("//"), std::string("///"), t.at("root"), t.at("root-again/"),
                                 missing + "/.."}) {
    const auto road = runScriptUnprivileged(t, out);
    EXPECT_EQ(road.exit, 2) << out << ": " << road.out << road.err;
    EXPECT_EQ(road.out, "") << out;
    EXPECT_EQ(road.err, "run.sh: OUT names no usable folder (not the root, and one this user can enter)\n") << out;
    EXPECT_EQ(entriesBelow(t.path()), before) << out;
    std::error_code ec;
    for (const std::string& stray : std::vector<std::string>{"/answer", "/store", missing}) {
      EXPECT_FALSE(std::filesystem::exists(stray, ec)) << out << ": " << stray;
    }
  }
}

// run.sh takes a relative OUT as the kernel does, from the folder it is
// started in: "-" is the folder ./-, not the previous folder OLDPWD names,
// and a name CDPATH would find in one of its folders is still the one
// beside it. Everything lands in that folder, the other two stay empty,
// and no name of theirs is printed.
TEST(WorkedExample, RunScriptTakesOutAsTheKernelDoes) {
  testsupport::TempDir t;
  t.Dir("work");
  t.Dir("previous/-");
  t.Dir("cdpath/-");
  t.Dir("cdpath/out");
  for (const std::string out : {"-", "out"}) {
    ProcessSpec spec;
    spec.program = "/usr/bin/env";
    spec.args = {"-C", t.at("work"), "/bin/bash", at("run.sh")};
    spec.env = std::vector<std::string>{"PATH=" + testPath(), "MORVAK=" + testsupport::MorvakPath(),
                                        "OUT=" + out, "TMPDIR=" + t.path(), "OLDPWD=" + t.at("previous"),
                                        "CDPATH=" + t.at("cdpath")};
    const auto road = RunProcess(spec);
    ASSERT_TRUE(road) << road.error().message();
    EXPECT_EQ(road->exit_status, 0) << out << ": " << road->out << road->err;
    EXPECT_EQ(road->err, "") << out;
    EXPECT_TRUE(road->out.ends_with("\"reason\":\"\"}\n(exit 0)\n")) << out << ": " << road->out;
    for (const std::string& kept : {"answer", "bundle.json", "shop.pinned.candidate.json", "store/morvak/v1alpha2"}) {
      EXPECT_TRUE(std::filesystem::exists(t.at("work/" + out + "/" + kept))) << out << ": " << kept;
    }
    EXPECT_EQ(road->out.find(t.at("previous")), std::string::npos) << out;
    EXPECT_EQ(road->out.find(t.at("cdpath")), std::string::npos) << out;
  }
  for (const std::string& other : {"previous/-", "cdpath/-", "cdpath/out"}) {
    EXPECT_EQ(entriesBelow(t.at(other)), std::vector<std::string>{}) << other;
  }
}

// The reference's rules of the digests a user computes, each as the
// reference words it; the script below computes by these words alone.
struct documentedRule {
  std::string member;  // the start of the member's row, or of a document's text
  std::string words;
};
const std::vector<documentedRule> kDocumentedRules = {
    {"| `keyId` |",
     "the tag is `morvak.key.v1` and the fields are, in order: the key's `algorithm`, `ed25519`, then `publicKey`, "
     "its 64 lowercase hexadecimal characters"},
    {"| `epoch` | string | required | [digest](#digest), derived",
     "the tag is `morvak.epoch.v1` and the fields are, in order: the bundle's `scope`, `previousEpoch` (the word "
     "`genesis` too), then the `keyId` of each key of the epoch, in ascending byte order, one field each"},
    {"| `chain` |",
     "one step a generation from 0 to `generation`, each step the lowercase hexadecimal SHA-256 of the tag followed, "
     "for each field, by a blank, the field's length in bytes in decimal, a blank and the field, with nothing after "
     "the last field; the tag is `morvak.chain.v1` and the fields are, in order: the chain digest of the generation "
     "before (the word `genesis` at generation 0), the scope, the generation as exactly 16 decimal digits with "
     "leading zeros, then the identity of that generation's `StateTransition` (what its transition slot holds)"},
    {"A record: ", "the transition slot `morvak/v1alpha2/scopes/<scope>/transitions/<generation as 16 digits>` holds "
                   "the identity of the generation's `StateTransition`: its 64 lowercase hexadecimal characters, with "
                   "no line end"},
    {"A record: ", "The checkpoint slot `morvak/v1alpha2/scopes/<scope>/checkpoints/<generation as 16 digits>` holds "
                   "the canonical bytes of a `Checkpoint` record of that generation itself, not an identity"},
};

// The rules above, in Python from their words: over the folder run.sh
// wrote (argv[1]) and one of its scopes (argv[2]).
const char kDocumentedRulesScript[] = R"py(# The digests and slots of a store and a trust bundle, worked out from the
# reference's words alone: argv[1] the folder run.sh wrote, argv[2] the
# scope to extend by one generation. Prints the transition identity and the
# chain digest it expects state inspect to answer for generation 1.
import hashlib, json, os, secrets, sys

out, scope = sys.argv[1], sys.argv[2]
root = os.path.join(out, "store", "morvak", "v1alpha2")

def domain(tag, fields):
    encoded = tag.encode()
    for f in fields:
        b = f.encode()
        encoded += b" " + str(len(b)).encode() + b" " + b
    return hashlib.sha256(encoded).hexdigest()

def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()

def versions(key):
    d = os.path.join(root, key, ".morvak-versions")
    return [open(os.path.join(d, n), "rb").read() for n in sorted(os.listdir(d))]

def value(key):
    (v,) = versions(key)
    header, _, body = v.partition(b"\n")
    assert header.startswith(b"morvak-object/2 "), header
    return body

def put(key, body):
    d = os.path.join(root, key, ".morvak-versions")
    os.makedirs(d)
    name = secrets.token_hex(16)
    with open(os.path.join(d, name), "wb") as f:
        f.write(b"morvak-object/2 " + name.encode() + b"\n" + body)

def obj(slug, identity):
    return "objects/%s/%s/%s" % (slug, identity[:2], identity)

def slot(segment, g):
    return "scopes/%s/%s/%016d" % (scope, segment, g)

# Key and epoch identities of the bundle trust build wrote.
bundle = json.load(open(os.path.join(out, "bundle.json")))
for epoch in bundle["spec"]["epochs"]:
    for k in epoch["keys"]:
        assert k["keyId"] == domain("morvak.key.v1", [k["algorithm"], k["publicKey"]]), k
    ids = sorted(k["keyId"] for k in epoch["keys"])
    assert epoch["epoch"] == domain("morvak.epoch.v1", [bundle["spec"]["scope"], epoch["previousEpoch"]] + ids)

# Generation 0: the slot holds the transition's identity, no line end; the
# checkpoint genesis stored is the record a checkpoint slot would hold.
t0 = value(slot("transitions", 0)).decode()
assert len(t0) == 64 and all(c in "0123456789abcdef" for c in t0), t0
transition0 = value(obj("state-transition", t0))
assert hashlib.sha256(transition0).hexdigest() == t0
transition0 = json.loads(transition0)
chain0 = domain("morvak.chain.v1", ["genesis", scope, "%016d" % 0, t0])
checkpoint = canonical({"apiVersion": "morvak/v1alpha2", "kind": "Checkpoint", "spec": {
    "scope": scope, "generation": 0, "transition": t0, "snapshot": transition0["spec"]["snapshot"], "chain": chain0}})
assert value(obj("checkpoint", hashlib.sha256(checkpoint).hexdigest())) == checkpoint

# Generation 1, written in the store's layout: a trust step naming the bundle
# genesis stored, and a snapshot of it.
snapshot0 = json.loads(value(obj("state-snapshot", transition0["spec"]["snapshot"])))
snapshot1 = dict(snapshot0, spec=dict(snapshot0["spec"], generation=1, parent=t0))
s1 = canonical(snapshot1)
put(obj("state-snapshot", hashlib.sha256(s1).hexdigest()), s1)
shard = sorted(os.listdir(os.path.join(root, "objects", "trust-bundle")))[0]
identity = sorted(os.listdir(os.path.join(root, "objects", "trust-bundle", shard)))[0]
spec = dict(transition0["spec"], generation=1, parent=t0, operation="trust", commutative=False,
            records=[{"kind": "TrustBundle", "identity": identity}], snapshot=hashlib.sha256(s1).hexdigest())
t1 = canonical(dict(transition0, spec=spec))
t1id = hashlib.sha256(t1).hexdigest()
put(obj("state-transition", t1id), t1)
put(slot("transitions", 1), t1id.encode())
print(t1id, domain("morvak.chain.v1", [chain0, scope, "%016d" % 1, t1id]))
)py";

// Every digest rule of the reference recomputed from its words over what
// the program wrote: the key and epoch identities of trust build's bundle,
// generation 0's slot and the checkpoint genesis import stored; then a
// generation 1 written by the script alone, which state inspect proves and
// whose chain digest it answers as the script folded it.
TEST(Reference, DigestRulesRecomputedFromItsWords) {
  const std::string reference = testsupport::ReadFileOrDie(kExamples + "/../docs/documents.md");
  for (const documentedRule& rule : kDocumentedRules) {
    const auto at = reference.find(rule.words);
    ASSERT_NE(at, std::string::npos) << rule.words;
    const auto line = reference.rfind('\n', at) + 1;
    EXPECT_EQ(reference.compare(line, rule.member.size(), rule.member), 0) << rule.words;
  }

  testsupport::TempDir t;
  ProcessSpec example;
  example.program = "/bin/bash";
  example.args = {at("run.sh")};
  example.env = std::vector<std::string>{"PATH=" + testPath(), "MORVAK=" + testsupport::MorvakPath(),
                                         "OUT=" + t.at("out"), "TMPDIR=" + t.path()};
  const auto ran = RunProcess(example);
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_EQ(ran->exit_status, 0) << ran->out << ran->err;

  t.File("rules.py", kDocumentedRulesScript);
  ProcessSpec rules;
  rules.program = "/usr/bin/python3";
  rules.args = {t.at("rules.py"), t.at("out"), "shop.prod"};
  rules.env = std::vector<std::string>{"PATH=" + testPath()};
  const auto computed = RunProcess(rules);
  ASSERT_TRUE(computed) << computed.error().message();
  ASSERT_EQ(computed->exit_status, 0) << computed->err;
  const std::string words = computed->out;
  ASSERT_EQ(words.size(), 64u + 1 + 64 + 1) << words;
  const std::string transition = words.substr(0, 64), chain = words.substr(65, 64);

  const auto inspected = RunMorvak({"state", "inspect", "--store", t.at("out/store"), "shop.prod"});
  ASSERT_EQ(inspected.exit, 0) << inspected.err;
  EXPECT_TRUE(inspected.out.starts_with("{\"scope\":\"shop.prod\",\"generation\":1,\"transition\":\"" + transition +
                                        "\",\"chain\":\"" + chain + "\",\"from\":0,\"walked\":2,"))
      << inspected.out;
}

// The custody signer the README shows, taken from the README's text: run
// beside a planner key, it answers the protocol as the test build's key
// signer does, and plan attest makes and proves the same attestation
// through either, even with PATH as its whole environment.
TEST(Readme, OpensslCustodySigner) {
  const std::string readme = testsupport::ReadFileOrDie(kExamples + "/../README.md");
  const auto section = readme.find("\n## Custody signer\n");
  ASSERT_NE(section, std::string::npos) << "the README has no Custody signer section";
  const auto open = readme.find("\n```sh\n#!/bin/sh\n", section);
  ASSERT_NE(open, std::string::npos) << "the Custody signer section shows no /bin/sh signer";
  const auto body = open + std::string_view("\n```sh\n").size();
  const auto close = readme.find("\n```\n", body);
  ASSERT_NE(close, std::string::npos);
  const std::string script = readme.substr(body, close + 1 - body);

  testsupport::TempDir t;
  const testsupport::RoleKeys keys(t, /*seeded=*/false);
  const std::string signer = t.at("sign-as-planner");
  t.File("sign-as-planner", script);
  ASSERT_EQ(::chmod(signer.c_str(), 0755), 0);

  // One exchange: the same signature as the key signer's, in any case.
  ProcessSpec exchange;
  exchange.env = signerEnv();
  exchange.stdin_data = "6d6f7276616b2e6174746573746174696f6e2e7632\n";
  exchange.program = signer;
  auto fromReadme = RunProcess(exchange);
  exchange.program = keys.of("planner").signerPath;
  auto fromKeySigner = RunProcess(exchange);
  ASSERT_TRUE(fromReadme && fromKeySigner);
  ASSERT_EQ(fromReadme->exit_status, 0) << fromReadme->err;
  ASSERT_EQ(fromKeySigner->exit_status, 0) << fromKeySigner->err;
  std::string lowered = fromReadme->out;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lowered + "\n", fromKeySigner->out);

  const auto draft = RunMorvak(testsupport::Words({{"trust", "build", "--scope", "shop.prod"}, keys.pubkeyWords()}));
  ASSERT_EQ(draft.exit, 0) << draft.err;
  t.File("bundle.json", draft.out);
  auto bundle = delivery::strictDecode<delivery::TrustBundle>(draft.out);
  ASSERT_TRUE(bundle);
  std::string plannerKey;
  for (const auto& k : bundle->spec.epochs[0].keys)
    if (k.role == "planner") plannerKey = k.keyId;
  const auto compiled = RunMorvak({"plan", "compile", "--engine", kEngine, at("shop/.morvak/catalog/web.json"),
                                   at("operator/policy.json"), at("changes/docs-only.json")});
  ASSERT_EQ(compiled.exit, 0) << compiled.err;
  auto answer = delivery::strictDecode<cli::compiled>(compiled.out);
  ASSERT_TRUE(answer);
  t.File("plan.json", answer->canonical);
  std::map<std::string, std::string> attestations;
  for (const std::string& program : {signer, keys.of("planner").signerPath}) {
    const auto attested = testsupport::RunMorvakWithEnv(
        {"plan", "attest", "--epoch", bundle->spec.epochs[0].epoch, "--key-id", plannerKey, "--signer", program,
         "--bundle", t.at("bundle.json"), t.at("plan.json")},
        signerEnv());
    EXPECT_EQ(attested.exit, 0) << program << ": " << attested.err;
    attestations[program] = attested.out;
  }
  EXPECT_EQ(attestations[signer], attestations[keys.of("planner").signerPath]);
}

// What both roads through the README's blocks share, run before either:
// the shell, the keys and custody signers made as the README says, the
// scope's trust bundle, trusted artifacts and the policy's limits, and
// genesis of main through the README's blocks, the artifacts' attestations
// published by the README's artifact block.
const char kReadmeRoadTools[] = R"sh(set -euo pipefail
trap 'echo "road: line $LINENO failed" >&2' ERR
T="$PWD"
morvak() { "$MORVAK" "$@"; }
ENGINE=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
ROLES="planner controller provider observer operator checkpointer trust-root plan-signer publisher artifact-signer backup-operator restore-operator recovery-operator trust-transition"
hex() { printf "$1%.0s" $(seq 64); }   # the character 64 times

keysAndBundle() {  # the scope: keys/, bundle.json and its proven trust-root attestation, $EPOCH
  local pubkeys=() role
  mkdir "$T/keys"
  for role in $ROLES; do
    openssl genpkey -algorithm ed25519 -out "$T/keys/$role.pem" 2>/dev/null
    openssl pkey -in "$T/keys/$role.pem" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n' >"$T/keys/$role.pub"
    sed "s/planner\.pem/$role.pem/" "$BLOCKS/signer.sh" >"$T/keys/sign-as-$role"
    chmod 755 "$T/keys/sign-as-$role"
    pubkeys+=(--pubkey "$role=$T/keys/$role.pub")
  done
  morvak trust build --scope "$1" "${pubkeys[@]}" >"$T/bundle.json"
  EPOCH="$(jq -r '.spec.epochs[] | select(.status == "active") | .epoch' "$T/bundle.json")"
  morvak trust attest --epoch "$EPOCH" --key-id "$(key trust-root)" --signer "$T/keys/sign-as-trust-root" "$T/bundle.json" \
    >"$T/bundle.attestation.json"
  morvak record verify "$T/bundle.json" "$T/bundle.json" "$T/bundle.attestation.json" >/dev/null
}
key() { jq -r --arg role "$1" '.spec.epochs[] | select(.status == "active") | .keys[] | select(.role == $role) | .keyId' "$T/bundle.json"; }

# A role's attestation as a controller or any other signer program makes one, and one version of a
# store key, written as the README's artifact block writes them.
lenField() { printf ' %d %s' "${#1}" "$1"; }
signAs() {  # epoch, key id, signer, kind, identity, role: the attestation's canonical bytes
  local term=0 input signature
  [ "$6" = controller ] && term=1
  input="morvak.attestation.v2$(lenField morvak/v1alpha2)$(lenField "$4")$(lenField "$5")$(lenField "$6")$(lenField "$1")"
  input+="$(lenField "$term")$(lenField "$2")$(lenField ed25519)"
  signature="$(printf '%s' "$input" | basenc --base16 -w0 | tr A-F a-f | { cat; echo; } | "$3" | tr A-F a-f)"
  printf '{"apiVersion":"morvak/v1alpha2","kind":"Attestation","spec":{"algorithm":"ed25519","controllerTerm":%d,"epoch":"%s","keyId":"%s","payload":{"identity":"%s","kind":"%s"},"role":"%s","signature":"%s"}}' \
    "$term" "$1" "$2" "$5" "$4" "$6" "$signature"
}
publish() {  # the store key, a file: one version of it
  local version
  version="$(openssl rand -hex 16)"
  (umask 027 && mkdir -p "$1/.morvak-versions" "$STORE/.morvak-tmp" &&
   { printf 'morvak-object/2 %s\n' "$version"; cat "$2"; } >"$STORE/.morvak-tmp/object-$version" &&
   ln "$STORE/.morvak-tmp/object-$version" "$1/.morvak-versions/$version" && rm "$STORE/.morvak-tmp/object-$version")
}
artifact() {  # name, executor digest: the trusted artifact that pins it, in artifacts/
  mkdir -p "$T/artifacts"
  jq -cjS -n --arg name "$1" --arg digest "sha256:$2" '{apiVersion: "morvak/v1alpha2", kind: "TrustedArtifact", spec: {
    coordinate: ("registry.example.net/acme/" + $name), digest: $digest, status: "pinned", supportedSchemas: ["morvak/v1alpha2"],
    provenance: {buildConfigDigest: ("c" * 64), builder: ("sha256:" + "b" * 64), sourceCommit: ("5" * 40),
                 sourceRepository: ("acme/" + $name)}}}' >"$T/artifacts/$1.json"
}
anchors() { sha256sum "$T"/artifacts/*.json | cut -d' ' -f1 | LC_ALL=C sort | jq -R '{kind: "TrustedArtifact", identity: .}' | jq -s .; }
field() { printf '{"name": "%s", "type": "%s", "binding": "%s", "role": "%s", "required": true, "immutable": true, "sensitive": false, "maxBytes": 0, "maxItems": 0, "maxItemBytes": 0}' "$@"; }
LIMITS="$(jq -c .spec.limits "$EXAMPLES/operator/policy.json")"  # the worked example's: every ceiling

genesisOfMain() {  # the scope, the cursors; at the repository's root, with $T/policy.json
  SOURCE="$(git rev-parse main)" POLICY="$T/policy.json" GENESIS="$T/genesis"
  eval "$(sed -n '/^catalog() {$/,/^}$/p' "$BLOCKS/compile.sh")"
  . "$BLOCKS/genesis.sh"
  cd "$T"
  printf '%s\n' "$2" >cursors.json
  morvak genesis plan --catalog genesis/catalog.json --policy genesis/policy.json --trust-bundle bundle.json \
    --source "$SOURCE" --scope "$1" --cursors cursors.json --artifacts artifacts >candidate.json
  local role
  for role in planner plan-signer; do
    morvak genesis attest --role "$role" --bundle bundle.json --catalog genesis/catalog.json \
      --policy genesis/policy.json --epoch "$EPOCH" --key-id "$(key "$role")" \
      --signer "$T/keys/sign-as-$role" candidate.json >"candidate.$role.json"
  done
  morvak genesis import --store store --candidate candidate.json --candidate-attestation candidate.planner.json \
    --candidate-attestation candidate.plan-signer.json --catalog genesis/catalog.json \
    --policy genesis/policy.json --trust-bundle bundle.json \
    --artifacts artifacts --epoch "$EPOCH" --key-id "$(key controller)" --signer "$T/keys/sign-as-controller" >genesis.json
  attestArtifacts "$T/bundle.json"
}
attestArtifacts() {  # the bundle: each artifact's attestations by the artifact block, from the signers' directory
  cd "$T/keys"
  for ARTIFACT in "$T"/artifacts/*.json; do
    STORE="$T/store" BUNDLE="$1"
    . "$BLOCKS/artifact.sh"
  done
  cd "$T"
}
)sh";

// A user's own repository run through the README's bash blocks as written,
// but for each block's first line, whose example values the script sets
// instead: <name>.sh in $BLOCKS is the block without that line (signer.sh,
// the custody signer, whole).
const char kUserRepository[] = R"sh(# A user's own repository through the README's blocks ($BLOCKS/<name>.sh,
# each without its first line, whose variables are set here): a C library
# libcalc and a service api that depends on it, their keys and signers, the
# trust bundle, genesis, a first pull request checked, its merge into main
# (which the scope does not admit) and a second pull request checked.
keysAndBundle calc.prod

# The two executors, pinned by trusted artifacts.
artifact calc-publisher "$(hex e)"
artifact api-deployer "$(hex d)"

action() {  # id, component type, provider, executor digest, outputs beyond the artifact
  jq -n --arg id "$1" --arg type "$2" --arg provider "$3" --arg executor "sha256:$4" \
    --argjson version "$(field version semver coordinate coordinate)" --argjson image "$(field image digest provider artifact)" \
    --argjson more "$5" '{id: $id, componentTypes: [$type], provider: $provider, executor: $executor,
      credentialClass: "deployer", inputs: [$version], outputs: ([$image] + $more), permissions: [], effectKinds: [],
      effectPredicates: [], effectProofs: [], resourcePrefixes: [], secretPrefixes: [], lockPrefixes: [], observerIds: [],
      retryClass: "standard", timeoutSeconds: 600, destructiveAllowed: false}'
}
jq -n --argjson anchors "$(anchors)" --argjson limits "$LIMITS" \
  --argjson deploy "$(action deploy service kube "$(hex d)" "[$(field policy digest provider policy-snapshot)]")" \
  --argjson publish "$(action publish library registry "$(hex e)" '[]')" '
  {apiVersion: "morvak/v1alpha2", kind: "DeliveryPolicy", spec: {
    catalogPath: ".morvak/catalog", unknownChanges: "refuse", noEffectPrefixes: ["README.md", "docs"],
    authorityPrefixes: [{path: "policy", class: "policy", component: "api"}],
    policySnapshot: {component: "api", stage: "deploy", output: "policy"}, materializerPaths: ["versions"],
    actions: [$deploy, $publish], observers: [], versionPolicies: [{id: "semver", scheme: "semver"}],
    bootstrapGroups: [], trustedArtifacts: $anchors, limits: $limits}}' >policy.json

# The repository: libcalc's fragment sorts first, so the merged catalog is
# not in canonical form.
git init -q -b main repo
cd repo
git config user.email dev@example.net
git config user.name dev
mkdir -p libcalc/src libcalc/include api docs .morvak/catalog
printf 'int add(int a, int b) { return a + b; }\n' >libcalc/src/calc.c
printf 'int add(int a, int b);\n' >libcalc/include/calc.h
printf '#include "calc.h"\nint main(void) { return add(0, 0); }\n' >api/main.c
printf '# calc\n' >README.md
printf 'A guide.\n' >docs/guide.md
printf '{"apiVersion": "morvak/v1alpha2", "kind": "Project",\n "spec": {"repository": "acme/calc", "ref": "main", "scope": "calc.prod"}}\n' \
  >.morvak/project.json
stage() { printf '{"id": "%s", "action": "%s", "needs": [], "inputs": [], "locks": [], "effects": [], "predicates": [], "postconditions": [], "resolvesDebt": []}' "$1" "$1"; }
component() {  # id, type, bump, initial, stage
  printf '{"id": "%s", "type": "%s", "owns": ["%s"], "bump": "%s", "versionPolicy": "semver", "initial": "%s", "projection": null, "stages": [%s]}' \
    "$1" "$2" "$1" "$3" "$4" "$(stage "$5")"
}
printf '{"apiVersion": "morvak/v1alpha2", "kind": "RepositoryCatalog",\n "spec": {"components": [%s],\n  "dependencies": [], "bootstrapGroups": [], "retirements": []}}\n' \
  "$(component libcalc library minor 0.4.0 publish)" >.morvak/catalog/10-libcalc.json
printf '{"apiVersion": "morvak/v1alpha2", "kind": "RepositoryCatalog",\n "spec": {"components": [%s],\n  "dependencies": [%s], "bootstrapGroups": [], "retirements": []}}\n' \
  "$(component api service patch 1.2.0 deploy)" \
  '{"id": "api-uses-libcalc", "from": "libcalc", "to": "api", "impact": "propagate", "bump": "patch", "afterStage": "publish", "beforeStage": "deploy"}' \
  >.morvak/catalog/20-api.json
git add -A
git commit -qm "libcalc and api"

# Genesis from main, with the README's records.
genesisOfMain calc.prod '[{"component": "api", "value": "1.2.0"}, {"component": "libcalc", "value": "0.4.0"}]'
declared="$(morvak project inspect --root repo | jq -r .catalogIdentity)"
[ "$(sha256sum <"$GENESIS/catalog.json" | cut -d' ' -f1)" = "$declared" ] || { echo "the catalog record is not canonical" >&2; exit 1; }

# A pull request from the checkout of its head: the prior state and the
# compile input by the README's blocks, then plan check.
check() {  # the pull request's number
  cd "$T/repo"
  STORE="$T/store" SCOPE=calc.prod BUNDLE="$T/bundle.json" WORK="$(mktemp -d)"
  . "$BLOCKS/prior.sh"
  REPOSITORY=acme/calc SCOPE=calc.prod PULL_REQUEST="$1"
  . "$BLOCKS/compile.sh"
  [ -z "$(git status --porcelain)" ] || { echo "the blocks wrote into the checkout" >&2; exit 1; }
  morvak plan check --engine "$ENGINE" --store "$STORE" --bundle "$BUNDLE" --prior-snapshot "$snapshot" \
    --epoch "$EPOCH" --key-id "$(cd "$T" && key planner)" --signer "$T/keys/sign-as-planner" \
    .morvak/catalog/20-api.json "$T/policy.json" "$WORK/input.json" >"$T/check-$1.json"
  jq -r .spec.subject.baseCommit "$WORK/input.json" >"$T/base-$1"
}
git -C "$T/repo" checkout -q -b pr-1
printf 'int add(int a, int b) { return b + a; }\n' >"$T/repo/libcalc/src/calc.c"
git -C "$T/repo" commit -qam "libcalc: add the other way round"
check 1
# The merge of the first pull request, which the scope has not admitted.
git -C "$T/repo" checkout -q main
git -C "$T/repo" merge -q --no-ff -m "Merge pull request 1" pr-1
git -C "$T/repo" checkout -q -b pr-2
printf '#include "calc.h"\nint main(void) { return add(1, -1); }\n' >"$T/repo/api/main.c"
git -C "$T/repo" commit -qam "api: one and minus one"
check 2
echo "$SOURCE" >"$T/source"
)sh";

// The README's blocks that the road of kUserRepository runs, each known by
// its first line.
struct readmeBlock {
  std::string name;
  std::string firstLine;  // the start of it
};
const readmeBlock kArtifactBlock = {"artifact", "STORE=/srv/morvak/store BUNDLE="};
const std::vector<readmeBlock> kReadmeBlocks = {
    {"genesis", "SOURCE="},
    {"prior", "STORE=/srv/morvak/store SCOPE="},
    {"compile", "REPOSITORY="},
    kArtifactBlock,
};

// Each README block fenced as fence ("bash", "json") that starts with one of
// blocks' first lines, written to t/blocks/<name>.<extension>: a bash block
// without its first line, whose example values the scenario sets instead,
// any other whole. Each must be found exactly once.
void writeReadmeBlocks(const std::string& readme, const std::string& fence, const std::vector<readmeBlock>& blocks,
                       const testsupport::TempDir& t, const std::string& extension) {
  const std::string opening = "\n```" + fence + "\n";
  std::map<std::string, int> found;
  for (auto open = readme.find(opening); open != std::string::npos; open = readme.find(opening, open + 1)) {
    const auto body = open + opening.size();
    const auto close = readme.find("\n```\n", body);
    ASSERT_NE(close, std::string::npos);
    const std::string block = readme.substr(body, close + 1 - body);
    for (const readmeBlock& b : blocks) {
      if (!block.starts_with(b.firstLine)) continue;
      ++found[b.name];
      t.File("blocks/" + b.name + "." + extension, fence == "bash" ? block.substr(block.find('\n') + 1) : block);
    }
  }
  for (const readmeBlock& b : blocks) {
    EXPECT_EQ(found[b.name], 1) << "README " << fence << " blocks starting " << b.firstLine;
  }
}

// The README's custody signer, to t/blocks/signer.sh.
void writeReadmeSigner(const std::string& readme, const testsupport::TempDir& t) {
  const auto signer = readme.find("\n```sh\n#!/bin/sh\n", readme.find("\n## Custody signer\n"));
  ASSERT_NE(signer, std::string::npos);
  const auto body = signer + std::string_view("\n```sh\n").size();
  t.File("blocks/signer.sh", readme.substr(body, readme.find("\n```\n", body) + 1 - body));
}

// Runs the README's road tools and then scenario with /bin/bash in t/road,
// with the README's blocks (and its custody signer) in t/blocks; the road
// must end with exit 0.
void runReadmeRoad(const testsupport::TempDir& t, const std::vector<readmeBlock>& blocks, const std::string& scenario) {
  const std::string readme = testsupport::ReadFileOrDie(kExamples + "/../README.md");
  t.Dir("blocks");
  t.Dir("road");
  ASSERT_NO_FATAL_FAILURE(writeReadmeBlocks(readme, "bash", blocks, t, "sh"));
  ASSERT_NO_FATAL_FAILURE(writeReadmeSigner(readme, t));
  t.File("scenario.sh", std::string(kReadmeRoadTools) + scenario);
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "cd \"$1\" && exec /bin/bash \"$2\"", "sh", t.at("road"), t.at("scenario.sh")};
  spec.env = std::vector<std::string>{"PATH=" + testPath(), "MORVAK=" + testsupport::MorvakPath(),
                                      "BLOCKS=" + t.at("blocks"), "EXAMPLES=" + kExamples, "HOME=" + t.path(),
                                      "TMPDIR=" + t.path()};
  auto road = RunProcess(spec);
  ASSERT_TRUE(road) << road.error().message();
  ASSERT_EQ(road->exit_status, 0) << road->out << road->err;
}

// A file the road wrote in t/road, less its final line feed.
std::string roadText(const testsupport::TempDir& t, const std::string& name) {
  std::string bytes = testsupport::ReadFileOrDie(t.at("road/" + name));
  if (bytes.ends_with("\n")) bytes.pop_back();
  return bytes;
}

// The README's blocks hold in a real Git repository of two components and a
// dependency: keys and signers made as the README says, the trust bundle,
// genesis of the merged catalog in canonical form, both artifacts'
// attestations published, a first pull request built into a compile input
// and checked, its merge into main (which the scope has not admitted), and
// a second pull request whose input, still based on the admitted source,
// plan check accepts too.
TEST(Readme, BlocksRunInAUserRepository) {
  testsupport::TempDir t;
  ASSERT_NO_FATAL_FAILURE(runReadmeRoad(t, kReadmeBlocks, kUserRepository));
  const auto text = [&](const std::string& name) { return roadText(t, name); };
  const std::string source = text("source");
  for (const std::string pr : {"1", "2"}) {
    auto answer = delivery::strictDecode<planCheckAnswer>(text("check-" + pr + ".json"));
    ASSERT_TRUE(answer) << pr << ": " << text("check-" + pr + ".json");
    EXPECT_EQ(answer->status, "final") << pr;
    // Both pull requests build on the source genesis admitted, the merge
    // of the first one notwithstanding.
    EXPECT_EQ(text("base-" + pr), source) << pr;
    for (const std::string& line : std::vector<std::string>{"- Base: `" + source + "`\n",
                                   "- `api`: `1.2.0` -> `1.2.1` (patch via `semver`",
                                   "- `libcalc`: `0.4.0` -> `0.5.0` (minor via `semver`",
                                   "2. `api/deploy`\n   - Action: `deploy` via `kube`\n"
                                   "   - Executor: `sha256:" + std::string(64, 'd') + "`\n"
                                   "   - Credential class: `deployer`\n   - Needs: `libcalc/publish`\n"}) {
      EXPECT_NE(answer->humanView.find(line), std::string::npos) << pr << ": " << line << "\n" << answer->humanView;
    }
  }
  // The second change is measured from the admitted source, so it carries
  // the merged library change as well as its own.
  auto first = delivery::strictDecode<planCheckAnswer>(text("check-1.json"));
  auto second = delivery::strictDecode<planCheckAnswer>(text("check-2.json"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->humanView.find("- `api` (update): dependency:api-uses-libcalc\n"
                                  "- `libcalc` (update): path:libcalc/src/calc.c\n"),
            std::string::npos)
      << first->humanView;
  EXPECT_NE(second->humanView.find("- `api` (update): dependency:api-uses-libcalc, path:api/main.c\n"
                                   "- `libcalc` (update): path:libcalc/src/calc.c\n"),
            std::string::npos)
      << second->humanView;
}

// A key rotation through the README's blocks: the planner key of a scope
// replaced, the other keys kept, the rotated bundle written by the
// rotation block (made again until the new epoch sorts after the old one,
// so the active epoch is not the bundle's first), attested by the trust
// root it follows, and the artifact block run on it.
const char kRotation[] = R"sh(keysAndBundle rotated.prod
artifact web-deployer "$(hex d)"
mkdir store
for try in $(seq 64); do
  rm -rf keys.next
  mkdir keys.next
  cp keys/*.pub keys.next/
  openssl genpkey -algorithm ed25519 -out "$T/next-planner.pem" 2>/dev/null
  openssl pkey -in "$T/next-planner.pem" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n' >keys.next/planner.pub
  PREVIOUS=bundle.json KEYS=keys.next LEAKED="" TRANSITION=trust-transition.json
  . "$BLOCKS/rotate.sh"
  if [ "$(jq -r '.spec.epochs[0].status' bundle.next.json)" = retained ]; then break; fi
done
jq -r '.spec.epochs[0].epoch' bundle.next.json >first-epoch
jq -r '.spec.epochs[] | select(.status == "active") | .epoch' bundle.next.json >active-epoch
echo "$EPOCH" >previous-epoch
morvak trust attest --bundle bundle.json --epoch "$EPOCH" --key-id "$(key trust-root)" --signer keys/sign-as-trust-root \
  bundle.next.json >bundle.next.attestation.json
morvak record verify bundle.next.json bundle.json bundle.next.attestation.json >rotation.verified
cd keys
STORE="$T/store" BUNDLE="$T/bundle.next.json" ARTIFACT="$T/artifacts/web-deployer.json"
. "$BLOCKS/artifact.sh"
cd "$T"
id="$(sha256sum <artifacts/web-deployer.json | cut -d' ' -f1)"
for role in publisher artifact-signer; do
  dir="store/morvak/v1alpha2/attestations/trusted-artifact/${id:0:2}/$id/$role/$(cat active-epoch)/.morvak-versions"
  tail -n +2 "$dir/$(ls "$dir" | head -n 1)" >"artifact.$role.json"
done
morvak record verify artifacts/web-deployer.json bundle.next.json artifact.publisher.json artifact.artifact-signer.json \
  >artifact.verified
echo "$id" >artifact-identity
)sh";

// The blocks the rotation runs: its own, which no other road runs, and the
// artifact block.
const readmeBlock kRotateBlock = {"rotate", "PREVIOUS=bundle.json KEYS="};
const std::vector<readmeBlock> kRotationBlocks = {kRotateBlock, kArtifactBlock};
const readmeBlock kTicketBlock = {"ticket", "TICKET=ticket.json ATTESTATION="};

TEST(Readme, ARotatedBundleFromItsBlock) {
  testsupport::TempDir t;
  ASSERT_NO_FATAL_FAILURE(runReadmeRoad(t, kRotationBlocks, kRotation));
  const auto text = [&](const std::string& name) { return roadText(t, name); };
  const std::string previous = text("previous-epoch");
  const std::string active = text("active-epoch");
  // The retained epoch sorts first; the blocks found the active one anyway.
  EXPECT_EQ(text("first-epoch"), previous);
  EXPECT_NE(active, previous);
  const std::string rotated = testsupport::ReadFileOrDie(t.at("road/bundle.next.json"));
  EXPECT_EQ(text("rotation.verified"), "{\"kind\":\"TrustBundle\",\"identity\":\"" + Sha256Hex(rotated) +
                                           "\",\"epoch\":\"" + previous + "\",\"roles\":1}");
  EXPECT_EQ(text("artifact.verified"), "{\"kind\":\"TrustedArtifact\",\"identity\":\"" + text("artifact-identity") +
                                           "\",\"epoch\":\"" + active + "\",\"roles\":2}");
}

// Two rotations of the user's repository's scope through the README's
// blocks, after its road: a scheduled one that retains the genesis epoch,
// then a leak of the controller key both epochs hold, which revokes both.
// The controller (this script) attests the run of pull request 2's plan
// and a stage ticket in the genesis epoch, then again in the third one,
// with generation 0 and the artifacts' attestations; the prior-state,
// compile, plan-check and provider blocks run on the twice-rotated bundle;
// and a generation 1, a ticket and a run signed with the leaked key in the
// genesis epoch's name are refused.
const char kTwoRotations[] = R"sh(
cd "$T"
fail() { echo "road: $*" >&2; exit 1; }
activeEpoch() { jq -r '.spec.epochs[] | select(.status == "active") | .epoch' "$1"; }
keyIn() { jq -r --arg role "$2" '.spec.epochs[] | select(.status == "active") | .keys[] | select(.role == $role) | .keyId' "$1"; }
statuses() { jq -c '[.spec.epochs[] | {epoch, status}] | sort_by(.epoch)' "$1"; }
newKey() {  # name: keys/<name>.pem, .pub and its signer
  openssl genpkey -algorithm ed25519 -out "$T/keys/$1.pem" 2>/dev/null
  openssl pkey -in "$T/keys/$1.pem" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n' >"$T/keys/$1.pub"
  sed "s/planner\.pem/$1.pem/" "$BLOCKS/signer.sh" >"$T/keys/sign-as-$1"
  chmod 755 "$T/keys/sign-as-$1"
}
putRecord() { publish "$STORE/morvak/v1alpha2/objects/$1/${2:0:2}/$2" "$3"; }  # slug, identity, file
attestAs() {  # epoch, key id, signer, slug, kind, identity: a controller attestation, stored
  signAs "$1" "$2" "$3" "$5" "$6" controller >"$T/attestation.json"
  publish "$STORE/morvak/v1alpha2/attestations/$4/${6:0:2}/$6/controller/$1" "$T/attestation.json"
}
ticket() {  # the file, then the epoch, key id and signer of its controller attestation
  jq -cjS --arg run "$RUN" --arg plan "$PLAN" '.spec.subject.headTree as $tree | .spec.stages[] |
    select(.id == "libcalc/publish") | {apiVersion: "morvak/v1alpha2", kind: "StageTicket", spec: {
      run: $run, plan: $plan, stage: .id, operation: ("0" * 63 + "1"), controllerTerm: ("0" * 63 + "2"),
      attempt: 1, fence: 1, action, provider, executor, executorArtifact, credentialClass, sourceTree: $tree,
      inputs: [.inputs[] | {name, type: .value.type, value: .value.value, items: null, secret: null}],
      inputDigest: "", permissions, effectEnvelope: ("0" * 63 + "3"), predicates: [], timeoutSeconds}}' plan.json >"$1.draft"
  jq -cjS --arg digest "$(jq -cjS '{inputs: .spec.inputs}' "$1.draft" | sha256sum | cut -d' ' -f1)" \
    '.spec.inputDigest = $digest' "$1.draft" >"$1"
  signAs "$2" "$3" "$4" StageTicket "$(sha256sum <"$1" | cut -d' ' -f1)" controller >"${1%.json}.controller.json"
}
provide() {  # the bundle, the ticket: the README's provider block
  (cd "$T" && BUNDLE="$1" WORK="$(mktemp -d)" TICKET="$2" ATTESTATION="${2%.json}.controller.json" && . "$BLOCKS/ticket.sh")
}
STORE="$T/store" E0="$EPOCH" LEAK="$(key controller)"
key0() { keyIn "$T/bundle.json" "$1"; }

# The run of pull request 2's plan and a ticket for libcalc/publish, attested in the genesis epoch.
PLAN="$(jq -r .planIdentity check-2.json)"
record delivery-plan "$PLAN" >plan.json
jq -cjS --arg plan "$PLAN" '{apiVersion: "morvak/v1alpha2", kind: "DeliveryRun", spec: {scope: "calc.prod",
  admission: ("a" * 64), plan: $plan, source: .spec.subject.headCommit, stages: [.spec.stages[].id] | sort}}' plan.json >run.json
RUN="$(sha256sum <run.json | cut -d' ' -f1)"
putRecord delivery-run "$RUN" run.json
attestAs "$E0" "$LEAK" keys/sign-as-controller delivery-run DeliveryRun "$RUN"
ticket ticket-0.json "$E0" "$LEAK" keys/sign-as-controller
provide bundle.json ticket-0.json

# A scheduled rotation: a new planner key, the others copied, the genesis epoch retained.
newKey planner-1
mkdir keys.1
for role in $ROLES; do cp "keys/$role.pub" keys.1/; done
cp keys/planner-1.pub keys.1/planner.pub
PREVIOUS=bundle.json KEYS=keys.1 LEAKED="" TRANSITION=trust-transition.json
. "$BLOCKS/rotate.sh"
mv bundle.next.json bundle.1.json
mv transition.next.json transition.1.json
E1="$(activeEpoch bundle.1.json)"
morvak trust attest --bundle bundle.json --epoch "$E0" --key-id "$(key0 trust-root)" --signer keys/sign-as-trust-root \
  bundle.1.json >bundle.1.attestation.json
morvak record verify bundle.1.json bundle.json bundle.1.attestation.json >/dev/null
statuses bundle.1.json >statuses-1.json
# The run attested before the rotation is found in the retained epoch.
provide bundle.1.json ticket-0.json

# The controller key both epochs hold leaks: a block given keys that still hold it refuses.
newKey controller-2
( PREVIOUS=bundle.1.json KEYS=keys.1 LEAKED="$LEAK" TRANSITION=transition.1.json && . "$BLOCKS/rotate.sh" ) \
  2>leak-kept.err && fail "the leaked key was kept"
mkdir keys.2
cp keys.1/*.pub keys.2/
cp keys/controller-2.pub keys.2/controller.pub
PREVIOUS=bundle.1.json KEYS=keys.2 LEAKED="$LEAK" TRANSITION=transition.1.json
. "$BLOCKS/rotate.sh"
mv bundle.next.json bundle.2.json
mv transition.next.json transition.2.json
E2="$(activeEpoch bundle.2.json)"
morvak trust attest --bundle bundle.1.json --epoch "$E1" --key-id "$(keyIn bundle.1.json trust-root)" \
  --signer keys/sign-as-trust-root bundle.2.json >bundle.2.attestation.json
morvak record verify bundle.2.json bundle.1.json bundle.2.attestation.json >/dev/null
statuses bundle.2.json >statuses-2.json
for t in trust-transition.json transition.1.json transition.2.json; do jq -c .spec "$t"; done >transitions.json
printf '%s\n' "$E0" "$E1" "$E2" >epochs
sha256sum trust-transition.json transition.1.json bundle.json bundle.1.json bundle.2.json | cut -d' ' -f1 >identities

# The controller attests generation 0, the run and a ticket again with the new controller key, and the
# artifact block attests the artifacts in the new epoch.
C2="$(keyIn bundle.2.json controller)"
T0="$(jq -r .transition genesis.json)"
S0="$(record state-transition "$T0" | jq -r .spec.snapshot)"
attestAs "$E2" "$C2" keys/sign-as-controller-2 state-transition StateTransition "$T0"
attestAs "$E2" "$C2" keys/sign-as-controller-2 state-snapshot StateSnapshot "$S0"
attestAs "$E2" "$C2" keys/sign-as-controller-2 delivery-run DeliveryRun "$RUN"
ticket ticket-2.json "$E2" "$C2" keys/sign-as-controller-2
attestArtifacts "$T/bundle.2.json"

# The prior-state, compile and plan-check blocks on the twice-rotated bundle, then the provider's.
cd repo
git checkout -q pr-2
STORE="$T/store" SCOPE=calc.prod BUNDLE="$T/bundle.2.json" WORK="$(mktemp -d)"
. "$BLOCKS/prior.sh"
REPOSITORY=acme/calc SCOPE=calc.prod PULL_REQUEST=2
. "$BLOCKS/compile.sh"
morvak plan check --engine "$ENGINE" --store "$STORE" --bundle "$BUNDLE" --prior-snapshot "$snapshot" \
  --epoch "$E2" --key-id "$(keyIn "$BUNDLE" planner)" --signer "$T/keys/sign-as-planner-1" \
  .morvak/catalog/20-api.json "$T/policy.json" "$WORK/input.json" >"$T/check-rotated.json"
cd "$T"
provide bundle.2.json ticket-2.json
# The run and ticket signed only with the leaked key, in the genesis epoch's name, are not.
provide bundle.2.json ticket-0.json 2>ticket-0.err && fail "a ticket signed with the leaked key passed"
morvak worker verify-ticket ticket-0.json bundle.2.json ticket-0.controller.json 2>forged-ticket.err >/dev/null &&
  fail "worker verify-ticket took the leaked key"

# A generation 1 forged with the leaked key in the genesis epoch's name.
record state-snapshot "$S0" | jq -cjS --arg parent "$T0" '.spec.generation = 1 | .spec.parent = $parent' >forged-snapshot.json
S1="$(sha256sum <forged-snapshot.json | cut -d' ' -f1)"
record state-transition "$T0" | jq -cjS --arg parent "$T0" --arg snapshot "$S1" --arg plan "$PLAN" '
  .spec.generation = 1 | .spec.parent = $parent | .spec.operation = "admission" | .spec.snapshot = $snapshot |
  .spec.records = [{kind: "DeliveryPlan", identity: $plan}]' >forged-transition.json
T1="$(sha256sum <forged-transition.json | cut -d' ' -f1)"
putRecord state-snapshot "$S1" forged-snapshot.json
putRecord state-transition "$T1" forged-transition.json
printf '%s' "$T1" >slot
publish "$STORE/morvak/v1alpha2/scopes/calc.prod/transitions/0000000000000001" slot
attestAs "$E0" "$LEAK" keys/sign-as-controller state-transition StateTransition "$T1"
attestAs "$E0" "$LEAK" keys/sign-as-controller state-snapshot StateSnapshot "$S1"
echo "$T1" >forged-transition
morvak state inspect --store "$STORE" calc.prod | jq -r .transition >inspected
morvak state verify --store "$STORE" --trust bundle.2.json calc.prod 2>forged-verify.err >/dev/null &&
  fail "state verify took the forged generation"
# The prior-state block stops at that refusal.
(cd repo && STORE="$T/store" SCOPE=calc.prod BUNDLE="$T/bundle.2.json" WORK="$(mktemp -d)" && . "$BLOCKS/prior.sh" &&
  echo ran on >"$T/prior-ran-on") 2>prior-forged.err && fail "the prior-state block ran on"
# plan check on the forged head, its prior written as the prior-state block would.
cd repo
WORK="$(mktemp -d)"
record state-snapshot "$S1" | jq --arg transition "$T1" '{apiVersion, kind: "StateProjection",
  spec: (.spec | {scope, generation, $transition, admittedSource, settledSource, activePolicy, policyBarrier,
                  coordinates, debt})}' >"$WORK/prior.json"
REPOSITORY=acme/calc SCOPE=calc.prod PULL_REQUEST=2
. "$BLOCKS/compile.sh"
morvak plan check --engine "$ENGINE" --store "$STORE" --bundle "$T/bundle.2.json" --prior-snapshot "$S1" \
  --epoch "$E2" --key-id "$(keyIn "$T/bundle.2.json" planner)" --signer "$T/keys/sign-as-planner-1" \
  .morvak/catalog/20-api.json "$T/policy.json" "$WORK/input.json" >/dev/null 2>"$T/forged-check.err" &&
  fail "plan check took the forged prior"
cd "$T"
echo "$S1" >forged-snapshot
)sh";

TEST(Readme, TwoRotationsAndALeakedKey) {
  testsupport::TempDir t;
  std::vector<readmeBlock> blocks = kReadmeBlocks;
  blocks.push_back(kRotateBlock);
  blocks.push_back(kTicketBlock);
  ASSERT_NO_FATAL_FAILURE(runReadmeRoad(t, blocks, std::string(kUserRepository) + kTwoRotations));
  const auto text = [&](const std::string& name) { return roadText(t, name); };
  const auto lines = [&](const std::string& name) {
    std::vector<std::string> out;
    std::istringstream in(text(name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const std::vector<std::string> e = lines("epochs");
  ASSERT_EQ(e.size(), 3u);
  const auto statuses = [&](std::vector<std::pair<std::string, std::string>> all) {
    std::sort(all.begin(), all.end());
    std::string out = "[";
    for (const auto& [epoch, status] : all) {
      out += (out.size() > 1 ? ",{" : "{") + std::string("\"epoch\":\"") + epoch + "\",\"status\":\"" + status + "\"}";
    }
    return out + "]";
  };
  // The scheduled rotation retains the genesis epoch; the leak of the key
  // both epochs hold revokes both.
  EXPECT_EQ(text("statuses-1.json"), statuses({{e[0], "retained"}, {e[1], "active"}}));
  EXPECT_EQ(text("statuses-2.json"), statuses({{e[0], "revoked"}, {e[1], "revoked"}, {e[2], "active"}}));
  EXPECT_EQ(text("leak-kept.err"), "keys.1 holds a leaked key: give its role a new key");
  // The genesis trust transition, then each rotation's naming the one
  // before, in canonical member order.
  const std::vector<std::string> id = lines("identities");
  ASSERT_EQ(id.size(), 5u);  // the genesis and first transitions, the three bundles
  const auto transition = [](const std::string& scope, const std::string& previous, const std::string& from,
                             const std::string& to, const std::string& fromEpoch, const std::string& toEpoch,
                             const std::string& reason) {
    return "{\"incident\":\"none\",\"newBundle\":{\"identity\":\"" + to +
           "\",\"kind\":\"TrustBundle\"},\"newEpoch\":\"" + toEpoch + "\",\"previousBundle\":{\"identity\":\"" +
           from + "\",\"kind\":\"TrustBundle\"},\"previousEpoch\":\"" + fromEpoch +
           "\",\"previousTransition\":\"" + previous + "\",\"reason\":\"" + reason + "\",\"scope\":\"" + scope +
           "\"}";
  };
  EXPECT_EQ(text("transitions.json"),
            transition("calc.prod", "genesis", "none", id[2], "genesis", e[0], "genesis") + "\n" +
                transition("calc.prod", id[0], id[2], id[3], e[0], e[1], "scheduled-rotation") + "\n" +
                transition("calc.prod", id[1], id[3], id[4], e[1], e[2], "suspected-compromise"));
  auto rotated = delivery::strictDecode<planCheckAnswer>(text("check-rotated.json"));
  ASSERT_TRUE(rotated) << text("check-rotated.json");
  EXPECT_EQ(rotated->status, "final");

  // What the leaked key signs in the genesis epoch's name verifies nowhere.
  const std::string forged = text("forged-transition");
  EXPECT_EQ(text("inspected"), forged);
  // The bundle is the one in force, and the only epoch that attested the
  // forgery is revoked.
  const std::string frozen = "REFUSING: StateTransition " + forged + " of generation 1 is attested only in epoch " +
                             e[0] +
                             ", which the trust bundle revokes: if the controller made it, it attests it again in "
                             "the active epoch " +
                             e[2] +
                             " (the README's Rotating a key): scope \"calc.prod\" is frozen: unverifiable (scope "
                             "\"calc.prod\" frozen at generation 1: unverifiable: no controller attestation for "
                             "StateTransition/" +
                             forged + ")";
  EXPECT_EQ(text("forged-verify.err"), frozen);
  // The prior-state block stops there, with that refusal.
  EXPECT_EQ(text("prior-forged.err"), frozen);
  EXPECT_FALSE(std::filesystem::exists(t.at("road/prior-ran-on")));
  // plan check walks to the prior and refuses it as state verify does.
  EXPECT_EQ(text("forged-check.err"), frozen);
  const std::string revoked =
      "REFUSING: this ticket is not attested by the controller: attestation 0: attestation epoch " + e[0] +
      " is revoked";
  EXPECT_EQ(text("forged-ticket.err"), revoked);
  // The provider block stops at worker verify-ticket.
  EXPECT_EQ(text("ticket-0.err"), revoked);
}

const char kDeeperRoad[] = R"sh(# The README's deeper road ($BLOCKS/<name>.sh without its first line, and
# its JSON shapes $BLOCKS/<name>.json whole) in a user's repository: a
# bootstrap pair api and web, a component legacy to retire and an image
# worker whose stage promotes a registry tag; genesis; a pull request that
# needs a writeback, materialized and checked again; the tag observed from
# the real registry at $REGISTRY and compared with the plan; the check
# environment; a provider's check of a stage ticket; a change the registry
# has not followed yet, a bootstrap change, a retirement and a branch that
# does not contain the admitted source.
fail() { echo "road: $*" >&2; exit 1; }
keysAndBundle hub.prod

# The executors, pinned by trusted artifacts: builds, deploys and
# retirements, and promotions.
artifact builder "$(hex b)"
artifact deployer "$(hex d)"
artifact promoter "$(hex e)"

# The policy: the README's observer, promote and retire actions and
# bootstrap group, beside a build and a deploy action for services.
action() {  # id, provider, executor digest, inputs, outputs
  jq -n --arg id "$1" --arg provider "$2" --arg executor "sha256:$3" --argjson inputs "$4" --argjson outputs "$5" '
    {id: $id, componentTypes: ["service"], provider: $provider, executor: $executor, credentialClass: "deployer",
     inputs: $inputs, outputs: $outputs, permissions: [], effectKinds: [], effectPredicates: [], effectProofs: [],
     resourcePrefixes: [], secretPrefixes: [], lockPrefixes: [], observerIds: [], retryClass: "standard",
     timeoutSeconds: 600, destructiveAllowed: false}'
}
jq -n --argjson anchors "$(anchors)" --argjson limits "$LIMITS" \
  --argjson build "$(action build ci "$(hex b)" "[$(field version semver coordinate coordinate)]" "[$(field image digest provider artifact)]")" \
  --argjson deploy "$(action deploy kube "$(hex d)" '[]' "[$(field policy digest provider policy-snapshot)]")" \
  --slurpfile promote "$BLOCKS/promote-action.json" --slurpfile retire "$BLOCKS/retire-action.json" \
  --slurpfile observer "$BLOCKS/observer.json" --slurpfile group "$BLOCKS/bootstrap-group.json" '
  {apiVersion: "morvak/v1alpha2", kind: "DeliveryPolicy", spec: {
    catalogPath: ".morvak/catalog", unknownChanges: "refuse", noEffectPrefixes: ["README.md", "docs"],
    authorityPrefixes: [{path: "policy", class: "policy", component: "api"}],
    policySnapshot: {component: "api", stage: "deploy", output: "policy"}, materializerPaths: ["versions"],
    actions: [$build, $deploy, $promote[0], $retire[0]], observers: [$observer[0]],
    versionPolicies: [{id: "semver", scheme: "semver"}], bootstrapGroups: [$group[0]], trustedArtifacts: $anchors,
    limits: $limits}}' >policy.json

# The repository. Its first commit comes before the catalog; main's next
# commit is the source genesis admits.
git init -q -b main repo
cd repo
git config user.email dev@example.net
git config user.name dev
printf '# hub\n' >README.md
git add -A
git commit -qm "readme"
git tag before
mkdir -p api web legacy worker versions .morvak/catalog
for c in api web legacy; do printf 'package %s\n' "$c" >"$c/main.go"; done
printf 'FROM scratch\n' >worker/Dockerfile
printf '1.0.0\n' >versions/worker
printf '{"apiVersion": "morvak/v1alpha2", "kind": "Project",\n "spec": {"repository": "acme/hub", "ref": "main", "scope": "hub.prod"}}\n' \
  >.morvak/project.json
stage() { jq -n --arg id "$1" --argjson needs "$2" '{id: $id, action: $id, needs: $needs, inputs: [], locks: [], effects: [],
  predicates: [], postconditions: [], resolvesDebt: []}'; }
service() {
  jq -n --arg id "$1" --argjson build "$(stage build '[]')" --argjson deploy "$(stage deploy "[\"$1/build\"]")" '
    {id: $id, type: "service", owns: [$id], bump: "patch", versionPolicy: "semver", initial: "1.0.0", projection: null,
     stages: [$build, $deploy]}'
}
services() {  # the components of the services' fragment
  jq -n --argjson components "$1" --slurpfile dependencies "$BLOCKS/dependencies.json" --argjson retirements "$2" '
    {apiVersion: "morvak/v1alpha2", kind: "RepositoryCatalog", spec: {components: $components,
     dependencies: $dependencies[0], bootstrapGroups: ["web-api"], retirements: $retirements}}' >.morvak/catalog/10-services.json
}
services "[$(service api), $(service web), $(service legacy)]" '[]'
worker() {  # the image the promote stage points the tag at
  jq -n --arg image "$1" --slurpfile promote "$BLOCKS/promote-stage.json" '
    {apiVersion: "morvak/v1alpha2", kind: "RepositoryCatalog", spec: {
      components: [{id: "worker", type: "image", owns: ["versions/worker", "worker"], bump: "patch", versionPolicy: "semver",
                    initial: "1.0.0", projection: {path: "versions/worker", renderer: "coordinate-line-v1", mode: "100644"},
                    stages: [$promote[0] | .inputs[0].value.value = $image]}],
      dependencies: [], bootstrapGroups: [], retirements: []}}' >.morvak/catalog/20-worker.json
}
worker "$IMAGE"
git add -A
git commit -qm "api, web, legacy and worker"

# Genesis from main, with the README's records, and the artifacts' attestations.
genesisOfMain hub.prod '[{"component": "api", "value": "1.0.0"}, {"component": "legacy", "value": "1.0.0"},
  {"component": "web", "value": "1.0.0"}, {"component": "worker", "value": "1.0.0"}]'

# project verify of the repository under an installation of the policy the
# snippets make, and of that policy with the promote action's provider on
# the observer's name, which binds one name to two executors.
installation() {  # the policy file, the installation file to write
  jq -n --arg policy "$(jq -cjS . "$1" | sha256sum | cut -d' ' -f1)" \
    --arg bundle "$(sha256sum <bundle.json | cut -d' ' -f1)" '
    {apiVersion: "morvak/v1alpha2", kind: "Installation", spec: {repository: "acme/hub", ref: "main", scope: "hub.prod",
     backend: {kind: "local", location: "/srv/morvak/store", secret: null},
     authority: {endpoint: "https://vault.acme.test:8200", mount: "morvak", installation: "acme-hub",
                 secret: {provider: "vault", path: "kv/authority"}},
     trustBundle: $bundle, policy: $policy,
     broker: {endpoint: "broker.acme.test:9443/token", audience: "morvak.broker"}}}' >"$2"
}
jq '.spec.actions |= map(if .id == "promote" then .provider = "registry" else . end)' policy.json >clash.json
installation policy.json installation.json
installation clash.json clash-installation.json
morvak project verify --root repo --installation installation.json --policy policy.json >verified.json
if morvak project verify --root repo --installation clash-installation.json --policy clash.json 2>clash.err; then
  fail "a provider name bound to two executors was confirmed"
fi

# The shell every later block runs in, at the root of the pull request's
# checkout: the prior state and the compile input by the README's blocks.
STORE="$T/store" BUNDLE="$T/bundle.json" SCOPE=hub.prod REPOSITORY=acme/hub
input() {  # the pull request's number
  cd "$T/repo"
  WORK="$(mktemp -d)" SCOPE=hub.prod
  . "$BLOCKS/prior.sh"
  PULL_REQUEST="$1"
  . "$BLOCKS/compile.sh"
}
check() {  # the answer's file name
  morvak plan check --engine "$ENGINE" --store "$STORE" --bundle "$BUNDLE" --prior-snapshot "$snapshot" \
    --epoch "$EPOCH" --key-id "$(key planner)" --signer "$T/keys/sign-as-planner" \
    .morvak/catalog/20-worker.json "$T/policy.json" "$WORK/input.json" >"$T/$1" || true
  [ -z "$(git status --porcelain)" ] || fail "the blocks wrote into the checkout"
}
status() { jq -r .status "$T/$1"; }

# Pull request 1 changes the worker: its coordinate moves, so its
# projection file must be written back. The materializer's blocks commit
# the writeback, the input is built again and recorded as materialized.
git -C "$T/repo" checkout -q -b pr-1
printf 'FROM scratch\nLABEL tier=worker\n' >"$T/repo/worker/Dockerfile"
git -C "$T/repo" commit -qam "worker: a label"
input 1
check pr-1.json
[ "$(status pr-1.json)" = writeback-required ] || fail "pr-1: $(cat "$T/pr-1.json")"
CHECK="$(jq -r .checkIdentity "$T/pr-1.json")"
. "$BLOCKS/materialize.sh"
[ "$(cat versions/worker)" = 1.0.1 ] || fail "the writeback wrote $(cat versions/worker)"
input 1
. "$BLOCKS/materialization.sh"
check pr-1.final.json
[ "$(status pr-1.final.json)" = final ] || fail "pr-1 materialized: $(cat "$T/pr-1.final.json")"
jq -e --arg cycle "$CYCLE" --arg patch "$PATCH" '.spec.materialization == {cycle: $cycle, patch: $patch}' "$WORK/input.json" >/dev/null
# What review reads: the answer's view is the stored plan's, rendered.
PLAN1="$(jq -r .planIdentity "$T/pr-1.final.json")"
record delivery-plan "$PLAN1" >"$T/plan-1.json"
[ "$(jq -r .humanView "$T/pr-1.final.json")" = "$(printf '**Status:** `final`\n\n'; morvak plan render "$T/plan-1.json")" ] ||
  fail "the plan check view is not the stored plan's"

# The registry's tag, observed through the README's block, from the keys
# directory where the signers are.
cd "$T/keys"
. "$BLOCKS/observe.sh" >"$T/observed-resource"
cp "$WORK/answer.json" "$T/answer.json"
cd "$T"
# plan compare and the value check against the materialized plan.
PLAN="$PLAN1"
. "$BLOCKS/compare.sh" >compare-1.out 2>compare-1.err
cp "$WORK/compare.json" compare-1.json
# The check environment, with the observation and without: the same answer.
CHECK="$(jq -r .checkIdentity pr-1.final.json)" POLICY="$T/policy.json"
. "$BLOCKS/environment.sh" >status-1.json
jq '.spec.observations = []' "$WORK/environment.json" >"$T/environment-none.json"
morvak check status --store "$STORE" --engine "$ENGINE" --bundle "$BUNDLE" "$CHECK" "$POLICY" "$T/environment-none.json" \
  >status-1-none.json

# A tag the plan declares no effect on, observed directly.
morvak observation observe --kind oci --observer registry --api-base "$REGISTRY" --token-env REGISTRY_TOKEN \
  --bundle "$BUNDLE" --epoch "$EPOCH" --key-id "$(key observer)" --signer "$T/keys/sign-as-observer" \
  manifest-digest acme/worker nightly >nightly.json
morvak plan compare --plan plan-1.json --bundle "$BUNDLE" --observation answer.json --observation nightly.json \
  >compare-nightly.json && fail "an observation outside the plan compared clean"

# A provider handed a ticket for worker/promote of that plan: the run and
# the ticket as a controller writes them, each attested as controller.
sign() { signAs "$EPOCH" "$(key "$3")" "$T/keys/sign-as-$3" "$1" "$2" "$3"; }  # kind, identity, role
jq -cjS --arg plan "$PLAN1" '{apiVersion: "morvak/v1alpha2", kind: "DeliveryRun", spec: {scope: "hub.prod",
  admission: ("a" * 64), plan: $plan, source: .spec.subject.headCommit, stages: [.spec.stages[].id] | sort}}' plan-1.json >run.json
RUN="$(sha256sum <run.json | cut -d' ' -f1)"
publish "$STORE/morvak/v1alpha2/objects/delivery-run/${RUN:0:2}/$RUN" run.json
sign DeliveryRun "$RUN" controller >run.controller.json
publish "$STORE/morvak/v1alpha2/attestations/delivery-run/${RUN:0:2}/$RUN/controller/$EPOCH" run.controller.json
ticket() {  # the file, then a jq filter over the resolved inputs
  jq -cjS --arg run "$RUN" --arg plan "$PLAN1" '.spec.subject.headTree as $tree | .spec.stages[] |
    select(.id == "worker/promote") | {apiVersion: "morvak/v1alpha2", kind: "StageTicket", spec: {
      run: $run, plan: $plan, stage: .id, operation: ("0" * 63 + "1"), controllerTerm: ("0" * 63 + "2"),
      attempt: 1, fence: 1, action, provider, executor, executorArtifact, credentialClass, sourceTree: $tree,
      inputs: ([.inputs[] | {name, type: .value.type, value: .value.value, items: null, secret: null}] | '"$2"'),
      inputDigest: "", permissions, effectEnvelope: ("0" * 63 + "3"), predicates: [], timeoutSeconds}}' plan-1.json >"$1.draft"
  jq -cjS --arg digest "$(jq -cjS '{inputs: .spec.inputs}' "$1.draft" | sha256sum | cut -d' ' -f1)" \
    '.spec.inputDigest = $digest' "$1.draft" >"$1"
  sign StageTicket "$(sha256sum <"$1" | cut -d' ' -f1)" controller >"${1%.json}.controller.json"
}
ticket ticket.json .
TICKET=ticket.json ATTESTATION=ticket.controller.json
. "$BLOCKS/ticket.sh"
cp "$WORK/authority.json" authority.json
# The same ticket with another image: its own rules hold and the
# controller attests it, but it is not the plan stage's authority.
ticket forged.json 'map(if .name == "image" then .value = ("sha256:" + "f" * 64) else . end)'
morvak worker verify-ticket forged.json "$BUNDLE" forged.controller.json >/dev/null
( TICKET=forged.json ATTESTATION=forged.controller.json; . "$BLOCKS/ticket.sh" ) 2>forged.err &&
  fail "a ticket that is not the plan stage's passed"

# Pull request 2 moves the stage to another image the registry does not
# serve yet: plan compare still answers clean, the value check says so.
cd "$T/repo"
git checkout -q -b pr-2 pr-1
worker "$OTHER_IMAGE"
git commit -qam "worker: promote the next image"
input 2
check pr-2.json
[ "$(status pr-2.json)" = final ] || fail "pr-2: $(cat "$T/pr-2.json")"
cd "$T"
cp answer.json "$WORK/answer.json"
PLAN="$(jq -r .planIdentity pr-2.json)"
. "$BLOCKS/compare.sh" >compare-2.out 2>compare-2.err
cp "$WORK/compare.json" compare-2.json

# Pull request 3 changes api, which web depends on and which depends on
# web: both move on, their stages in one order.
cd "$T/repo"
git checkout -q -b pr-3 main
printf 'package api // v2\n' >api/main.go
git commit -qam "api: v2"
input 3
check pr-3.json
record delivery-plan "$(jq -r .planIdentity "$T/pr-3.json")" | jq -c '[.spec.stages[].id]' >"$T/stages-3.json"

# Pull request 4 drops legacy and retires it.
git checkout -q -b pr-4 main
services "[$(service api), $(service web)]" "[$(cat "$BLOCKS/retirement.json")]"
git rm -qr legacy
git commit -qam "retire legacy"
input 4
check pr-4.json
record delivery-plan "$(jq -r .planIdentity "$T/pr-4.json")" | jq -c '[.spec.stages[].id]' >"$T/stages-4.json"

# A branch made before the admitted source, not rebased.
git checkout -q -b stale before
printf '# hub, stale\n' >README.md
git commit -qam "readme: stale"
if (input 5) 2>"$T/stale.err"; then fail "a head without the admitted source was compiled"; fi
echo "$SOURCE" >"$T/source"
)sh";

// The deeper road's blocks, beside the first road's that it runs again.
const std::vector<readmeBlock> kDeeperBlocks = {
    {"observe", "REGISTRY=https://registry.acme.test"},
    {"compare", "PLAN=\"$(jq -r .planIdentity check.json)\""},
    {"environment", "CHECK=\"$(jq -r .checkIdentity check.json)\" ENGINE="},
    {"materialize", "CHECK=\"$(jq -r .checkIdentity check.json)\"   # at the root"},
    {"materialization", "CYCLE=\"$CYCLE\" PATCH=\"$PATCH\""},
    kTicketBlock,
};
// The deeper road's JSON shapes, each used whole.
const std::vector<readmeBlock> kDeeperShapes = {
    {"observer", "{\"id\": \"registry\""},
    {"promote-action", "{\"id\": \"promote\", \"componentTypes\""},
    {"promote-stage", "{\"id\": \"promote\", \"action\""},
    {"bootstrap-group", "{\"id\": \"web-api\""},
    {"dependencies", "[{\"id\": \"api-needs-web\""},
    {"retirement", "{\"component\": \"legacy\""},
    {"retire-action", "{\"id\": \"retire\""},
};

// An image manifest over the config blob, told apart by its annotation.
std::string imageManifest(const std::string& configDigest, std::size_t configSize, const std::string& name) {
  return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":)"
         R"("application/vnd.oci.image.config.v1+json","digest":")" +
         configDigest + R"(","size":)" + std::to_string(configSize) +
         R"(},"layers":[],"annotations":{"org.opencontainers.image.ref.name":")" + name + R"("}})";
}

// The README's deeper blocks hold in a real Git repository against Debian's
// docker-registry: the writeback of a projection file materialized and
// checked again, the registry's tag observed and compared with the plan,
// which stays clean when the tag holds another image than the plan's proof
// expects and is outside the plan for a tag it declares nothing on, the
// check environment, whose unattested observations change nothing of a
// stored check, a provider's check of a stage ticket that refuses a ticket
// the controller attested for another input, a bootstrap pair, a
// retirement, and a branch without the admitted source refused.
TEST(Readme, TheDeeperRoadAgainstARegistry) {
  const auto program = testsupport::FindProgram("docker-registry");
  if (!program) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") ADD_FAILURE() << "docker-registry is not installed";
    GTEST_SKIP() << "docker-registry is not installed (apt-get install docker-registry)";
  }
  const std::string readme = testsupport::ReadFileOrDie(kExamples + "/../README.md");
  testsupport::TempDir t;
  t.Dir("blocks");
  t.Dir("road");
  t.Dir("registry");
  std::vector<readmeBlock> blocks = kReadmeBlocks;
  blocks.insert(blocks.end(), kDeeperBlocks.begin(), kDeeperBlocks.end());
  ASSERT_NO_FATAL_FAILURE(writeReadmeBlocks(readme, "bash", blocks, t, "sh"));
  ASSERT_NO_FATAL_FAILURE(writeReadmeBlocks(readme, "json", kDeeperShapes, t, "json"));
  // Every block of those kinds is one of the roads', so none goes unrun.
  const auto fenced = [&](const std::string& fence) {
    std::size_t n = 0;
    for (auto at = readme.find("\n```" + fence + "\n"); at != std::string::npos;
         at = readme.find("\n```" + fence + "\n", at + 1)) {
      ++n;
    }
    return n;
  };
  // And the rotation's own block, which Readme.ARotatedBundleFromItsBlock runs.
  EXPECT_EQ(fenced("bash"), blocks.size() + 1) << kRotateBlock.firstLine;
  EXPECT_EQ(fenced("json"), kDeeperShapes.size());
  ASSERT_NO_FATAL_FAILURE(writeReadmeSigner(readme, t));
  t.File("scenario.sh", std::string(kReadmeRoadTools) + kDeeperRoad);

  testsupport::RegistryPeer registry(*program, t.at("registry"), t.path(), std::nullopt);
  ASSERT_TRUE(registry.started()) << testsupport::ReadFileOrDie(registry.log_path());
  std::string why;
  const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
  const auto configDigest = testsupport::PushBlob(registry.base(), "acme/worker", config, &why);
  ASSERT_TRUE(configDigest) << why;
  const std::string type = "application/vnd.oci.image.manifest.v1+json";
  const std::string stable = imageManifest(*configDigest, config.size(), "stable");
  const std::string nightly = imageManifest(*configDigest, config.size(), "nightly");
  ASSERT_TRUE(testsupport::PushManifest(registry.base(), "acme/worker", "stable", type, stable, &why)) << why;
  ASSERT_TRUE(testsupport::PushManifest(registry.base(), "acme/worker", "nightly", type, nightly, &why)) << why;
  // Worked out apart from the registry: the digest of each manifest's bytes.
  const std::string image = "sha256:" + Sha256Hex(stable);
  const std::string nextImage = "sha256:" + Sha256Hex(nightly);

  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "cd \"$1\" && exec /bin/bash \"$2\"", "sh", t.at("road"), t.at("scenario.sh")};
  spec.env = std::vector<std::string>{"PATH=" + testPath(),      "MORVAK=" + testsupport::MorvakPath(),
                                      "BLOCKS=" + t.at("blocks"), "EXAMPLES=" + kExamples,
                                      "HOME=" + t.path(),         "TMPDIR=" + t.path(),
                                      "REGISTRY=" + registry.base(),
                                      "REGISTRY_TOKEN=read-only", "IMAGE=" + image,
                                      "OTHER_IMAGE=" + nextImage};
  auto road = RunProcess(spec);
  ASSERT_TRUE(road) << road.error().message();
  ASSERT_EQ(road->exit_status, 0) << road->out << road->err;

  const auto text = [&](const std::string& name) { return testsupport::ReadFileOrDie(t.at("road/" + name)); };
  // The snippets' policy binds each provider name to one executor; the
  // promote action on the observer's name would not.
  EXPECT_NE(text("verified.json").find(R"("repository":"acme/hub","ref":"main","scope":"hub.prod",)"),
            std::string::npos)
      << text("verified.json");
  EXPECT_EQ(text("clash.err"), "REFUSING: active policy binds provider \"registry\" to executors sha256:" +
                                   std::string(64, 'c') + " and sha256:" + std::string(64, 'e') + "\n");
  const std::string resource = "oci/acme/worker/tag/stable";
  EXPECT_EQ(text("observed-resource"), resource + "\n");
  auto answer = delivery::DecodeObserverAnswer(text("answer.json"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->observation.spec.value.value, image);
  EXPECT_EQ(answer->observation.spec.observer, "registry");

  // The materialized change: its one effect observed, the value the planned one.
  const std::string plan = delivery::strictDecode<planCheckAnswer>(text("pr-1.final.json"))->planIdentity;
  planCompareResult clean;
  clean.planIdentity = plan;
  clean.effects.push_back({"worker/promote", "update", resource, true});
  clean.observations.push_back({"registry", resource, "manifest-digest", true});
  clean.verdict = "clean";
  auto first = delivery::strictDecode<planCompareResult>(text("compare-1.json"));
  ASSERT_TRUE(first) << text("compare-1.json");
  EXPECT_EQ(*first, clean);
  EXPECT_EQ(text("compare-1.out"), "clean\n" + resource + " holds the planned " + image + "\n");
  EXPECT_EQ(text("compare-1.err"), "");
  // The next change expects the next image, which the tag does not hold:
  // matched all the same, and only the block's own comparison says so.
  auto second = delivery::strictDecode<planCompareResult>(text("compare-2.json"));
  ASSERT_TRUE(second) << text("compare-2.json");
  EXPECT_EQ(second->verdict, "clean");
  EXPECT_EQ(second->unmatchedEffects, 0);
  EXPECT_EQ(text("compare-2.out"), "clean\n");
  EXPECT_EQ(text("compare-2.err"), resource + " holds " + image + ", the plan's proof expects " + nextImage + "\n");
  auto outside = delivery::strictDecode<planCompareResult>(text("compare-nightly.json"));
  ASSERT_TRUE(outside) << text("compare-nightly.json");
  EXPECT_EQ(outside->verdict, "outside-plan");
  EXPECT_EQ(outside->unmatchedObservations, 1);
  ASSERT_EQ(outside->observations.size(), 2u);
  EXPECT_EQ(outside->observations[1].resource, "oci/acme/worker/tag/nightly");

  // The check environment: live and final, with its observation or none.
  const std::string check = delivery::strictDecode<planCheckAnswer>(text("pr-1.final.json"))->checkIdentity;
  EXPECT_EQ(text("status-1.json"), "{\"checkIdentity\":\"" + check +
                                       "\",\"storedStatus\":\"final\",\"liveStatus\":\"final\",\"stale\":false,"
                                       "\"reason\":\"\"}\n");
  EXPECT_EQ(text("status-1-none.json"), text("status-1.json"));

  // The provider's checks: the authority of the plan stage's ticket, and
  // the refusal of a ticket for another image.
  auto authority = delivery::strictDecode<ticketAuthority>(text("authority.json"));
  ASSERT_TRUE(authority) << text("authority.json");
  EXPECT_EQ(authority->stage, "worker/promote");
  EXPECT_EQ(authority->provider, "promoter");
  EXPECT_EQ(authority->executor, "sha256:" + std::string(64, 'e'));
  EXPECT_EQ(text("forged.err"), "the ticket's authority is not the plan stage's\n");

  for (const std::string pr : {"2", "3", "4"}) {
    auto answered = delivery::strictDecode<planCheckAnswer>(text("pr-" + pr + ".json"));
    ASSERT_TRUE(answered) << pr << ": " << text("pr-" + pr + ".json");
    EXPECT_EQ(answered->status, "final") << pr << ": " << answered->humanView;
  }
  // Both members of the bootstrap pair move, each deploy after both builds.
  EXPECT_EQ(text("stages-3.json"), "[\"api/build\",\"web/build\",\"api/deploy\",\"web/deploy\"]\n");
  EXPECT_EQ(text("stages-4.json"), "[\"legacy/retire\"]\n");
  const std::string source = text("source").substr(0, 40);
  EXPECT_NE(text("stale.err").find("does not contain the admitted source " + source + ": rebase it onto main\n"),
            std::string::npos)
      << text("stale.err");
}

// s with its one occurrence of from replaced by to.
std::string replacedOnce(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(s.find(from, at + 1), std::string::npos) << from;
  return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

// plan check plans only on the state the scope's chain holds: the
// transition the input's prior names, in its generation's slot, naming
// --prior-snapshot, both attested by a controller of the bundle. Anything
// else is refused before the compile, storing nothing. The forged records
// are the stored genesis records with one member changed, written into the
// store as anyone may write them; their identities are the SHA-256 of their
// bytes.
TEST(WorkedExample, PlanCheckProvesItsPrior) {
  testsupport::TempDir t;
  exampleTrust trust;
  ASSERT_NO_FATAL_FAILURE(prodGenesis(t, &trust));
  const std::string root = t.at("store");

  const std::string snapshotBytes = storedRecord(root, "state-snapshot", kSnapshot);
  const std::string transitionBytes = storedRecord(root, "state-transition", kTransition);
  // The genesis snapshot with web at 7.0.0, which no transition names.
  const std::string forgedSnapshot = replacedOnce(snapshotBytes, "\"value\":\"1.0.0\"", "\"value\":\"7.0.0\"");
  const std::string seven = Sha256Hex(forgedSnapshot);
  // The genesis transition naming that snapshot instead.
  const std::string namesSeven = replacedOnce(transitionBytes, kSnapshot, seven);
  const std::string namesSevenId = Sha256Hex(namesSeven);
  // The genesis transition with another settled source: stored, never in
  // the slot.
  const std::string unslotted = replacedOnce(transitionBytes, "\"settledSource\":\"" + std::string(40, '1') + "\"",
                                             "\"settledSource\":\"" + std::string(40, '5') + "\"");
  const std::string unslottedId = Sha256Hex(unslotted);
  {
    PosixStoreFileSystem fs;
    auto local = delivery::backend::OpenLocal(fs, root);
    ASSERT_TRUE(local.has_value()) << local.error().message();
    const delivery::Store store(**local);
    for (const auto& [kind, bytes] : {std::pair{"StateSnapshot", forgedSnapshot}, std::pair{"StateTransition", namesSeven},
                                      std::pair{"StateTransition", unslotted}}) {
      const auto put = store.PutEncodedRecord(Context(), kind, Sha256Hex(bytes), bytes);
      ASSERT_TRUE(put.outcome.has_value()) << put.outcome.error().message();
    }
  }

  // The docs-only change on each prior.
  const std::string docsOnly = testsupport::ReadFileOrDie(at("changes/docs-only.json"));
  const std::string webSeven = replacedOnce(docsOnly, "\"value\": \"1.0.0\"", "\"value\": \"7.0.0\"");
  t.File("real.json", docsOnly);
  t.File("seven.json", webSeven);
  t.File("names-seven.json", replacedOnce(docsOnly, kTransition, namesSevenId));
  t.File("unslotted.json", replacedOnce(docsOnly, kTransition, unslottedId));

  // The controller attestations of the genesis records, moved out of the
  // store and back.
  const auto controllerDir = [&](const std::string& slug, const std::string& id, const std::string& epoch) {
    return root + "/morvak/v1alpha2/attestations/" + slug + "/" + id.substr(0, 2) + "/" + id + "/controller/" + epoch;
  };
  const std::string snapshotAttestation = controllerDir("state-snapshot", kSnapshot, trust.epoch);
  const std::string transitionAttestation = controllerDir("state-transition", kTransition, trust.epoch);
  const auto moveOut = [&](const std::string& dir) { std::filesystem::rename(dir, dir + ".away"); };
  const auto moveBack = [&](const std::string& dir) { std::filesystem::rename(dir + ".away", dir); };
  // The scope's trust rotated: a new epoch after the bundle's, whose
  // controller alone attested the head; the bundle is now the old one.
  const delivery::TrustKey rotated = delivery::fixture::keyFromSeed(61, "controller");
  const std::string newEpoch = *delivery::EpochIdentity("shop.prod", trust.epoch, {rotated.keyId});
  const auto rotate = [&] {
    moveOut(snapshotAttestation);
    moveOut(transitionAttestation);
    PosixStoreFileSystem fs;
    auto local = delivery::backend::OpenLocal(fs, root);
    ASSERT_TRUE(local.has_value()) << local.error().message();
    const delivery::Store store(**local);
    for (const auto& [kind, id] : {std::pair{"StateSnapshot", kSnapshot}, std::pair{"StateTransition", kTransition}}) {
      const auto put =
          store.PutAttestation(Context(), delivery::fixture::attest({kind, id}, "controller", newEpoch, 61, 1));
      ASSERT_TRUE(put.has_value()) << put.error().message();
    }
  };

  const std::string fix = "take the prior from `state verify`, as the README's prior-state block does\n";
  // state verify's own line for the genesis generation the bundle does not
  // prove.
  const auto unproven = [&](const std::string& kind, const std::string& id) {
    const std::string unheld = kind == "StateTransition" ? "no active or retained epoch of the trust bundle holds a "
                                                           "key that attested the genesis of \"shop.prod\": "
                                                         : "";
    return "REFUSING: " + unheld + "scope \"shop.prod\" is frozen: unverifiable (scope \"shop.prod\" frozen at "
           "generation 0: unverifiable: no controller attestation for " + kind + "/" + id + ")\n";
  };
  struct Case {
    std::string name;
    std::string input;
    std::string snapshot;
    std::function<void()> before, after;
    std::string err;
  };
  const auto nothing = [] {};
  const std::vector<Case> cases = {
      {"a snapshot no transition names, at the real transition", "seven.json", seven, nothing, nothing,
       "REFUSING: snapshot " + seven + " is not the snapshot of transition " + kTransition + " (it names " + kSnapshot +
           "): take --prior-snapshot from the transition, as the README's prior-state block does\n"},
      {"a transition that names another snapshot", "names-seven.json", kSnapshot, nothing, nothing,
       "REFUSING: snapshot " + kSnapshot + " is not the snapshot of transition " + namesSevenId + " (it names " +
           seven + "): take --prior-snapshot from the transition, as the README's prior-state block does\n"},
      {"the snapshot's controller attestation removed", "real.json", kSnapshot,
       [&] { moveOut(snapshotAttestation); }, [&] { moveBack(snapshotAttestation); },
       unproven("StateSnapshot", kSnapshot)},
      {"the transition's controller attestation removed", "real.json", kSnapshot,
       [&] { moveOut(transitionAttestation); }, [&] { moveBack(transitionAttestation); },
       unproven("StateTransition", kTransition)},
      {"a transition stored but not in its slot", "unslotted.json", kSnapshot, nothing, nothing,
       "REFUSING: transition " + unslottedId + " does not hold generation 0 of scope \"shop.prod\" (its slot holds " +
           kTransition + "): " + fix},
      {"a head attested only in a later epoch, with the old bundle", "real.json", kSnapshot, rotate, nothing,
       unproven("StateTransition", kTransition)},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(c.before());
    const auto before = entriesBelow(root);
    const auto checked = testsupport::RunMorvakWithEnv(
        {"plan", "check", "--engine", kEngine, "--store", root, "--bundle", t.at("bundle.json"), "--prior-snapshot",
         c.snapshot, "--epoch", trust.epoch, "--key-id", trust.keys["planner"], "--signer",
         at("keys/sign-as-planner"), at("shop/.morvak/catalog/web.json"), at("operator/policy.json"), t.at(c.input)},
        signerEnv());
    EXPECT_EQ(checked.exit, 1) << c.name << ": " << checked.out;
    EXPECT_EQ(checked.err, c.err) << c.name;
    EXPECT_EQ(checked.out, "") << c.name;
    // No plan, check or attestation: nothing at all.
    EXPECT_EQ(entriesBelow(root), before) << c.name;
    c.after();
  }
}

// The chain up to the prior is walked as state verify walks it: a prior
// proven on its own generation is refused when the chain does not reach
// it. Generations after the example's genesis, each a run's transition and
// the genesis snapshot at the next generation, signed by the example's
// controller through its custody signer; each case on a store of its own,
// refused with state verify's own line and nothing stored.
TEST(WorkedExample, PlanCheckWalksTheChainToItsPrior) {
  struct Built {
    std::int64_t generation = 0;
    std::string transition, snapshot;
  };
  struct Case {
    std::string name;
    // Commits generations after genesis; the prior, and the line.
    std::function<std::pair<Built, std::string>(const std::function<Built(std::int64_t, const std::string&, bool)>&)>
        chain;
  };
  const std::string frozen = "REFUSING: scope \"shop.prod\" is frozen: ";
  const std::vector<Case> cases = {
      {"a prior in its slot, attested, whose parent no generation holds",
       [&](const auto& commit) {
         const Built one = commit(1, std::string(64, 'c'), true);
         return std::pair{one, frozen + "missing-parent (scope \"shop.prod\" frozen at generation 1: missing-parent: "
                                        "transition names parent " + std::string(64, 'c') + ", chain head is " +
                                        kTransition + ")\n"};
       }},
      {"an unattested generation under an attested prior",
       [&](const auto& commit) {
         const Built one = commit(1, kTransition, false);
         const Built two = commit(2, one.transition, true);
         return std::pair{two, frozen + "unverifiable (scope \"shop.prod\" frozen at generation 1: unverifiable: no "
                                        "controller attestation for StateTransition/" + one.transition + ")\n"};
       }},
  };
  for (const Case& c : cases) {
    testsupport::TempDir t;
    exampleTrust trust;
    ASSERT_NO_FATAL_FAILURE(prodGenesis(t, &trust));
    const std::string root = t.at("store");
    auto genesis = delivery::DecodeRecord(storedRecord(root, "state-snapshot", kSnapshot));
    ASSERT_TRUE(genesis.has_value()) << genesis.error().message();
    const auto& genesisSnapshot = static_cast<const delivery::StateSnapshot&>(*genesis->record);
    auto signer = delivery::NewRoundTripSigner(trust.epoch, trust.keys["controller"], at("keys/sign-as-controller"));
    ASSERT_TRUE(signer.has_value()) << signer.error().message();
    PosixStoreFileSystem fs;
    auto local = delivery::backend::OpenLocal(fs, root);
    ASSERT_TRUE(local.has_value()) << local.error().message();
    const delivery::Store store(**local);
    const auto commit = [&](std::int64_t g, const std::string& parent, bool attested) {
      auto gen = delivery::fixture::chainGeneration("shop.prod", g, parent, {});
      gen.snapshot = genesisSnapshot;
      gen.snapshot.spec.generation = g;
      gen.snapshot.spec.parent = parent;
      delivery::fixture::reseal(gen, {});
      std::vector<delivery::Attestation> attestations;
      if (attested) {
        for (const auto& [kind, id] : {std::pair{"StateSnapshot", gen.snapshotId},
                                       std::pair{"StateTransition", gen.transitionId}}) {
          auto a = signer->Sign({kind, id}, "controller");
          EXPECT_TRUE(a.has_value()) << a.error().message();
          if (!a) continue;
          if (std::string_view(kind) == "StateSnapshot") {
            EXPECT_TRUE(store.PutAttestation(Context(), *a).has_value());
          } else {
            attestations.push_back(*a);
          }
        }
      }
      const auto committed = delivery::CommitTransition(store, Context(), gen.transition, gen.snapshot,
                                                        gen.childRecords(), attestations);
      EXPECT_TRUE(committed && committed->Converged) << c.name;
      return Built{g, gen.transitionId, gen.snapshotId};
    };
    const auto [prior, line] = c.chain(commit);
    // The docs-only change on that prior.
    const std::string docsOnly = testsupport::ReadFileOrDie(at("changes/docs-only.json"));
    t.File("input.json", replacedOnce(replacedOnce(docsOnly, kTransition, prior.transition), "\"generation\": 0",
                                      "\"generation\": " + std::to_string(prior.generation)));
    const auto before = entriesBelow(root);
    const auto checked = testsupport::RunMorvakWithEnv(
        {"plan", "check", "--engine", kEngine, "--store", root, "--bundle", t.at("bundle.json"), "--prior-snapshot",
         prior.snapshot, "--epoch", trust.epoch, "--key-id", trust.keys["planner"], "--signer",
         at("keys/sign-as-planner"), at("shop/.morvak/catalog/web.json"), at("operator/policy.json"),
         t.at("input.json")},
        signerEnv());
    EXPECT_EQ(checked.exit, 1) << c.name << ": " << checked.out;
    EXPECT_EQ(checked.err, line) << c.name;
    EXPECT_EQ(checked.out, "") << c.name;
    EXPECT_EQ(entriesBelow(root), before) << c.name;
    // state verify refuses the same chain with the same line.
    const auto verified = RunMorvak({"state", "verify", "--store", root, "--trust", t.at("bundle.json"), "shop.prod"});
    EXPECT_EQ(verified.err, line) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::cli
