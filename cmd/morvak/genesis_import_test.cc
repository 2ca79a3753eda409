// `genesis import` as a user runs it: the built program, the real-key
// custody signer (which writes down the environment it was started with),
// a fresh store directory, and a versioned bucket on the radosgw peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "delivery/backend/local.h"
#include "delivery/backend/s3.h"
#include "delivery/declarations/policy.h"
#include "delivery/ledger/genesis_import.h"
#include "delivery/ledger/reconstruct.h"
#include "delivery/ledger/slots.h"
#include "delivery/ledger/state_chain.h"
#include "delivery/records/attest.h"
#include "delivery/records/key.h"
#include "delivery/records/record.h"
#include "platform/store_filesystem.h"
#include "testsupport/compiler_fixture.h"
#include "testsupport/damaged_keys.h"
#include "testsupport/forked.h"
#include "testsupport/genesis_fixture.h"
#include "testsupport/morvak_program.h"
#include "testsupport/s3_peers.h"
#include "testsupport/scripted_http_server.h"
#include "testsupport/signer_keys.h"
#include "testsupport/temp_dir.h"
#include "testsupport/trust_files.h"

namespace morvak::cli {
namespace {
namespace MORVAK_TEST_UNIT {

using delivery::fixture::GenesisWorld;
using delivery::fixture::SeedTrust;
using testsupport::ExpectRefusal;
using testsupport::MorvakRun;
using testsupport::RunMorvakWithEnv;
using testsupport::ShellQuote;
using testsupport::SignerKey;
using testsupport::SpySigner;
using testsupport::TempDir;
using testsupport::Words;
using testsupport::WriteScript;
using testsupport::WriteSignerKey;
using testsupport::WriteSpySigner;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The keys a local store directory holds, each with its count of versions.
std::multiset<std::string> StoredVersions(const std::string& root) {
  std::multiset<std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_directory() || entry.path().filename() != ".morvak-versions") continue;
    const std::string key = std::filesystem::relative(entry.path().parent_path(), root).string();
    for (const auto& version : std::filesystem::directory_iterator(entry.path())) {
      (void)version;
      out.insert(key);
    }
  }
  return out;
}

// Every file and directory under a local store with the file's bytes:
// what an import that writes nothing leaves exactly as it was.
std::map<std::string, std::string> StoredFiles(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    out[entry.path().string()] = entry.is_regular_file() ? ReadAll(entry.path().string()) : "(directory)";
  }
  return out;
}

// The fixture's world made one that genesis plan admits: the compiler's
// catalog and policy (in canonical order unless told otherwise), a cursor
// for each component of that catalog.
void plannable(GenesisWorld& g, bool canonical = true) {
  const delivery::Policy policy = delivery::fixture::compilerPolicy();
  g.policy = canonical ? delivery::canonicalPolicy(policy) : policy;
  g.candidate.spec.policy = delivery::RefTo(g.policy).value();
  g.candidate.spec.catalog = delivery::RefTo(delivery::fixture::compilerCatalog()).value();
  g.candidate.spec.cursors = {{"api", "1.4.2"}, {"platform", "1.0.0"}, {"web", "2"}};
  g.reseal();
}

// The genesis of the fixture's world as files, and a custody signer holding
// the active controller key that writes down its environment, then signs.
struct World {
  TempDir dir;
  GenesisWorld g;
  SignerKey controller = WriteSignerKey(dir, "controller",
                                        delivery::fixture::seed(SeedTrust::activeSeed("controller")));
  std::string controllerId =
      delivery::fixture::keyFromSeed(SeedTrust::activeSeed("controller"), "controller").keyId;
  std::string envFile = dir.at("signer.env");
  std::string envSigner = WriteScript(dir, "env-signer",
                                      "/usr/bin/tr '\\000' '\\n' < /proc/$$/environ > " + ShellQuote(envFile) +
                                          "\nexec " + ShellQuote(testsupport::KeySignerPath()) + " " +
                                          ShellQuote(controller.privateKeyPath));
  SpySigner spy = WriteSpySigner(dir, "spy-signer", controller);

  World() {
    plannable(g);
    record("catalog.json", delivery::fixture::compilerCatalog());
    record("candidate.json", g.candidate);
    record("policy.json", g.policy);
    record("bundle.json", g.trust.bundle);
    dir.File("planner.att", delivery::EncodeAttestation(g.attestations[0]).value());
    dir.File("plan-signer.att", delivery::EncodeAttestation(g.attestations[1]).value());
    // Named against their identity order, beside a directory that is skipped.
    record("observations/z.json", g.observations[0]);
    record("observations/a.json", g.observations[1]);
    dir.Dir("observations/nested");
    record("observations/nested/extra.json", g.artifacts[0]);
    record("artifacts/1.json", g.artifacts[1]);
    record("artifacts/2.json", g.artifacts[0]);
    delivery::GenesisCandidate staging = g.candidate;
    staging.spec.scope = "staging";
    record("staging.json", staging);
    // Scopes one of which extends the other's are two scopes.
    for (const char* scope : {"pro", "prod2"}) {
      staging.spec.scope = scope;
      record(std::string(scope) + ".json", staging);
    }
  }
  void record(const std::string& rel, const delivery::Record& r) const {
    dir.File(rel, delivery::EncodeRecord(&r).value().bytes);
  }
  std::string path(const std::string& rel) const { return dir.at(rel); }

  // Every input option for a local store; later words override earlier ones.
  std::vector<std::string> words(const std::vector<std::string>& overrides = {},
                                 bool withAttestations = true) const {
    std::vector<std::string> w = {"genesis", "import", "--store", path("store"), "--candidate",
                                  path("candidate.json")};
    if (withAttestations) {
      w.insert(w.end(), {"--candidate-attestation", path("planner.att"), "--candidate-attestation",
                         path("plan-signer.att")});
    }
    w.insert(w.end(), {"--catalog", path("catalog.json"), "--policy", path("policy.json"), "--trust-bundle",
                       path("bundle.json"), "--observations",
                       path("observations"), "--artifacts", path("artifacts"), "--epoch", g.trust.active.epoch,
                       "--key-id", controllerId, "--signer", envSigner});
    w.insert(w.end(), overrides.begin(), overrides.end());
    return w;
  }
  // extra first: the first entry of a name is the one a program finds.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = extra;
    e.insert(e.end(), {"OTHER=kept-away", "TMPDIR=" + dir.path(), "AWS_ACCESS_KEY_ID=AKIDLOCAL",
                                  "HOME=/home/genesis", "AWS_SECRET_ACCESS_KEY=local-secret", "PATH=/usr/bin:/bin",
                       "AWS_SESSION_TOKEN=local-token"});
    return e;
  }
  // The signer's environment, as it was written, in this process's order.
  std::string minimalEnv() const { return "PATH=/usr/bin:/bin\nHOME=/home/genesis\nTMPDIR=" + dir.path() + "\n"; }

  // The answer the import of this world gives, from the expected genesis
  // state and the fixture's identities.
  std::string answer() const {
    return R"({"scope":"prod","candidate":")" + g.candidateId + R"(","transition":")" +
           delivery::RecordIdentityOf(g.expectedTransition()).value() + R"(","checkpoint":")" +
           delivery::RecordIdentityOf(g.expectedCheckpoint()).value() + "\"}\n";
  }
};

TEST(GenesisImport, IntoAFreshStoreDirectory) {
  const World w;
  const MorvakRun r = RunMorvakWithEnv(w.words(), w.env());
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, w.answer());
  // The custody signer ran with PATH, HOME and TMPDIR alone.
  EXPECT_EQ(ReadAll(w.envFile), w.minimalEnv());

  // Fifteen keys, each written once: five seeds, candidate, policy, bundle,
  // snapshot, transition and checkpoint records, four attestations, the slot.
  const std::multiset<std::string> stored = StoredVersions(w.path("store"));
  EXPECT_EQ(stored.size(), 15u);
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), 15u);

  PosixStoreFileSystem fs;
  auto local = delivery::backend::OpenLocal(fs, w.path("store"));
  ASSERT_TRUE(local);
  auto head = delivery::Reconstruct(delivery::Store(**local), Context(), "prod", nullptr, &w.g.verifier, std::nullopt, 0);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->Generation, 0);
  EXPECT_NE(w.answer().find(head->Transition), std::string::npos);

  // Run again, it finds its own generation 0, answers the same and adds
  // no version; another candidate for the scope is refused.
  const MorvakRun again = RunMorvakWithEnv(w.words(), w.env());
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(again.out, w.answer());
  EXPECT_EQ(StoredVersions(w.path("store")), stored);
  delivery::GenesisCandidate other = w.g.candidate;
  other.spec.source = std::string(40, 'e');
  w.record("other.json", other);
  const delivery::RecordRef otherRef{"GenesisCandidate", delivery::RecordIdentityOf(other).value()};
  for (const char* role : {"planner", "plan-signer"}) {
    const auto a = delivery::fixture::attest(otherRef, role, w.g.trust.active.epoch, SeedTrust::activeSeed(role),
                                             delivery::fixture::defaultTerm(role));
    w.dir.File(std::string("other-") + role + ".att", delivery::EncodeAttestation(a).value());
  }
  const MorvakRun occupied = RunMorvakWithEnv(
      w.words({"--candidate", w.path("other.json"), "--candidate-attestation", w.path("other-planner.att"),
               "--candidate-attestation", w.path("other-plan-signer.att")},
              /*withAttestations=*/false),
      w.env());
  ExpectRefusal(occupied, 1, "REFUSING: importing genesis: scope \"prod\" generation 0 is already occupied\n",
                "another candidate");
  EXPECT_EQ(StoredVersions(w.path("store")), stored);
}

// Kills its own process at the first listing of a version directory under
// key: an import is cut before it writes that key.

class KillAtKey final : public StoreFileSystemWrapper {
 public:
  KillAtKey(StoreFileSystem& target, std::string key) : StoreFileSystemWrapper(target), key_(std::move(key)) {}
  Result<std::vector<DirEntry>> ListDirectory(const std::string& path) override {
    if (path.find("/" + key_ + "/") != std::string::npos) ::kill(::getpid(), SIGKILL);
    return target().ListDirectory(path);
  }
  Result<std::vector<DirEntry>> ListDirectoryBelow(const std::string& base, std::string_view rel) override {
    if (("/" + std::string(rel) + "/").find("/" + key_ + "/") != std::string::npos) ::kill(::getpid(), SIGKILL);
    return target().ListDirectoryBelow(base, rel);
  }

 private:
  std::string key_;
};

// The world's import in a forked child, signed in-process with the key the
// custody program holds, into the store directory root over a Killer made
// around the real file system with args: what it leaves when killed, or its
// answer.
template <class Killer, class... Args>
testsupport::ChildEnd ImportInAChild(const World& w, const std::string& root, const Args&... args) {
  return testsupport::RunForked([&]() -> std::string {
    PosixStoreFileSystem posix;
    Killer fs(posix, args...);
    auto local = delivery::backend::OpenLocal(fs, root);
    if (!local) return "open failed: " + local.error().message();
    delivery::fixture::SeedSigner signer = w.g.trust.activeSigner();
    auto got = delivery::ImportGenesis(Context(), delivery::Store(**local), w.g.attestations, w.g.input(&signer));
    return got ? "imported" : got.error().message();
  });
}

// A candidate of another trust bundle whose genesis transition is the very
// one stored (the transition names neither): refused as occupied, whether
// the first import finished or was cut after its commit, with nothing
// written and no signer started; the first import run again writes nothing
// new.
TEST(GenesisImport, AnotherCandidateOfTheSameTransitionIsRefused) {
  const World w;
  // Trust of other keys for the same scope: one active epoch.
  const auto key = [](char seed, const char* role) { return delivery::fixture::keyFromSeed(seed, role); };
  const delivery::TrustEpoch epoch = delivery::fixture::epochOf(
      "genesis", "active", {key(41, "planner"), key(42, "plan-signer"), key(43, "controller"), key(44, "observer")});
  const delivery::TrustBundle bundle = delivery::fixture::bundleOf({epoch});
  w.record("foreign/bundle.json", bundle);
  delivery::GenesisCandidate foreign = w.g.candidate;
  foreign.spec.trustBundle = delivery::RefTo(bundle).value();
  w.record("foreign/candidate.json", foreign);
  const delivery::RecordRef foreignRef{"GenesisCandidate", delivery::RecordIdentityOf(foreign).value()};
  ASSERT_NE(foreignRef.identity, w.g.candidateId);
  const std::pair<const char*, char> roles[] = {{"planner", 41}, {"plan-signer", 42}};
  for (const auto& [role, seed] : roles) {
    const auto a = delivery::fixture::attest(foreignRef, role, epoch.epoch, seed, 0);
    w.dir.File(std::string("foreign/") + role + ".att", delivery::EncodeAttestation(a).value());
  }
  const SignerKey controller = WriteSignerKey(w.dir, "foreign/controller", delivery::fixture::seed(43));
  const SpySigner spy = WriteSpySigner(w.dir, "foreign/spy-signer", controller);
  const std::vector<std::string> foreignWords = w.words(
      {"--candidate", w.path("foreign/candidate.json"), "--candidate-attestation", w.path("foreign/planner.att"),
       "--candidate-attestation", w.path("foreign/plan-signer.att"), "--trust-bundle", w.path("foreign/bundle.json"),
       "--epoch", epoch.epoch, "--key-id", key(43, "controller").keyId, "--signer", spy.path},
      /*withAttestations=*/false);

  const std::string root = w.path("store");
  for (const bool cut : {false, true}) {
    const std::string name = cut ? "cut after its commit" : "finished";
    w.dir.Remove("store");
    if (cut) {
      const std::string checkpointKey =
          delivery::ObjectKey({"Checkpoint", delivery::RecordIdentityOf(w.g.expectedCheckpoint()).value()}).value();
      const testsupport::ChildEnd end = ImportInAChild<KillAtKey>(w, root, checkpointKey);
      ASSERT_TRUE(end.killed) << name << ": " << end.out;
    } else {
      const MorvakRun first = RunMorvakWithEnv(w.words(), w.env());
      ASSERT_EQ(first.exit, 0) << name << ": " << first.err;
    }
    const std::map<std::string, std::string> before = StoredFiles(root);
    ASSERT_FALSE(before.empty()) << name;

    const MorvakRun refused = RunMorvakWithEnv(foreignWords, w.env());
    ExpectRefusal(refused, 1, "REFUSING: importing genesis: scope \"prod\" generation 0 is already occupied\n",
                  name);
    EXPECT_EQ(StoredFiles(root), before) << name << ": the refused import wrote to the store";
    EXPECT_FALSE(std::filesystem::exists(spy.command)) << name << ": the signer ran";
    EXPECT_FALSE(std::filesystem::exists(spy.environment)) << name << ": the signer ran";

    // The first import, run again, finishes (when it was cut) and then
    // writes nothing new.
    const MorvakRun again = RunMorvakWithEnv(w.words(), w.env());
    ASSERT_EQ(again.exit, 0) << name << ": " << again.err;
    EXPECT_EQ(again.out, w.answer()) << name;
    const std::map<std::string, std::string> done = StoredFiles(root);
    const MorvakRun rerun = RunMorvakWithEnv(w.words(), w.env());
    ASSERT_EQ(rerun.exit, 0) << name << ": " << rerun.err;
    EXPECT_EQ(rerun.out, w.answer()) << name;
    EXPECT_EQ(StoredFiles(root), done) << name << ": a re-run of a completed import wrote to the store";
  }
}

// Renames that cannot refuse to replace (EINVAL, as over NFS), so a key's
// first version directory is made in place, and a kill of its own process
// once one is made (the first, or key's), before the version is linked into
// it.
class KillBetweenMkdirAndLink final : public StoreFileSystemWrapper {
 public:
  explicit KillBetweenMkdirAndLink(StoreFileSystem& target, std::string key = "")
      : StoreFileSystemWrapper(target), key_(std::move(key)) {}
  Status Rename(const std::string&, const std::string& to) override {
    return Fail(FileSystemError("rename", to, EINVAL));
  }
  Status MakeDirs(const std::string& path, unsigned mode) override {
    MORVAK_TRY(target().MakeDirs(path, mode));
    if (path.ends_with("/" + key_ + (key_.empty() ? "" : "/") + ".morvak-versions")) made_ = path;
    return {};
  }
  Status LinkOnce(const std::string& from, const std::string& to) override {
    if (!made_.empty() && to.starts_with(made_ + "/")) ::kill(::getpid(), SIGKILL);
    return target().LinkOnce(from, to);
  }

 private:
  std::string key_;
  std::string made_;
};

// The empty version directories below root.
int EmptyVersionDirectories(const std::string& root) {
  int n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().filename() == ".morvak-versions" && std::filesystem::is_empty(e.path())) ++n;
  }
  return n;
}

// The empty version directory such a kill leaves reads "ambiguous", yet the
// import run again links its version in and completes.
TEST(GenesisImport, AnImportKilledBetweenMakingAVersionDirectoryAndLinkingIntoItIsFinishedByRunningItAgain) {
  const World w;
  const std::string root = w.path("store");
  const testsupport::ChildEnd end = ImportInAChild<KillBetweenMkdirAndLink>(w, root);
  ASSERT_TRUE(end.killed) << end.out;
  ASSERT_EQ(EmptyVersionDirectories(root), 1);

  const MorvakRun again = RunMorvakWithEnv(w.words(), w.env());
  ASSERT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, w.answer());
  EXPECT_EQ(EmptyVersionDirectories(root), 0);
  const std::multiset<std::string> stored = StoredVersions(root);
  EXPECT_EQ(stored.size(), 15u);
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), 15u);
  const MorvakRun verified =
      testsupport::RunMorvak({"state", "verify", "--store", root, "--trust", w.path("bundle.json"), "prod"});
  EXPECT_EQ(verified.exit, 0) << verified.err;
}

// The generation-0 slot left vacant: by a kill between making its version
// directory in place and linking the transition's identity into it, or by
// hand. A read still calls it ambiguous until a version is there; the
// import takes it as empty and fills it, and the chain proves.
TEST(GenesisImport, AVacantGenerationZeroSlotIsFilledByRunningTheImport) {
  const World w;
  const std::string slot = *delivery::TransitionSlotKey("prod", 0);
  const std::string root = w.path("store");
  const std::vector<std::string> verify = {"state", "verify", "--store", root, "--trust", w.path("bundle.json"),
                                           "prod"};
  for (const bool killed : {true, false}) {
    const std::string name = killed ? "killed at the slot's link" : "made by hand";
    w.dir.Remove("store");
    if (killed) {
      const testsupport::ChildEnd end = ImportInAChild<KillBetweenMkdirAndLink>(w, root, slot);
      ASSERT_TRUE(end.killed) << name << ": " << end.out;
    } else {
      w.dir.Dir("store/" + slot + "/.morvak-versions");
    }
    ASSERT_EQ(EmptyVersionDirectories(root), 1) << name;
    ASSERT_TRUE(std::filesystem::is_empty(testsupport::VersionDirectoryOf(root, slot))) << name;

    const MorvakRun vacant = testsupport::RunMorvak(verify);
    ExpectRefusal(vacant, 1,
                  "REFUSING: scope \"prod\" is frozen: unavailable (scope \"prod\" frozen at generation 0: "
                  "unavailable: read-versions \"" + slot + "\": ambiguous: version directory exists but contains no "
                  "retained version)\n",
                  name);

    const MorvakRun again = RunMorvakWithEnv(w.words(), w.env());
    ASSERT_EQ(again.exit, 0) << name << ": " << again.err;
    EXPECT_EQ(again.err, "") << name;
    EXPECT_EQ(again.out, w.answer()) << name;
    EXPECT_EQ(EmptyVersionDirectories(root), 0) << name;
    const std::multiset<std::string> stored = StoredVersions(root);
    EXPECT_EQ(stored.size(), 15u) << name;
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), 15u) << name;
    const MorvakRun verified = testsupport::RunMorvak(verify);
    EXPECT_EQ(verified.exit, 0) << name << ": " << verified.err;
  }
}

// The store path is the folder the kernel finds by it: ".." after a link
// leads up from where the link leads, as `ls` sees it, for the verb that
// makes a store and the ones that read it; refusals name the path given.
TEST(GenesisImport, AStorePathIsTheFolderTheKernelFindsByIt) {
  const World w;
  w.dir.Dir("far/inner");
  w.dir.Link(w.path("far/inner"), "near/L");
  const std::string given = w.path("near/L/../store");
  const MorvakRun r = RunMorvakWithEnv(w.words({"--store", given}), w.env());
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, w.answer());
  EXPECT_EQ(StoredVersions(w.path("far/store")).size(), 15u);
  EXPECT_FALSE(std::filesystem::exists(w.path("near/store")));
  const MorvakRun verified =
      testsupport::RunMorvak({"state", "verify", "--store", given, "--trust", w.path("bundle.json"), "prod"});
  EXPECT_EQ(verified.exit, 0) << verified.err;

  // A store where the text would lead is not the one read; a relative path
  // is named as given.
  w.dir.Dir("near/other/.morvak-tmp");
  const std::string missing = w.path("near/L/../other");
  ExpectRefusal(testsupport::RunMorvak({"state", "inspect", "--store", missing, "prod"}), 1,
                "REFUSING: opening the state backend at " + missing + ": local backend root " + missing +
                    " does not exist\n",
                "the lexical folder");
  ExpectRefusal(testsupport::RunMorvak({"state", "inspect", "--store", "L/../other", "prod"}, w.path("near")), 1,
                "REFUSING: opening the state backend at L/../other: local backend root L/../other does not exist\n",
                "a relative path");
}

TEST(GenesisImport, AnImportKilledAfterItsCommitIsFinishedByRunningItAgain) {
  const World w;
  const delivery::Checkpoint checkpoint = w.g.expectedCheckpoint();
  const std::string checkpointId = delivery::RecordIdentityOf(checkpoint).value();
  const std::string checkpointKey = delivery::ObjectKey({"Checkpoint", checkpointId}).value();
  const std::string root = w.path("store");
  // kill -9 between the slot append and the checkpoint, signed in-process
  // with the key the custody program holds.
  const testsupport::ChildEnd end = ImportInAChild<KillAtKey>(w, root, checkpointKey);
  ASSERT_TRUE(end.killed) << end.out;
  {
    PosixStoreFileSystem fs;
    auto local = delivery::backend::OpenLocal(fs, root);
    ASSERT_TRUE(local);
    const delivery::Store store(**local);
    ASSERT_TRUE(delivery::ReadTransitionSlot(store, Context(), "prod", 0)) << "generation 0 is committed";
    ASSERT_FALSE(store.GetRecord(Context(), "Checkpoint", checkpointId)) << "the checkpoint is not stored yet";
  }

  const MorvakRun again = RunMorvakWithEnv(w.words(), w.env());
  ASSERT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, w.answer());
  // The custody program's controller attestations are the in-process
  // ones, byte for byte: each of the fifteen keys holds one version.
  const std::multiset<std::string> stored = StoredVersions(root);
  EXPECT_EQ(stored.size(), 15u);
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), 15u);

  const std::string source(delivery::fixture::kGenesisSource);
  const MorvakRun verified =
      testsupport::RunMorvak({"state", "verify", "--store", root, "--trust", w.path("bundle.json"), "prod"});
  EXPECT_EQ(verified.exit, 0) << verified.err;
  EXPECT_EQ(verified.out, R"({"scope":"prod","generation":0,"transition":")" + checkpoint.spec.transition +
                              R"(","chain":")" + checkpoint.spec.chain +
                              R"(","from":0,"walked":1,"admittedSource":")" + source + R"(","settledSource":")" +
                              source + R"(","activePolicy":")" + w.g.candidate.spec.policy.identity +
                              R"(","policyBarrier":"none","debt":["d1"],"openSlots":0,"attested":true})" + "\n");
  PosixStoreFileSystem fs;
  auto local = delivery::backend::OpenLocal(fs, root);
  ASSERT_TRUE(local);
  auto stored_checkpoint = delivery::Store(**local).GetRecord(Context(), "Checkpoint", checkpointId);
  ASSERT_TRUE(stored_checkpoint) << stored_checkpoint.error().message();
  EXPECT_EQ(static_cast<const delivery::Checkpoint&>(**stored_checkpoint), checkpoint);
}

TEST(GenesisImport, ASignerFloodingStandardErrorIsEnded) {
  const World w;
  const std::string flood = WriteScript(w.dir, "flood-signer", "exec cat /dev/zero >&2");
  const MorvakRun r = RunMorvakWithEnv(w.words({"--signer", flood}), w.env());
  ExpectRefusal(r, 1,
                "REFUSING: importing genesis: attesting genesis snapshot: custody subprocess: standard error of \"" +
                    flood + "\" is longer than 65536 bytes; the program was ended\n",
                "flood");
}

TEST(GenesisImport, TheSignerCannotReadTheCredentialsThroughTheVerb) {
  const World w;
  testsupport::GiveToUnprivileged(w.dir.path());
  // Local or S3, the credentials in the verb's environment stay out of
  // reach; the spy proves it read the verb by its command line.
  const MorvakRun r = testsupport::RunMorvakUnprivileged(w.words({"--signer", w.spy.path}), w.env());
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, w.answer());
  EXPECT_NE(ReadAll(w.spy.command).find(" genesis import "), std::string::npos) << ReadAll(w.spy.command);
  const std::string spied = ReadAll(w.spy.environment);
  for (const char* secret : {"local-secret", "local-token", "AKIDLOCAL", "kept-away"}) {
    EXPECT_EQ(spied.find(secret), std::string::npos) << secret << " in " << spied;
  }
}

TEST(GenesisImport, RefusalsInTheirOrder) {
  const World w;
  const std::string usage =
      "usage: morvak genesis import [--backend local|s3] --store DIR [--s3-endpoint URL --s3-region REGION "
      "--s3-bucket BUCKET [--s3-prefix PREFIX]] --candidate FILE --candidate-attestation FILE (repeatable) --catalog "
      "FILE --policy FILE --trust-bundle FILE [--observations DIR] [--artifacts DIR] --epoch DIGEST --key-id DIGEST "
      "--signer CMD\n";
  w.dir.File("bad-seeds/b.json", "not a record");
  w.record("bad-seeds/a.json", w.g.artifacts[0]);
  w.record("one-artifact/1.json", w.g.artifacts[0]);
  const std::string missing = w.path("missing.json");
  const std::string plannerId =
      delivery::fixture::keyFromSeed(SeedTrust::activeSeed("planner"), "planner").keyId;
  const std::string strangerId(64, '7');
  const std::string silent = WriteScript(w.dir, "silent-signer", "cat >/dev/null; exit 0");
  // Attested candidates no plan could build on: one naming a policy out of
  // canonical order, one with its cursors out of order.
  delivery::fixture::GenesisWorld unsorted;
  plannable(unsorted, /*canonical=*/false);
  delivery::fixture::GenesisWorld reversed;
  plannable(reversed);
  std::swap(reversed.candidate.spec.cursors[0], reversed.candidate.spec.cursors[1]);
  reversed.reseal();
  const auto deadWords = [&](const std::string& name, const GenesisWorld& g) {
    w.record(name + "/candidate.json", g.candidate);
    w.record(name + "/policy.json", g.policy);
    for (std::size_t i = 0; i < g.attestations.size(); ++i) {
      w.dir.File(name + "/" + std::to_string(i) + ".att", delivery::EncodeAttestation(g.attestations[i]).value());
    }
    return std::vector<std::string>{
        "genesis", "import", "--store", w.path("store"), "--candidate", w.path(name + "/candidate.json"),
        "--candidate-attestation", w.path(name + "/0.att"), "--candidate-attestation", w.path(name + "/1.att"),
        "--catalog", w.path("catalog.json"), "--policy", w.path(name + "/policy.json"), "--trust-bundle",
        w.path("bundle.json"), "--observations", w.path("observations"), "--artifacts", w.path("artifacts"),
        "--epoch", w.g.trust.active.epoch, "--key-id", w.controllerId, "--signer", w.envSigner};
  };
  const std::string unsortedRecord = delivery::RecordIdentityOf(unsorted.policy).value();
  const std::string unsortedContent = delivery::RecordIdentityOf(w.g.policy).value();  // its canonical copy
  ASSERT_NE(unsortedRecord, unsortedContent);
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::vector<std::string> env;
    int exit;
    std::string err;  // whole, or up to another part's cause when it does not end in a line feed
  };
  const std::vector<Case> cases = {
      {"an option it does not define", w.words({"--bucket", "b"}), w.env(), 2, ""},
      {"a positional word", w.words({"extra"}), w.env(), 2, usage},
      {"no candidate, before the policy", w.words({"--candidate=", "--policy="}), w.env(), 2,
       "usage: --candidate is required\n"},
      {"no catalog, before the policy", w.words({"--catalog=", "--policy="}), w.env(), 2,
       "usage: --catalog is required\n"},
      {"no trust bundle", w.words({"--trust-bundle="}), w.env(), 2, "usage: --trust-bundle is required\n"},
      {"no epoch", w.words({"--epoch="}), w.env(), 2, "usage: --epoch is required\n"},
      {"no key id", w.words({"--key-id="}), w.env(), 2, "usage: --key-id is required\n"},
      {"no signer", w.words({"--signer="}), w.env(), 2, "usage: --signer is required\n"},
      {"no candidate attestation", w.words({}, false), w.env(), 2,
       "usage: at least one --candidate-attestation FILE is required\n"},
      {"an unreadable candidate, before a bad backend word", w.words({"--candidate", missing, "--backend", "x"}),
       w.env(), 1, "REFUSING: reading " + missing + ": "},
      {"a candidate of another kind", w.words({"--candidate", w.path("policy.json")}), w.env(), 1,
       "REFUSING: " + w.path("policy.json") + " is a DeliveryPolicy, want GenesisCandidate\n"},
      {"an attestation that is a record", w.words({"--candidate-attestation", w.path("policy.json")}), w.env(), 1,
       "REFUSING: this is a delivery policy, not an attestation: decoding " + w.path("policy.json") + ": "},
      {"a catalog that is a policy", w.words({"--catalog", w.path("policy.json")}), w.env(), 1,
       "REFUSING: " + w.path("policy.json") + " is a DeliveryPolicy, want RepositoryCatalog\n"},
      {"a policy that is a trust bundle", w.words({"--policy", w.path("bundle.json")}), w.env(), 1,
       "REFUSING: " + w.path("bundle.json") + " is a TrustBundle, want DeliveryPolicy\n"},
      {"a trust bundle that is a candidate", w.words({"--trust-bundle", w.path("candidate.json")}), w.env(), 1,
       "REFUSING: " + w.path("candidate.json") + " is a GenesisCandidate, want TrustBundle\n"},
      {"no seed directory", w.words({"--observations", w.path("nowhere")}), w.env(), 1,
       "REFUSING: reading " + w.path("nowhere") + ": "},
      {"the first bad seed file by name", w.words({"--observations", w.path("bad-seeds")}), w.env(), 1,
       "REFUSING: " + w.path("bad-seeds/a.json") + " is a TrustedArtifact, want Observation\n"},
      {"artifacts that are observations", w.words({"--artifacts", w.path("observations")}), w.env(), 1,
       "REFUSING: " + w.path("observations/a.json") + " is a Observation, want TrustedArtifact\n"},
      {"a candidate of another scope", w.words({"--candidate", w.path("staging.json")}), w.env(), 1,
       "REFUSING: the trust bundle is scoped to \"prod\", not the candidate's scope \"staging\"\n"},
      {"a trust bundle whose scope extends the candidate's", w.words({"--candidate", w.path("pro.json")}), w.env(), 1,
       "REFUSING: the trust bundle is scoped to \"prod\", not the candidate's scope \"pro\"\n"},
      {"a candidate whose scope extends the bundle's", w.words({"--candidate", w.path("prod2.json")}), w.env(), 1,
       "REFUSING: the trust bundle is scoped to \"prod\", not the candidate's scope \"prod2\"\n"},
      {"an epoch that is no digest", w.words({"--epoch", "e1"}), w.env(), 1, "REFUSING: building signer: "},
      {"a backend word in capitals", w.words({"--backend", "S3"}), w.env(), 1,
       "REFUSING: --backend must be local or s3, got \"S3\"\n"},
      {"local without a store directory", w.words({"--store="}), w.env(), 2,
       "usage: --store is required for the local backend\n"},
      {"no store directory, before the candidate", w.words({"--store=", "--candidate="}), w.env(), 2,
       "usage: --store is required for the local backend\n"},
      {"s3 without its secret", w.words({"--backend", "s3", "--s3-endpoint", "http://127.0.0.1:9"}),
       {"AWS_ACCESS_KEY_ID=AKID", "PATH=/usr/bin:/bin"}, 1,
       "REFUSING: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set in the environment for --backend s3\n"},
      {"s3 with an empty access key", w.words({"--backend", "s3"}), w.env({"AWS_ACCESS_KEY_ID="}), 1,
       "REFUSING: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set in the environment for --backend s3\n"},
      {"s3 without an endpoint", w.words({"--backend", "s3"}), w.env(), 1, "REFUSING: opening the S3 backend: "},
      {"a policy out of canonical order, before the store is opened", deadWords("unsorted", unsorted), w.env(), 1,
       "REFUSING: importing genesis: policy record identity " + unsortedRecord + " differs from its content "
       "identity " + unsortedContent + " (its lists are not in canonical order): no plan can build on a genesis "
       "that names it\n"},
      {"cursors out of order, before the store is opened", deadWords("reversed", reversed), w.env(), 1,
       "REFUSING: importing genesis: the cursors do not fit the catalog: cursor for component \"api\" comes after "
       "the one for \"platform\": cursors go in ascending component order\n"},
      {"a candidate lacking its plan-signer attestation, before the store is made",
       {"genesis", "import", "--store", w.path("store"), "--candidate", w.path("candidate.json"),
        "--candidate-attestation", w.path("planner.att"), "--catalog", w.path("catalog.json"), "--policy",
        w.path("policy.json"), "--trust-bundle",
        w.path("bundle.json"), "--observations", w.path("observations"), "--artifacts", w.path("artifacts"),
        "--epoch", w.g.trust.active.epoch, "--key-id", w.controllerId, "--signer", w.envSigner},
       w.env(), 1, "REFUSING: importing genesis: genesis candidate is missing its required plan-signer attestation\n"},
      {"artifacts other than the candidate's, before the store is made", w.words({"--artifacts", w.path("one-artifact")}),
       w.env(), 1, "REFUSING: importing genesis: supplied artifacts do not match the candidate's declared artifacts\n"},
      {"the planner's key as the controller's, before the signer or the store",
       w.words({"--key-id", plannerId}), w.env(), 1,
       "REFUSING: key " + plannerId +
           " is not an active controller in the trust bundle: it is the active epoch's planner key\n"},
      {"a key id no epoch holds, before the signer or the store", w.words({"--key-id", strangerId}), w.env(), 1,
       "REFUSING: key " + strangerId +
           " is not an active controller in the trust bundle: no epoch of the trust bundle for scope \"prod\" "
           "holds it\n"},
      {"a signer that cannot start, before the store is made", w.words({"--signer", w.path("no-such-signer")}),
       w.env(), 1, "REFUSING: importing genesis: attesting genesis snapshot: custody subprocess: "},
      {"a signer that prints nothing, before the store is made", w.words({"--signer", silent}), w.env(), 1,
       "REFUSING: importing genesis: attesting genesis snapshot: "},
      {"a signer of another epoch than the active one, before the store is made",
       w.words({"--epoch", w.g.trust.retained.epoch}), w.env(), 1,
       "REFUSING: importing genesis: signer epoch " + w.g.trust.retained.epoch +
           " does not match the verifier's active epoch " + w.g.trust.active.epoch + "\n"},
  };
  for (const Case& c : cases) {
    w.dir.Remove("store");
    w.dir.Remove("signer.env");
    const MorvakRun r = RunMorvakWithEnv(c.words, c.env);
    ExpectRefusal(r, c.exit, c.err, c.name);
    EXPECT_FALSE(std::filesystem::exists(w.path("store"))) << c.name << ": a store was left behind";
    EXPECT_EQ(StoredVersions(w.path("store")).size(), 0u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(w.envFile)) << c.name << ": the signer ran";
    EXPECT_EQ(r.err.find("local-secret"), std::string::npos) << c.name;
    EXPECT_EQ(r.err.find("local-token"), std::string::npos) << c.name;
  }
}

// The S3 client's XML reader is loaded from beside the program when the
// client is made, and only when it answers the interface version the
// program reads: a program without it beside it, or with a reader of
// another build (an earlier one, which answers no version, or another
// version), refuses, naming it, before any request or signature. The
// stand-ins end the process if one of their readers is called.
TEST(GenesisImport, AnS3BackendWithoutItsXMLReaderIsRefused) {
  const World w;
  const std::string reader = w.path("alone/morvak-s3-xml.so");
  struct Case {
    std::string name;
    std::string beside;  // copied beside the program as its reader; "": none
    std::string why;
  };
  const std::vector<Case> cases = {
      {"no reader beside the program", "", reader + ": cannot open shared object file: No such file or directory"},
      {"a reader of an earlier build", MORVAK_S3_XML_UNVERSIONED_VALUE,
       reader + ": undefined symbol: morvak_s3_xml_interface"},
      {"a reader of another interface version", MORVAK_S3_XML_OTHER_VALUE,
       reader + " has interface version 3, this program reads 2"},
  };
  const std::string alone = w.path("alone/morvak");
  std::filesystem::create_directories(w.path("alone"));
  std::filesystem::copy_file(testsupport::MorvakPath(), alone);
  testsupport::ScriptedHTTPServer server(testsupport::ScriptedAnswer::Json(500, "{}"));
  for (const Case& c : cases) {
    std::filesystem::remove(reader);
    if (!c.beside.empty()) std::filesystem::copy_file(c.beside, reader);
    ProcessSpec spec;
    spec.program = alone;
    spec.args = w.words({"--backend", "s3", "--store", "", "--s3-endpoint", server.base(), "--s3-region", "r",
                         "--s3-bucket", "b"});
    spec.env = w.env();
#if defined(__SANITIZE_ADDRESS__)
    // g++ 12's leak checker reads a bogus dynamic thread-local block once
    // a stand-in reader is loaded after the candidate's compile, and
    // crashes at exit; this child runs without it, the address checks on.
    spec.env->push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
    const MorvakRun r = testsupport::RunMorvakSpec(spec);
    ExpectRefusal(r, 1, "REFUSING: opening the S3 backend: the XML library cannot be loaded: " + c.why + "\n", c.name);
    EXPECT_FALSE(std::filesystem::exists(w.envFile)) << c.name << ": the signer ran";
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer reserves terabytes of address space at start.
constexpr bool kAddressSpaceLimits = false;
#else
constexpr bool kAddressSpaceLimits = true;
#endif

// A version listing with a key of 15 MiB, read under address-space limits
// from where a small listing is just read whole to where this one is: the
// allocation fails reading the answer, in the XML reader's copy of it, or in
// the copy of the key made in the listing's sink, which the reader calls
// across its C interface. Wherever it fails, the verb refuses in one line.
TEST(GenesisImport, AnS3ListingBeyondTheAddressSpaceIsRefusedInOneLine) {
  if (!kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers need an unlimited address space";
  const World w;
  // A PUT is stored under a version identity; a version listing is
  // answered with the listing given.
  const auto serving = [](std::string listing) {
    return [listing = std::move(listing)](std::size_t, std::string_view head) {
      testsupport::ScriptedAnswer a;
      if (testsupport::RequestLine(head).starts_with("GET ") &&
          testsupport::RequestLine(head).find("versions") != std::string::npos) {
        a.headers.emplace_back("Content-Type", "application/xml");
        a.body = listing;
      } else {
        a.headers.emplace_back("x-amz-version-id", "v1");
      }
      return a;
    };
  };
  std::string listing = "<ListVersionsResult><Version><Key>";
  listing.append(std::size_t{15} << 20, 'k');
  listing += "</Key></Version></ListVersionsResult>";
  testsupport::ScriptedHTTPServer large(serving(std::move(listing)));
  testsupport::ScriptedHTTPServer small(serving("<ListVersionsResult/>"));
  const auto import = [&](const testsupport::ScriptedHTTPServer& server, std::optional<rlim_t> limit) {
    return testsupport::RunMorvakDirect(
        w.words({"--backend", "s3", "--store", "", "--s3-endpoint", server.base(), "--s3-region", "r",
                 "--s3-bucket", "b"}),
        {.addressSpace = limit, .stdoutFd = -1, .env = w.env()});
  };

  // The least limit, in steps of 4 MiB, under which the small listing's
  // import ends as it does unlimited.
  const auto unlimited = import(small, std::nullopt);
  const rlim_t start = testsupport::LeastAddressSpace();
  ASSERT_NE(start, 0u) << "morvak does not start under 512 MiB";
  rlim_t base = 0;
  for (rlim_t limit = start; limit <= start + (rlim_t{512} << 20); limit += rlim_t{4} << 20) {
    const auto r = import(small, limit);
    if (r.exit == unlimited.exit && r.err == unlimited.err) {
      base = limit;
      break;
    }
  }
  ASSERT_NE(base, 0u) << "the small listing's import never ends as it does unlimited: " << unlimited.err;

  int outOfMemory = 0;
  std::vector<std::pair<std::string, std::string>> refusals;
  for (rlim_t extra = 0; extra <= (rlim_t{64} << 20); extra += rlim_t{4} << 20) {
    const std::string name = std::to_string(extra >> 20) + " MiB above";
    const auto r = import(large, base + extra);
    EXPECT_EQ(r.signal, 0) << name;
    EXPECT_EQ(r.exit, 1) << name << ": " << r.err;
    EXPECT_EQ(r.err.rfind("REFUSING: ", 0), 0u) << name << ": " << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << name << ": " << r.err;
    if (r.err == "REFUSING: out of memory\n") ++outOfMemory;
    refusals.emplace_back(name, r.err);
  }
  EXPECT_GT(outOfMemory, 0);
  // The last limit holds the whole listing and its key's copies, so every
  // place of the failure was passed on the way.
  const std::string last = refusals.back().second;
  EXPECT_NE(last, "REFUSING: out of memory\n");
  // Under every other limit the allocation failed, in the answer's read, in
  // the reader or in its sink, and each is refused as that: a failure the
  // reader's interface swallowed would read as a listing it could not read.
  for (const auto& [name, err] : refusals) {
    EXPECT_TRUE(err == "REFUSING: out of memory\n" || err == last) << name << ": " << err;
  }
}

// Only the folder is named, so an entry of it that is no regular file is
// refused by name, before the store is opened: a FIFO is not waited on.
TEST(GenesisImport, ASeedFolderEntryThatIsNoRegularFileIsRefusedByName) {
  const World w;
  w.record("fifo-observations/a.json", w.g.observations[0]);
  w.dir.Fifo("fifo-observations/b-fifo");
  w.dir.Fifo("fifo-artifacts/0-fifo");
  w.dir.Link(w.path("fifo-observations/b-fifo"), "linked/fifo");
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string entry;
  };
  const Case cases[] = {
      {"a FIFO among the observations", w.words({"--observations", w.path("fifo-observations")}),
       w.path("fifo-observations/b-fifo")},
      {"a FIFO among the artifacts", w.words({"--artifacts", w.path("fifo-artifacts")}),
       w.path("fifo-artifacts/0-fifo")},
      {"a link to a FIFO", w.words({"--artifacts", w.path("linked")}), w.path("linked/fifo")},
  };
  for (const Case& c : cases) {
    testsupport::MorvakProcess p(c.words, {});
    const auto end = p.WaitWithin(std::chrono::minutes(2));
    ASSERT_TRUE(end) << c.name << ": still running, waiting on the FIFO";
    EXPECT_EQ(end->exit, 1) << c.name;
    EXPECT_EQ(end->err, "REFUSING: reading " + c.entry + ": open " + c.entry + ": not a regular file\n") << c.name;
    EXPECT_FALSE(std::filesystem::exists(w.path("store"))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(w.envFile)) << c.name << ": the signer ran";
  }
}

TEST(GenesisImport, ASeedRecordInTwoFilesIsHandedOnTwiceAndRefused) {
  const World w;
  w.record("observations/twice.json", w.g.observations[0]);
  const MorvakRun r = RunMorvakWithEnv(w.words(), w.env());
  ExpectRefusal(r, 1,
                "REFUSING: importing genesis: supplied observations do not match the candidate's declared "
                "observations\n",
                "a repeated seed");
}

// The generation-0 slot of a fresh store damaged by hand: refused before
// anything is stored and before the custody signer starts.
TEST(GenesisImport, ADamagedGenesisSlotIsRefusedBeforeTheSigner) {
  const World w;
  const std::string slot = *delivery::TransitionSlotKey("prod", 0);
  for (const testsupport::KeyDamage& d : testsupport::KeyDamages()) {
    w.dir.Remove("store");
    w.dir.Remove("aside");
    w.dir.Remove("signer.env");
    testsupport::DamageKey(w.dir, "store", slot, d, "aside");
    const MorvakRun r = RunMorvakWithEnv(w.words(), w.env());
    const testsupport::KeyDamageRead read = testsupport::ReadOfDamagedKey(w.path("store"), slot, d);
    ExpectRefusal(r, 1,
                  "REFUSING: importing genesis: read-versions \"" + slot + "\": " + read.kind + ": " + read.message +
                      "\n",
                  d.name);
    EXPECT_FALSE(std::filesystem::exists(w.envFile)) << d.name << ": the signer ran";
    EXPECT_EQ(StoredVersions(w.path("store")).size(), 0u) << d.name;
  }
}

// The real peer. Suites named S3Peer* share one radosgw per process.
TEST(S3PeerGenesisImport, IntoAVersionedBucket) {
  std::string why;
  const testsupport::S3Peer* peer = testsupport::Radosgw(&why);
  if (peer == nullptr) GTEST_SKIP() << why;
  const World w;
  const std::string prefix = testsupport::UniquePrefix("genesis-verb");
  const std::vector<std::string> s3 = {"--backend", "s3", "--store", "", "--s3-endpoint", peer->endpoint,
                                       "--s3-region", peer->region, "--s3-bucket", peer->versioned_bucket,
                                       "--s3-prefix", prefix};
  // Temporary credentials, with their token.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/home/genesis", "TMPDIR=" + w.dir.path(),
                                        "AWS_ACCESS_KEY_ID=" + peer->temp_access_key,
                                        "AWS_SECRET_ACCESS_KEY=" + peer->temp_secret_key,
                                        "AWS_SESSION_TOKEN=" + peer->temp_token, "OTHER=kept-away"};
  const MorvakRun r = RunMorvakWithEnv(w.words(s3), env);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, w.answer());
  EXPECT_EQ(ReadAll(w.envFile), w.minimalEnv());
  EXPECT_FALSE(std::filesystem::exists(w.path("store")));
  EXPECT_EQ(testsupport::ListedVersions(*peer, peer->versioned_bucket, prefix + "/").size(), 15u);

  auto bucket = delivery::backend::OpenS3(peer->endpoint, peer->region, peer->versioned_bucket, prefix,
                                          peer->access_key, peer->secret_key, "");
  ASSERT_TRUE(bucket) << bucket.error().message();
  auto head = delivery::Reconstruct(delivery::Store(**bucket), Context(), "prod", nullptr, &w.g.verifier, std::nullopt, 0);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->Generation, 0);

  // Run again, by a user who is not root: it converges with no further
  // version, and its custody signer finds none of the credentials in the
  // verb's environment.
  testsupport::GiveToUnprivileged(w.dir.path());
  std::vector<std::string> spied = s3;
  spied.insert(spied.end(), {"--signer", w.spy.path});
  const MorvakRun again = testsupport::RunMorvakUnprivileged(w.words(spied), env);
  ASSERT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(again.out, w.answer());
  EXPECT_EQ(testsupport::ListedVersions(*peer, peer->versioned_bucket, prefix + "/").size(), 15u);
  EXPECT_NE(ReadAll(w.spy.command).find(" genesis import "), std::string::npos) << ReadAll(w.spy.command);
  const std::string seen = ReadAll(w.spy.environment);
  for (const std::string& secret : {peer->temp_access_key, peer->temp_secret_key, peer->temp_token}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << "a credential in " << seen;
  }

  // Credentials the service refuses: the refusal names neither the secret
  // nor the token.
  std::vector<std::string> wrong = env;
  wrong[4] = "AWS_SECRET_ACCESS_KEY=not-the-secret-at-all";
  const MorvakRun refused = RunMorvakWithEnv(w.words(s3), wrong);
  EXPECT_EQ(refused.exit, 1) << refused.err;
  EXPECT_TRUE(refused.err.starts_with("REFUSING: importing genesis: read-versions ")) << refused.err;
  EXPECT_NE(refused.err.find("unauthorized"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("not-the-secret-at-all"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find(peer->temp_token), std::string::npos) << refused.err;
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::cli
