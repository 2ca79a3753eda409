// `check status`, run as the built program on a store that `plan check`
// filled.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "delivery/compiler/compiler.h"
#include "delivery/json/strict.h"
#include "delivery/ledger/check.h"
#include "delivery/records/key.h"
#include "testsupport/check_road_files.h"
#include "testsupport/damaged_keys.h"
#include "testsupport/morvak_program.h"
#include "testsupport/temp_dir.h"

namespace morvak::testsupport {
namespace {
namespace MORVAK_TEST_UNIT {

namespace fixture = delivery::fixture;

struct planCheckAnswer {
  std::string planIdentity;
  std::string checkIdentity;
  std::string status;
  std::string humanView;
  MORVAK_JSON(planCheckAnswer, planIdentity, checkIdentity, status, humanView)
};

// The check `plan check` stores for the input, by identity.
std::string storeCheck(const CheckRoad& road, const std::string& rel, delivery::CompileInput& in) {
  const std::string snapshot = road.writeInput(rel, in);
  const MorvakRun r = RunMorvak(road.planCheckArgs(rel, snapshot));
  auto decoded = delivery::strictDecode<planCheckAnswer>(r.out);
  EXPECT_TRUE(decoded.has_value()) << rel << ": " << r.out;
  // Only a refused change has a reason on standard error.
  if (decoded && decoded->status == "refused") {
    EXPECT_TRUE(r.err.starts_with("REFUSING: this change does not compile to an admissible plan: ")) << rel << r.err;
  } else {
    EXPECT_EQ(r.err, "") << rel;
  }
  return decoded ? decoded->checkIdentity : "";
}

// A check environment document of that subject and state, no observations.
std::string environment(const delivery::Subject& subject, const delivery::StateProjection& state) {
  return R"({"apiVersion":"morvak/v1alpha2","kind":"CheckEnvironment","spec":{"subject":)" +
         *delivery::canonicalJSON(subject) + R"(,"state":)" + *delivery::canonicalJSON(state) +
         R"(,"observations":[]}})";
}

std::vector<std::string> statusArgs(const CheckRoad& road, const std::string& check, const std::string& env,
                                    const std::string& store = "", const std::string& bundle = "bundle.json") {
  return {"check",    "status", "--store", store.empty() ? road.storeDir() : store, "--engine", fixture::kEngine,
          "--bundle", road.path(bundle), check, road.path("policy.json"), road.path(env)};
}

std::string answerLine(const std::string& check, const std::string& stored, const std::string& live, bool stale,
                       const std::string& reason) {
  return "{\"checkIdentity\":\"" + check + "\",\"storedStatus\":\"" + stored + "\",\"liveStatus\":\"" + live +
         "\",\"stale\":" + (stale ? "true" : "false") + ",\"reason\":\"" + reason + "\"}\n";
}

TEST(CheckStatus, StoredAndLiveStatuses) {
  CheckRoad road;
  delivery::CompileInput in = fixture::roadChange(road.policy);
  const std::string final = storeCheck(road, "input.json", in);
  delivery::CompileInput refusedIn = fixture::refusedChange(road.policy);
  const std::string refused = storeCheck(road, "refused.json", refusedIn);
  ASSERT_NE(final, "");
  ASSERT_NE(refused, "");

  // A final check whose plan the test never stored.
  auto orphan = delivery::buildCheck(fixture::kEngine, std::string(64, '5'), in.spec.prior.spec.activePolicy, "final",
                                     in, {"DeliveryPlan", std::string(64, '1')}, "none", {});
  ASSERT_TRUE(orphan.has_value()) << orphan.error().message();
  road.put(*orphan);
  road.attestAsPlanner(*orphan);
  const std::string orphanId = *delivery::RecordIdentityOf(*orphan);

  delivery::Subject headMoved = in.spec.subject;
  headMoved.headTree = headMoved.resultTree = std::string(40, '8');
  delivery::Subject baseMoved = in.spec.subject;
  baseMoved.baseTree = std::string(40, '8');
  road.dir.File("same.json", environment(in.spec.subject, in.spec.prior));
  road.dir.File("head.json", environment(headMoved, in.spec.prior));
  road.dir.File("base.json", environment(baseMoved, in.spec.prior));

  struct Case {
    std::string name;
    std::string check;
    std::string env;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"nothing changed", final, "same.json", answerLine(final, "final", "final", false, "")},
      {"the head tree changed", final, "head.json", answerLine(final, "final", "stale", true, "head tree changed")},
      {"only the base tree changed", final, "base.json", answerLine(final, "final", "final", false, "")},
      {"the plan is not stored", orphanId, "same.json", answerLine(orphanId, "final", "invalidated", false, "")},
      {"the plan is not stored and the head moved", orphanId, "head.json",
       answerLine(orphanId, "final", "invalidated", true, "head tree changed")},
      {"a refused check naming no plan", refused, "same.json", answerLine(refused, "refused", "refused", false, "")},
      {"a refused check, the head moved", refused, "head.json",
       answerLine(refused, "refused", "stale", true, "head tree changed")},
  };
  const auto before = road.storedKeys();
  for (const Case& c : cases) {
    const MorvakRun r = RunMorvak(statusArgs(road, c.check, c.env));
    EXPECT_EQ(r.exit, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  EXPECT_EQ(road.storedKeys(), before) << "check status wrote to the store";
}

TEST(CheckStatus, Refusals) {
  CheckRoad road;
  delivery::CompileInput in = fixture::roadChange(road.policy);
  const std::string check = storeCheck(road, "input.json", in);
  road.dir.File("same.json", environment(in.spec.subject, in.spec.prior));

  // Another scope's bundle with the same keys.
  delivery::TrustBundle staging = road.bundle;
  staging.spec.scope = "staging";
  std::vector<std::string> ids;
  for (const auto& k : road.active.keys) ids.push_back(k.keyId);
  staging.spec.epochs = {{*delivery::EpochIdentity("staging", "genesis", ids), "genesis", "active", road.active.keys}};
  road.dir.File("staging.json", delivery::EncodeRecord(&staging)->bytes);
  road.writePolicy("unpublished.json",
                   fixture::anchoringPolicy({road.artifacts[0], road.artifacts[1],
                                             fixture::executorArtifact("sha256:" + std::string(64, 'e'))}));

  // A plan key made divergent: the check's plan reads as corrupt.
  const std::string planId = std::string(64, '3');
  auto divergent = delivery::buildCheck(fixture::kEngine, std::string(64, '5'), in.spec.prior.spec.activePolicy,
                                        "final", in, {"DeliveryPlan", planId}, "none", {});
  ASSERT_TRUE(divergent.has_value()) << divergent.error().message();
  road.put(*divergent);
  road.attestAsPlanner(*divergent);
  const std::string divergentId = *delivery::RecordIdentityOf(*divergent);
  const std::string planKey = *delivery::ObjectKey({"DeliveryPlan", planId});
  road.withStore([&](const delivery::Store& store) {
    for (const char* bytes : {"one", "two"}) ASSERT_TRUE(store.backend().Append(Context(), planKey, bytes).has_value());
  });

  const std::string absent(64, 'a');
  const std::string untouched = road.path("untouched");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string err;  // whole, or up to a cause when it does not end in a line feed
  };
  std::vector<std::string> unpublished = statusArgs(road, check, "same.json");
  unpublished[9] = road.path("unpublished.json");
  const std::vector<Case> cases = {
      {"two positional words",
       {"check", "status", check, road.path("policy.json")},
       2,
       "usage: morvak check status --store DIR --engine DIGEST --bundle FILE <check-identity> <policy> "
       "<environment>\n"},
      {"a bundle of another scope", statusArgs(road, check, "same.json", untouched, "staging.json"), 1,
       "REFUSING: the trust bundle is scoped to \"staging\", not the subject's scope \"prod\"\n"},
      {"an anchor never published", unpublished, 1,
       "REFUSING: cannot resolve the active policy's trusted artifact registry: policy anchors trusted artifact "},
      {"a check not stored", statusArgs(road, absent, "same.json"), 1,
       "REFUSING: this store holds no delivery check " + absent + ": reading check " + absent + ": read-versions \"" +
           *delivery::ObjectKey({"DeliveryCheck", absent}) + "\": absent"},
      {"a check word that is no identity", statusArgs(road, "final", "same.json"), 1,
       "REFUSING: reading check final: "},
      {"a plan that cannot be read", statusArgs(road, divergentId, "same.json"), 1,
       "REFUSING: reading the check's plan " + planId + ": read-versions \"" + planKey + "\": corrupt: "},
  };
  for (const Case& c : cases) ExpectRefusal(RunMorvak(c.args), c.exit, c.err, c.name);
  EXPECT_FALSE(std::filesystem::exists(untouched)) << "a refused scope opened the store";
}

// check status reports only a check, and its plan, that a planner of the
// bundle signed: a check written into the store by anyone else, a plan
// whose attestation is gone, and a check proven only in an epoch the
// bundle given revokes are refused, and the store is left as it was.
TEST(CheckStatus, OnlyWhatAPlannerOfTheBundleSignedIsReported) {
  CheckRoad road;
  delivery::CompileInput in = fixture::roadChange(road.policy);
  const std::string check = storeCheck(road, "input.json", in);
  road.dir.File("same.json", environment(in.spec.subject, in.spec.prior));
  delivery::DeliveryCheck stored;
  road.withStore([&](const delivery::Store& s) {
    const auto got = s.GetRecord(Context(), "DeliveryCheck", check);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    stored = static_cast<const delivery::DeliveryCheck&>(**got);
  });
  const std::string planId = stored.spec.planRef.identity;

  // The stored check with one member changed, stored without attestation.
  delivery::DeliveryCheck copied = stored;
  copied.spec.subject.pullRequest += 1;
  road.put(copied);
  const std::string copiedId = *delivery::RecordIdentityOf(copied);
  // The stored plan with another engine, stored without attestation, and
  // the stored check naming it, attested.
  delivery::Plan plan;
  road.withStore([&](const delivery::Store& s) {
    const auto got = s.GetRecord(Context(), "DeliveryPlan", planId);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    plan = static_cast<const delivery::Plan&>(**got);
  });
  plan.spec.engine = std::string(64, '6');
  road.put(plan);
  const std::string unsignedId = *delivery::RecordIdentityOf(plan);
  delivery::DeliveryCheck unsignedPlan = stored;
  unsignedPlan.spec.planRef.identity = unsignedId;
  road.put(unsignedPlan);
  road.attestAsPlanner(unsignedPlan);
  const std::string unsignedPlanId = *delivery::RecordIdentityOf(unsignedPlan);
  (void)road.rotate("revoked");
  const std::string revokedEpoch = road.active.epoch;

  const std::string fix =
      ": check status reports only what `plan check` signed; check the change again with `plan check` and this "
      "bundle\n";
  struct Case {
    std::string name;
    std::string check, bundle;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a check no planner attested", copiedId, "bundle.json",
       "REFUSING: DeliveryCheck " + copiedId + " is not proven by a planner attestation of this trust bundle: no "
       "planner attestation for DeliveryCheck/" + copiedId + fix},
      {"a check whose plan no planner attested", unsignedPlanId, "bundle.json",
       "REFUSING: DeliveryPlan " + unsignedId + ", the plan of DeliveryCheck " + unsignedPlanId +
           ", is not proven by a planner attestation of this trust bundle: no planner attestation for DeliveryPlan/" +
           unsignedId + fix},
      {"a check attested only in an epoch the bundle revokes", check, "rotated.json",
       "REFUSING: DeliveryCheck " + check + " is not proven by a planner attestation of this trust bundle: it is "
       "attested only in epoch " + revokedEpoch + ", which the trust bundle revokes" + fix},
  };
  const auto before = road.storedKeys();
  for (const Case& c : cases) {
    ExpectRefusal(RunMorvak(statusArgs(road, c.check, "same.json", "", c.bundle)), 1, c.err, c.name);
    EXPECT_EQ(road.storedKeys(), before) << c.name << ": check status wrote to the store";
  }
  // What plan check stored is reported, with the bundle it was signed under.
  const MorvakRun kept = RunMorvak(statusArgs(road, check, "same.json"));
  EXPECT_EQ(kept.exit, 0) << kept.err;
  EXPECT_EQ(kept.out, answerLine(check, "final", "final", false, ""));
}

// The plan key of a stored final check damaged by hand: refused on one
// line, never answered as a plan that is not stored ("invalidated").
TEST(CheckStatus, ADamagedPlanKeyIsRefused) {
  CheckRoad road;
  delivery::CompileInput in = fixture::roadChange(road.policy);
  const std::string snapshot = road.writeInput("input.json", in);
  const MorvakRun stored = RunMorvak(road.planCheckArgs("input.json", snapshot));
  auto answer = delivery::strictDecode<planCheckAnswer>(stored.out);
  ASSERT_TRUE(answer.has_value()) << stored.err;
  road.dir.File("same.json", environment(in.spec.subject, in.spec.prior));
  const std::string planKey = *delivery::ObjectKey({"DeliveryPlan", answer->planIdentity});
  const MorvakRun intact = RunMorvak(statusArgs(road, answer->checkIdentity, "same.json"));
  ASSERT_EQ(intact.out, answerLine(answer->checkIdentity, "final", "final", false, "")) << intact.err;

  for (const KeyDamage& d : KeyDamages()) {
    TempDir copy;
    CopyStore(road.storeDir(), copy.at("store"));
    DamageKey(copy, "store", planKey, d, "aside");
    const MorvakRun r = RunMorvak(statusArgs(road, answer->checkIdentity, "same.json", copy.at("store")));
    const KeyDamageRead read = ReadOfDamagedKey(copy.at("store"), planKey, d);
    ExpectRefusal(r, 1,
                  "REFUSING: reading the check's plan " + answer->planIdentity + ": read-versions \"" + planKey +
                      "\": " + read.kind + ": " + read.message + "\n",
                  d.name);
  }
}

// Only `genesis import` makes a store: every verb that reads one (and
// `plan check`, which writes into one) refuses a store path that does not
// exist or is no directory, in one line naming it, and makes nothing.
TEST(ReadVerbs, AStorePathThatIsNoDirectoryIsRefusedAndNothingIsMade) {
  CheckRoad road;
  delivery::CompileInput in = fixture::roadChange(road.policy);
  const std::string snapshot = road.writeInput("input.json", in);
  road.dir.File("same.json", environment(in.spec.subject, in.spec.prior));
  road.dir.File("file", "x");
  const std::string digest(64, 'a');
  const std::string missing = road.path("missing/store");
  const std::string file = road.path("file");
  for (const std::string& store : {missing, file}) {
    const std::string why = store == missing ? " does not exist\n" : " is not a directory\n";
    const std::string state = "REFUSING: opening the state backend at " + store + ": local backend root " + store + why;
    const struct {
      const char* name;
      std::vector<std::string> args;
      std::string err;
    } cases[] = {
        {"state inspect", {"state", "inspect", "--store", store, "prod"}, state},
        {"state verify", {"state", "verify", "--store", store, "--trust", road.path("bundle.json"), "prod"}, state},
        {"run inspect", {"run", "inspect", "--store", store, digest}, state},
        {"check status", statusArgs(road, digest, "same.json", store), state},
        {"plan check", road.planCheckArgs("input.json", snapshot, {{"store", store}}), state},
    };
    for (const auto& c : cases) {
      ExpectRefusal(RunMorvak(c.args), 1, c.err, std::string(c.name) + " at " + store);
      EXPECT_FALSE(std::filesystem::exists(road.path("missing"))) << c.name << ": a store was made";
      EXPECT_TRUE(std::filesystem::is_regular_file(file)) << c.name;
      EXPECT_EQ(std::filesystem::file_size(file), 1u) << c.name;
    }
  }
}

// A store root of mode 0711 owned by another user is read by a member of
// its group, who may search the root but not list it: reads need only
// search permission on the root and the directories above each version
// directory. A directory that denies the search is named.
TEST(CheckStatus, AStoreRootOthersMayOnlySearchIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  CheckRoad road;
  delivery::CompileInput in = fixture::roadChange(road.policy);
  const std::string check = storeCheck(road, "input.json", in);
  ASSERT_NE(check, "");
  road.dir.File("same.json", environment(in.spec.subject, in.spec.prior));
  // Everything the reader's, but the store: root's, in the reader's group.
  GiveToUnprivileged(road.dir.path());
  const std::string store = road.storeDir();
  ASSERT_EQ(::lchown(store.c_str(), 0, kUnprivilegedId), 0);
  for (auto it = std::filesystem::recursive_directory_iterator(store); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    ASSERT_EQ(::lchown(it->path().c_str(), 0, kUnprivilegedId), 0) << it->path();
  }
  ASSERT_EQ(::chmod(store.c_str(), 0711), 0);
  const MorvakRun r = RunMorvakUnprivileged(statusArgs(road, check, "same.json"), {});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, answerLine(check, "final", "final", false, "")) << r.err;
  EXPECT_EQ(r.err, "");

  // The first directory of every key made unsearchable for the group.
  const std::string top = store + "/morvak";
  ASSERT_EQ(::chmod(top.c_str(), 0700), 0);
  const MorvakRun denied = RunMorvakUnprivileged(statusArgs(road, check, "same.json"), {});
  EXPECT_EQ(denied.exit, 1);
  EXPECT_NE(denied.err.find(": unauthorized: reading versions: opendir " + top + ": Permission denied"),
            std::string::npos)
      << denied.err;
  EXPECT_EQ(std::count(denied.err.begin(), denied.err.end(), '\n'), 1) << denied.err;
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
