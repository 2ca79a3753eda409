// `state inspect` and `state verify`, run as the built program over store
// directories this test fills through the library: chains committed
// generation by generation, signed in-process with the fixture's keys.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "delivery/backend/local.h"
#include "delivery/ledger/slots.h"
#include "delivery/ledger/store.h"
#include "delivery/records/key.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "platform/sha256.h"
#include "platform/store_filesystem.h"
#include "testsupport/chain_fixture.h"
#include "testsupport/damaged_keys.h"
#include "testsupport/forked.h"
#include "testsupport/messages.h"
#include "testsupport/morvak_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "testsupport/trust_files.h"
#include "testsupport/trust_fixture.h"

namespace morvak::testsupport {
namespace {
namespace MORVAK_TEST_UNIT {

using delivery::fixture::ChainSigning;
using delivery::fixture::SeedTrust;

const SeedTrust& seedTrust() {
  static const SeedTrust t({"controller"});
  return t;
}

// The heads of the chains below: each generation's transition identity and
// the chain digest through it, worked out outside this code base from the
// records' canonical bytes and the chain's domain-separated encoding.
const std::string kProdHead = "cdd20216188d5c22e22a7e8ac3998373bfbe37b07afecaa2067e801bce0223dd";
const std::string kProdChain = "35f7f3a9c23705f6e2a6adf42b7dbea28ad588c614e6d26fe36940b49b8df77b";
const std::string kEdgeHead = "8118ce35c0042f4ddea3c7a4efc6707c8ade4a776d436997c5ab4542efcdea48";
const std::string kEdgeChain = "d62c28b90bd50e936f93df515d7e7ffdeb2c1c49b63b9a49223472e79c007e41";
const std::string kLegacyHead = "5d369e1e94923ca2a405d9044f664953089858e5d24a324b52eb5df9bf654edf";
const std::string kLegacyChain = "0d0a8fb379004969a0e5949cfe6d36e0b1a6b87899f5f9509a250c1a7a43fc53";
const std::string kRevokedGenesis = "1b29a2494bf36c1a1829b9e6d07855628f1f8accd26757ca9b630993e9ebfae0";
const std::string kRevokedHead = "ba948b2e686ec2b49e05329dafb237b10d7b75218f8dd2f9bc03b6cade433ae9";
const std::string kRevokedChain = "53791233e98ac2084038a2a042fbb232b2e780d9ac2fbae6ab1d79ba9ea70f9a";
const std::string kSlotsHead = "43979ba2dd63a1c3e6781f58bbfb4325da9d3a6a73d4341229a6afc8ee17bad4";
const std::string kSlotsChain = "7148cf88485cf83d137ef9cd091eb102fd275a9b7fd0fffedf96cf3cfb749094";

// One store directory holding several scopes' chains, and the bundle file
// of the fixture's trust (an active, a retained and a revoked epoch).
struct ChainStore {
  TempDir dir;
  std::string root = dir.at("store");
  std::string bundle = dir.at("bundle.json");
  // The transitions of "forged" at generation 0 and "forgedlater" at 1.
  std::vector<std::string> forgedHeads;

  ChainStore() {
    PosixStoreFileSystem fs;
    auto local = delivery::backend::OpenLocal(fs, root);
    EXPECT_TRUE(local.has_value()) << messageOf(local);
    const delivery::Store store(**local);
    const SeedTrust& t = seedTrust();
    const ChainSigning active = delivery::fixture::activeSigning(t);
    commit(store, "prod", 3, active, {});
    commit(store, "edge", 1, active, {});
    commit(store, "legacy", 3, {t.retained.epoch, SeedTrust::retainedSeed("controller")}, {});
    commit(store, "revoked", 2, {t.revoked.epoch, SeedTrust::kRevokedSeed}, {});
    // Attestations that are there and do not verify: generation 0's
    // transition with one digit of its signature changed; generation 1's
    // signed by a key of no bundle here, in the name of the active
    // controller key.
    auto forged = delivery::fixture::chainOf("forged", 2, active);
    std::string& signature = forged[0].attestations[0].spec.signature;
    signature[0] = signature[0] == '0' ? '1' : '0';
    auto forgedLater = delivery::fixture::chainOf("forgedlater", 3, active);
    forgedLater[1].attestations = {delivery::fixture::attest(
        {"StateTransition", forgedLater[1].transitionId}, "controller", t.active.epoch, 60,
        delivery::fixture::keyFromSeed(SeedTrust::activeSeed("controller"), "controller").keyId, 1)};
    forgedHeads = {forged[0].transitionId, forgedLater[1].transitionId};
    for (const auto* gens : {&forged, &forgedLater}) {
      for (const auto& g : *gens) {
        const auto outcome = delivery::fixture::commitGeneration(store, g);
        EXPECT_TRUE(outcome && outcome->Converged) << g.transition.spec.scope << ": " << messageOf(outcome);
      }
    }
    // Generation 1 never committed, generation 2 is.
    commit(store, "gap", 3, active, {1});
    // A head of three open slots and one binding.
    auto slots = delivery::fixture::chainOf("slots", 2, active);
    slots[1].snapshot.spec.openSlots.push_back(
        {"web", "2.0.1", delivery::fixture::kChainAdmission, {"web/build", "image"}});
    slots[1].snapshot.spec.bindings = {{"api", "1.3.9", delivery::fixture::kChainManifest}};
    delivery::fixture::reseal(slots[1], active);
    for (const auto& g : slots) {
      const auto outcome = delivery::fixture::commitGeneration(store, g);
      EXPECT_TRUE(outcome && outcome->Converged) << "slots: " << messageOf(outcome);
    }
    (*local)->Close();
    dir.File("bundle.json", delivery::EncodeRecord(&t.bundle).value().bytes);
    const delivery::StateSnapshot snapshot = delivery::fixture::genesisSnapshot();
    dir.File("snapshot.json", delivery::EncodeRecord(&snapshot).value().bytes);
    // Bundles of keys that attested nothing here: one of this store's scope
    // "prod", one of "staging".
    for (const std::string scope : {"prod", "staging"}) {
      const delivery::TrustBundle strange = strangeBundle(scope);
      dir.File(scope == "prod" ? "strange.json" : "staging.json", delivery::EncodeRecord(&strange).value().bytes);
    }
  }

  static delivery::TrustBundle strangeBundle(const std::string& scope) {
    const delivery::TrustKey key = delivery::fixture::keyFromSeed(90, "controller");
    delivery::TrustBundle b = delivery::fixture::bundleOf({delivery::TrustEpoch{
        delivery::EpochIdentity(scope, "genesis", {key.keyId}).value(), "genesis", "active", {key}}});
    b.spec.scope = scope;
    return b;
  }

  static void commit(const delivery::Store& store, const std::string& scope, int n, const ChainSigning& signing,
                     const std::vector<int>& skipped) {
    const auto gens = delivery::fixture::chainOf(scope, n, signing);
    for (int g = 0; g < n; ++g) {
      if (std::find(skipped.begin(), skipped.end(), g) != skipped.end()) continue;
      const auto outcome = delivery::fixture::commitGeneration(store, gens[g]);
      EXPECT_TRUE(outcome && outcome->Converged) << scope << " " << g << ": " << messageOf(outcome);
    }
  }

  // Every file under the store with its size: what a verb that only reads
  // leaves exactly as it was.
  std::map<std::string, std::uintmax_t> files() const {
    std::map<std::string, std::uintmax_t> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      out[e.path().string()] = e.is_regular_file() ? e.file_size() : 0;
    }
    return out;
  }
};

const ChainStore& chains() {
  static const ChainStore s;
  return s;
}

std::string answer(const std::string& scope, int generation, const std::string& head, const std::string& chain,
                   bool attested, int openSlots) {
  const bool genesis = generation == 0;
  return "{\"scope\":\"" + scope + "\",\"generation\":" + std::to_string(generation) + ",\"transition\":\"" + head +
         "\",\"chain\":\"" + chain + "\",\"from\":0,\"walked\":" + std::to_string(generation + 1) +
         ",\"admittedSource\":\"" + std::string(40, '1') + "\",\"settledSource\":\"" + std::string(40, '1') +
         "\",\"activePolicy\":\"" + std::string(64, '2') + "\",\"policyBarrier\":\"" +
         (genesis ? std::string("none") : std::string(64, '8')) + "\",\"debt\":" +
         (genesis ? "[]" : "[\"d1\",\"d2\"]") + ",\"openSlots\":" + std::to_string(openSlots) +
         ",\"attested\":" + (attested ? "true" : "false") + "}\n";
}

// The chains' heads other than "slots": as many open slots as bindings.
std::string answer(const std::string& scope, int generation, const std::string& head, const std::string& chain,
                   bool attested) {
  return answer(scope, generation, head, chain, attested, generation == 0 ? 0 : 2);
}

// Every verb below runs with a thread a core and with one thread alone.
const std::vector<std::vector<std::string>> kThreadings = {{}, {"MORVAK_THREADS=1"}};

TEST(StateVerbs, ProvenHeads) {
  const ChainStore& s = chains();
  const auto before = s.files();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string answer;
  };
  const Case cases[] = {
      {"three generations verified", {"state", "verify", "--store", s.root, "--trust", s.bundle, "prod"},
       answer("prod", 2, kProdHead, kProdChain, true)},
      {"three generations inspected", {"state", "inspect", "--store", s.root, "prod"},
       answer("prod", 2, kProdHead, kProdChain, false)},
      {"genesis alone: no debt, no open slot", {"state", "verify", "-store=" + s.root, "-trust=" + s.bundle, "edge"},
       answer("edge", 0, kEdgeHead, kEdgeChain, true)},
      {"signed in the retained epoch", {"state", "verify", "--store", s.root, "--trust", s.bundle, "legacy"},
       answer("legacy", 2, kLegacyHead, kLegacyChain, true)},
      {"inspect reads no attestation", {"state", "inspect", "--store", s.root, "revoked"},
       answer("revoked", 1, kRevokedHead, kRevokedChain, false)},
      {"open slots counted, not bindings", {"state", "verify", "--store", s.root, "--trust", s.bundle, "slots"},
       answer("slots", 1, kSlotsHead, kSlotsChain, true, 3)},
      {"inspect ignores --trust, even naming no file",
       {"state", "inspect", "--store", s.root, "--trust", s.dir.at("missing.json"), "prod"},
       answer("prod", 2, kProdHead, kProdChain, false)},
  };
  for (const auto& env : kThreadings) {
    for (const Case& c : cases) {
      const std::string name = env.empty() ? c.name : c.name + " (" + env[0] + ")";
      const MorvakRun r = RunMorvakWithEnv(c.args, env);
      EXPECT_EQ(r.exit, 0) << name << ": " << r.err;
      EXPECT_EQ(r.err, "") << name;
      EXPECT_EQ(r.out, c.answer) << name;
    }
  }
  EXPECT_EQ(s.files(), before) << "the verbs wrote to the store";
}

TEST(StateVerbs, Refusals) {
  const ChainStore& s = chains();
  const auto before = s.files();
  const std::string inspectUsage = "usage: morvak state inspect --store DIR [--trust BUNDLE] <scope>\n";
  const std::string verifyUsage = "usage: morvak state verify --store DIR --trust BUNDLE <scope>\n";
  const std::string noTrust =
      "REFUSING: state verify needs --trust; without a trust root it would only be an inspect\n";
  const std::string noGenesis =
      "REFUSING: no genesis in this store: scope \"never\" is frozen: missing-child (scope \"never\" frozen at "
      "generation 0: missing-child: scope has no genesis generation)\n";
  const std::string fresh = s.dir.at("fresh/store");
  const std::string freshToo = s.dir.at("fresh/other");
  const RefusalCase inspect[] = {
      {"no word", {}, 2, inspectUsage},
      {"no --store", {"prod"}, 2, inspectUsage},
      {"an empty --store", {"--store=", "prod"}, 2, inspectUsage},
      {"two words", {"--store", s.root, "prod", "edge"}, 2, inspectUsage},
      {"an undefined option", {"--stor", s.root, "prod"}, 2, ""},
      {"a store under a regular file", {"--store", s.bundle + "/store", "prod"}, 1,
       "REFUSING: opening the state backend at " + s.bundle + "/store: "},
      {"a directory that does not exist", {"--store", fresh, "prod"}, 1,
       "REFUSING: opening the state backend at " + fresh + ": local backend root " + fresh + " does not exist\n"},
      {"a scope that is no identifier", {"--store", s.root, "Prod!"}, 1,
       "REFUSING: reconstructing \"Prod!\": reconstruct scope \"Prod!\" is not a canonical identifier\n"},
      {"a generation missing before one that is stored", {"--store", s.root, "gap"}, 1,
       "REFUSING: scope \"gap\" is frozen: generation-gap (scope \"gap\" frozen at generation 1: generation-gap: "
       "generation 1 is absent while 2 exists)\n"},
      {"a scope never imported", {"--store", s.root, "never"}, 1, noGenesis},
  };
  for (const auto& env : kThreadings) ExpectRefusals({"state", "inspect"}, inspect, env);

  const RefusalCase verify[] = {
      {"no --store", {"--trust", s.bundle, "prod"}, 2, verifyUsage},
      {"--trust after the scope is a second word", {"--store", s.root, "prod", "--trust", s.bundle}, 2, verifyUsage},
      {"no --trust, the store opened first", {"--store", freshToo, "prod"}, 1,
       "REFUSING: opening the state backend at " + freshToo + ": local backend root " + freshToo +
           " does not exist\n"},
      {"no --trust", {"--store", s.root, "prod"}, 2, noTrust},
      {"a trust file that is missing", {"--store", s.root, "--trust", s.dir.at("missing.json"), "prod"}, 1,
       "REFUSING: reading " + s.dir.at("missing.json") + ": "},
      {"a trust file that holds another record", {"--store", s.root, "--trust", s.dir.at("snapshot.json"), "prod"},
       1, "REFUSING: the trust bundle is a StateSnapshot\n"},
      {"signed only in a revoked epoch", {"--store", s.root, "--trust", s.bundle, "revoked"}, 1,
       "REFUSING: the trust bundle is scoped to \"prod\", not \"revoked\", and no active or retained epoch of it "
       "holds a key that attested its genesis: scope \"revoked\" is frozen: unverifiable (scope \"revoked\" frozen "
       "at generation 0: unverifiable: no controller attestation for StateTransition/" +
           kRevokedGenesis + ")\n"},
      {"a scope never imported", {"--store", s.root, "--trust", s.bundle, "never"}, 1, noGenesis},
      {"a bundle of this scope that holds none of the chain's keys",
       {"--store", s.root, "--trust", s.dir.at("strange.json"), "prod"}, 1,
       "REFUSING: no active or retained epoch of the trust bundle holds a key that attested the genesis of \"prod\": "
       "scope \"prod\" is frozen: unverifiable (scope \"prod\" frozen at generation 0: unverifiable: no controller "
       "attestation for StateTransition/"},
      {"a bundle of another scope that holds none of the chain's keys",
       {"--store", s.root, "--trust", s.dir.at("staging.json"), "prod"}, 1,
       "REFUSING: the trust bundle is scoped to \"staging\", not \"prod\", and no active or retained epoch of it "
       "holds a key that attested its genesis: scope \"prod\" is frozen: unverifiable (scope \"prod\" frozen at "
       "generation 0: unverifiable: no controller attestation for StateTransition/"},
      {"a directory that does not exist", {"--store", fresh, "--trust", s.bundle, "prod"}, 1,
       "REFUSING: opening the state backend at " + fresh + ": local backend root " + fresh + " does not exist\n"},
      {"a genesis attestation whose signature does not verify", {"--store", s.root, "--trust", s.bundle, "forged"}, 1,
       "REFUSING: scope \"forged\" is frozen: unverifiable (scope \"forged\" frozen at generation 0: unverifiable: "
       "attestation 0: attestation signature for StateTransition/" +
           s.forgedHeads[0] + " does not verify)\n"},
      {"a later attestation signed by another key",
       {"--store", s.root, "--trust", s.bundle, "forgedlater"}, 1,
       "REFUSING: scope \"forgedlater\" is frozen: unverifiable (scope \"forgedlater\" frozen at generation 1: "
       "unverifiable: attestation 0: attestation signature for StateTransition/" +
           s.forgedHeads[1] + " does not verify)\n"},
  };
  for (const auto& env : kThreadings) ExpectRefusals({"state", "verify"}, verify, env);

  struct stat st {};
  EXPECT_NE(::stat(s.dir.at("fresh").c_str(), &st), 0) << "a read verb made a store";
  EXPECT_EQ(s.files(), before) << "the verbs wrote to the store";
}

// The option listing says what the bundle is proven against, no more.
TEST(StateVerbs, TheListingSaysWhatTheTrustBundleProves) {
  const MorvakRun r = RunMorvak({"state", "verify", "--help"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Usage of state verify:\n  --store DIR\n    \tdirectory of a local delivery-state backend\n  --trust BUNDLE\n"
            "    \ttrust bundle the chain's transitions and snapshots must verify against (state verify)\n");
}

// A scope whose controller key was rotated at generation 2: the chain's
// "trust" transition lists the new bundle and its TrustTransition, and it
// and every later generation are signed in the new epoch. The new bundle
// keeps the old epoch retained, or revokes it, and the store is proven only
// under the bundle it is given.
struct RotatedScope {
  TempDir dir;
  std::string oldBundle = dir.at("old.json");
  std::string oldIdentity;
  delivery::TrustEpoch next;  // the new epoch, of the controller key of seed 70
  static constexpr char kNextSeed = 70;

  RotatedScope() {
    const SeedTrust& t = seedTrust();
    const std::string oldBytes = delivery::EncodeRecord(&t.bundle).value().bytes;
    dir.File("old.json", oldBytes);
    oldIdentity = Sha256Hex(oldBytes);
    next = delivery::fixture::epochOf(t.active.epoch, "active",
                                      {delivery::fixture::keyFromSeed(kNextSeed, "controller")});
  }

  // The new bundle, the old active epoch given status; its file and identity.
  std::string bundle(const std::string& status) {
    delivery::TrustEpoch old = seedTrust().active;
    old.status = status;
    const delivery::TrustBundle b = delivery::fixture::bundleOf({old, next});
    const std::string bytes = delivery::EncodeRecord(&b).value().bytes;
    dir.File(status + ".json", bytes);
    return Sha256Hex(bytes);
  }

  // Generations 0 and 1 in the old epoch, 2 the trust transition to the
  // bundle of that identity and 3 in the new epoch, in store/<name>; the
  // transition identity of generation 2.
  std::string commit(const std::string& name, const std::string& bundleIdentity,
                     const std::string& bundleBytes) const {
    PosixStoreFileSystem fs;
    auto local = delivery::backend::OpenLocal(fs, dir.at(name));
    EXPECT_TRUE(local.has_value()) << messageOf(local);
    const delivery::Store store(**local);
    const ChainSigning signedNext{next.epoch, kNextSeed};
    auto gens = delivery::fixture::chainOf("prod", 2, delivery::fixture::activeSigning(seedTrust()));
    auto decoded = delivery::DecodeRecord(bundleBytes);
    EXPECT_TRUE(decoded.has_value()) << messageOf(decoded);
    EXPECT_EQ(decoded->identity, bundleIdentity);
    delivery::TrustTransition transition;
    transition.apiVersion = "morvak/v1alpha2";
    transition.kind = std::string(delivery::TrustTransition::kKind);
    transition.spec = {"prod",
                       std::string(64, 'c'),
                       {std::string(delivery::TrustBundle::kKind), oldIdentity},
                       {std::string(delivery::TrustBundle::kKind), bundleIdentity},
                       seedTrust().active.epoch,
                       next.epoch,
                       "suspected-compromise",
                       "none"};
    delivery::fixture::ChainGeneration trust =
        delivery::fixture::chainGeneration("prod", 2, gens[1].transitionId, signedNext);
    trust.children.clear();
    trust.transition.spec.operation = "trust";
    trust.transition.spec.commutative = false;
    trust.transition.spec.records = json::List<delivery::RecordRef>(
        {{std::string(delivery::TrustBundle::kKind), bundleIdentity},
         {std::string(delivery::TrustTransition::kKind), delivery::RecordIdentityOf(transition).value()}});
    trust.transitionId = delivery::RecordIdentityOf(trust.transition).value();
    trust.attestations = {delivery::fixture::attest({"StateTransition", trust.transitionId}, "controller",
                                                    next.epoch, kNextSeed, 1)};
    for (const auto& g : gens) EXPECT_TRUE(delivery::fixture::commitGeneration(store, g)) << name;
    for (const auto& a : trust.snapshotAttestations) EXPECT_TRUE(store.PutAttestation(Context(), a)) << name;
    const delivery::Record* children[] = {decoded->record.get(), &transition};
    const auto committed =
        delivery::CommitTransition(store, Context(), trust.transition, trust.snapshot, children, trust.attestations);
    EXPECT_TRUE(committed && committed->Converged) << name << ": " << messageOf(committed);
    const auto after = delivery::fixture::chainGeneration("prod", 3, trust.transitionId, signedNext);
    EXPECT_TRUE(delivery::fixture::commitGeneration(store, after)) << name;
    (*local)->Close();
    return trust.transitionId;
  }

  // The old epoch's generations attested again by the new controller key.
  void reattest(const std::string& name) const {
    PosixStoreFileSystem fs;
    auto local = delivery::backend::OpenLocal(fs, dir.at(name));
    ASSERT_TRUE(local.has_value()) << messageOf(local);
    const delivery::Store store(**local);
    for (const auto& g : delivery::fixture::chainOf("prod", 2, {next.epoch, kNextSeed})) {
      for (const auto* list : {&g.attestations, &g.snapshotAttestations}) {
        for (const auto& a : *list) EXPECT_TRUE(store.PutAttestation(Context(), a)) << name;
      }
    }
    (*local)->Close();
  }
};

TEST(StateVerbs, AfterARotation) {
  RotatedScope r;
  const std::string retained = r.bundle("retained");
  const std::string revoked = r.bundle("revoked");
  const std::string trustHead =
      r.commit("kept", retained, ReadFileOrDie(r.dir.at("retained.json")));
  r.commit("compromised", revoked, ReadFileOrDie(r.dir.at("revoked.json")));
  const auto verify = [&](const std::string& store, const std::string& bundle) {
    return RunMorvak({"state", "verify", "--store", r.dir.at(store), "--trust", r.dir.at(bundle), "prod"});
  };

  // The previous bundle knows nothing of the new epoch: the refusal says the
  // chain moved, and to which bundle.
  ExpectRefusal(verify("kept", "old.json"), 1,
                "REFUSING: the chain moved to another trust bundle at generation 2, whose trust transition names "
                "TrustBundle/" +
                    retained + ", not the bundle given (" + r.oldIdentity +
                    "); verify with the bundle the chain names: scope \"prod\" is frozen: unverifiable (scope "
                    "\"prod\" frozen at generation 2: unverifiable: no controller attestation for StateTransition/" +
                    trustHead + ")\n",
                "the previous bundle");
  // The old epoch retained: its attestations, the leaked key's too, still
  // prove the history.
  const MorvakRun kept = verify("kept", "retained.json");
  EXPECT_EQ(kept.exit, 0) << kept.err;
  EXPECT_NE(kept.out.find("\"generation\":3,\"transition\":"), std::string::npos) << kept.out;
  // Revoked: the history from generation 0 is refused, and this is no
  // moved chain, until the new controller key attests it again.
  const MorvakRun refused = verify("compromised", "revoked.json");
  ExpectRefusal(refused, 1,
                "REFUSING: no active or retained epoch of the trust bundle holds a key that attested the genesis of "
                "\"prod\": scope \"prod\" is frozen: unverifiable (scope \"prod\" frozen at generation 0: "
                "unverifiable: ",
                "the old epoch revoked");
  r.reattest("compromised");
  const MorvakRun again = verify("compromised", "revoked.json");
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_NE(again.out.find("\"generation\":3,\"transition\":"), std::string::npos) << again.out;
}

// A chain of "prod" whose trust moves as a test says: bundle 0 is the
// fixture's, each rotation adds a bundle whose new active epoch holds the
// controller key of seed 70 + k and keeps the one before with the status
// given. A `trust` generation lists the new bundle and its TrustTransition
// (and the previous bundle, when asked), all stored.
struct MovingTrust {
  TempDir dir;
  // Deques, as the children below point into them.
  std::deque<delivery::TrustBundle> bundles{seedTrust().bundle};
  std::vector<ChainSigning> signings{delivery::fixture::activeSigning(seedTrust())};
  std::deque<delivery::fixture::ChainGeneration> gens;
  std::vector<std::vector<const delivery::Record*>> children;
  std::vector<std::unique_ptr<delivery::TrustTransition>> moves;

  std::string file(std::size_t k) const { return dir.at("bundle" + std::to_string(k) + ".json"); }
  std::string identity(std::size_t k) const { return *delivery::RecordIdentityOf(bundles[k]); }
  std::string epoch(std::size_t k) const { return signings[k].epoch; }

  MovingTrust() { write(0); }
  void write(std::size_t k) const {
    dir.File("bundle" + std::to_string(k) + ".json", delivery::EncodeRecord(&bundles[k])->bytes);
  }
  // Bundle k + 1, the active epoch of bundle k given status.
  void rotate(const std::string& status) {
    const std::size_t k = bundles.size() - 1;
    const char seed = static_cast<char>(70 + bundles.size());
    const delivery::TrustEpoch next =
        delivery::fixture::epochOf(epoch(k), "active", {delivery::fixture::keyFromSeed(seed, "controller")});
    auto epochs = bundles[k].spec.epochs;
    for (auto& e : epochs) {
      if (e.status == "active") e.status = status;
    }
    epochs.push_back(next);
    bundles.push_back(delivery::fixture::bundleOf({epochs.begin(), epochs.end()}));
    signings.push_back({next.epoch, seed});
    write(k + 1);
  }
  // The next generation on the chain's head, signed by signing.
  delivery::fixture::ChainGeneration& add(const ChainSigning& signing, const std::string& parent = "") {
    const auto g = static_cast<std::int64_t>(gens.size());
    const std::string head = g == 0 ? "genesis" : gens.back().transitionId;
    gens.push_back(delivery::fixture::chainGeneration("prod", g, parent.empty() ? head : parent, signing));
    children.push_back(gens.back().childRecords());
    return gens.back();
  }
  // The next generation the `trust` step from bundle to - 1 to bundle to.
  void move(std::size_t to, const ChainSigning& signing, bool listsPrevious = false) {
    auto& g = add(signing);
    auto t = std::make_unique<delivery::TrustTransition>();
    t->apiVersion = "morvak/v1alpha2";
    t->kind = std::string(delivery::TrustTransition::kKind);
    t->spec = {"prod", std::string(64, 'c'), {"TrustBundle", identity(to - 1)}, {"TrustBundle", identity(to)},
               epoch(to - 1), epoch(to), "suspected-compromise", "none"};
    g.children.clear();
    g.transition.spec.operation = "trust";
    g.transition.spec.commutative = false;
    g.transition.spec.records = json::List<delivery::RecordRef>::Empty();
    children.back().clear();
    if (listsPrevious) {
      g.transition.spec.records.push_back({"TrustBundle", identity(to - 1)});
      children.back().push_back(&bundles[to - 1]);
    }
    g.transition.spec.records.push_back({"TrustBundle", identity(to)});
    g.transition.spec.records.push_back({"TrustTransition", *delivery::RecordIdentityOf(*t)});
    children.back().push_back(&bundles[to]);
    children.back().push_back(t.get());
    moves.push_back(std::move(t));
    // A transition lists its records in order.
    auto& records = g.transition.spec.records;
    std::sort(records.begin(), records.end(), [](const delivery::RecordRef& a, const delivery::RecordRef& b) {
      return std::tie(a.kind, a.identity) < std::tie(b.kind, b.identity);
    });
    g.transitionId = delivery::RecordIdentityOf(g.transition).value();
    g.attestations = {delivery::fixture::attest({"StateTransition", g.transitionId}, "controller", signing.epoch,
                                                signing.seed, 1)};
  }
  void commit() const {
    PosixStoreFileSystem fs;
    auto local = delivery::backend::OpenLocal(fs, dir.at("store"));
    ASSERT_TRUE(local.has_value()) << messageOf(local);
    const delivery::Store store(**local);
    for (std::size_t i = 0; i < gens.size(); ++i) {
      for (const auto& a : gens[i].snapshotAttestations) ASSERT_TRUE(store.PutAttestation(Context(), a));
      const auto committed = delivery::CommitTransition(store, Context(), gens[i].transition, gens[i].snapshot,
                                                        children[i], gens[i].attestations);
      ASSERT_TRUE(committed && committed->Converged) << i << ": " << messageOf(committed);
    }
    (*local)->Close();
  }
  MorvakRun verify(std::size_t k) const {
    return RunMorvak({"state", "verify", "--store", dir.at("store"), "--trust", file(k), "prod"});
  }
};

// Where the chain's trust moved, the refusal says so only when the bundle
// given is not the one in force at the generation it could not prove, and
// a later trust generation does not move to it; where the bundle given
// revokes the epoch that generation was attested in, it says that and how
// to mend it; a freeze no bundle mends gets neither.
TEST(StateVerbs, TheRefusalNamesTheBundleInForceOnlyWhereItIsNotTheOneGiven) {
  const std::string frozen = "scope \"prod\" is frozen: ";
  const auto unproven = [&](std::int64_t g, const std::string& id) {
    return frozen + "unverifiable (scope \"prod\" frozen at generation " + std::to_string(g) +
           ": unverifiable: no controller attestation for StateTransition/" + id + ")\n";
  };
  const auto moved = [](std::int64_t g, const std::string& to, const std::string& given) {
    return "the chain moved to another trust bundle at generation " + std::to_string(g) +
           ", whose trust transition names TrustBundle/" + to + ", not the bundle given (" + given +
           "); verify with the bundle the chain names: ";
  };
  {
    // Two rotations, the second revoking the middle epoch, which attested
    // the first rotation's step: the newest bundle is the fix, not the cause.
    MovingTrust t;
    t.rotate("retained");
    t.rotate("revoked");
    t.add(t.signings[0]);
    t.add(t.signings[0]);
    t.move(1, t.signings[1]);
    t.add(t.signings[1]);
    t.move(2, t.signings[2]);
    ASSERT_NO_FATAL_FAILURE(t.commit());
    const std::string step = t.gens[2].transitionId;
    ExpectRefusal(t.verify(2), 1,
                  "REFUSING: StateTransition " + step + " of generation 2 is attested only in epoch " + t.epoch(1) +
                      ", which the trust bundle revokes: if the controller made it, it attests it again in the active epoch " +
                      t.epoch(2) + " (the README's Rotating a key): " + unproven(2, step),
                  "the newest bundle, the middle epoch revoked");
  }
  {
    // The `trust` step lists the previous bundle beside the new one: the
    // previous bundle is still the one the chain moved away from.
    MovingTrust t;
    t.rotate("retained");
    t.add(t.signings[0]);
    t.add(t.signings[0]);
    t.move(1, t.signings[1], true);
    t.add(t.signings[1]);
    ASSERT_NO_FATAL_FAILURE(t.commit());
    const std::string step = t.gens[2].transitionId;
    ExpectRefusal(t.verify(0), 1, "REFUSING: " + moved(2, t.identity(1), t.identity(0)) + unproven(2, step),
                  "a step listing both bundles, the previous one given");
    const MorvakRun proven = t.verify(1);
    EXPECT_EQ(proven.exit, 0) << proven.err;
  }
  {
    // Rotations at 1 and at 12: with the bundle of the first, the chain
    // moved at 12, whatever lies between.
    MovingTrust t;
    t.rotate("retained");
    t.rotate("retained");
    t.add(t.signings[0]);
    t.move(1, t.signings[1]);
    for (int g = 2; g < 12; ++g) t.add(t.signings[1]);
    t.move(2, t.signings[2]);
    t.add(t.signings[2]);
    ASSERT_NO_FATAL_FAILURE(t.commit());
    ExpectRefusal(t.verify(1), 1,
                  "REFUSING: " + moved(12, t.identity(2), t.identity(1)) + unproven(12, t.gens[12].transitionId),
                  "rotations at 1 and 12, the bundle of 1 given");
  }
  {
    // The step signed by the old controller, then a generation on a parent
    // no generation holds: no bundle mends it.
    MovingTrust t;
    t.rotate("retained");
    t.add(t.signings[0]);
    t.add(t.signings[0]);
    t.move(1, t.signings[0]);
    t.add(t.signings[0], std::string(64, 'c'));
    ASSERT_NO_FATAL_FAILURE(t.commit());
    ExpectRefusal(t.verify(0), 1,
                  "REFUSING: " + frozen + "missing-parent (scope \"prod\" frozen at generation 3: missing-parent: "
                  "transition names parent " + std::string(64, 'c') + ", chain head is " + t.gens[2].transitionId +
                  ")\n",
                  "a wrong parent after a rotation, the old bundle given");
  }
}

// The slot after the head of "prod" damaged by hand: the scope is frozen
// there as corrupt, never answered as a chain that ends before it.
TEST(StateVerbs, ADamagedSlotFreezesTheScope) {
  const ChainStore& s = chains();
  const std::string slot = *delivery::TransitionSlotKey("prod", 3);
  for (const KeyDamage& d : KeyDamages()) {
    TempDir copy;
    CopyStore(s.root, copy.at("store"));
    DamageKey(copy, "store", slot, d, "aside");
    const KeyDamageRead read = ReadOfDamagedKey(copy.at("store"), slot, d);
    for (const auto& env : kThreadings) {
      const MorvakRun r =
          RunMorvakWithEnv({"state", "verify", "--store", copy.at("store"), "--trust", s.bundle, "prod"}, env);
      ExpectRefusal(r, 1,
                    "REFUSING: scope \"prod\" is frozen: " + read.kind + " (scope \"prod\" frozen at generation 3: " +
                        read.kind + ": read-versions \"" + slot + "\": " + read.kind + ": " + read.message + ")\n",
                    env.empty() ? d.name : d.name + " (" + env[0] + ")");
    }
  }
}

// The cores this process may run on, as the kernel gives them.
int coresOfThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// MORVAK_THREADS sets the walk's threads: any whole number from 1 to 256,
// or unset or empty for a thread a core; anything else is refused before
// the store is opened. One thread proves in turn and starts none; N start
// N, counted by a preloaded module that logs every thread started.
TEST(StateVerbs, ThreadsFromTheEnvironment) {
  const ChainStore& s = chains();
  const int cores = coresOfThisProcess();
  struct Accepted {
    std::string value;
    int started;
  };
  for (const Accepted& a : {Accepted{"", cores == 1 ? 0 : cores}, Accepted{"1", 0}, Accepted{"2", 2},
                            Accepted{"+3", 3}, Accepted{"256", 256}}) {
    std::vector<std::string> env = {"MORVAK_THREADS=" + a.value};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's runtime must come first among the program's libraries,
    // so the count is taken in the plain build only.
    TempDir logs;
    const std::string log = logs.at("threads");
    env.push_back(std::string("LD_PRELOAD=") + MORVAK_THREAD_LOG_VALUE);
    env.push_back("MORVAK_TEST_THREAD_LOG=" + log);
#endif
    const MorvakRun r = RunMorvakWithEnv({"state", "verify", "--store", s.root, "--trust", s.bundle, "prod"}, env);
    EXPECT_EQ(r.exit, 0) << a.value << ": " << r.err;
    EXPECT_EQ(r.out, answer("prod", 2, kProdHead, kProdChain, true)) << a.value;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    std::ifstream in(log);
    int started = 0;
    for (std::string line; std::getline(in, line);) started += line == "thread";
    EXPECT_EQ(started, a.started) << "MORVAK_THREADS=" << a.value;
#endif
  }
  const std::string missing = s.dir.at("no/store");
  for (const std::string value : {"0", "-1", "257", "two", " 4", "4 ", "99999999999999999999"}) {
    for (const std::string verb : {"inspect", "verify"}) {
      const MorvakRun r = RunMorvakWithEnv({"state", verb, "--store", missing, "--trust", s.bundle, "prod"},
                                           {"MORVAK_THREADS=" + value});
      ExpectRefusal(r, 2, "REFUSING: MORVAK_THREADS \"" + value + "\" is not a whole number from 1 to 256\n",
                    verb + " " + value);
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers reserve terabytes of address space at start.
constexpr bool kAddressSpaceLimits = false;
#else
constexpr bool kAddressSpaceLimits = true;
#endif

// A 4 GiB version beside the genesis slot's own, under a 512 MiB address
// space: read only up to one byte past the value bound, so the refusal
// names the version instead of running out of memory.
TEST(StateVerbs, AHugeVersionIsRefusedWithoutBeingRead) {
  const ChainStore& s = chains();
  TempDir copy;
  CopyStore(s.root, copy.at("store"));
  const std::string slot = *delivery::TransitionSlotKey("prod", 0);
  const std::string huge(32, 'f');
  copy.Sparse("store/" + slot + "/.morvak-versions/" + huge, off_t{4} << 30);
  // On a thread a core, and on 64 threads, whose stacks alone could fill
  // the limit.
  for (const std::vector<std::string> env : {std::vector<std::string>{}, {"MORVAK_THREADS=64"}}) {
    const std::string name = env.empty() ? "a thread a core" : env[0];
    MorvakProcess::Options limited{.env = env};
    if (kAddressSpaceLimits) limited.addressSpace = rlim_t{512} << 20;
    const auto r =
        RunMorvakDirect({"state", "verify", "--store", copy.at("store"), "--trust", s.bundle, "prod"}, limited);
    EXPECT_EQ(r.signal, 0) << name;
    EXPECT_EQ(r.exit, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, "REFUSING: scope \"prod\" is frozen: corrupt (scope \"prod\" frozen at generation 0: corrupt: "
                     "read-versions \"" + slot + "\": corrupt: version \"" + huge + "\" exceeds the value bound)\n")
        << name;
    // The file is 4194304 KiB; about 23 MiB are measured, with room for the
    // sanitizers, whose caches of 64 threads alone hold more than 100 MiB.
    const long boundKiB = (!kAddressSpaceLimits && !env.empty() ? 512 : 128) * 1024;
    EXPECT_LT(r.maxRssKiB, boundKiB) << name;
  }
}

// A chain whose snapshots from generation 10 on each hold a second version
// of the largest value, which every read of them takes in whole to compare:
// frozen at 10 as corrupt on one thread and on 64, and the 64 threads
// working ahead hold within three times what one thread holds.
TEST(StateVerbs, WorkAheadHoldsAboutWhatOneThreadHolds) {
  constexpr int kLength = 40;
  constexpr int kFrozen = 10;
  TempDir dir;
  const std::string root = dir.at("store");
  const auto gens = delivery::fixture::chainOf("heavy", kLength, delivery::fixture::activeSigning(seedTrust()));
  {
    PosixStoreFileSystem fs;
    auto local = delivery::backend::OpenLocal(fs, root);
    ASSERT_TRUE(local.has_value()) << messageOf(local);
    const delivery::Store store(**local);
    for (const auto& g : gens) {
      const auto outcome = delivery::fixture::commitGeneration(store, g);
      ASSERT_TRUE(outcome && outcome->Converged) << messageOf(outcome);
    }
    (*local)->Close();
  }
  // One file of the largest value under the largest identity, linked in as
  // each of those snapshots' second version.
  const std::string second(32, 'f');
  dir.File("second", "morvak-object/2 " + second + "\n" + std::string(delivery::backend::kMaxValueBytes, 'x'));
  std::string frozenKey, firstOfFrozen;
  for (int g = kFrozen; g < kLength; ++g) {
    const std::string key = *delivery::ObjectKey({"StateSnapshot", gens[g].snapshotId});
    const std::string versions = root + "/" + key + "/.morvak-versions";
    if (g == kFrozen) {
      frozenKey = key;
      for (const auto& e : std::filesystem::directory_iterator(versions)) firstOfFrozen = e.path().filename();
    }
    ASSERT_EQ(::link(dir.at("second").c_str(), (versions + "/" + second).c_str()), 0) << key;
  }
  const std::string want = "REFUSING: scope \"heavy\" is frozen: corrupt (scope \"heavy\" frozen at generation 10: "
                           "corrupt: read-versions \"" + frozenKey + "\": corrupt: immutable versions \"" +
                           firstOfFrozen + "\" and \"" + second + "\" do not converge)\n";
  long peak[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const std::string threads = i == 0 ? "MORVAK_THREADS=1" : "MORVAK_THREADS=64";
    const auto r = RunMorvakDirect({"state", "inspect", "--store", root, "heavy"}, {.env = {threads}});
    EXPECT_EQ(r.exit, 1) << threads;
    EXPECT_EQ(r.err, want) << threads;
    peak[i] = r.maxRssKiB;
  }
  EXPECT_LT(peak[1], 3 * peak[0]) << peak[0] << " KiB on one thread, " << peak[1] << " KiB on 64";
}

// A chain of 40 generations whose snapshots each carry 4,096 debt items of
// 480-byte descriptions (about 2.3 MB), committed once for the tests below
// in a child of its own, so the programs forked from this one do not start
// out holding it: its head's and snapshots' identities come back.
struct LargeChain {
  static constexpr int kLength = 40;
  TempDir dir;
  std::string root = dir.at("store");
  std::string bundle = dir.at("bundle.json");
  std::string head;                    // the head transition's identity
  std::vector<std::string> snapshots;  // each generation's snapshot identity

  LargeChain() {
    dir.File("bundle.json", delivery::EncodeRecord(&seedTrust().bundle).value().bytes);
    const ChildEnd built = RunForked([&]() -> std::string {
      const auto gens =
          delivery::fixture::largeChainOf("large", kLength, 4096, 480, delivery::fixture::activeSigning(seedTrust()));
      PosixStoreFileSystem fs;
      auto local = delivery::backend::OpenLocal(fs, root);
      if (!local) return messageOf(local);
      const delivery::Store store(**local);
      std::string ids = "head " + gens.back().transitionId;
      for (const auto& g : gens) {
        const auto outcome = delivery::fixture::commitGeneration(store, g);
        if (!outcome || !outcome->Converged) return "not committed: " + messageOf(outcome);
        ids += " " + g.snapshotId;
      }
      (*local)->Close();
      return ids;
    });
    EXPECT_EQ(built.exitCode, 0);
    EXPECT_TRUE(built.out.starts_with("head ")) << built.out;
    std::istringstream words(built.out.substr(std::min<std::size_t>(5, built.out.size())));
    words >> head;
    for (std::string id; words >> id;) snapshots.push_back(id);
    EXPECT_EQ(snapshots.size(), std::size_t{kLength});
  }

  // The key of generation g's snapshot.
  std::string snapshotKey(int g) const { return *delivery::ObjectKey({"StateSnapshot", snapshots.at(g)}); }

  std::vector<std::string> verify(const std::string& store) const {
    return {"state", "verify", "--store", store, "--trust", bundle, "large"};
  }
};

const LargeChain& largeChain() {
  static const LargeChain c;
  return c;
}

// The large chain verified to its head on 1, 2, 8 and 64 threads with the
// same answer, and the 64 threads' work ahead, bounded in bytes, holds
// within three times what one thread holds.
TEST(StateVerbs, LargeSnapshotsOnEveryThreadCount) {
  const LargeChain& c = largeChain();
  ASSERT_FALSE(c.head.empty());
  const std::string head = "\"generation\":39,\"transition\":\"" + c.head + "\"";
  std::string oneThread;
  long peakOfOne = 0;
  for (const std::string threads : {"1", "2", "8", "64"}) {
    const auto r = RunMorvakDirect(c.verify(c.root), {.env = {"MORVAK_THREADS=" + threads}});
    EXPECT_EQ(r.exit, 0) << threads << ": " << r.err;
    EXPECT_NE(r.out.find(head), std::string::npos) << threads << ": " << r.out.substr(0, 200);
    if (threads == "1") {
      oneThread = r.out;
      peakOfOne = r.maxRssKiB;
      continue;
    }
    EXPECT_EQ(r.out, oneThread) << threads;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under a sanitizer the peak is its allocator's, which keeps freed
    // memory in caches and a quarantine of its own.
    EXPECT_LT(r.maxRssKiB, 3 * peakOfOne) << peakOfOne << " KiB on one thread, " << r.maxRssKiB << " KiB on "
                                          << threads;
#endif
  }
}

// Under an address-space limit every thread count answers as one thread
// does: the large chain, a copy with one snapshot's bytes damaged and one
// with a snapshot gone, each at the least limit (to the MiB, found with one
// thread) under which one thread gives its answer, and a few MiB above it.
// The work ahead that runs out of memory there must leave the walk's own
// proof what one thread has.
TEST(StateVerbs, LargeSnapshotsUnderTheLeastAddressSpace) {
  if (!kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers reserve terabytes of address space at start";
  const LargeChain& c = largeChain();
  ASSERT_FALSE(c.head.empty());
  TempDir copies;
  CopyStore(c.root, copies.at("damaged"));
  const std::string versions = VersionDirectoryOf(copies.at("damaged"), c.snapshotKey(20));
  for (const auto& e : std::filesystem::directory_iterator(versions)) {
    std::fstream file(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(e.file_size() / 2));
    file.put('#');
  }
  CopyStore(c.root, copies.at("missing"));
  std::filesystem::remove_all(copies.at("missing/" + c.snapshotKey(30)));
  struct Case {
    std::string name;
    std::string store;
    std::string answer;  // what the answer starts with, unlimited on one thread
  };
  const Case cases[] = {
      {"the chain proven", c.root, "{\"scope\":\"large\",\"generation\":39,\"transition\":\"" + c.head + "\""},
      {"a snapshot damaged", copies.at("damaged"),
       "REFUSING: scope \"large\" is frozen: corrupt (scope \"large\" frozen at generation 20: corrupt: "},
      {"a snapshot gone", copies.at("missing"),
       "REFUSING: scope \"large\" is frozen: missing-child (scope \"large\" frozen at generation 30: "
       "missing-child: snapshot " + c.snapshots[30] + " is not stored)\n"},
  };
  constexpr rlim_t kMiB = rlim_t{1} << 20;
  for (const Case& k : cases) {
    const auto options = [](const std::string& threads, std::optional<rlim_t> limit) {
      MorvakProcess::Options o{.addressSpace = limit};
      if (!threads.empty()) o.env = {"MORVAK_THREADS=" + threads};
      return o;
    };
    const auto answer = [](const MorvakProcess::Outcome& r) {
      return "exit " + std::to_string(r.exit) + ", " + (r.exit == 0 ? r.out : r.err);
    };
    const auto run = [&](const std::string& threads, std::optional<rlim_t> limit) {
      return answer(RunMorvakDirect(c.verify(k.store), options(threads, limit)));
    };
    const std::string want = run("1", std::nullopt);
    ASSERT_TRUE(want.starts_with((k.answer[0] == '{' ? "exit 0, " : "exit 1, ") + k.answer)) << k.name << ": " << want;
    // Halved until one MiB apart: below lo one thread fails, at hi it answers.
    rlim_t lo = 8 * kMiB, hi = 136 * kMiB;
    ASSERT_EQ(run("1", hi), want) << k.name;
    while (hi - lo > kMiB) {
      const rlim_t mid = lo + (hi - lo) / 2 / kMiB * kMiB;
      (run("1", mid) == want ? hi : lo) = mid;
    }
    // Up to a worker's stack above it, which is where the threads had run
    // out of memory where one thread had not; the counts of a limit at once.
    const std::string counts[] = {"2", "8", "64", ""};
    for (const rlim_t above : {rlim_t{0}, 3 * kMiB, 8 * kMiB}) {
      std::vector<std::unique_ptr<MorvakProcess>> started;
      for (const std::string& threads : counts) {
        started.push_back(std::make_unique<MorvakProcess>(c.verify(k.store), options(threads, hi + above)));
      }
      for (std::size_t i = 0; i < started.size(); ++i) {
        EXPECT_EQ(answer(started[i]->Wait()), want)
            << k.name << " under " << (hi + above) / kMiB << " MiB (the least " << hi / kMiB << " MiB), "
            << (counts[i].empty() ? "a thread a core" : "MORVAK_THREADS=" + counts[i]);
      }
    }
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
